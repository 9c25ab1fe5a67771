// The OPC server's side of the control: selection, connection and the browse into the item list.
#include "control/opclink.h"

#include "common/applog.h"
#include "ui/reportview.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QSpinBox>
#include <QTimer>

namespace {
const QString kDataGroup = QStringLiteral("1");
// A browse gives the event loop back after this long.
constexpr qint64 kBrowseSliceMs = 8;
// How soon a browse looks again at a level the server has not listed yet.
constexpr int kBrowseWaitMs = 2;
} // namespace

OpcLink::OpcLink(ControlContext& context, const OpcLinkWidgets& w, OpcServer* sopc)
    : m_context(context), m_w(w), m_sopc(sopc)
{
}

OpcLink::~OpcLink() = default;

void OpcLink::shutDown()
{
    m_browse.reset();
    ++m_browseGeneration;
    m_sopc->setActive(false);
}

void OpcLink::srvDropDown()
{
    QStringList current;
    for (int i = 0; i < m_w.srv->count(); ++i)
        current << m_w.srv->itemText(i);
    if (!current.join(QString()).trimmed().isEmpty()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QStringList servers = OpcServer::serverList();
    QApplication::restoreOverrideCursor();
    const QString text = m_w.srv->currentText();
    m_w.srv->clear();
    m_w.srv->addItems(servers);
    m_w.srv->setCurrentText(text);
}

void OpcLink::bcnClick()
{
    if (m_w.bcn->isChecked()) {
        qCInfo(lcGateway).noquote() << "connecting to OPC server" << m_w.srv->currentText();
        m_sopc->setComputerName(QString());
        m_sopc->setServerName(m_w.srv->currentText().trimmed());
        m_sopc->setCredentials(m_serverUser, m_serverPassword);
        m_sopc->setActive(true);
        if (m_sopc->isConnecting()) {
            // A server over the network: the lists fill once it serves.
            m_w.sb0->setText(QStringLiteral("connecting…"));
            m_w.sb1->setText(m_sopc->serverName());
        }
    } else {
        m_sopc->setActive(false);
    }
}

void OpcLink::tmChange()
{
    if (!m_sopc->isActive()) return;
    if (OpcGroup* g = dataGroup()) g->setUpdateRate(m_w.tm->value());
}

void OpcLink::scheduleBrowse(quint64 generation, int delayMs)
{
    QTimer::singleShot(delayMs, static_cast<QObject*>(m_w.lv), [this, generation] {
        m_context.guarded("BrowseLevel", [&] { continueBrowse(generation); });
    });
}

OpcGroup* OpcLink::dataGroup() const
{
    return m_sopc->findGroup(kDataGroup);
}

void OpcLink::showServerStatus()
{
    try {
        const OpcServer::Status st = m_sopc->serverStatus();
        m_w.sb1->setText(m_sopc->serverName());
        m_w.sb0->setText(OpcServer::stateName(st.state));
        m_w.sb2->setText(st.vendor);
    } catch (...) {
        // The status is only shown; a server that cannot tell it still serves.
    }
}

void OpcLink::sopcConnect()
{
    showServerStatus();
    m_sopc->clearGroups();
    OpcGroupDefaults& d = m_sopc->groupDefault();
    d.updateRate = m_w.tm->value();
    d.isActive = true;
    d.deadBand = 0;
    m_sopc->addGroup(kDataGroup);
    qCInfo(lcGateway).noquote() << "connected to" << m_sopc->serverName() << "- browsing";
    m_sopc->browser()->moveToRoot();
    BrowseLevel(m_sopc->browser());
}

void OpcLink::opcReconnected()
{
    showServerStatus();
    qCInfo(lcGateway).noquote() << "OPC server" << m_sopc->serverName() << "reconnected";
}

void OpcLink::sopcDisconnect()
{
    ResetOpcStatus();
    qCInfo(lcGateway) << "OPC server disconnected";
}

void OpcLink::setServerLoginPart(const QString& part, const QString& value)
{
    if (part == QLatin1String("user"))
        m_serverUser = value;
    else if (part == QLatin1String("password"))
        m_serverPassword = value;
}

void OpcLink::sopcServerShutdown(const QString& reason)
{
    if (m_sopc->isReconnecting()) {
        // The session tries again by itself: the lists keep their rows for the values to come.
        m_w.sb0->setText(QStringLiteral("stop"));
        m_w.sb1->setText(QStringLiteral("Disconnect from Server"));
        qCWarning(lcGateway).noquote() << "OPC server lost:" << reason << "- reconnecting";
        return;
    }
    ResetOpcStatus();
    m_w.sb1->setText(QStringLiteral("Disconnect from Server"));
    qCWarning(lcGateway).noquote() << "OPC server shut down:" << reason;
}

void OpcLink::sopcError(const QString& errorString, bool& raiseException)
{
    Q_UNUSED(raiseException);
    m_w.sb1->setText(errorString);
}

void OpcLink::ResetOpcStatus()
{
    // A running browse ends with the list it fills.
    m_browse.reset();
    ++m_browseGeneration;
    ++m_itemListGeneration;
    m_w.sb0->setText(QStringLiteral("stop"));
    m_w.sb2->setText(QStringLiteral("not connected"));
    if (OpcGroup* g = dataGroup())
        for (int i = 0; i < g->itemCount(); ++i)
            g->item(i)->setClientHandle(-1);
    m_w.lv->list()->clear();
}

// ---------------------------------------------------------------------------------------------
// Browsing

void OpcLink::BrowseLevel(OpcBrowser* browser)
{
    m_browse = std::make_unique<BrowseWalk>();
    m_browse->browser = browser;
    BrowseWalk::Level level;
    level.root = true;
    m_browse->stack.push_back(std::move(level));
    // The walk starts on the next turn of the event loop, so connecting and listing a large
    // level never share one step.
    scheduleBrowse(++m_browseGeneration);
}

void OpcLink::continueBrowse(quint64 generation)
{
    if (!m_browse || generation != m_browseGeneration) return;
    QElapsedTimer slice;
    slice.start();
    try {
        OpcBrowser* browser = m_browse->browser;
        while (!m_browse->stack.empty()) {
            BrowseWalk::Level& level = m_browse->stack.back();
            if (!level.listed) {
                if (!browser->isListed()) {
                    // The server's answer is on its way: look again soon, the loop stays free.
                    scheduleBrowse(generation, kBrowseWaitMs);
                    return;
                }
                browser->showBranches();
                level.branches = browser->items();
                browser->showLeafs();
                level.leaves = browser->items();
                level.listed = true;
            } else if (level.nextLeaf < level.leaves.size()) {
                // This level's own items, a chunk at a time, in the server's order.
                QStringList kept;
                const int end = std::min<int>(int(level.leaves.size()), level.nextLeaf + 512);
                for (; level.nextLeaf < end; ++level.nextLeaf) {
                    const QString id = browser->itemIdOf(level.leaves[level.nextLeaf]);
                    if (!id.isEmpty() && !id.startsWith(QLatin1Char('$'))) kept << id;
                }
                if (OpcGroup* g = dataGroup()) AddItemsToGroup(g, kept);
            } else if (level.nextBranch < level.branches.size()) {
                const QString branch = level.branches[level.nextBranch++];
                if (browser->moveDown(branch)) m_browse->stack.push_back(BrowseWalk::Level{});
            } else {
                const bool root = level.root;
                m_browse->stack.pop_back();
                if (!root) browser->moveUp();
            }
            if (slice.elapsed() >= kBrowseSliceMs && !m_browse->stack.empty()) {
                scheduleBrowse(generation);
                return;
            }
        }
    } catch (...) {
        // The error was shown by the error event; the rows added so far stay.
        m_browse.reset();
        throw;
    }
    qCInfo(lcGateway) << "browse finished:" << m_w.lv->list()->count() << "items";
    m_browse.reset();
}

void OpcLink::AddItemsToGroup(OpcGroup* group, const QStringList& ids)
{
    if (!group || ids.isEmpty()) return;
    ReportListModel* list = m_w.lv->list();
    std::vector<std::unique_ptr<ReportRow>> rows;
    rows.reserve(size_t(ids.size()));
    std::vector<OpcItem*> items;
    items.reserve(size_t(ids.size()));
    auto commit = [&] {
        const int first = list->addRows(rows);
        for (size_t i = 0; i < items.size(); ++i) {
            ReportRow* row = list->row(first + int(i));
            row->data = items[i];
            items[i]->setClientHandle(first + int(i));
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
        commit();
        throw;
    }
    commit();
}

void OpcLink::FillItemRow(ReportRow* row, OpcItem* item)
{
    static const QString dash = QStringLiteral("-");
    row->sub.clear();
    row->caption = item->itemId();
    row->sub << item->accessPath() << (item->isActive() ? QStringLiteral("X") : QStringLiteral(" ")) << dash
             << dash << dash;
}
