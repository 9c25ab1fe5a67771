/*
 * Runs the gateway's TCP side: a listening server whose accepted sockets, and one client socket,
 * are each wrapped in a GatewayConnection, with the socket's readyRead, disconnected and
 * bytesWritten routed to read(), closed() and pumpPage(). With HTTP on, a server connection stays
 * undecided until requestStart() classifies its first bytes. A browser gets the page in slices;
 * anything else becomes a peer whose bytes pass the reassembler to deliver(), which checks the
 * allow list and emits frameReceived. Outgoing frames go through sendTo() or sendRunTo(), which
 * queue them while a connection is held and drop them past maxUnsent. Connections leave only
 * through release(), so callbacks re-check a QPointer guard and the released flag after anything
 * that may emit.
 */
#include "net/gatewaytransport.h"

#include "net/channelframe.h"
#include "net/framereassembler.h"
#include "net/netlog.h"
#include "net/statuspage.h"

#include <QHostInfo>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <chrono>
#include <utility>

using namespace std::chrono_literals;

// One server connection or the client socket: its receive buffer, the frames held back while it is
// new, the page still to go to a browser, and its dropped-frame counts.
class GatewayConnection : public QObject
{
public:
    // Client connections, and server connections with HTTP off, become Peer on their first read;
    // only a server connection with HTTP on waits for requestStart().
    enum class Kind { Undecided, Peer, Browser };

    // Reparents the socket, so deleting the connection deletes its socket too.
    GatewayConnection(QObject* parent, QTcpSocket* s, bool server)
        : QObject(parent), socket(s), isServer(server)
    {
        s->setParent(this);
    }

    // All three reasons together; logDrops() reports only damaged plus not allowed, while backlog
    // drops go to the shared summary.
    quint64 droppedTotal() const { return droppedBad + droppedNotAllowed + droppedBacklog; }

    QPointer<QTcpSocket> socket;
    // True for sockets accepted by the server. It decides whether an empty allow list lets frames
    // through and whether closed() removes and releases the connection.
    const bool isServer;
    Kind kind = Kind::Undecided;
    QHostAddress peer;
    // Keeps its own count of discarded frames; deliver() compares it before and after each feed.
    FrameReassembler frames;
    QByteArray head;      // first bytes of a server connection, until they tell a browser from a peer
    bool holding = false; // frames wait in `held` until the first bytes or the wait are over
    QByteArray held;
    QByteArray page; // a browser's page and how much of it is in the socket
    qsizetype pageSent = 0;
    bool pageDone = false;
    // Set once by release(); from then on every path ignores this connection, though the object
    // lives until deleteLater runs.
    bool released = false;
    quint64 droppedBad = 0;
    quint64 droppedNotAllowed = 0;
    quint64 droppedBacklog = 0;
    // Damaged plus not allowed as of the last logged line; zero means nothing logged yet, which
    // lets noteDropped() log the first drop at once.
    quint64 droppedLogged = 0;
    quint64 backlogRound = 0; // the backlog summary this connection was last counted in
    // Set at adoption, so the one-minute spacing of drop lines counts from the connection's start.
    std::chrono::steady_clock::time_point lastLog;
};

namespace {

// Spacing of per-connection drop lines and the period of the backlog summary timer.
constexpr auto dropLogInterval = 60s;

// Null-safe, so m_client or a guard can be passed as they are; true only for a live, unreleased,
// connected socket.
bool isOpen(const GatewayConnection* c)
{
    return c && !c->released && c->socket && c->socket->state() == QAbstractSocket::ConnectedState;
}

// A host name that parses as an address or equals the peer's own text is no real name, so an empty
// string comes back, as it does on a lookup error.
QString hostNameOf(const QHostInfo& info, const QHostAddress& peer)
{
    if (info.error() != QHostInfo::NoError) return {};
    const QString name = info.hostName();
    return QHostAddress(name).isNull() && name != peer.toString() ? name : QString();
}

} // namespace

GatewayTransport::GatewayTransport(QObject* parent) : QObject(parent)
{
    // Single-shot: only a logged summary restarts it, so drops accumulate while it runs.
    m_backlogLog.setSingleShot(true);
    m_backlogLog.setInterval(dropLogInterval);
    connect(&m_backlogLog, &QTimer::timeout, this, &GatewayTransport::logBacklog);
}

GatewayTransport::~GatewayTransport()
{
    // Both paths go through release(), which aborts sockets after cutting their signals, so no
    // disconnected reaches closed() during destruction.
    stopClient();
    stopServer();
}

bool GatewayTransport::startServer(quint16 port)
{
    // Port 0 while listening keeps the current port; any other port restarts the listener and
    // closes every connection.
    if (isListening()) {
        if (port == 0 || port == serverPort()) return true;
        stopServer();
    }
    // Created once and reused, so the newConnection connection is made only once.
    if (!m_server) {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, &GatewayTransport::accept);
    }
    if (!m_server->listen(QHostAddress::Any, port)) {
        // Kept for errorString(); a later successful listen clears it.
        m_error = m_server->errorString();
        qCWarning(lcNet) << "cannot listen on port" << port << ":" << m_error;
        return false;
    }
    m_error.clear();
    // Reports the port actually bound, which is the one the system picked when 0 was asked for.
    qCInfo(lcNet) << "listening on port" << m_server->serverPort();
    return true;
}

void GatewayTransport::stopServer()
{
    // The list is emptied before releasing, so nothing triggered by release() sees these entries;
    // no peerDisconnected is emitted for them.
    const auto connections = std::exchange(m_connections, {});
    for (const auto& c : connections)
        release(c);
    if (m_server && m_server->isListening()) {
        qCInfo(lcNet) << "stopped listening on port" << m_server->serverPort();
        m_server->close();
    }
}

bool GatewayTransport::setServerPort(quint16 port)
{
    // While not listening, nothing is stored for a later start and true comes back.
    if (!isListening() || port == serverPort()) return true;
    stopServer();
    // If the new port fails, the server stays stopped and the old connections are already gone.
    return startServer(port);
}

bool GatewayTransport::isListening() const
{
    return m_server && m_server->isListening();
}

quint16 GatewayTransport::serverPort() const
{
    return isListening() ? m_server->serverPort() : 0;
}

int GatewayTransport::connectionCount() const
{
    int n = 0;
    // Entries may be null after deletion or released while deletion is pending; neither counts.
    for (const auto& c : m_connections)
        if (c && !c->released) ++n;
    return n;
}

void GatewayTransport::accept()
{
    // Drains every pending socket, since one newConnection signal may stand for several.
    while (m_server && m_server->hasPendingConnections()) {
        QTcpSocket* socket = m_server->nextPendingConnection();
        if (!socket) break;
        GatewayConnection* c = adopt(socket, true);
        m_connections.append(c);
        if (m_http) {
            // A browser's request may come a moment after it connects: no frames ahead of its page.
            c->holding = true;
            // The connection is the timer's context, so the call dies with it; endHold() ignores
            // it if the first bytes already ended the hold.
            QTimer::singleShot(m_firstBytesWait, c, [this, c] { endHold(c); });
        }
        qCDebug(lcNet) << "connection from" << c->peer.toString();
        // Emitted for every accepted socket, browsers included, before its first bytes are seen.
        emit peerConnected(c->peer);
    }
}

GatewayConnection* GatewayTransport::adopt(QTcpSocket* socket, bool server)
{
    // The connection is the context of all three lambdas, so they stop when it is deleted. For a
    // client socket not yet connected, the peer address is read again once connected.
    auto* c = new GatewayConnection(this, socket, server);
    c->peer = plainAddress(socket->peerAddress());
    c->lastLog = std::chrono::steady_clock::now();
    connect(socket, &QTcpSocket::readyRead, c, [this, c] { read(c); });
    connect(socket, &QTcpSocket::disconnected, c, [this, c] { closed(c); });
    connect(socket, &QTcpSocket::bytesWritten, c, [this, c] { pumpPage(c); });
    return c;
}

void GatewayTransport::read(GatewayConnection* c)
{
    // Receivers of signals emitted below may stop the server or client, which releases and later
    // deletes c.
    const QPointer<GatewayConnection> guard(c);
    while (guard && !c->released && c->socket && c->socket->bytesAvailable() > 0) {
        QByteArray chunk = c->socket->read(FrameReassembler::maxBuffered);
        if (chunk.isEmpty()) break;
        // Counts every byte read, browser requests and undecided first bytes included.
        m_bytesReceived += quint64(chunk.size());
        if (c->kind == GatewayConnection::Kind::Undecided) {
            if (!c->isServer || !m_http) {
                c->kind = GatewayConnection::Kind::Peer;
            } else {
                // A request line makes a browser; anything else, line noise included, is a frame
                // stream that the reassembler brings into step.
                c->head += chunk;
                const statuspage::RequestStart start = statuspage::requestStart(c->head);
                // A prefix of a method word, such as "GE", waits: the bytes stay in head and the
                // loop reads on.
                if (start == statuspage::RequestStart::TooShort) continue;
                // The whole head becomes the chunk, so a peer's first bytes reach the reassembler
                // too.
                chunk = std::exchange(c->head, {});
                if (start == statuspage::RequestStart::Request) {
                    c->kind = GatewayConnection::Kind::Browser;
                    // Frames queued for it are discarded; sendTo() and sendRunTo() refuse browsers
                    // from now on.
                    c->held.clear();
                    c->holding = false;
                    // Runs after the connection is marked Browser, so it is counted; the check
                    // after it covers its own closing.
                    makeRoomForBrowser();
                    if (guard && !c->released) servePage(c);
                    continue;
                }
                c->kind = GatewayConnection::Kind::Peer;
                // Frames queued during the hold go out before this chunk's frames are delivered.
                endHold(c);
            }
        }
        // Bytes a browser sends after its request line are read and discarded.
        if (guard && !c->released && c->kind == GatewayConnection::Kind::Peer) deliver(c, chunk);
    }
}

void GatewayTransport::deliver(GatewayConnection* c, const QByteArray& bytes)
{
    QList<channelframe::Frame> frames;
    // The reassembler's cumulative count before this feed; the difference is what this feed
    // discarded.
    const quint64 droppedBefore = c->frames.dropped();
    c->frames.feed(bytes, frames);
    const QPointer<GatewayConnection> guard(c);
    if (c->frames.dropped() > droppedBefore)
        noteDropped(c, c->frames.dropped() - droppedBefore, DropReason::Bad);
    if (frames.isEmpty() || !guard || c->released) return;
    // The server this gateway chose to connect to in client mode writes unless a list says otherwise.
    const bool allowed = (!c->isServer && m_allow.isEmpty()) || m_allow.allows(c->peer);
    if (!allowed) {
        // Warned and announced once per address until setAllowList() clears the set; later
        // refusals only count.
        if (!m_refused.contains(c->peer)) {
            m_refused.insert(c->peer);
            if (m_allow.isEmpty())
                qCWarning(lcNet).noquote()
                    << "frames from" << c->peer.toString()
                    << "are refused: with [TCP] allow= empty only this computer may write values; list the "
                       "peer in [TCP] allow= (an address or a network such as 192.168.10.0/24) to let it "
                       "write";
            else
                qCWarning(lcNet).noquote()
                    << "frames from" << c->peer.toString() << "are refused: the peer is not in [TCP] allow=";
            emit peerRefused(c->peer);
            if (!guard || c->released) return;
        }
        // The whole batch counts as refused.
        noteDropped(c, quint64(frames.size()), DropReason::NotAllowed);
        return;
    }
    // Copied because a receiver of frameReceived may release c.
    const QHostAddress peer = c->peer;
    for (const channelframe::Frame& f : frames) {
        ++m_accepted;
        emit frameReceived(f.index, f.value, peer);
        // If a receiver released the connection, the rest of the batch is neither emitted nor
        // counted as dropped.
        if (!guard || c->released) return;
    }
}

// Frames held for a new connection go out once it has shown it is no browser or has kept silent.
void GatewayTransport::endHold(GatewayConnection* c)
{
    // Called from the first-bytes timer and from read(); the flag makes the later call do nothing.
    if (!c->holding) return;
    c->holding = false;
    const QByteArray held = std::exchange(c->held, {});
    // The held frames were reported as sent when queued; if the connection closed or turned
    // browser they vanish without a drop count.
    if (!held.isEmpty() && isOpen(c) && c->kind != GatewayConnection::Kind::Browser) c->socket->write(held);
}

// Closes the browser with the most of its page still unsent when a new one would be one too many.
void GatewayTransport::makeRoomForBrowser()
{
    GatewayConnection* slowest = nullptr;
    qint64 slowestLeft = -1;
    int browsers = 0;
    for (const auto& c : m_connections) {
        if (!c || c->released || c->kind != GatewayConnection::Kind::Browser) continue;
        ++browsers;
        // Page bytes not yet handed over plus bytes still in the socket: a 200000-byte page with
        // 131072 handed over and 40000 buffered gives 68928 + 40000 = 108928.
        const qint64 left =
            (c->pageDone ? 0 : c->page.size() - c->pageSent) + (c->socket ? c->socket->bytesToWrite() : 0);
        // Strictly greater, so on a tie the earlier connection is closed.
        if (left > slowestLeft) {
            slowest = c;
            slowestLeft = left;
        }
    }
    // The new browser is counted already.
    if (browsers <= m_maxBrowsers || !slowest) return;
    qCDebug(lcNet) << "browser" << slowest->peer.toString() << "closed with" << slowestLeft
                   << "bytes unsent: too many browsers";
    // With the default 32, the 33rd browser closes one; closed() removes it, releases it and emits
    // peerDisconnected.
    closed(slowest);
}

void GatewayTransport::servePage(GatewayConnection* c)
{
    if (!m_pageSource) {
        // Without a page source a browser is disconnected with no answer.
        c->socket->disconnectFromHost();
        return;
    }
    if (!m_reverseLookup) {
        writePage(c, QString());
        return;
    }
    const QPointer<GatewayConnection> guard(c);
    const QHostAddress peer = c->peer;
    // The connection is the lookup's context, so the callback is dropped if it is deleted;
    // writePage() still checks for a release in the meantime.
    QHostInfo::lookupHost(peer.toString(), c, [this, guard, peer](const QHostInfo& info) {
        if (guard) writePage(guard, hostNameOf(info, peer));
    });
}

void GatewayTransport::writePage(GatewayConnection* c, const QString& hostName)
{
    if (!isOpen(c)) return;
    const QPointer<GatewayConnection> guard(c);
    const QHostAddress peer = c->peer;
    const QByteArray page = m_pageSource(peer, hostName);
    // The page source is outside code and may change state, so the connection is checked again
    // after it.
    if (!isOpen(guard)) return;
    // Browsers served together share the page's bytes; each socket holds only a slice at a time.
    c->page = page;
    c->pageSent = 0;
    pumpPage(c);
    qCDebug(lcNet) << "page of" << page.size() << "bytes to" << peer.toString();
    // Emitted once the first slice is queued, not when the whole page has left.
    emit pageServed(peer);
}

// Tops the socket up to maxPageBuffered on each bytesWritten: with a 150000-byte page, 65536 bytes
// go first; after 30000 leave, room is 65536 - 35536 = 30000 and that much follows.
void GatewayTransport::pumpPage(GatewayConnection* c)
{
    if (c->kind != GatewayConnection::Kind::Browser || c->pageDone || !isOpen(c)) return;
    while (c->pageSent < c->page.size()) {
        const qint64 room = maxPageBuffered - c->socket->bytesToWrite();
        if (room <= 0) return;
        const qint64 n = std::min<qint64>(room, c->page.size() - c->pageSent);
        // A short write stops here; the next bytesWritten resumes from pageSent.
        if (c->socket->write(c->page.constData() + c->pageSent, n) != n) return;
        c->pageSent += n;
    }
    c->pageDone = true;
    c->page = {};
    // disconnectFromHost() lets the buffered remainder go out before closing.
    c->socket->disconnectFromHost();
}

int GatewayTransport::sendToServerPeers(const QByteArray& frame)
{
    int sent = 0;
    // A copy, so receivers of signals emitted while sending cannot change the list under the loop.
    const auto connections = m_connections;
    for (const auto& c : connections)
        if (sendTo(c, frame)) ++sent;
    return sent;
}

bool GatewayTransport::sendToClient(const QByteArray& frame)
{
    return sendTo(m_client, frame);
}

int GatewayTransport::sendFrame(const QByteArray& frame)
{
    // While the server listens, the client socket gets nothing through here.
    return isListening() ? sendToServerPeers(frame) : int(sendToClient(frame));
}

bool GatewayTransport::sendTo(GatewayConnection* c, const QByteArray& frame)
{
    // True when written in full or queued while held; a drop costs exactly one frame.
    if (!isOpen(c) || c->kind == GatewayConnection::Kind::Browser) return false;
    if (c->holding) {
        if (c->held.size() + frame.size() > maxUnsent) {
            noteDropped(c, 1, DropReason::Backlog);
            return false;
        }
        c->held += frame;
        return true;
    }
    // Passes while bytesToWrite is at most maxUnsent, so the buffer may grow past it by under one
    // frame.
    if (c->socket->bytesToWrite() > maxUnsent) {
        noteDropped(c, 1, DropReason::Backlog);
        return false;
    }
    return c->socket->write(frame) == frame.size();
}

void GatewayTransport::sendRunToServerPeers(const QByteArray& frames, qsizetype frameSize)
{
    const auto connections = m_connections;
    for (const auto& c : connections)
        sendRunTo(c, frames, frameSize);
}

void GatewayTransport::sendRunToClient(const QByteArray& frames, qsizetype frameSize)
{
    sendRunTo(m_client, frames, frameSize);
}

void GatewayTransport::sendRunTo(GatewayConnection* c, const QByteArray& frames, qsizetype frameSize)
{
    // Whole frames only: a trailing partial frame is ignored, and a frameSize of 0 or less sends
    // nothing.
    const qsizetype total = frameSize > 0 ? frames.size() / frameSize : 0;
    if (total == 0 || !isOpen(c) || c->kind == GatewayConnection::Kind::Browser) return;
    // One by one, the frames would go until the first that finds the backlog full, and none after
    // it (nothing leaves the socket in between): as many go here, in one write.
    qsizetype taken = 0;
    if (c->holding) {
        // As many as fit under maxUnsent: 10000 bytes held and 8-byte frames give (262144 - 10000)
        // / 8 = 31518 frames.
        taken = std::clamp<qsizetype>((maxUnsent - c->held.size()) / frameSize, 0, total);
        c->held.append(frames.constData(), taken * frameSize);
    } else {
        const qint64 unsent = c->socket->bytesToWrite();
        // Matches sendTo(): unsent 262140 and 8-byte frames give 4 / 8 + 1 = 1 frame, after which
        // 262148 exceeds the limit; unsent exactly 262144 still takes one.
        taken = unsent > maxUnsent ? 0 : std::min<qsizetype>(total, (maxUnsent - unsent) / frameSize + 1);
        if (taken > 0) c->socket->write(frames.constData(), taken * frameSize);
    }
    if (taken == total) return;
    // The first drop as the first of the frames one by one would tell it, the rest added to it.
    noteDropped(c, 1, DropReason::Backlog);
    if (total - taken > 1) noteDropped(c, quint64(total - taken - 1), DropReason::Backlog);
}

void GatewayTransport::setAllowList(const AllowList& list)
{
    // Clearing m_refused lets each refused peer be warned about again under the new list.
    m_allow = list;
    m_refused.clear();
}

// Damaged and refused drops go to per-connection counters and logDrops(); backlog drops to shared
// counters for logBacklog(). All three add to m_dropped.
void GatewayTransport::noteDropped(GatewayConnection* c, quint64 count, DropReason reason)
{
    switch (reason) {
    case DropReason::Bad:
        c->droppedBad += count;
        break;
    case DropReason::NotAllowed:
        c->droppedNotAllowed += count;
        break;
    case DropReason::Backlog:
        c->droppedBacklog += count;
        m_dropped += count;
        m_backlogFrames += count;
        // The round starts at 1 here and 0 in a new connection, so a connection's first backlog
        // drop always counts it.
        if (c->backlogRound != m_backlogRound) {
            c->backlogRound = m_backlogRound;
            ++m_backlogConnections;
        }
        // The first backlog is told at once, later ones in one line a minute for all connections.
        if (!m_backlogLog.isActive()) logBacklog();
        return;
    }
    m_dropped += count;
    // The first damaged or refused drop of a connection is logged at once, later ones at most once
    // a minute.
    if (c->droppedLogged == 0 || std::chrono::steady_clock::now() - c->lastLog >= dropLogInterval)
        logDrops(c);
}

void GatewayTransport::logBacklog()
{
    // A timer tick with nothing accumulated does not restart the timer, so the next drop is again
    // told at once.
    if (m_backlogFrames == 0) return;
    const quint64 frames = std::exchange(m_backlogFrames, 0);
    const int connections = std::exchange(m_backlogConnections, 0);
    // A new round lets each connection count again in the next summary.
    ++m_backlogRound;
    m_backlogLog.start();
    qCWarning(lcNet).nospace() << "frames not sent for an unsent backlog: " << frames << " to " << connections
                               << (connections == 1 ? " connection" : " connections");
    emit backlogDropped(connections, frames);
}

qint64 GatewayTransport::unsentBytes() const
{
    qint64 n = 0;
    // Server connections only; the client's buffer is not included.
    for (const auto& c : m_connections)
        if (c && !c->released && c->socket) n += c->socket->bytesToWrite();
    return n;
}

// Damaged and refused frames are told per connection; the backlog has its summary.
void GatewayTransport::logDrops(GatewayConnection* c)
{
    // Nothing new since the last line: no line, and lastLog stays unchanged.
    if (c->droppedBad + c->droppedNotAllowed == c->droppedLogged) return;
    c->droppedLogged = c->droppedBad + c->droppedNotAllowed;
    c->lastLog = std::chrono::steady_clock::now();
    qCWarning(lcNet).nospace() << "frames dropped from " << c->peer.toString() << ": " << c->droppedLogged
                               << " (damaged " << c->droppedBad << ", not allowed " << c->droppedNotAllowed
                               << ")";
    emit framesDroppedFrom(c->peer, c->droppedLogged);
}

// A server connection is removed, released and announced. The client only logs and emits
// clientDisconnected: it stays m_client, unreleased but unconnected, so reconnect() replaces it.
void GatewayTransport::closed(GatewayConnection* c)
{
    if (c->released) return;
    const QHostAddress peer = c->peer;
    const bool server = c->isServer;
    if (server) {
        m_connections.removeAll(c);
        release(c);
        qCDebug(lcNet) << "connection from" << peer.toString() << "closed";
        emit peerDisconnected(peer);
    } else {
        logDrops(c);
        qCInfo(lcNet) << "connection to" << m_host << "closed";
        emit clientDisconnected();
    }
}

// Closes the socket without further signals; the object goes with the next event-loop turn.
void GatewayTransport::release(GatewayConnection* c)
{
    // Null-safe and idempotent.
    if (!c || c->released) return;
    c->released = true;
    logDrops(c);
    if (c->socket) {
        // Cutting the socket's connections first keeps the disconnected signal from abort() from
        // reaching closed() again.
        c->socket->disconnect(c);
        c->socket->disconnect(this);
        c->socket->abort();
    }
    // Deferred, because release() may run inside the socket's own signal handlers.
    c->deleteLater();
}

void GatewayTransport::startClient(const QString& host, quint16 port)
{
    const bool busy =
        m_client && m_client->socket && m_client->socket->state() != QAbstractSocket::UnconnectedState;
    // The same host and port while connecting or connected change nothing; otherwise the current
    // socket is replaced, even if it was connected.
    if (m_clientOn && host == m_host && port == m_clientPort && busy) return;
    m_clientOn = true;
    m_host = host;
    m_clientPort = port;
    attempt();
}

void GatewayTransport::stopClient()
{
    m_clientOn = false;
    release(m_client);
    m_client = nullptr;
}

void GatewayTransport::reconnect()
{
    // An unconnected socket left by a failure or by closed() passes through to a new attempt.
    if (!m_clientOn || isClientConnected()) return;
    // An attempt still under way has its own time-out: a slow link needs longer than one tick.
    if (m_client && !m_client->released && m_client->socket &&
        m_client->socket->state() != QAbstractSocket::UnconnectedState)
        return;
    attempt();
}

bool GatewayTransport::isClientConnected() const
{
    return isOpen(m_client);
}

// Always starts from a fresh socket; an empty host emits clientError and leaves no client, so each
// reconnect() emits it again.
void GatewayTransport::attempt()
{
    release(m_client);
    m_client = nullptr;
    if (m_host.isEmpty()) {
        emit clientError(tr("No host to connect to"));
        return;
    }
    // Parentless here; adopt() reparents it to its connection.
    auto* socket = new QTcpSocket;
    GatewayConnection* c = adopt(socket, false);
    m_client = c;
    connect(socket, &QTcpSocket::connected, c, [this, c] {
        // The peer address is known only once connected, so it is read again here.
        c->peer = plainAddress(c->socket->peerAddress());
        qCInfo(lcNet) << "connected to" << m_host << "port" << m_clientPort;
        emit clientConnected();
    });
    connect(socket, &QTcpSocket::errorOccurred, c, [this, c](QAbstractSocket::SocketError) {
        // Errors from a released attempt, or raised while still connected, are not reported here.
        if (c->released || c->socket->state() == QAbstractSocket::ConnectedState) return;
        qCDebug(lcNet) << "connection to" << m_host << "port" << m_clientPort << ":"
                       << c->socket->errorString();
        emit clientError(c->socket->errorString());
    });
    // The connection is the timer's context, so a replaced attempt's timer dies with it.
    QTimer::singleShot(m_connectTimeout, c, [this, c] { attemptTimedOut(c); });
    socket->connectToHost(m_host, m_clientPort);
}

// Gives up an attempt that has neither connected nor failed in time; the next tick makes another.
void GatewayTransport::attemptTimedOut(GatewayConnection* c)
{
    // Only the current attempt counts; one replaced by attempt() was released.
    if (c != m_client || c->released || !c->socket) return;
    const QAbstractSocket::SocketState state = c->socket->state();
    if (state == QAbstractSocket::ConnectedState || state == QAbstractSocket::UnconnectedState) return;
    const QString reason = tr("Connection timed out");
    qCDebug(lcNet) << "connection to" << m_host << "port" << m_clientPort << ":" << reason;
    // Every lambda on this socket has c as context, so none fires for the abort; the socket ends
    // unconnected and the next reconnect() tries again.
    c->socket->disconnect(c);
    c->socket->abort();
    emit clientError(reason);
}
