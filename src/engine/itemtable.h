#pragma once

#include "opc/opcserver.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <algorithm>
#include <vector>

// One item of the server's address space as the gateway holds it. The value stays typed; its text
// is made once, for display.
struct ItemRow
{
    OpcItem* item = nullptr;
    QString id; // the item id: the item list's caption
    QString accessPath;
    bool active = true;
    bool hasValue = false; // false until the first data change
    qint32 value = 0;      // truncated toward zero, held to 32 bits; 0 for a value that is no number
    QString valueText;     // for display
    QString timeText;      // the "Время" cell: the time of day of the value
    QDateTime time;
    int quality = 0; // 192 is good
};

// The items of the data group, in browse order, with an index by item id. Rows are only added in
// bulk or cleared all at once; generation() counts the clears, so a pass over changes can tell that
// the rows it started from are gone.
class ItemTable final : public QObject
{
    Q_OBJECT
public:
    explicit ItemTable(QObject* parent = nullptr) : QObject(parent) {}

    int count() const { return int(m_rows.size()); }
    const ItemRow& row(int index) const { return m_rows[size_t(index)]; }
    ItemRow& row(int index) { return m_rows[size_t(index)]; }
    // The first row of the item id, or -1.
    int indexOf(const QString& id) const { return m_byId.value(id, -1); }
    quint64 generation() const { return m_generation; }

    // Makes room for rows in all ahead of appends (growing by at least half), so a table filled in
    // steps does not move its rows and rehash its index in one of them.
    void reserve(int rows)
    {
        if (rows <= 0 || size_t(rows) <= m_rows.capacity()) return;
        const qsizetype room =
            std::max<qsizetype>(rows, qsizetype(m_rows.capacity() + m_rows.capacity() / 2));
        m_rows.reserve(size_t(room));
        m_byId.reserve(room);
    }
    // Appends rows in one step; returns the first new row's index.
    int append(std::vector<ItemRow> rows)
    {
        const int first = count();
        for (auto& r : rows) {
            // One lookup: a new id is inserted, an id seen before keeps its first row.
            const qsizetype ids = m_byId.size();
            int& byId = m_byId[r.id];
            if (m_byId.size() != ids) byId = int(m_rows.size());
            if (r.item) r.item->setClientHandle(int(m_rows.size())); // the item finds its row by it
            m_rows.push_back(std::move(r));
        }
        emit rowsAppended(first, count() - first);
        return first;
    }
    void clear()
    {
        m_rows.clear();
        m_byId.clear();
        ++m_generation;
        emit cleared();
    }

signals:
    void rowsAppended(int first, int count);
    void cleared();

private:
    std::vector<ItemRow> m_rows;
    QHash<QString, int> m_byId;
    quint64 m_generation = 0;
};
