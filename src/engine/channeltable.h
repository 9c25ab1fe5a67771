#pragma once

#include "settings/channelfile.h"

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

    // The limit of a text, read by the alarm rule's notation.
    static ChannelLimit fromText(const QString& text);
};

// One channel: an item the user picked, with its limits, its SMS template and phone number, the check
// mark that sends its alarms by SMS, and its last value.
struct ChannelRow
{
    OpcItem* item = nullptr; // null while the item is not in the data group
    QString caption;         // the item id
    ChannelLimit min;
    ChannelLimit max;
    QString templ;  // the SMS template
    QString record; // the "record" column as the channel file keeps it
    QString phone;
    bool checked = false;
    bool hasValue = false;
    qint32 value = 0;
    QString valueText; // for display
    QDateTime time;
    int quality = 0;
    QString timeText; // the "Время" cell: the value's time of day as the lists show it
    quint64 key = 0;  // the row's identity while it lives, given by the table
    int imageIndex = -1;

    // A new channel of an item, with the defaults the form gives it.
    static ChannelRow newChannel(const QString& caption, const QString& timeText);
    // A row from its cells as the channel list and its file hold them (value, time, MIN, MAX,
    // template, record, number), and back.
    static ChannelRow fromCells(const QString& caption, const QStringList& cells);
    QStringList cells() const;
    // The rows of a channel file, in file order.
    static std::vector<ChannelRow> fromFile(const QList<ChannelFileRow>& fileRows);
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

    // Rows in, at position at (count() appends); returns the first new row's index.
    int insert(int at, std::vector<ChannelRow> rows);
    int append(ChannelRow row);
    void remove(int index);
    void move(int from, int to);
    void clear();
    // Every row at once (a channel file read); one cleared() and one rowsInserted().
    void reset(std::vector<ChannelRow> rows);

    // Edits: each says rowEdited(index) and moves the revision when the row changed.
    void setMin(int index, const QString& text);
    void setMax(int index, const QString& text);
    void setTemplate(int index, const QString& text);
    void setRecord(int index, const QString& text);
    void setPhone(int index, const QString& text);
    void setChecked(int index, bool checked);
    void setItem(int index, OpcItem* item);

    // The row's last value; silent (the router says after its pass which rows changed).
    void setValue(int index, qint32 value, const QString& text, const QDateTime& time, int quality,
                  const QString& timeText)
    {
        ChannelRow& r = m_rows[size_t(index)];
        r.hasValue = true;
        r.value = value;
        r.valueText = text;
        r.time = time;
        r.quality = quality;
        r.timeText = timeText;
    }

signals:
    void rowsInserted(int first, int count);
    // Before the row goes: its key is still readable.
    void rowAboutToBeRemoved(int row);
    void rowsRemoved(int first, int count);
    void rowsMoved(int from, int to);
    // A limit, text or check mark of the row changed.
    void rowEdited(int row);
    void cleared();

private:
    template <class F> void edit(int index, F&& change);
    void rebuildIndex();

    std::vector<ChannelRow> m_rows;
    QHash<QString, QList<int>> m_byCaption;
    quint64 m_revision = 0;
    quint64 m_nextKey = 1;
};
