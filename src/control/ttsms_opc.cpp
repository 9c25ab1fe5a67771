// OPC server selection, connection, browsing, the channel tables and the data-change path.
#include "ttsms.h"

#include "applog.h"
#include "channels.h"
#include "regional.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QTimer>

namespace {
// Name of the one OPC group: sopcConnect creates the group under it and dataGroup finds it by it,
// so both must use this same string.
const QString kDataGroup = QStringLiteral("1");
// A browse gives the event loop back after this long.
constexpr qint64 kBrowseSliceMs = 8;
} // namespace

// ---------------------------------------------------------------------------------------------
// Server selection and connection

void TTSMS::srvDropDown()
{
    // The list is fetched only while every entry is blank (an empty box included), so the slow
    // server enumeration runs once and a filled list is kept.
    QStringList current;
    for (int i = 0; i < srv->count(); ++i)
        current << srv->itemText(i);
    if (!current.join(QString()).trimmed().isEmpty()) return;
    // The wait cursor covers the blocking enumeration and is restored before the box is touched.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QStringList servers = OpcServer::serverList();
    QApplication::restoreOverrideCursor();
    // clear() drops the current text, so it is saved here and put back after the new entries are
    // added.
    const QString text = srv->currentText();
    srv->clear();
    srv->addItems(servers);
    srv->setCurrentText(text);
}

void TTSMS::bcnClick()
{
    if (bcn->isChecked()) {
        qCInfo(lcGateway).noquote() << "connecting to OPC server" << srv->currentText();
        sopc->setComputerName(QString());
        sopc->setServerName(srv->currentText());
        sopc->setActive(true);
    } else {
        sopc->setActive(false);
    }
}

// A new update rate reaches only the live data group; while disconnected, sopcConnect reads
// tm->value() into the group defaults on the next connect.
void TTSMS::tmChange()
{
    if (!sopc->isActive()) return;
    if (OpcGroup* g = dataGroup()) g->setUpdateRate(tm->value());
}

OpcGroup* TTSMS::dataGroup() const
{
    return sopc->findGroup(kDataGroup);
}

// Shows the server status, then builds the data group anew: the defaults are written before
// addGroup creates the group, and the browse starts from the root.
void TTSMS::sopcConnect()
{
    try {
        const OpcServer::Status st = sopc->serverStatus();
        sb1->setText(sopc->serverName());
        sb0->setText(OpcServer::stateName(st.state));
        sb2->setText(st.vendor);
    } catch (...) {
        // The status is only shown; a server that cannot tell it still serves.
    }
    // Dropping the groups of an earlier connection leaves exactly one group under kDataGroup for
    // dataGroup to find.
    sopc->clearGroups();
    OpcGroupDefaults& d = sopc->groupDefault();
    d.updateRate = tm->value();
    d.isActive = true;
    d.deadBand = 0;
    sopc->addGroup(kDataGroup);
    qCInfo(lcGateway).noquote() << "connected to" << sopc->serverName() << "- browsing";
    sopc->browser()->moveToRoot();
    BrowseLevel(sopc->browser());
}

void TTSMS::sopcDisconnect()
{
    ResetOpcStatus();
    qCInfo(lcGateway) << "OPC server disconnected";
}

void TTSMS::sopcServerShutdown(const QString& reason)
{
    ResetOpcStatus();
    sb1->setText(QStringLiteral("Disconnect from Server"));
    qCWarning(lcGateway).noquote() << "OPC server shut down:" << reason;
}

void TTSMS::sopcError(const QString& errorString, bool& raiseException)
{
    // Only the message is shown; the flag is left as the caller set it.
    Q_UNUSED(raiseException);
    sb1->setText(errorString);
}

// Bumping both generations makes a scheduled continueBrowse return at once and makes
// ProcessChangedItems and ProcessItemChange stop at their next check.
void TTSMS::ResetOpcStatus()
{
    // A running browse ends with the list it fills.
    m_browse.reset();
    ++m_browseGeneration;
    ++m_itemListGeneration;
    sb0->setText(QStringLiteral("stop"));
    sb2->setText(QStringLiteral("not connected"));
    // Item user data points to rows of the list cleared below; nulling it makes
    // ProcessChangedItems skip those items.
    if (OpcGroup* g = dataGroup())
        for (int i = 0; i < g->itemCount(); ++i)
            g->item(i)->setUserData(nullptr);
    lv->list()->clear();
}

// ---------------------------------------------------------------------------------------------
// Browsing

void TTSMS::BrowseLevel(OpcBrowser* browser)
{
    // Replaces any walk in progress; the first level is marked as root so that popping it never
    // moves the browser above its start.
    m_browse = std::make_unique<BrowseWalk>();
    m_browse->browser = browser;
    BrowseWalk::Level level;
    level.root = true;
    m_browse->stack.push_back(std::move(level));
    // The walk starts on the next turn of the event loop, so connecting and listing a large
    // level never share one step.
    const quint64 generation = ++m_browseGeneration;
    // The callback carries this generation; a later BrowseLevel or ResetOpcStatus increments the
    // counter, so an older callback returns without walking.
    QTimer::singleShot(0, this,
                       [this, generation] { guarded("BrowseLevel", [&] { continueBrowse(generation); }); });
}

// A depth-first walk with an explicit stack: each level is first listed, then its leaves go into
// the group 512 at a time, then its branches are entered one by one, then it is popped. Example: a
// root with 1200 leaves and two branches adds 512, 512 and 176 items before entering its first
// branch.
void TTSMS::continueBrowse(quint64 generation)
{
    if (!m_browse || generation != m_browseGeneration) return;
    QElapsedTimer slice;
    slice.start();
    try {
        OpcBrowser* browser = m_browse->browser;
        while (!m_browse->stack.empty()) {
            BrowseWalk::Level& level = m_browse->stack.back();
            if (!level.listed) {
                browser->showBranches();
                level.branches = browser->items();
                browser->showLeafs();
                level.leaves = browser->items();
                level.listed = true;
            } else if (level.nextLeaf < level.leaves.size()) {
                // This level's own items, a chunk at a time, in the server's order.
                QStringList kept;
                // The chunk ends at 512 leaves past nextLeaf or at the level's last leaf,
                // whichever comes first.
                const int end = std::min<int>(int(level.leaves.size()), level.nextLeaf + 512);
                for (; level.nextLeaf < end; ++level.nextLeaf) {
                    const QString id = browser->itemIdOf(level.leaves[level.nextLeaf]);
                    // Empty ids and ids beginning with '$' are left out of the group.
                    if (!id.isEmpty() && !id.startsWith(QLatin1Char('$'))) kept << id;
                }
                // Each chunk is added at once, so rows appear while the walk goes on.
                if (OpcGroup* g = dataGroup()) AddItemsToGroup(g, kept);
            } else if (level.nextBranch < level.branches.size()) {
                const QString branch = level.branches[level.nextBranch++];
                // A branch the browser cannot enter is skipped and no level is pushed, so no
                // moveUp is owed for it.
                if (browser->moveDown(branch)) m_browse->stack.push_back(BrowseWalk::Level{});
            } else {
                // Popping a non-root level moves the browser up, pairing the moveDown that pushed
                // it.
                const bool root = level.root;
                m_browse->stack.pop_back();
                if (!root) browser->moveUp();
            }
            // After 8 ms the walk yields; its state stays in m_browse and it resumes under the
            // same generation.
            if (slice.elapsed() >= kBrowseSliceMs && !m_browse->stack.empty()) {
                QTimer::singleShot(0, this, [this, generation] {
                    guarded("BrowseLevel", [&] { continueBrowse(generation); });
                });
                return;
            }
        }
    } catch (...) {
        // The error was shown by the error event; the rows added so far stay.
        m_browse.reset();
        // Rethrown so that the guarded wrapper reports it.
        throw;
    }
    qCInfo(lcGateway) << "browse finished:" << lv->list()->count() << "items";
    m_browse.reset();
}

// Each new OpcItem and its row are linked both ways, row->data and the item's user data; the
// latter is how ProcessChangedItems finds the row on a data change.
void TTSMS::AddItemsToGroup(OpcGroup* group, const QStringList& ids)
{
    if (!group || ids.isEmpty()) return;
    ReportListModel* list = lv->list();
    std::vector<std::unique_ptr<ReportRow>> rows;
    rows.reserve(size_t(ids.size()));
    std::vector<OpcItem*> items;
    items.reserve(size_t(ids.size()));
    auto commit = [&] {
        // addRows returns the index of the first added row; the rows follow it in order, so item i
        // belongs to row first + i.
        const int first = list->addRows(rows);
        for (size_t i = 0; i < items.size(); ++i) {
            ReportRow* row = list->row(first + int(i));
            row->data = items[i];
            items[i]->setUserData(row);
        }
        items.clear();
    };
    try {
        for (const QString& id : ids) {
            group->defaultItemActive = true;
            OpcItem* item = group->addItem(id);
            auto row = std::make_unique<ReportRow>();
            FillItemRow(row.get(), item);
            rows.push_back(std::move(row));
            items.push_back(item);
        }
    } catch (...) {
        // Items already added to the group when one fails still get their rows and links before
        // the error goes on.
        commit();
        throw;
    }
    commit();
}

void TTSMS::FillItemRow(ReportRow* row, OpcItem* item)
{
    static const QString dash = QStringLiteral("-");
    row->sub.clear();
    row->caption = item->itemId();
    // The subitems hold the access path, "X" for an active item or a blank, then three dashes.
    row->sub << item->accessPath() << (item->isActive() ? QStringLiteral("X") : QStringLiteral(" ")) << dash
             << dash << dash;
}

// ---------------------------------------------------------------------------------------------
// Channel tables

bool TTSMS::channDragOver(QObject* source)
{
    // Drags are taken only from the other list: dropping an item on chann adds a channel, dropping
    // a channel on lv removes it.
    return source == lv;
}

bool TTSMS::lvDragOver(QObject* source)
{
    return source == chann;
}

void TTSMS::channDragDrop(QObject*)
{
    AddChannel();
}

void TTSMS::lvDragDrop(QObject*)
{
    RemoveChannel();
}

void TTSMS::lvDblClick()
{
    AddChannel();
}

void TTSMS::channDblClick()
{
    // Only Yes removes the row; No and Cancel both keep it.
    if (dialogs()->messageBox(QStringLiteral("Удалить эту запись?"), QStringLiteral("Редактирование..."),
                              Dialogs::Yes | Dialogs::No | Dialogs::Cancel,
                              Dialogs::Icon::Question) == Dialogs::Yes)
        RemoveChannel();
}

void TTSMS::AddChannel()
{
    // row() gives null when nothing is selected. The same item may be added more than once;
    // ProcessItemChange updates every channel row with its caption.
    const ReportRow* item = lv->list()->row(lv->selectedRow());
    if (!item) return;
    const QString time = item->sub.value(channels::ItemTime);
    chann->list()->addRow(item->caption, channels::newChannelSubItems(time));
    AddChannelSeries(item->caption);
}

void TTSMS::RemoveChannel()
{
    const int index = chann->selectedRow();
    if (index < 0) return;
    // The row is removed even when its series cannot be.
    try {
        RemoveChannelSeries(index);
    } catch (...) {
        // A missing series never keeps the row.
    }
    chann->list()->removeRow(index);
}

TTSMS::CellHit TTSMS::HitTestCell(ReportView* view, int x, int y) const
{
    CellHit hit;
    const QModelIndex at = view->indexAt(QPoint(x, y));
    if (!at.isValid()) return hit;
    ReportRow* row = view->list()->row(at.row());
    if (!row) return hit;
    const QHeaderView* header = view->header();
    QList<int> widths, texts;
    // The text padding is the style's focus frame margin plus 2 pixels on each side.
    const int pad = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 2;
    const QFontMetrics fm(view->font());
    for (int c = 0; c < header->count(); ++c) {
        widths << header->sectionSize(c);
        const QString t = c == 0 ? row->caption : row->sub.value(c - 1);
        // A text wider than its column is cut on screen: only what shows can be hit.
        texts << (t.isEmpty() ? 0 : std::min(fm.horizontalAdvance(t) + 2 * pad, widths.last()));
    }
    // Adding the scroll offset turns the viewport x into content coordinates, the frame the column
    // widths are summed in.
    const int content = x + view->horizontalScrollBar()->value();
    const int column = channels::hitColumn(widths, texts, content);
    if (column < 0) return hit;
    hit.row = row;
    hit.index = at.row();
    hit.column = column;
    return hit;
}

void TTSMS::channMouseDown(Qt::MouseButton, QPoint pos)
{
    const CellHit hit = HitTestCell(chann, pos.x(), pos.y());
    if (!hit.row) return;
    ReportListModel* list = chann->list();
    // Table column c shows subitem c - 1; column 0, the caption, falls to the default branch and
    // is not edited.
    const int k = hit.column - 1;
    const QString caption = QStringLiteral("Редактирование...");
    const QString cell = hit.row->sub.value(k);
    switch (hit.column) {
    case 3:
    case 4:
    case 7: {
        const QString text = dialogs()->inputBox(caption, QStringLiteral("исходный параметр:"), cell);
        // Rejected input leaves the cell as it was; AlarmSeen is reset either way.
        if (channels::IsSignedDigits(text))
            list->setSubItem(hit.index, k, text);
        else
            dialogs()->messageBox(QStringLiteral("Допустимы только символы: 0..9 / - / +"),
                                  QStringLiteral("Error"), Dialogs::Ok, Dialogs::Icon::Error);
        AlarmSeen = false;
        break;
    }
    case 5: {
        const QString prompt =
            QStringLiteral("Ограничение на длину SMS:\n* RUS - 70\n* LAT - 140\n\nисходный параметр:");
        list->setSubItem(hit.index, k, dialogs()->inputBox(caption, prompt, cell));
        break;
    }
    case 6: {
        // "welc" plays when the cell holds a path, "ncmd" when it holds "-".
        PlayVoice(cell != QStringLiteral("-") ? QStringLiteral("welc") : QStringLiteral("ncmd"));
        const QString prompt = QStringLiteral("Воспроизведение сообщения\nна номер GSM: ") +
                               hit.row->sub.value(channels::ChNumber) + QStringLiteral("\n\nпуть к файлу:");
        list->setSubItem(hit.index, k, dialogs()->inputBox(caption, prompt, cell));
        break;
    }
    default:
        break;
    }
    // One flush shows whatever edit the chosen case made.
    list->flush();
}

// ---------------------------------------------------------------------------------------------
// Data changes

void TTSMS::sopcDatachange(const QList<OpcItem*>& items)
{
    ProcessChangedItems(items);
}

void TTSMS::ProcessChangedItems(const QList<OpcItem*>& items)
{
    // A disconnect during any item's step increments the generation and ends the loop; the flushes
    // below still run.
    const quint64 list = m_itemListGeneration;
    for (OpcItem* item : items) {
        // A step that disconnected emptied the item list: the rest of the items lead nowhere.
        if (list != m_itemListGeneration) break;
        // Null after ResetOpcStatus or for an item that never got a row.
        auto* row = static_cast<ReportRow*>(item->userData());
        if (!row) continue;
        ProcessItemChange(row, item);
    }
    lv->list()->flush();
    chann->list()->flush();
}

void TTSMS::ProcessItemChange(ReportRow* row, OpcItem* item)
{
    using namespace channels;
    ReportListModel* items = lv->list();
    ReportListModel* chans = chann->list();
    // The row's index in the item list, used for the item-list cells and, with en_chn checked, as
    // the frame index.
    const int index = row->index;
    const QDateTime stamp = item->timeStamp();

    // 1. the item list row
    items->setSubItem(index, ItemValue, item->valueText());
    items->setSubItem(index, ItemTime, regional::timeStamp(stamp.isValid() ? stamp.time() : QTime(0, 0)));
    items->setSubItem(index, ItemQuality, qualityText(item->quality()));

    // The steps below may empty the item list (a disconnect): they work on copies, and the row's
    // processing ends as soon as the list it came from is gone.
    const quint64 list = m_itemListGeneration;
    // Copies, because a disconnect in a later step can free the row.
    const QString caption = row->caption;
    const QString valueText = row->sub[ItemValue];
    const QString timeText = row->sub[ItemTime];

    // 2. the integer value
    const qint32 v = valueToInt(valueText, regional::decimalSeparator());

    // 3. the channel frame
    const QList<int> matches = chans->rowsWithCaption(caption);
    // With en_chn every item is sent under its item-list index; otherwise only items with a
    // channel row are sent, under the first such row's index.
    if (en_tcp->isChecked()) {
        if (en_chn->isChecked())
            SendChannelFrame(3, index, v);
        else if (!matches.isEmpty())
            SendChannelFrame(3, matches.first(), v);
        // SendChannelFrame calls frameTap, code outside this method, so the list is checked again
        // afterwards.
        if (list != m_itemListGeneration) return;
    }

    // 4. every channel row of this item, in row order
    for (int r : matches) {
        if (list != m_itemListGeneration) return;
        // Earlier steps may have removed or shifted channel rows; a row past the end or with
        // another caption is skipped.
        if (r >= chans->count() || chans->row(r)->caption != caption) continue;
        try {
            PlotChannelValue(r, stamp, v);
            UpdateCursorTexts(r);
        } catch (...) {
            // The display steps never cost a row its value or its alarm check.
        }
        // The display steps may change the row count, so the bound is checked again before writing
        // cells.
        if (r >= chans->count()) continue;
        chans->setSubItem(r, ChValue, valueText);
        chans->setSubItem(r, ChTime, timeText);
        try {
            SetSeriesTitle(r, caption + QStringLiteral(": ") + ZeroPad(valueText));
        } catch (...) {
        }
        try {
            AlarmCheck(r, v, stamp);
        } catch (...) {
            // A limit that is no number ends this row's check silently.
        }
    }
    // EndOfPass runs only while the item list this pass began with still exists.
    if (list != m_itemListGeneration) return;

    // 5. end of pass
    EndOfPass();
}
