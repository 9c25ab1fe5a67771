/*
 * Implements the OPC component: its groups, items and browser reach the server only through the
 * session a driver opens, and every failure takes one path. fail() logs the text and emits error()
 * with a flag the handler may clear; a set flag throws OpcError on to the caller, a cleared one
 * throws OpcDeclined, which guarded() turns into the operation's fallback result. Each connect and
 * disconnect changes m_connection, so events an ended session posted are ignored when they arrive
 * in event(). Groups removed while a dataChange handler runs wait in m_retired until the outermost
 * delivery ends, so item pointers stay valid.
 */
#include "opc/opcserver.h"

#include "opc/channels.h"
#include "opc/opclog.h"
#include "opc/opcdriver.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSysInfo>

#include <charconv>
#include <cmath>

namespace {

// The error event's handler declined the exception: the failed operation ends quietly.
struct OpcDeclined
{
};

// Runs body and returns its result, or fallback when fail() was declined; an OpcError the handler
// let through passes on to the caller.
template <class R, class F> R guarded(R fallback, F&& body)
{
    try {
        return body();
    } catch (const OpcDeclined&) {
        return fallback;
    }
}

// The same without a result: a declined failure ends body quietly.
template <class F> void guarded(F&& body)
{
    try {
        body();
    } catch (const OpcDeclined&) {
    }
}

bool isThisComputer(const QString& name)
{
    return name.isEmpty() || name == QLatin1String(".") ||
           name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           name == QLatin1String("127.0.0.1") ||
           name.compare(QSysInfo::machineHostName(), Qt::CaseInsensitive) == 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------

void OpcItem::write(const QVariant& value)
{
    writeWith(&OpcSession::write, value);
}

void OpcItem::writeQueued(const QVariant& value)
{
    writeWith(&OpcSession::writeQueued, value);
}

// Both writes share one path: liveSession() fails first without a serving session, and a session's
// OpcError goes through fail() so the error event sees it before it is thrown on.
void OpcItem::writeWith(void (OpcSession::*call)(int, const QVariant&), const QVariant& value)
{
    OpcServer* server = m_group->server();
    guarded([&] {
        OpcSession* s = server->liveSession();
        try {
            (s->*call)(m_handle, value);
        } catch (const OpcError& e) {
            server->fail(e.text());
        }
    });
}

void OpcGroup::setUpdateRate(int ms)
{
    guarded([&] {
        OpcSession* s = m_server->liveSession();
        try {
            // The rate kept is the one the server grants; on failure the previous rate stays.
            m_updateRate = s->setGroupRate(m_groupHandle, ms);
        } catch (const OpcError& e) {
            m_server->fail(e.text());
        }
    });
}

OpcItem* OpcGroup::addItem(const QString& itemId, const QString& accessPath)
{
    return guarded<OpcItem*>(nullptr, [&]() -> OpcItem* {
        OpcSession* s = m_server->liveSession();
        auto item = std::make_unique<OpcItem>();
        item->m_group = this;
        item->m_itemId = itemId;
        item->m_accessPath = accessPath;
        item->m_active = defaultItemActive;
        try {
            // The client handle is the item's position in m_items, which applyDataChange uses to
            // find it. A refusal makes fail() throw past push_back, so no item is kept and a
            // declined refusal returns null.
            item->m_handle =
                s->addItem(m_groupHandle, itemId, accessPath, item->m_active, int(m_items.size()));
        } catch (const OpcError& e) {
            m_server->fail(e.text());
        }
        m_items.push_back(std::move(item));
        return m_items.back().get();
    });
}

int OpcGroup::addItems(const QStringList& itemIds)
{
    // The position of the first new item, returned even when ids are refused, since a refused id
    // takes no position.
    const int first = itemCount();
    guarded([&] {
        OpcSession* s = m_server->liveSession();
        std::vector<int> handles;
        for (qsizetype from = 0; from < itemIds.size();) {
            // Each pass registers what is left after the last refused id, with client handles
            // continuing from the current count so they stay equal to positions. Example: ids a b
            // c d with b refused keep a, set from to 2, and give c and d the next two positions.
            const QStringList ids = from == 0 ? itemIds : itemIds.mid(from);
            handles.clear();
            handles.reserve(size_t(ids.size()));
            QString refusal;
            bool refused = false;
            try {
                s->addItems(m_groupHandle, ids, defaultItemActive, itemCount(), handles);
            } catch (const OpcError& e) {
                refusal = e.text();
                refused = true;
            }
            // The items accepted before a refusal are kept, one per handle appended.
            for (size_t i = 0; i < handles.size(); ++i) {
                auto item = std::make_unique<OpcItem>();
                item->m_group = this;
                item->m_itemId = ids[qsizetype(i)];
                item->m_active = defaultItemActive;
                item->m_handle = handles[i];
                m_items.push_back(std::move(item));
            }
            if (!refused) return;
            // Skips the accepted items and the refused one; a refusal the handler raises leaves
            // through both guarded calls and ends the whole call with the items added so far.
            from += qsizetype(handles.size()) + 1;
            // A refusal the error handler declines skips that item only.
            guarded([&] { m_server->fail(refusal); });
        }
    });
    return first;
}

// ---------------------------------------------------------------------------------------------

void OpcBrowser::moveToRoot()
{
    m_path.clear();
}

void OpcBrowser::showBranches()
{
    // Cleared first, so a failed or declined listing leaves an empty list rather than the previous
    // one.
    m_items.clear();
    guarded([&] {
        OpcSession* s = m_server->liveSession();
        try {
            m_items = s->branches(m_path);
        } catch (const OpcError& e) {
            m_server->fail(e.text());
        }
    });
}

bool OpcBrowser::isListed() const
{
    const OpcSession* s = m_server->session();
    // Without a session nothing is waited for, so the path counts as listed.
    return !s || s->isListed(m_path);
}

void OpcBrowser::showLeafs()
{
    m_items.clear();
    guarded([&] {
        OpcSession* s = m_server->liveSession();
        try {
            m_items = s->leaves(m_path);
        } catch (const OpcError& e) {
            m_server->fail(e.text());
        }
    });
}

QString OpcBrowser::itemIdOf(const QString& leafName) const
{
    // fail() never returns, so the catch needs no value of its own; a declined failure gives an
    // empty id.
    return guarded(QString(), [&]() -> QString {
        OpcSession* s = m_server->liveSession();
        try {
            return s->itemId(m_path, leafName);
        } catch (const OpcError& e) {
            m_server->fail(e.text());
        }
    });
}

QStringList OpcBrowser::leafItemIds() const
{
    return guarded(QStringList(), [&]() -> QStringList {
        OpcSession* s = m_server->liveSession();
        try {
            return s->leafItemIds(m_path);
        } catch (const OpcError& e) {
            m_server->fail(e.text());
        }
    });
}

bool OpcBrowser::moveDown(const QString& branch)
{
    return guarded(false, [&] {
        // The path grows only by a branch the session confirms; otherwise it stays as it was and
        // false is returned.
        if (!m_server->liveSession()->hasBranch(m_path, branch)) return false;
        m_path << branch;
        return true;
    });
}

void OpcBrowser::moveUp()
{
    if (!m_path.isEmpty()) m_path.removeLast();
}

// ---------------------------------------------------------------------------------------------

OpcServer::OpcServer(QObject* parent)
    : QObject(parent), m_driverFolder(QCoreApplication::applicationDirPath()), m_drivers(makeBuiltInDrivers())
{
}

OpcServer::~OpcServer()
{
    if (m_session) {
        // Signals are blocked so no handler hears disconnected() from a component being destroyed.
        blockSignals(true);
        disconnectNow();
    }
}

QStringList OpcServer::serverList()
{
    // Listed from a fresh set of built-in drivers, so drivers given by addDriver do not appear
    // here.
    QStringList list;
    for (const auto& d : makeBuiltInDrivers())
        list << d->serverNames();
    return list;
}

void OpcServer::setDriverFolder(const QString& folder)
{
    m_driverFolder = folder;
}

OpcDriver* OpcServer::driver(const QString& serverName) const
{
    if (serverName.isEmpty()) return nullptr;
    // The first driver that serves the name wins; addDriver puts drivers in front, so the last one
    // added is asked first, before the built-in ones.
    for (const auto& d : m_drivers)
        if (d->serves(serverName)) return d.get();
    return nullptr;
}

void OpcServer::addDriver(std::unique_ptr<OpcDriver> driver)
{
    m_drivers.insert(m_drivers.begin(), std::move(driver));
}

void OpcServer::setComputerName(const QString& name)
{
    if (name == m_computerName) return;
    // A new computer ends the current connection first; a later setActive(true) connects with the
    // new name.
    setActive(false);
    m_computerName = name;
}

void OpcServer::setServerName(const QString& name)
{
    if (name == m_serverName) return;
    setActive(false);
    m_serverName = name;
}

void OpcServer::setCredentials(const QString& userName, const QString& password)
{
    // Read only by the next open; a live session keeps the credentials it opened with.
    m_userName = userName;
    m_password = password;
}

void OpcServer::setActive(bool active)
{
    if (!active) {
        if (m_session) disconnectNow();
        return;
    }
    if (m_session) return;
    guarded([&] {
        // fail() throws, so each check stops the connect before any session is opened.
        if (!isThisComputer(m_computerName))
            fail(QStringLiteral("Computer \"%1\" cannot be reached: only servers of this computer are served")
                     .arg(m_computerName));
        OpcDriver* d = driver(m_serverName);
        if (!d) fail(QStringLiteral("first define servername"));
        std::unique_ptr<OpcSession> session;
        try {
            // The session gets the next connection number, but m_connection changes only once open
            // succeeds, so a failed open leaves it as it was.
            session = d->open({this, m_connection + 1, m_driverFolder, m_serverName, m_userName, m_password,
                               m_driverSettings, m_toolCommand});
        } catch (const OpcError& e) {
            fail(e.text());
        }
        ++m_connection;
        m_session = std::move(session);
        m_browser.moveToRoot();
        // A network session tells later whether it serves.
        m_connecting = m_session->connectsLater();
        // Otherwise connected() waits for the session's OpcReconnectedEvent, and liveSession()
        // refuses calls until then.
        if (!m_connecting) emit connected();
    });
}

void OpcServer::disconnectNow()
{
    // The groups leave the component now but are freed only after the handlers have run, so
    // item pointers the handlers still hold stay valid while they clean up.
    std::vector<std::unique_ptr<OpcGroup>> groups = std::move(m_groups);
    // The moved-from vector is cleared so the component surely has no groups while the handlers
    // run.
    m_groups.clear();
    for (const auto& g : groups) {
        try {
            m_session->removeGroup(g->m_groupHandle);
        } catch (const OpcError&) {
            // The session ends next; a group it cannot remove goes with it.
        }
    }
    m_session.reset();
    m_reconnecting = false;
    m_connecting = false;
    // A new number makes every event the ended session posted stale, including ones still queued.
    ++m_connection;
    m_browser.moveToRoot();
    // Retire's destructor hands the groups on once disconnected() returns, also when a handler
    // throws.
    struct Retire
    {
        OpcServer* server;
        std::vector<std::unique_ptr<OpcGroup>>& groups;
        ~Retire() { server->retire(std::move(groups)); }
    } keep{this, groups};
    emit disconnected();
}

// Outside a delivery the groups are destroyed when this call returns; during one they wait in
// m_retired until deliver() ends.
void OpcServer::retire(std::vector<std::unique_ptr<OpcGroup>> groups)
{
    // A data-change handler further up the stack still holds item pointers of these groups.
    if (m_delivering > 0)
        for (auto& g : groups)
            m_retired.push_back(std::move(g));
}

OpcSession* OpcServer::liveSession()
{
    // Calls are also refused while a background connect has not yet served.
    if (!m_session || m_connecting) fail(QStringLiteral("Not connected to an OPC server"));
    return m_session.get();
}

OpcServer::Status OpcServer::serverStatus() const
{
    // liveSession() and fail() change state, so this const query works through a non-const
    // pointer; a declined failure returns a default Status.
    auto* self = const_cast<OpcServer*>(this);
    return guarded(Status{}, [&]() -> Status {
        OpcSession* s = self->liveSession();
        try {
            return s->status();
        } catch (const OpcError& e) {
            self->fail(e.text());
        }
    });
}

QString OpcServer::stateName(int state)
{
    // States 1 to 5 have names; any other number gives an empty text.
    switch (state) {
    case 1:
        return QStringLiteral("running");
    case 2:
        return QStringLiteral("failed");
    case 3:
        return QStringLiteral("no config");
    case 4:
        return QStringLiteral("suspended");
    case 5:
        return QStringLiteral("test");
    default:
        return QString();
    }
}

void OpcServer::clearGroups()
{
    // Without a session the groups are only dropped; a removal the session refuses is ignored.
    if (m_session) {
        for (const auto& g : m_groups) {
            try {
                m_session->removeGroup(g->m_groupHandle);
            } catch (const OpcError&) {
                // Gone on the server already.
            }
        }
    }
    // Handed to retire() as in disconnectNow, so a running dataChange handler keeps valid item
    // pointers.
    retire(std::move(m_groups));
    m_groups.clear();
}

OpcGroup* OpcServer::addGroup(const QString& name)
{
    return guarded<OpcGroup*>(nullptr, [&]() -> OpcGroup* {
        // Blank names are refused, and so are equal names, compared case-sensitively as findGroup
        // does.
        if (name.trimmed().isEmpty()) fail(QStringLiteral("A group needs a name"));
        if (findGroup(name)) fail(QStringLiteral("Group \"%1\" already exists").arg(name));
        OpcSession* s = liveSession();
        auto g = std::make_unique<OpcGroup>();
        g->m_server = this;
        g->m_name = name;
        g->m_active = m_defaults.isActive;
        g->m_deadBand = m_defaults.deadBand;
        g->m_localeId = m_defaults.localeId;
        g->m_timeBias = m_defaults.timeBias;
        try {
            // granted starts as the requested rate and becomes whatever the session writes into
            // it.
            int granted = m_defaults.updateRate;
            g->m_groupHandle = s->addGroup(name, m_defaults.updateRate, g->m_active, g->m_deadBand, granted);
            g->m_updateRate = granted;
        } catch (const OpcError& e) {
            fail(e.text());
        }
        // Reached only when the session accepted the group; a refused group is never kept.
        m_groups.push_back(std::move(g));
        return m_groups.back().get();
    });
}

OpcGroup* OpcServer::findGroup(const QString& name) const
{
    for (const auto& g : m_groups)
        if (g->m_name == name) return g.get();
    return nullptr;
}

OpcGroup* OpcServer::groupByHandle(int handle) const
{
    for (const auto& g : m_groups)
        if (g->m_groupHandle == handle) return g.get();
    return nullptr;
}

void OpcServer::raise(const QString& text)
{
    qCWarning(lcOpc).noquote() << "OPC:" << text;
    // A handler connected directly may clear this flag to decline; left set, the failure is thrown
    // on as OpcError.
    bool raiseException = true;
    emit error(text, raiseException);
    if (raiseException) throw OpcError(text);
}

void OpcServer::fail(const QString& text)
{
    raise(text);
    // A declined failure still leaves the caller, by OpcDeclined, so fail() never returns.
    throw OpcDeclined{};
}

// ---------------------------------------------------------------------------------------------
// Posted notices of the session

bool OpcServer::event(QEvent* e)
{
    const bool data = e->type() == OpcDataChangeEvent::eventType();
    const bool shutdown = e->type() == OpcShutdownEvent::eventType();
    const bool reconnected = e->type() == OpcReconnectedEvent::eventType();
    if (!data && !shutdown && !reconnected) return QObject::event(e);
    try {
        if (data)
            applyDataChange(static_cast<OpcDataChangeEvent*>(e));
        else if (shutdown)
            applyShutdown(static_cast<OpcShutdownEvent*>(e));
        else
            applyReconnected(static_cast<OpcReconnectedEvent*>(e));
    } catch (const std::exception& x) {
        // Anything a handler throws, including an OpcError it raised, ends here as a log line; the
        // event still counts as handled.
        qCWarning(lcOpc).noquote() << "OPC:" << x.what();
    } catch (...) {
        qCWarning(lcOpc) << "OPC: an event handler failed with an unknown error; the event is dropped";
    }
    return true;
}

void OpcServer::applyDataChange(OpcDataChangeEvent* e)
{
    // Taken before any check, so the group's next changes go into a new event even when this one
    // is dropped.
    std::vector<OpcItemChange> changes = e->takeChanges();
    // Events of an ended connection, or of a session still connecting, are dropped, as are those
    // of a removed group below.
    if (!m_session || m_connecting || e->connection != m_connection) return;
    OpcGroup* g = groupByHandle(e->groupHandle);
    if (!g) return;
    QLocale locale;
    // Values come out without group separators: 12345.5 reads 12345.5 even in a locale that groups
    // thousands.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    qint64 lastStamp = -1;
    QDateTime lastTime;
    QList<OpcItem*> changed;
    changed.reserve(qsizetype(changes.size()));
    for (OpcItemChange& c : changes) {
        // A handle outside the group's items is skipped.
        if (c.clientHandle < 0 || c.clientHandle >= g->itemCount()) continue;
        OpcItem* item = g->m_items[size_t(c.clientHandle)].get();
        item->m_value = std::move(c.value);
        item->m_valueText = channels::valueText(item->m_value, locale);
        item->m_quality = c.quality;
        // Items changed together share a stamp; convert it to local time once.
        if (c.timeStampMs != lastStamp) {
            lastStamp = c.timeStampMs;
            lastTime = c.timeStampMs > 0 ? QDateTime::fromMSecsSinceEpoch(c.timeStampMs) : QDateTime();
        }
        item->m_timeStamp = lastTime;
        // The stored ms stamp is never negative; a stamp of 0 or less leaves m_timeStamp an
        // invalid QDateTime.
        item->m_timeStampMs = std::max<qint64>(c.timeStampMs, 0);
        changed.append(item);
    }
    deliver(changed);
}

void OpcServer::deliver(const QList<OpcItem*>& changed)
{
    if (changed.isEmpty()) return;
    struct Delivering
    {
        OpcServer* server;
        explicit Delivering(OpcServer* s) : server(s) { ++server->m_delivering; }
        ~Delivering()
        {
            // The counter counts nested deliveries; only the outermost end frees retired groups,
            // also when a handler throws.
            if (--server->m_delivering == 0) server->m_retired.clear();
        }
    } delivering(this);
    emit dataChange(changed);
}

// A lost server's values are frozen: they stay, but none of them is good until it comes again.
void OpcServer::markItemsBad()
{
    QList<OpcItem*> changed;
    for (const auto& g : m_groups)
        for (const auto& item : g->m_items)
            if (item->m_quality != 0) {
                item->m_quality = 0;
                changed.append(item.get());
            }
    qCWarning(lcOpc).noquote() << "OPC: connection to" << m_serverName << "lost - the quality of"
                                   << changed.size() << "items is bad until their next value";
    deliver(changed);
}

void OpcServer::applyReconnected(OpcReconnectedEvent* e)
{
    // Notices of an earlier connection are ignored.
    if (!m_session || e->connection != m_connection) return;
    // The first success of a background connect is the component's connect.
    if (m_connecting) {
        m_connecting = false;
        emit connected();
        return;
    }
    // Otherwise only a session marked lost announces its return.
    if (!m_reconnecting) return;
    m_reconnecting = false;
    emit serverReconnected();
}

void OpcServer::applyShutdown(OpcShutdownEvent* e)
{
    if (!m_session || e->connection != m_connection) return;
    if (m_connecting) {
        // An attempt to connect failed; the session tries again by itself. Nothing is left to end.
        qCWarning(lcOpc).noquote() << "OPC:" << e->reason;
        // The flag is offered to the handler but nothing is thrown from a failed attempt.
        bool raiseException = true;
        emit error(e->reason, raiseException);
        return;
    }
    if (e->reconnecting) {
        // The session keeps its groups and items and comes back by itself.
        const bool already = m_reconnecting;
        m_reconnecting = true;
        // Repeated failed attempts of one loss signal only once.
        if (already) return;
        emit serverShutdown(e->reason);
        // The handler may have disconnected or connected anew, changing m_connection; items are
        // marked bad only if this connection still stands.
        if (m_session && e->connection == m_connection) markItemsBad();
        return;
    }
    try {
        emit serverShutdown(e->reason);
    } catch (...) {
        // The component switches off whatever the handler did; the failure goes on to the caller.
        if (m_session && e->connection == m_connection) disconnectNow();
        throw;
    }
    // A shutdown without reconnecting ends the connection after serverShutdown, unless its handler
    // already did so.
    if (m_session && e->connection == m_connection) disconnectNow();
}
