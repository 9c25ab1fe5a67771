#pragma once

#include "opc/opcserver.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <algorithm>
#include <memory>
#include <utility>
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
//
// A table filled in steps (a browse of 100,000 items) never pays for its size in one step: rows live
// in blocks that stay where they are as the table grows, and when the index outgrows its room, a
// larger one takes its place while the entries of the old one move over a few with every append.
class ItemTable final : public QObject
{
    Q_OBJECT
public:
    explicit ItemTable(QObject* parent = nullptr) : QObject(parent) {}

    int count() const { return m_count; }
    const ItemRow& row(int index) const { return m_blocks[size_t(index) >> kBlockBits][index & kBlockMask]; }
    ItemRow& row(int index) { return m_blocks[size_t(index) >> kBlockBits][index & kBlockMask]; }
    // The first row of the item id, or -1.
    int indexOf(const QString& id) const
    {
        const auto it = m_byId.constFind(id);
        if (it != m_byId.constEnd()) return it.value();
        return m_byIdBefore.value(id, -1);
    }
    quint64 generation() const { return m_generation; }

    // Makes room in the index for rows in all ahead of appends while it is still small; past that,
    // it grows a step at a time as rows come.
    void reserve(int rows)
    {
        if (rows > m_byId.capacity() && m_byIdBefore.isEmpty() && m_byId.size() < kIndexSteps) m_byId.reserve(rows);
    }
    // Appends rows in one step; returns the first new row's index.
    int append(std::vector<ItemRow> rows)
    {
        const int first = count();
        for (auto& r : rows) {
            // One lookup where the index is not growing: a new id is inserted, an id seen before keeps
            // its first row.
            if (!m_byIdBefore.isEmpty()) moveIndexEntries();
            else if (m_byId.size() >= m_byId.capacity() && m_byId.size() >= kIndexSteps) growIndex();
            const qsizetype ids = m_byId.size();
            if (m_byIdBefore.isEmpty() || !m_byIdBefore.contains(r.id)) {
                int& byId = m_byId[r.id];
                if (m_byId.size() != ids) byId = m_count;
            }
            if (r.item) r.item->setClientHandle(m_count); // the item finds its row by it
            if ((m_count & kBlockMask) == 0) m_blocks.push_back(std::make_unique<ItemRow[]>(kBlockRows));
            row(m_count++) = std::move(r);
        }
        emit rowsAppended(first, count() - first);
        return first;
    }
    void clear()
    {
        m_blocks.clear();
        m_count = 0;
        m_byId.clear();
        m_byIdBefore.clear();
        ++m_generation;
        emit cleared();
    }

signals:
    void rowsAppended(int first, int count);
    void cleared();

private:
    static constexpr int kBlockBits = 12;
    static constexpr int kBlockRows = 1 << kBlockBits;
    static constexpr int kBlockMask = kBlockRows - 1;
    // An index smaller than this grows at once: its rehash costs less than moving it over.
    static constexpr qsizetype kIndexSteps = 8192;
    // Entries moved to the new index per row appended: the old one is empty long before the new
    // one is full.
    static constexpr int kMovesPerRow = 2;

    void growIndex()
    {
        m_byIdBefore = std::exchange(m_byId, {});
        m_byId.reserve(3 * m_byIdBefore.size());
        m_moveFrom = m_byIdBefore.constBegin();
    }
    void moveIndexEntries()
    {
        for (int i = 0; i < kMovesPerRow && m_moveFrom != m_byIdBefore.constEnd(); ++i, ++m_moveFrom)
            m_byId.insert(m_moveFrom.key(), m_moveFrom.value());
        if (m_moveFrom == m_byIdBefore.constEnd()) m_byIdBefore.clear();
    }

    std::vector<std::unique_ptr<ItemRow[]>> m_blocks;
    int m_count = 0;
    QHash<QString, int> m_byId;
    // While the index grows: the entries not yet moved to m_byId, and the next one to move.
    QHash<QString, int> m_byIdBefore;
    QHash<QString, int>::const_iterator m_moveFrom;
    quint64 m_generation = 0;
};
