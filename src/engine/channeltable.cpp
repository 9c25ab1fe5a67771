/*
 * Keeps the channel rows in list order along with a caption-to-rows index, and builds rows from
 * cells or channel-file rows. Each structural change updates the rows, brings the index up to date
 * and moves the revision before emitting its signal, so listeners read a consistent table. Edits
 * signal only when a value actually changes. setItem changes the row silently.
 */
#include "engine/channeltable.h"

#include "alarm/alarmcycle.h"
#include "opc/channels.h"

#include <algorithm>

ChannelLimit ChannelLimit::fromText(const QString& text)
{
    return {text, LimitNumber(text)};
}

ChannelRow ChannelRow::newChannel(const QString& caption, const QString& timeText)
{
    return fromCells(caption, channels::newChannelSubItems(timeText));
}

ChannelRow ChannelRow::fromCells(const QString& caption, const QStringList& cells)
{
    using namespace channels;
    ChannelRow r;
    r.caption = caption;
    // QStringList::value gives an empty string for a missing cell, so a short row still builds.
    r.valueText = cells.value(ChValue);
    r.timeText = cells.value(ChTime);
    r.min = ChannelLimit::fromText(cells.value(ChMin));
    r.max = ChannelLimit::fromText(cells.value(ChMax));
    r.templ = cells.value(ChTemplate);
    r.record = cells.value(ChRecord);
    r.phone = cells.value(ChNumber);
    return r;
}

QStringList ChannelRow::cells() const
{
    return {valueText, timeText, min.text, max.text, templ, record, phone};
}

int ChannelTable::insert(int at, std::vector<ChannelRow> rows)
{
    // e.g. at = 10 in a 3-row table inserts at 3; empty input returns that position with no signal
    // and no revision change.
    at = std::clamp(at, 0, count());
    if (rows.empty()) return at;
    // Each inserted row gets a fresh key, replacing any it carried; m_nextKey only grows, so keys
    // are not reused.
    for (ChannelRow& r : rows)
        r.key = m_nextKey++;
    const int n = int(rows.size());
    m_rows.insert(m_rows.begin() + at, std::make_move_iterator(rows.begin()),
                  std::make_move_iterator(rows.end()));
    // Appending shifts no existing index, so only the new rows join the caption index; e.g. 2 rows
    // added at 3 add indices 3 and 4. An insert further up shifts later rows, so the index is
    // rebuilt.
    if (at + n == count()) {
        for (int i = at; i < count(); ++i)
            m_byCaption[m_rows[size_t(i)].caption].append(i);
    } else {
        rebuildIndex();
    }
    ++m_revision;
    emit rowsInserted(at, n);
    return at;
}

int ChannelTable::append(ChannelRow row)
{
    std::vector<ChannelRow> rows;
    rows.push_back(std::move(row));
    return insert(count(), std::move(rows));
}

void ChannelTable::remove(int index)
{
    if (index < 0 || index >= count()) return;
    emit rowAboutToBeRemoved(index);
    m_rows.erase(m_rows.begin() + index);
    rebuildIndex();
    ++m_revision;
    emit rowsRemoved(index, 1);
}

void ChannelTable::move(int from, int to)
{
    if (from < 0 || from >= count() || to < 0 || to >= count() || from == to) return;
    // to is the row's index in the final order: moving from 0 to 2 in A,B,C gives B,C,A.
    ChannelRow r = std::move(m_rows[size_t(from)]);
    m_rows.erase(m_rows.begin() + from);
    m_rows.insert(m_rows.begin() + to, std::move(r));
    rebuildIndex();
    ++m_revision;
    emit rowsMoved(from, to);
}

void ChannelTable::clear()
{
    // Each row is announced before anything is erased, so listeners can still read its key; no
    // rowsRemoved follows, only cleared.
    for (int i = count() - 1; i >= 0; --i)
        emit rowAboutToBeRemoved(i);
    m_rows.clear();
    m_byCaption.clear();
    ++m_revision;
    emit cleared();
}

void ChannelTable::reset(std::vector<ChannelRow> rows)
{
    clear();
    insert(0, std::move(rows));
}

template <class F> void ChannelTable::edit(int index, F&& change)
{
    if (index < 0 || index >= count()) return;
    // The change returns whether it altered the row; an unchanged value emits nothing and keeps
    // the revision.
    if (!change(m_rows[size_t(index)])) return;
    ++m_revision;
    emit rowEdited(index);
}

void ChannelTable::setMin(int index, const QString& text)
{
    edit(index, [&](ChannelRow& r) {
        // The text is compared, not the number, so changing "1.0" to "1" still re-reads the limit
        // and signals.
        if (r.min.text == text) return false;
        r.min = ChannelLimit::fromText(text);
        return true;
    });
}

void ChannelTable::setMax(int index, const QString& text)
{
    edit(index, [&](ChannelRow& r) {
        if (r.max.text == text) return false;
        r.max = ChannelLimit::fromText(text);
        return true;
    });
}

namespace {
template <class T> bool assign(T& field, const T& value)
{
    if (field == value) return false;
    field = value;
    return true;
}
} // namespace

void ChannelTable::setTemplate(int index, const QString& text)
{
    edit(index, [&](ChannelRow& r) { return assign(r.templ, text); });
}

void ChannelTable::setRecord(int index, const QString& text)
{
    edit(index, [&](ChannelRow& r) { return assign(r.record, text); });
}

void ChannelTable::setPhone(int index, const QString& text)
{
    edit(index, [&](ChannelRow& r) { return assign(r.phone, text); });
}

void ChannelTable::setChecked(int index, bool checked)
{
    edit(index, [&](ChannelRow& r) { return assign(r.checked, checked); });
}

void ChannelTable::setItem(int index, OpcItem* item)
{
    // No signal and no revision move, since the item pointer is not among what the revision
    // tracks.
    if (index >= 0 && index < count()) m_rows[size_t(index)].item = item;
}

void ChannelTable::rebuildIndex()
{
    m_byCaption.clear();
    for (int i = 0; i < count(); ++i)
        m_byCaption[m_rows[size_t(i)].caption].append(i);
}

std::vector<ChannelRow> ChannelRow::fromFile(const QList<ChannelFileRow>& fileRows)
{
    std::vector<ChannelRow> rows;
    rows.reserve(size_t(fileRows.size()));
    for (const ChannelFileRow& r : fileRows) {
        // fromCells leaves imageIndex at -1; only a file row sets it.
        ChannelRow row = fromCells(r.caption, r.subItems);
        row.imageIndex = r.imageIndex;
        rows.push_back(std::move(row));
    }
    return rows;
}
