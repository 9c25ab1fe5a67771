#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>
#include <vector>

class OpcItem;

// A channel limit as the user typed it and as the alarm check reads it: number is empty when the
// text does not read as a number in the locale's notation (the check then fails silently, as before).
struct ChannelLimit
{
    QString text;
    std::optional<double> number;
};

// One channel: an item the user picked, with its limits, its SMS template and phone number, the check
// mark that sends its alarms by SMS, and its last value.
struct ChannelRow
{
    OpcItem* item = nullptr; // null while the item is not in the data group
    QString caption;         // the item id
    ChannelLimit min;
    ChannelLimit max;
    QString templ;           // the SMS template
    QString record;          // the "record" column as the channel file keeps it
    QString phone;
    bool checked = false;
    bool hasValue = false;
    qint32 value = 0;
    QString valueText; // for display
    QDateTime time;
    int quality = 0;
};

// The channel rows in list order, with an index by caption. Every change says which rows it touched,
// so views and outlets follow without reading widgets. revision() moves with every change of rows,
// captions, limits, texts or check marks, but not with values.
class ChannelTable final : public QObject
{
    Q_OBJECT
public:
    explicit ChannelTable(QObject* parent = nullptr) : QObject(parent) {}

    int count() const { return int(m_rows.size()); }
    const ChannelRow& row(int index) const { return m_rows[size_t(index)]; }
    // Rows whose caption equals the text exactly, in row order.
    const QList<int>& rowsWithCaption(const QString& caption) const
    {
        static const QList<int> none;
        auto it = m_byCaption.constFind(caption);
        return it == m_byCaption.constEnd() ? none : *it;
    }
    quint64 revision() const { return m_revision; }

signals:
    void rowsInserted(int first, int count);
    void rowsRemoved(int first, int count);
    void rowsMoved(int from, int to);
    // A limit, text or check mark of the row changed.
    void rowEdited(int row);
    void cleared();

private:
    std::vector<ChannelRow> m_rows;
    QHash<QString, QList<int>> m_byCaption;
    quint64 m_revision = 0;
};
