/*
 * Keeps the rows of a report-style list as heap objects owned by a vector, so a row's address does
 * not change while the vector grows. Inserting, removing and clearing notify views at once through
 * the begin/end pairs. Caption and sub-item edits and stale marks only widen one dirty rectangle
 * of rows and columns, which flush() announces as a single DisplayRole dataChanged. Stale rows get
 * their texts from refreshRow when they are read or at flush(), and the caption index is rebuilt
 * only when rowsWithCaption() is called after a change. m_revision counts changes, leaving out
 * live sub-items and refreshes.
 */
#include "ui/reportlist.h"

#include <QMimeData>

#include <algorithm>

namespace {
// The drag format; mimeData() puts the dragged row number in it as decimal text.
const QString kRowMime = QStringLiteral("application/x-gateway-report-row");
// Returned by reference from rowsWithCaption() for a caption no row has, so it must outlive the
// call.
const QList<int> kNoRows;
} // namespace

ReportListModel::ReportListModel(QObject* parent) : QAbstractTableModel(parent) {}

ReportListModel::~ReportListModel() = default;

// A reset, because the column count changes; ReportView puts the widths back on modelReset.
void ReportListModel::setColumns(const QList<ReportColumn>& columns)
{
    beginResetModel();
    ++m_revision;
    m_columns = columns;
    endResetModel();
}

ReportRow* ReportListModel::addRow(const QString& caption, const QStringList& sub)
{
    auto r = std::make_unique<ReportRow>();
    r->caption = caption;
    r->sub = sub;
    std::vector<std::unique_ptr<ReportRow>> one;
    one.push_back(std::move(r));
    // A batch of one, so insertion and numbering happen in one place; the returned pointer stays
    // valid while the row is in the list.
    const int at = addRows(one);
    return m_rows[size_t(at)].get();
}

int ReportListModel::addRows(std::vector<std::unique_ptr<ReportRow>>& rows)
{
    // New rows go at the end: with 10 rows and a batch of 3 the insertion covers rows 10 to 12 and
    // 10 is returned. An empty batch sends no signal.
    const int first = count();
    if (rows.empty()) return first;
    beginInsertRows({}, first, first + int(rows.size()) - 1);
    ++m_revision;
    // Room for the new rows, growing by at least half, so a list filled a chunk at a time moves its
    // rows a few times in all, not once per chunk.
    const size_t wanted = m_rows.size() + rows.size();
    // E.g. capacity 100 and 20 rows to add: max(120, 150) reserves 150.
    if (wanted > m_rows.capacity())
        m_rows.reserve(std::max(wanted, m_rows.capacity() + m_rows.capacity() / 2));
    for (auto& r : rows) {
        // Read before push_back, so each row's index equals its position.
        r->index = count();
        m_rows.push_back(std::move(r));
    }
    // The caption index is left as it is; rowsWithCaption() rebuilds it when next asked.
    m_indexStale = true;
    rows.clear();
    endInsertRows();
    return first;
}

void ReportListModel::removeRow(int index)
{
    if (index < 0 || index >= count()) return;
    beginRemoveRows({}, index, index);
    ++m_revision;
    // Runs before erase, so the hook still sees a live row.
    if (onRowRemoved) onRowRemoved(m_rows[size_t(index)].get());
    m_rows.erase(m_rows.begin() + index);
    // Later rows move up one place, so their stored indexes are renumbered.
    for (int i = index; i < count(); ++i)
        m_rows[size_t(i)]->index = i;
    m_indexStale = true;
    // A pending dirty range would name rows that have moved, so it is dropped.
    m_dirtyFirst = m_dirtyLast = -1;
    endRemoveRows();
}

void ReportListModel::clear()
{
    beginResetModel();
    ++m_revision;
    if (onRowRemoved)
        for (auto& r : m_rows)
            onRowRemoved(r.get());
    m_rows.clear();
    m_byCaption.clear();
    m_indexStale = false;
    m_anyStale = false;
    m_dirtyFirst = m_dirtyLast = -1;
    endResetModel();
}

void ReportListModel::rebuildIndex() const
{
    m_byCaption.clear();
    // Rows are visited in order, so each list holds ascending row indexes.
    for (const auto& r : m_rows)
        m_byCaption[r->caption].append(r->index);
    m_indexStale = false;
}

const QList<int>& ReportListModel::rowsWithCaption(const QString& caption) const
{
    // Made when first asked after a change: appending many rows does not pay for it.
    if (m_indexStale) rebuildIndex();
    // The reference points into the hash and is good only until the next rebuild.
    auto it = m_byCaption.constFind(caption);
    return it == m_byCaption.constEnd() ? kNoRows : it.value();
}

void ReportListModel::markDirty(int row, int column)
{
    // First mark since a flush: the column bounds still hold the old range, so they restart here.
    // E.g. marks (5, 2) then (3, 4) give rows 3..5, columns 2..4.
    if (m_dirtyFirst < 0) m_dirtyColumnFirst = m_dirtyColumnLast = column;
    if (m_dirtyFirst < 0 || row < m_dirtyFirst) m_dirtyFirst = row;
    if (row > m_dirtyLast) m_dirtyLast = row;
    m_dirtyColumnFirst = std::min(m_dirtyColumnFirst, column);
    m_dirtyColumnLast = std::max(m_dirtyColumnLast, column);
}

void ReportListModel::setSubItem(int row, int k, const QString& text)
{
    // row() refreshes a stale row and clears its flag, so the refresh comes before this write, not
    // after it.
    ReportRow* r = this->row(row);
    if (!r || k < 0) return;
    while (r->sub.size() <= k)
        r->sub.append(QString());
    // Only a real change of a sub-item outside m_liveSubItems counts as a revision.
    if (!m_liveSubItems.contains(k) && r->sub[k] != text) ++m_revision;
    r->sub[k] = text;
    markDirty(row, k + 1);
}

void ReportListModel::setSubItems(int row, int k, std::initializer_list<QString> texts)
{
    ReportRow* r = this->row(row);
    if (!r || k < 0 || texts.size() == 0) return;
    const int end = k + int(texts.size());
    // Every cell from k to end - 1 now exists; new ones are empty.
    if (r->sub.size() < end) r->sub.resize(end);
    QString* cells = r->sub.data();
    int at = k;
    for (const QString& text : texts) {
        if (!m_liveSubItems.contains(at) && cells[at] != text) ++m_revision;
        cells[at++] = text;
    }
    // Both ends are marked so that all written columns are covered: k = 2 with three texts marks
    // columns 3 and 5.
    markDirty(row, k + 1);
    markDirty(row, end);
}

void ReportListModel::setCaption(int row, const QString& text)
{
    ReportRow* r = this->row(row);
    if (!r) return;
    ++m_revision;
    r->caption = text;
    // The caption index no longer matches; the next lookup rebuilds it.
    m_indexStale = true;
    markDirty(row, 0);
}

void ReportListModel::setChecked(int row, bool checked)
{
    ReportRow* r = this->row(row);
    if (!r || r->checked == checked) return;
    ++m_revision;
    r->checked = checked;
    // Check marks are announced at once with CheckStateRole only; flush() does not send them.
    const QModelIndex i = index(row, 0);
    emit dataChanged(i, i, {Qt::CheckStateRole});
    emit checkChanged(row, checked);
}

void ReportListModel::markStale(const QList<int>& rows, int firstSub, int lastSub)
{
    int first = -1, last = -1;
    // Indexes outside the list are skipped.
    for (int r : rows) {
        if (r < 0 || r >= count()) continue;
        m_rows[size_t(r)]->stale = true;
        if (first < 0 || r < first) first = r;
        last = std::max(last, r);
    }
    // No valid row: nothing is marked.
    if (first < 0) return;
    m_anyStale = true;
    // Only the first and last rows are marked, so every row between is repainted: rows {7, 2, 9}
    // with sub-items 0..1 give rows 2..9, columns 1..2.
    markDirty(first, firstSub + 1);
    markDirty(last, lastSub + 1);
}

void ReportListModel::refreshAll()
{
    // The flag spares flush() a scan of all rows when nothing is stale.
    if (!m_anyStale) return;
    m_anyStale = false;
    for (auto& r : m_rows)
        if (r->stale) refresh(*r);
}

void ReportListModel::refresh(ReportRow& row) const
{
    // Cleared before the hook runs, so reading the row through row() inside the hook does not
    // refresh it a second time.
    row.stale = false;
    if (refreshRow) refreshRow(row);
}

void ReportListModel::flush()
{
    // Stale rows first, so the views read current texts for this notification.
    refreshAll();
    if (m_dirtyFirst < 0) return;
    const int first = m_dirtyFirst;
    const int last = std::min(m_dirtyLast, count() - 1);
    // Only the columns written: a view repaints those cells, not whole rows.
    const int left = std::min(m_dirtyColumnFirst, columnCount() - 1);
    const int right = std::min(m_dirtyColumnLast, columnCount() - 1);
    // Cleared before emitting, so marks made by the signal's handlers start a new range. With no
    // columns, left is -1 and nothing is sent.
    m_dirtyFirst = m_dirtyLast = -1;
    // DisplayRole alone lets ReportView::dataChanged take its repaint-only path.
    if (first <= last && left >= 0) emit dataChanged(index(first, left), index(last, right), {Qt::DisplayRole});
}

int ReportListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : count();
}

int ReportListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant ReportListModel::data(const QModelIndex& index, int role) const
{
    const ReportRow* r = row(index.row());
    if (!r) return {};
    const int c = index.column();
    if (role == Qt::DisplayRole || role == Qt::EditRole) {
        if (c == 0) return r->caption;
        // Sub-item c - 1 is shown in column c; a sub-item the row lacks shows as empty text.
        return c - 1 < r->sub.size() ? r->sub[c - 1] : QString();
    }
    if (role == Qt::CheckStateRole && c == 0 && m_checkable) return r->checked ? Qt::Checked : Qt::Unchecked;
    if (extraRole) return extraRole(*r, c, role);
    return {};
}

void ReportListModel::restyleRows(const QList<int>& rows)
{
    // Whole rows with no roles, which views take as a change of every role; rows out of range are
    // skipped.
    for (int r : rows)
        if (row(r)) emit dataChanged(index(r, 0), index(r, columnCount() - 1));
}

bool ReportListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (role == Qt::CheckStateRole && index.column() == 0 && m_checkable) {
        // Any value other than Qt::Checked unchecks; setChecked() sends the signals.
        setChecked(index.row(), value.toInt() == Qt::Checked);
        return true;
    }
    return false;
}

QVariant ReportListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= m_columns.size()) return {};
    const ReportColumn& c = m_columns[section];
    if (role == Qt::DisplayRole) return c.caption;
    if (role == Qt::DecorationRole && c.imageIndex >= 0 && c.imageIndex < m_icons.size())
        return m_icons[c.imageIndex];
    return {};
}

Qt::ItemFlags ReportListModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    if (m_checkable && index.column() == 0) f |= Qt::ItemIsUserCheckable;
    // Drops are taken only on the root (an invalid index), never onto a cell.
    if (!index.isValid()) f |= Qt::ItemIsDropEnabled;
    return f;
}

QStringList ReportListModel::mimeTypes() const
{
    return {kRowMime};
}

QMimeData* ReportListModel::mimeData(const QModelIndexList& indexes) const
{
    auto* m = new QMimeData;
    // Only the first index's row is carried, -1 when the list is empty; the caller takes ownership
    // of the new object.
    m->setData(kRowMime, QByteArray::number(indexes.isEmpty() ? -1 : indexes.first().row()));
    return m;
}
