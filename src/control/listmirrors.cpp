/*
 * Keeps the item and channel report lists in step with their tables. FramePacer merges value
 * updates into at most one list flush per 16 ms frame. ItemListMirror only follows its table.
 * ChannelListMirror works both ways: table changes are copied into the list and list edits are
 * written back, with m_following set during each copy so the echo on the other side is ignored.
 * Values are not written on each change: the router's row lists mark cells stale, and refreshRow
 * fills them from the table when the list flushes or reads the row.
 */
#include "control/listmirrors.h"

#include "engine/channeltable.h"
#include "engine/datachangerouter.h"
#include "engine/itemtable.h"
#include "opc/channels.h"
#include "ui/reportlist.h"

#include <QScopedValueRollback>

namespace {
// One frame of a 60 Hz screen.
constexpr qint64 kFrameMs = 16;

// Sub-items k, k + 1, … of a row brought up to date.
void setCells(ReportRow& r, int k, std::initializer_list<QString> texts)
{
    // Grows the sub-items when needed. For example, k = 3 with three texts needs six entries, so a
    // row holding four gets two empty ones before the writes.
    if (r.sub.size() < k + qsizetype(texts.size())) r.sub.resize(k + qsizetype(texts.size()));
    for (const QString& text : texts)
        r.sub[k++] = text;
}
} // namespace

FramePacer::FramePacer(std::function<void()> flush) : m_flush(std::move(flush))
{
    m_later.setSingleShot(true);
    m_later.setTimerType(Qt::PreciseTimer);
    // The clock restarts before the flush, so the next frame is measured from this flush.
    QObject::connect(&m_later, &QTimer::timeout, [this] {
        m_flushed.start();
        m_flush();
    });
}

// While a flush is pending, further requests add nothing. If the last flush was at least 16 ms ago
// it happens now; otherwise one is scheduled for the rest of the frame, so a request 6 ms after a
// flush waits 10 ms.
void FramePacer::request()
{
    if (m_later.isActive()) return;
    // A pacer that has never flushed counts as a full frame since its last flush.
    const qint64 since = m_flushed.isValid() ? m_flushed.elapsed() : kFrameMs;
    if (since < kFrameMs) return m_later.start(int(kFrameMs - since));
    m_flushed.start();
    m_flush();
}

ItemListMirror::ItemListMirror(ItemTable& items, DataChangeRouter& router, ReportListModel& list,
                               QObject* parent)
    : QObject(parent), m_items(items), m_list(list), m_values([this] { m_list.flush(); })
{
    connect(&m_items, &ItemTable::rowsAppended, this, [this](int first, int count) { appendRows(first, count); });
    connect(&m_items, &ItemTable::cleared, this, [this] { m_list.clear(); });
    // Values are copied from the table once a frame, and into a row read before that.
    m_list.refreshRow = [this](ReportRow& r) {
        using namespace channels;
        // A row that no longer stands for the same item keeps its texts.
        if (r.index >= m_items.count()) return;
        const ItemRow& row = m_items.row(r.index);
        // Value, time and quality are filled only while the list row still names the same item id.
        if (row.id == r.caption) setCells(r, ItemValue, {row.valueText, row.timeText, qualityText(row.quality)});
    };
    connect(&router, &DataChangeRouter::itemValues, this, [this](const QList<int>& rows) {
        // Only the value-to-quality cells are marked; the copy from the table waits for the
        // pacer's flush.
        m_list.markStale(rows, channels::ItemValue, channels::ItemQuality);
        m_values.request();
    });
}

ItemListMirror::~ItemListMirror()
{
    // Stale cells are filled before refreshRow is cleared, because after that the list can no
    // longer reach the table.
    m_list.refreshAll();
    m_list.refreshRow = nullptr;
}

// The rows the OPC connection browsed into the table, shown in one insertion.
void ItemListMirror::appendRows(int first, int count)
{
    static const QString dash = QStringLiteral("-");
    std::vector<std::unique_ptr<ReportRow>> rows;
    rows.reserve(size_t(count));
    // Rows of one access path and state start with the same cells: one list, shared until a value
    // comes in.
    QStringList cells;
    // A new cell list is made only when the access path or active flag differs from the previous
    // row's. For example, three rows of path P, all active, share one list, and a fourth inactive
    // row starts a new one.
    for (int i = first; i < first + count; ++i) {
        const ItemRow& r = m_items.row(i);
        const QString active = r.active ? QStringLiteral("X") : QStringLiteral(" ");
        // Read through at(): the list is shared with the rows made so far and must not detach.
        if (cells.isEmpty() || cells.at(0) != r.accessPath || cells.at(1) != active)
            cells = {r.accessPath, active, dash, dash, dash};
        auto row = std::make_unique<ReportRow>();
        row->caption = r.id;
        row->sub = cells;
        rows.push_back(std::move(row));
    }
    // All rows go into the list in one addRows call.
    m_list.addRows(rows);
}

ChannelListMirror::ChannelListMirror(ChannelTable& channels, DataChangeRouter& router, ReportListModel& list,
                                     QObject* parent)
    : QObject(parent), m_channels(channels), m_list(list), m_values([this] {
          // The flush writes cells into the list; m_following keeps those writes from going back
          // into the table.
          QScopedValueRollback following(m_following, true);
          m_list.flush();
      })
{
    connect(&m_channels, &ChannelTable::rowsInserted, this, [this](int first, int count) {
        if (m_following) return;
        // An insertion at the list's end is appended; one anywhere else rebuilds the list. For
        // example, with five rows, an insertion at 5 is appended and one at 2 rebuilds.
        if (first != m_list.count()) return rebuild();
        addRows(first, count);
    });
    connect(&m_channels, &ChannelTable::rowsRemoved, this, [this](int first, int count) {
        if (m_following) return;
        QScopedValueRollback following(m_following, true);
        // Rows are removed from last to first so the indices still to be removed do not shift.
        for (int i = first + count - 1; i >= first; --i)
            m_list.removeRow(i);
    });
    connect(&m_channels, &ChannelTable::rowsMoved, this, [this] { rebuild(); });
    connect(&m_channels, &ChannelTable::cleared, this, [this] {
        if (m_following) return;
        QScopedValueRollback following(m_following, true);
        m_list.clear();
    });
    connect(&m_channels, &ChannelTable::rowEdited, this, [this](int row) {
        if (!m_following) showRow(row);
    });
    connect(&m_list, &ReportListModel::checkChanged, this, [this](int row, bool checked) {
        if (!m_following) m_channels.setChecked(row, checked);
    });
    // Rows and cells written into the list itself are taken into the table.
    connect(&m_list, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) {
                if (m_following) return;
                QScopedValueRollback following(m_following, true);
                std::vector<ChannelRow> rows;
                for (int i = first; i <= last; ++i) {
                    const ReportRow* r = m_list.row(i);
                    // List-inserted rows are turned into table rows with fromCells and inserted at
                    // the same position in one call.
                    ChannelRow row = ChannelRow::fromCells(r->caption, r->sub);
                    row.checked = r->checked;
                    row.imageIndex = r->imageIndex;
                    rows.push_back(std::move(row));
                }
                m_channels.insert(first, std::move(rows));
            });
    connect(&m_list, &QAbstractItemModel::rowsRemoved, this, [this](const QModelIndex&, int first, int last) {
        if (m_following) return;
        QScopedValueRollback following(m_following, true);
        // Rows are removed from last to first, as on the table side.
        for (int i = last; i >= first; --i)
            m_channels.remove(i);
    });
    connect(&m_list, &QAbstractItemModel::modelReset, this, [this] {
        if (m_following) return;
        QScopedValueRollback following(m_following, true);
        m_channels.clear();
    });
    connect(&m_list, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& top, const QModelIndex& bottom) {
                if (m_following) return;
                QScopedValueRollback following(m_following, true);
                // Each changed row, up to the table's count, writes its min, max, template, record
                // and number cells back to the table; value() gives an empty string for a missing
                // cell.
                for (int i = top.row(); i <= bottom.row() && i < m_channels.count(); ++i) {
                    const ReportRow* r = m_list.row(i);
                    if (!r) continue;
                    using namespace channels;
                    m_channels.setMin(i, r->sub.value(ChMin));
                    m_channels.setMax(i, r->sub.value(ChMax));
                    m_channels.setTemplate(i, r->sub.value(ChTemplate));
                    m_channels.setRecord(i, r->sub.value(ChRecord));
                    m_channels.setPhone(i, r->sub.value(ChNumber));
                }
            });
    // Values are copied from the table as in the item list.
    m_list.refreshRow = [this](ReportRow& r) {
        using namespace channels;
        // A row read while the table changes under it (a row on its way out) keeps its texts.
        if (r.index >= m_channels.count()) return;
        const ChannelRow& c = m_channels.row(r.index);
        // Value and time are filled only while the caption still matches the table row.
        if (c.caption == r.caption) setCells(r, ChValue, {c.valueText, c.timeText});
    };
    connect(&router, &DataChangeRouter::channelValues, this, [this](const QList<int>& rows) {
        m_list.markStale(rows, channels::ChValue, channels::ChTime);
        m_values.request();
    });
}

ChannelListMirror::~ChannelListMirror()
{
    m_list.refreshAll();
    m_list.refreshRow = nullptr;
}

void ChannelListMirror::addRows(int first, int count)
{
    // The flag is set here too because the append path from rowsInserted reaches this without it;
    // the list's own rowsInserted is then ignored instead of being written back.
    QScopedValueRollback following(m_following, true);
    std::vector<std::unique_ptr<ReportRow>> rows;
    rows.reserve(size_t(count));
    for (int i = first; i < first + count; ++i) {
        const ChannelRow& c = m_channels.row(i);
        auto r = std::make_unique<ReportRow>();
        r->caption = c.caption;
        r->sub = c.cells();
        r->checked = c.checked;
        r->imageIndex = c.imageIndex;
        rows.push_back(std::move(r));
    }
    m_list.addRows(rows);
}

void ChannelListMirror::rebuild()
{
    QScopedValueRollback following(m_following, true);
    // The list's modelReset is ignored under m_following, so clearing the list does not clear the
    // table.
    m_list.clear();
    addRows(0, m_channels.count());
}

void ChannelListMirror::showRow(int row)
{
    using namespace channels;
    QScopedValueRollback following(m_following, true);
    const ChannelRow& c = m_channels.row(row);
    const QStringList cells = c.cells();
    // Only the editable cells from ChMin through ChNumber and the check state are copied; value
    // and time are left to the pacer.
    for (int k = ChMin; k <= ChNumber; ++k)
        m_list.setSubItem(row, k, cells[k]);
    m_list.setChecked(row, c.checked);
}
