#include "engine/opcconnection.h"

#include "engine/datachangerouter.h"
#include "opc/opclog.h"

#include <QElapsedTimer>
#include <QTimer>

#include <exception>
#include <utility>

namespace {
const QString kDataGroup = QStringLiteral("1");
// A browse gives the event loop back after this long, the rows it appends at the end included.
constexpr qint64 kBrowseSliceNs = 6'000'000;
// How soon a browse looks again at a level the server has not listed yet.
constexpr int kBrowseWaitMs = 2;
// Items taken into the group between two looks at the clock.
constexpr int kBrowseChunk = 128;
} // namespace

OpcConnection::OpcConnection(OpcServer* server, ItemTable& items, QObject* parent)
    : QObject(parent), m_server(server), m_items(items)
{
}

OpcConnection::~OpcConnection() = default;

void OpcConnection::followServer(DataChangeRouter* router)
{
    connect(m_server, &OpcServer::connected, this,
            [this] { run("sopcConnect", [this] { serverConnected(); }); });
    connect(m_server, &OpcServer::disconnected, this, [this] { serverDisconnected(); });
    connect(m_server, &OpcServer::serverShutdown, this, [this](const QString& r) { serverShutdown(r); });
    connect(m_server, &OpcServer::serverReconnected, this, [this] { serverReconnected(); });
    connect(m_server, &OpcServer::error, this, [this](const QString& text, bool&) { serverError(text); });
    if (router)
        connect(m_server, &OpcServer::dataChange, router, [this, router](const QList<OpcItem*>& items) {
            run("sopcDatachange", [&] { router->process(items); });
        });
}

QStringList OpcConnection::serverList()
{
    return OpcServer::serverList();
}

void OpcConnection::setServerLoginPart(const QString& part, const QString& value)
{
    if (part == QLatin1String("user"))
        m_serverUser = value;
    else if (part == QLatin1String("password"))
        m_serverPassword = value;
    else
        m_driverSettings.insert(part, value);
}

void OpcConnection::setUpdateRate(int ms)
{
    m_updateRate = ms;
    if (!m_server->isActive()) return;
    if (OpcGroup* g = dataGroup()) g->setUpdateRate(ms);
}

void OpcConnection::connectTo(const QString& serverName)
{
    qCInfo(lcOpc).noquote() << "connecting to OPC server" << serverName;
    m_server->setComputerName(QString());
    m_server->setServerName(serverName.trimmed());
    m_server->setCredentials(m_serverUser, m_serverPassword);
    m_server->setDriverSettings(m_driverSettings);
    m_server->setActive(true);
    if (m_server->isConnecting()) {
        // A server over the network: the table fills once it serves.
        setStatus(StatusField::State, QStringLiteral("connecting…"));
        setStatus(StatusField::Server, m_server->serverName());
        setState(State::Connecting);
    }
}

void OpcConnection::disconnectFrom()
{
    m_server->setActive(false);
}

void OpcConnection::shutDown()
{
    m_browse.reset();
    ++m_browseGeneration;
    m_server->setActive(false);
}

OpcGroup* OpcConnection::dataGroup() const
{
    return m_server->findGroup(kDataGroup);
}

void OpcConnection::setStatus(StatusField field, const QString& text)
{
    m_status[int(field)] = text;
    emit statusTextChanged(field, text);
}

void OpcConnection::setState(State state)
{
    if (m_state == state) return;
    m_state = state;
    emit stateChanged(state);
}

void OpcConnection::run(const char* step, const std::function<void()>& f)
{
    if (runStep) {
        runStep(step, f);
        return;
    }
    try {
        f();
    } catch (const OpcError& e) {
        qCWarning(lcOpc).noquote() << step << "failed:" << e.text();
    } catch (const std::exception& e) {
        qCWarning(lcOpc).noquote() << step << "failed:" << e.what();
    } catch (...) {
        qCWarning(lcOpc).noquote() << step << "failed with an unknown error";
    }
}

void OpcConnection::showServerStatus()
{
    try {
        const OpcServer::Status st = m_server->serverStatus();
        setStatus(StatusField::Server, m_server->serverName());
        setStatus(StatusField::State, OpcServer::stateName(st.state));
        setStatus(StatusField::Vendor, st.vendor);
    } catch (const std::exception& e) {
        // The status is only shown; a server that cannot tell it still serves.
        qCDebug(lcOpc).noquote() << "server status not read:" << e.what();
    }
}

void OpcConnection::serverConnected()
{
    setState(State::Connected);
    showServerStatus();
    m_server->clearGroups();
    OpcGroupDefaults& d = m_server->groupDefault();
    d.updateRate = m_updateRate;
    d.isActive = true;
    d.deadBand = 0;
    m_server->addGroup(kDataGroup);
    qCInfo(lcOpc).noquote() << "connected to" << m_server->serverName() << "- browsing";
    m_server->browser()->moveToRoot();
    browseLevel(m_server->browser());
}

void OpcConnection::serverReconnected()
{
    setState(State::Connected);
    showServerStatus();
    qCInfo(lcOpc).noquote() << "OPC server" << m_server->serverName() << "reconnected";
}

void OpcConnection::serverDisconnected()
{
    resetStatus();
    setState(State::Disconnected);
    qCInfo(lcOpc) << "OPC server disconnected";
}

void OpcConnection::serverShutdown(const QString& reason)
{
    if (m_server->isReconnecting()) {
        // The session tries again by itself: the table keeps its rows for the values to come.
        setStatus(StatusField::State, QStringLiteral("stop"));
        setStatus(StatusField::Server, QStringLiteral("Disconnect from Server"));
        setState(State::Lost);
        qCWarning(lcOpc).noquote() << "OPC server lost:" << reason << "- reconnecting";
        return;
    }
    resetStatus();
    setStatus(StatusField::Server, QStringLiteral("Disconnect from Server"));
    setState(State::Disconnected);
    qCWarning(lcOpc).noquote() << "OPC server shut down:" << reason;
}

void OpcConnection::serverError(const QString& text)
{
    setStatus(StatusField::Server, text);
}

void OpcConnection::resetStatus()
{
    // A running browse ends with the table it fills.
    m_browse.reset();
    ++m_browseGeneration;
    setStatus(StatusField::State, QStringLiteral("stop"));
    setStatus(StatusField::Vendor, QStringLiteral("not connected"));
    if (OpcGroup* g = dataGroup())
        for (int i = 0; i < g->itemCount(); ++i)
            g->item(i)->setClientHandle(-1);
    m_items.clear();
}

// ---------------------------------------------------------------------------------------------
// Browsing

void OpcConnection::scheduleBrowse(quint64 generation, int delayMs)
{
    QTimer::singleShot(delayMs, this,
                       [this, generation] { run("BrowseLevel", [&] { continueBrowse(generation); }); });
}

void OpcConnection::browseLevel(OpcBrowser* browser)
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

void OpcConnection::continueBrowse(quint64 generation)
{
    if (!m_browse || generation != m_browseGeneration) return;
    QElapsedTimer slice;
    slice.start();
    // The step's rows go into the item table (and the lists) at its end, in one append; room for
    // as many as the last step had.
    std::vector<ItemRow> rows;
    rows.reserve(m_browse->stepRows + kBrowseChunk);
    auto commit = [&] {
        if (rows.empty()) return;
        const qint64 count = qint64(rows.size());
        QElapsedTimer took;
        took.start();
        appendRows(rows);
        if (!m_browse) return;
        // Appending gets dearer as the table grows: a step that took less than before lowers the
        // estimate only halfway, so the next step rather ends early than late.
        const qint64 perRow = std::max<qint64>(1, took.nsecsElapsed() / count);
        m_browse->appendNsPerRow = std::max(perRow, (perRow + m_browse->appendNsPerRow) / 2);
        m_browse->stepRows = size_t(count);
    };
    try {
        OpcBrowser* browser = m_browse->browser;
        QStringList kept;
        while (!m_browse->stack.empty()) {
            BrowseWalk::Level& level = m_browse->stack.back();
            if (!level.listed) {
                if (!browser->isListed()) {
                    // The server's answer is on its way: look again soon, the loop stays free.
                    commit();
                    scheduleBrowse(generation, kBrowseWaitMs);
                    return;
                }
                browser->showBranches();
                level.branches = browser->items();
                level.leafIds = browser->leafItemIds();
                level.listed = true;
                // A level larger than the table so far gets its room at once, not by doubling mid-walk.
                if (level.leafIds.size() > m_items.count())
                    m_items.reserve(m_items.count() + int(rows.size() + level.leafIds.size()));
            } else if (level.nextLeaf < level.leafIds.size()) {
                // This level's own items, a chunk at a time, in the server's order.
                kept.clear();
                const int end = std::min<int>(int(level.leafIds.size()), level.nextLeaf + kBrowseChunk);
                for (; level.nextLeaf < end; ++level.nextLeaf) {
                    const QString& id = level.leafIds[level.nextLeaf];
                    if (!id.isEmpty() && !id.startsWith(QLatin1Char('$'))) kept << id;
                }
                takeIntoGroup(dataGroup(), kept, rows);
            } else if (level.nextBranch < level.branches.size()) {
                const QString branch = level.branches[level.nextBranch++];
                if (browser->moveDown(branch)) m_browse->stack.push_back(BrowseWalk::Level{});
            } else {
                const bool root = level.root;
                m_browse->stack.pop_back();
                if (!root) browser->moveUp();
            }
            const qint64 appending = qint64(rows.size()) * m_browse->appendNsPerRow;
            if (slice.nsecsElapsed() + appending >= kBrowseSliceNs && !m_browse->stack.empty()) {
                commit();
                scheduleBrowse(generation);
                return;
            }
        }
    } catch (...) {
        // The error was shown by the error event; the rows added so far stay.
        appendRows(rows);
        m_browse.reset();
        throw;
    }
    commit();
    qCInfo(lcOpc) << "browse finished:" << m_items.count() << "items";
    m_browse.reset();
    emit browseFinished(m_items.count());
}

void OpcConnection::addItemsToGroup(OpcGroup* group, const QStringList& ids)
{
    std::vector<ItemRow> rows;
    try {
        takeIntoGroup(group, ids, rows);
    } catch (...) {
        // The items the server took keep their rows; the refusal goes on to the caller.
        appendRows(rows);
        throw;
    }
    appendRows(rows);
}

void OpcConnection::takeIntoGroup(OpcGroup* group, const QStringList& ids, std::vector<ItemRow>& rows)
{
    if (!group || ids.isEmpty()) return;
    const int first = group->itemCount();
    auto makeRows = [&] {
        for (int i = first; i < group->itemCount(); ++i) {
            OpcItem* item = group->item(i);
            ItemRow& row = rows.emplace_back();
            row.item = item;
            row.id = item->itemId();
            row.accessPath = item->accessPath();
            row.active = item->isActive();
        }
    };
    group->defaultItemActive = true;
    try {
        group->addItems(ids);
    } catch (...) {
        makeRows();
        throw;
    }
    makeRows();
}

void OpcConnection::appendRows(std::vector<ItemRow>& rows)
{
    if (rows.empty()) return;
    m_items.append(std::exchange(rows, {}));
}
