/*
 * Serves the gateway's web view. An HTTP or HTTPS server handles the pages, login, logout,
 * acknowledgments and trend queries, and WebSocket clients get a snapshot when they join and a
 * delta every interval. HTTP sockets live in m_http with a deadline each, which closeExpired
 * checks every 500 ms. A GET of /ws is handed whole to the WebSocket server, and m_upgrading
 * carries its session across by peer address and port. Each tick posts the model's changes to the
 * encoder thread, and the messages that come back are written to one client per event-loop pass.
 * start() builds every object and stop() deletes them, so start() can run again.
 */
#include "web/webserver.h"

#include "engine/engine.h"
#include "web/webencoder.h"
#include "web/webmodel.h"

#include "settings/webpassword.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

Q_LOGGING_CATEGORY(lcWeb, "gateway.web")

namespace {

using SteadyClock = std::chrono::steady_clock;
using Headers = QList<QPair<QByteArray, QByteArray>>;

const QByteArray SessionCookie = "gwsession";

// Reads a file compiled into the Qt resources under :/web/; a missing file gives an empty body
// rather than an error.
QByteArray resource(const QString& name)
{
    QFile f(QStringLiteral(":/web/") + name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray textAnswer(int status, const QString& text)
{
    return HttpResponseBytes(status, "text/plain; charset=utf-8", text.toUtf8());
}

QByteArray redirect(const QByteArray& to, const Headers& extra = {})
{
    Headers h = extra;
    h.append({"Location", to});
    // A 303 without a body: the browser follows Location with a GET, so reloading does not repeat
    // a form POST.
    return HttpResponseBytes(303, {}, {}, h);
}

// Accepts plain TCP connections as TLS sockets that have not begun their handshake: the server starts
// it and bounds it, so connections that never finish it cannot fill the listen backlog.
class TlsListener final : public QTcpServer
{
public:
    using QTcpServer::QTcpServer;

protected:
    // Only wraps the descriptor; the handshake starts in takeConnection, after the socket has a
    // deadline.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (socket->setSocketDescriptor(descriptor))
            addPendingConnection(socket);
        else
            delete socket;
    }
};

const QString NoPasswordText =
    QStringLiteral("пароль веб-просмотра не задан: вход и подтверждения недоступны; задайте его командой "
                   "--web-password");

} // namespace

WebServer::WebServer(Engine& engine, QObject* parent)
    : QObject(parent), m_model(std::make_unique<WebModel>(engine))
{
    // Registers the resources compiled into the program, so resource() finds the pages.
    Q_INIT_RESOURCE(web);
}

WebServer::~WebServer()
{
    stop();
}

bool WebServer::listening() const
{
    return m_server && m_server->isListening();
}

quint16 WebServer::serverPort() const
{
    return m_server ? m_server->serverPort() : 0;
}

bool WebServer::start(const WebOptions& options, QString* reason)
{
    // A running server is torn down first, so start() can reopen with new options.
    stop();
    m_options = options;
    // Intervals under 10 ms are raised to 10 ms, both for the tick timer and for the staleness
    // test.
    m_model->intervalMs = std::max(options.intervalMs, 10);
    m_loginNeeded = LoginNeededFor(options.bind);
    // Every failure returns through stop(), so a half-built server leaves nothing listening or
    // ticking.
    const auto fail = [&](const QString& text) {
        if (reason) *reason = text;
        stop();
        return false;
    };
    QHostAddress address;
    if (options.bind.trimmed().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        address = QHostAddress::LocalHost;
    else if (!address.setAddress(options.bind.trimmed()))
        return fail(QStringLiteral("не адрес: %1").arg(options.bind));
    m_bound = address;
    m_localAddresses = QNetworkInterface::allAddresses();

    // Either file being set turns HTTPS on; the checks below then fail if the other one is missing
    // or unreadable.
    m_https = !options.cert.isEmpty() || !options.key.isEmpty();
    // Off the loopback, the login and the values would go in clear: only when the settings say so.
    if (!m_https && !address.isLoopback()) {
        if (!options.insecure)
            return fail(QStringLiteral("адрес %1 виден из сети, а TLS не задан: задайте [WEB] cert= и key=, "
                                       "или insecure=1, если вход и значения в открытом виде приемлемы")
                            .arg(options.bind));
        qCWarning(lcWeb).noquote() << "web view on" << options.bind
                                   << "without TLS ([WEB] insecure=1): the login and the values go in clear";
    }
    if (m_https) {
        QFile certFile(options.cert);
        QFile keyFile(options.key);
        if (!certFile.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("%1: %2").arg(options.cert, certFile.errorString()));
        if (!keyFile.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("%1: %2").arg(options.key, keyFile.errorString()));
        const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
        const QByteArray keyPem = keyFile.readAll();
        // The key is tried first as RSA and then as EC.
        QSslKey anyKey(keyPem, QSsl::Rsa, QSsl::Pem);
        if (anyKey.isNull()) anyKey = QSslKey(keyPem, QSsl::Ec, QSsl::Pem);
        if (chain.isEmpty()) return fail(QStringLiteral("%1: нет сертификата").arg(options.cert));
        if (anyKey.isNull()) return fail(QStringLiteral("%1: нет ключа").arg(options.key));
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setLocalCertificateChain(chain);
        m_tls.setPrivateKey(anyKey);
        // Browsers are not asked for certificates; access rests on the login.
        m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_server = new TlsListener(this);
    } else {
        m_server = new QTcpServer(this);
    }
    // Pending connections are bounded as well as open ones.
    m_server->setMaxPendingConnections(maxHttpConnections);
    // Takes every pending connection at once, since one signal may stand for several.
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (m_server && m_server->hasPendingConnections())
            takeConnection(m_server->nextPendingConnection());
    });
    if (!m_server->listen(address, options.port)) return fail(m_server->errorString());

    // Plain mode: this server is not made to listen here and only receives the sockets that
    // upgrade() hands over.
    m_ws = new QWebSocketServer(QStringLiteral("gateway"), QWebSocketServer::NonSecureMode, this);
    m_ws->setMaxPendingConnections(maxClients);
    // requestTimeout also bounds the WebSocket handshake.
    m_ws->setHandshakeTimeout(std::chrono::milliseconds(requestTimeout));
    connect(m_ws, &QWebSocketServer::newConnection, this, &WebServer::takeClient);

    m_encoder = new WebEncoder(this);
    connect(m_encoder, &WebEncoder::encoded, this, &WebServer::takeMessages);
    // A new encoder has no updates outstanding.
    m_updatesOut = 0;
    m_fanOutTimer = new QTimer(this);
    // An interval of 0 runs one fan-out step per pass of the event loop while clients wait for a
    // delta.
    m_fanOutTimer->setInterval(0);
    connect(m_fanOutTimer, &QTimer::timeout, this, &WebServer::fanOutStep);
    m_tick = new QTimer(this);
    m_tick->setInterval(m_model->intervalMs);
    connect(m_tick, &QTimer::timeout, this, &WebServer::sendDelta);
    m_tick->start();
    m_housekeeping = new QTimer(this);
    m_housekeeping->setInterval(500);
    connect(m_housekeeping, &QTimer::timeout, this, &WebServer::closeExpired);
    m_housekeeping->start();
    m_ping = new QTimer(this);
    m_ping->setInterval(pingInterval);
    connect(m_ping, &QTimer::timeout, this, &WebServer::pingClients);
    m_ping->start();
    qCInfo(lcWeb).noquote() << "web view on" << address.toString() << m_server->serverPort()
                            << (m_https ? "https" : "http");
    // The server still starts without credentials; login() and every write refuse until they are
    // set.
    if (options.user.isEmpty() || options.passwordHash.isEmpty())
        qCWarning(lcWeb).noquote() << "web view: no user or password in [WEB] (set the password with "
                                      "--web-password): logins and writes are refused";
    return true;
}

void WebServer::stop()
{
    // Sockets are disconnected from this object before the abort, so their disconnected signals do
    // not reach handlers during teardown.
    for (Client& c : m_clients) {
        c.socket->disconnect(this);
        c.socket->abort();
        c.socket->deleteLater();
    }
    m_clients.clear();
    m_upgrading.clear();
    m_fanOut.clear();
    m_fanOutMessage.clear();
    for (auto it = m_http.begin(); it != m_http.end(); ++it) {
        it.key()->disconnect(this);
        it.key()->abort();
        it.key()->deleteLater();
    }
    m_http.clear();
    // Deleting the encoder stops its thread, and deleting m_server and m_ws closes the listeners;
    // on a first call these are null and the deletes do nothing.
    for (QObject* o :
         {static_cast<QObject*>(m_tick), static_cast<QObject*>(m_housekeeping), static_cast<QObject*>(m_ping),
          static_cast<QObject*>(m_fanOutTimer), static_cast<QObject*>(m_ws), static_cast<QObject*>(m_server),
          static_cast<QObject*>(m_encoder)})
        delete o;
    m_tick = m_housekeeping = m_ping = m_fanOutTimer = nullptr;
    m_encoder = nullptr;
    m_ws = nullptr;
    m_server = nullptr;
}

void WebServer::takeConnection(QTcpSocket* socket)
{
    if (!socket) return;
    // At the bound, the connection that has waited longest makes room: idle sockets cannot
    // lock browsers out.
    if (m_http.size() >= maxHttpConnections) {
        auto oldest = std::min_element(
            m_http.begin(), m_http.end(),
            [](const HttpConnection& a, const HttpConnection& b) { return a.deadline < b.deadline; });
        dropConnection(oldest.key());
    }
    socket->setParent(this);
    // The buffer fits the largest allowed request plus 1024 bytes; readRequest answers 431 when a
    // full buffer still holds no complete request.
    socket->setReadBufferSize(limits.maxHeaderBytes + limits.maxBodyBytes + 1024);
    // Only sockets made by TlsListener are cast; plain HTTP skips the cast.
    auto* tls = m_https ? qobject_cast<QSslSocket*>(socket) : nullptr;
    // A TLS connection first gets handshakeTimeout, and encrypted() gives it requestTimeout once
    // the handshake is done.
    m_http.insert(socket, HttpConnection{SteadyClock::now() + (tls ? handshakeTimeout : requestTimeout),
                                         socket->peerAddress().toString(), tls != nullptr});
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { dropConnection(socket); });
    if (tls) {
        connect(tls, &QSslSocket::encrypted, this, [this, socket] { encrypted(socket); });
        connect(tls, &QSslSocket::errorOccurred, this, [this, socket] { dropConnection(socket); });
        tls->setSslConfiguration(m_tls);
        tls->startServerEncryption();
        return;
    }
    // Bytes may have arrived before readyRead was connected, so they are read now.
    if (socket->bytesAvailable() > 0) readRequest(socket);
}

// The handshake is over: the request has its own time from now.
void WebServer::encrypted(QTcpSocket* socket)
{
    const auto it = m_http.find(socket);
    if (it == m_http.end()) return;
    it->handshaking = false;
    it->deadline = SteadyClock::now() + requestTimeout;
    if (socket->bytesAvailable() > 0) readRequest(socket);
}

void WebServer::dropConnection(QTcpSocket* socket)
{
    // Returns at once for a socket no longer tracked, so a second drop, such as an error followed
    // by a disconnect, does nothing.
    if (!m_http.remove(socket)) return;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void WebServer::closeExpired()
{
    const auto now = SteadyClock::now();
    QList<QTcpSocket*> expired;
    for (auto it = m_http.cbegin(); it != m_http.cend(); ++it)
        if (it->deadline <= now) expired.append(it.key());
    for (QTcpSocket* s : expired) {
        // A connection still in the TLS handshake gets no 408, since it cannot carry a plain HTTP
        // answer.
        if (!m_http.value(s).handshaking) {
            s->write(HttpResponseBytes(408, {}, {}, {}, true));
            s->flush();
        }
        dropConnection(s);
    }
    // Upgrades whose WebSocket did not arrive within requestTimeout are forgotten.
    m_upgrading.removeIf([now](const auto& entry) { return entry.value().deadline <= now; });
    // A WebSocket of a session that ended goes with it where viewing needs the login.
    if (!m_loginNeeded) return;
    QList<QWebSocket*> ended;
    for (const Client& c : std::as_const(m_clients))
        if (!m_sessions.alive(c.session)) ended.append(c.socket);
    for (QWebSocket* ws : ended)
        ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("сеанс завершён"));
}

void WebServer::closeClientsOf(const QByteArray& session)
{
    // On logout every WebSocket of that session is closed; an empty id would match the clients
    // that joined without a session, hence the early return.
    if (session.isEmpty()) return;
    QList<QWebSocket*> ended;
    for (const Client& c : std::as_const(m_clients))
        if (c.session == session) ended.append(c.socket);
    for (QWebSocket* ws : ended)
        ws->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("сеанс завершён"));
}

void WebServer::readRequest(QTcpSocket* socket)
{
    // The request is looked at without taking it, so an upgrade hands the socket on whole.
    while (m_http.contains(socket) && socket->bytesAvailable() > 0) {
        // Each pass parses from the front of everything buffered, so pipelined requests are
        // handled one per pass of the loop.
        const QByteArray bytes = socket->peek(socket->bytesAvailable());
        HttpParse p = ParseHttpRequest(bytes, limits);
        if (p.result == HttpParse::Result::Incomplete) {
            // An incomplete request that already fills the read buffer can never finish and is
            // answered 431.
            if (bytes.size() >= socket->readBufferSize())
                p = HttpParse{HttpParse::Result::Failed, {}, 0, 431};
            else
                return;
        }
        if (p.result == HttpParse::Result::Failed) {
            // The error answer is written before a graceful close; the socket is no longer
            // tracked, so the timer below aborts it if the peer never closes.
            socket->write(HttpResponseBytes(p.status, {}, {}, {}, true));
            socket->disconnectFromHost();
            m_http.remove(socket);
            socket->disconnect(this);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(requestTimeout, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            return;
        }
        const HttpRequest& r = p.request;
        // Checked before any routing, upgrades included, so a page on a name this server does not
        // own reaches no path.
        if (!HostNamesServer(r.header("host"), m_bound, m_options.hosts, m_localAddresses)) {
            qCInfo(lcWeb).noquote() << "web request for another host refused:" << r.header("host") << "from"
                                    << m_http.value(socket).address;
            socket->skip(p.consumed);
            socket->write(HttpResponseBytes(421, "text/plain; charset=utf-8",
                                            QStringLiteral("этот сервер не отвечает за имя %1; его имена "
                                                           "перечисляет [WEB] hosts=")
                                                .arg(QString::fromLatin1(r.header("host")))
                                                .toUtf8(),
                                            {}, true));
            m_http.remove(socket);
            socket->disconnect(this);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
            return;
        }
        // An upgrade request is not skipped, so the WebSocket server reads the handshake itself.
        if (r.path == "/ws" && r.method == "GET" && r.headerHasToken("upgrade", "websocket")) {
            upgrade(socket, r);
            return;
        }
        // Other requests are taken out of the buffer before answering, so the next pass sees the
        // next pipelined request.
        socket->skip(p.consumed);
        respond(socket, r);
    }
}

void WebServer::respond(QTcpSocket* socket, const HttpRequest& request)
{
    // route() may also set close, as logout does.
    bool close = !request.keepAlive();
    const QString address = m_http.value(socket).address;
    const QByteArray answer = route(request, address, &close);
    socket->write(answer);
    if (close) {
        m_http.remove(socket);
        socket->disconnect(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
        return;
    }
    // A kept-alive connection has keepAliveTimeout for its next request.
    m_http[socket].deadline = SteadyClock::now() + keepAliveTimeout;
}

void WebServer::upgrade(QTcpSocket* socket, const HttpRequest& request)
{
    const auto refuse = [&](int status) {
        socket->write(HttpResponseBytes(status, {}, {}, {}, true));
        socket->disconnectFromHost();
        m_http.remove(socket);
        socket->disconnect(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    };
    // Origin, login and client count are checked before the socket is handed on, and each refusal
    // closes the connection.
    if (!sameOrigin(request)) return refuse(403);
    if (!viewer(request)) return refuse(401);
    if (m_clients.size() >= maxClients) return refuse(503);
    // The session cannot pass through the WebSocket server, so it is parked under the peer's
    // address and port and picked up in takeClient().
    m_upgrading.insert({socket->peerAddress().toString(), socket->peerPort()},
                       Upgrading{sessionOf(request), SteadyClock::now() + requestTimeout});
    m_http.remove(socket);
    socket->disconnect(this);
    // A size of 0 means an unbounded buffer, lifting the HTTP bound for WebSocket traffic.
    socket->setReadBufferSize(0);
    m_ws->handleConnection(socket);
    // The handshake is already buffered: the WebSocket server reads it on the next readyRead.
    QMetaObject::invokeMethod(socket, "readyRead", Qt::QueuedConnection);
}

void WebServer::takeClient()
{
    QList<QWebSocket*> joined;
    // Whether these are the first clients decides the restart: with nobody following the deltas,
    // the encoder starts its state again.
    const bool first = m_clients.isEmpty();
    while (m_ws && m_ws->hasPendingConnections()) {
        QWebSocket* ws = m_ws->nextPendingConnection();
        ws->setParent(this);
        ws->setMaxAllowedIncomingFrameSize(maxIncomingFrame);
        ws->setMaxAllowedIncomingMessageSize(maxIncomingFrame);
        // An unknown key gives a default Upgrading, that is, a client without a session.
        const Upgrading from = m_upgrading.take({ws->peerAddress().toString(), ws->peerPort()});
        m_clients.append(Client{ws, SteadyClock::now(), 0, from.session});
        connect(ws, &QWebSocket::pong, this, [this, ws] {
            // A pong shows the browser is still reading; pingClients() compares against this time.
            for (Client& c : m_clients)
                if (c.socket == ws) c.lastPong = SteadyClock::now();
        });
        connect(ws, &QWebSocket::disconnected, this, [this, ws] {
            // Once removed, the client gets no more fan-out; a queued pointer to it fails the
            // lookup in fanOutStep().
            m_clients.removeIf([ws](const Client& c) { return c.socket == ws; });
            ws->deleteLater();
            emit clientsChanged(int(m_clients.size()));
        });
        joined.append(ws);
    }
    if (joined.isEmpty()) return;
    // Clients that come together share one snapshot: the state after an update, whose delta goes
    // to the clients that were there before them.
    const quint64 id = postUpdate(true, first);
    // Joined clients await this update's snapshot, and while awaiting is nonzero they get no
    // deltas.
    for (Client& c : m_clients)
        if (joined.contains(c.socket)) c.awaiting = id;
    emit clientsChanged(int(m_clients.size()));
}

void WebServer::sendTo(Client& client, const QByteArray& message)
{
    // A browser that stops reading is dropped before its backlog grows past the bound.
    if (client.socket->bytesToWrite() + message.size() > maxPendingBytes) {
        qCInfo(lcWeb).noquote() << "web client dropped: it does not read"
                                << client.socket->peerAddress().toString();
        // abort() ends the socket, and its disconnected handler removes the client.
        client.socket->abort();
        return;
    }
    // Binary frames of UTF-8 JSON: the same bytes go to every client without a conversion each.
    client.socket->sendBinaryMessage(message);
}

void WebServer::sendDelta()
{
    // With no clients the touched rows are still taken, so they do not pile up. When two updates
    // are already out, the touched rows are left in place for the next interval.
    if (m_clients.isEmpty() || !m_encoder) {
        m_model->takeTouchedItems();
        return;
    }
    // An encoder that is behind gets no more: the rows stay touched and go with the next interval.
    if (m_updatesOut >= 2) return;
    postUpdate(false, false);
}

quint64 WebServer::postUpdate(bool snapshot, bool restart)
{
    // Only the rows data changes touched are read; the whole table only when its shape changed.
    const std::vector<int> touched = m_model->takeTouchedItems();
    // Touched rows are taken before state(), which reads the queued rows, so the items copied
    // below hold the new values.
    const WebState& state = m_model->state();
    WebUpdate u;
    u.id = ++m_lastUpdate;
    u.layout = state.layout;
    u.intervalMs = m_model->intervalMs;
    u.writes = bool(acknowledge);
    u.health = state.health;
    u.channels = state.channels;
    u.restart = restart;
    u.snapshot = snapshot;
    // All items on a restart or a layout change since the last post; otherwise only the touched
    // rows that exist. Example: touched [2, 7, 900] on a 500-row table gives rows [2, 7].
    u.all = restart || state.layout != m_postedLayout;
    if (u.all) {
        u.items = state.items;
    } else {
        u.rows.reserve(touched.size());
        u.items.reserve(touched.size());
        for (int r : touched) {
            if (r < 0 || size_t(r) >= state.items.size()) continue;
            u.rows.push_back(r);
            u.items.push_back(state.items[size_t(r)]);
        }
    }
    // Remembered so that the next post sends only rows while the layout stays the same.
    m_postedLayout = state.layout;
    ++m_updatesOut;
    m_encoder->post(std::move(u));
    return m_lastUpdate;
}

void WebServer::takeMessages(quint64 id, const QByteArray& delta, const QByteArray& snapshot)
{
    // One update fewer is in the encoder; sendDelta() posts again once fewer than two are out.
    m_updatesOut = std::max(0, m_updatesOut - 1);
    if (!delta.isEmpty()) {
        // What is left of the last delta goes first, so every client gets the deltas in order.
        while (!m_fanOut.isEmpty())
            fanOutStep();
        // Only clients with no snapshot pending get the delta; a joining client's snapshot already
        // holds the state after it.
        m_fanOutMessage = delta;
        for (const Client& c : std::as_const(m_clients))
            if (c.awaiting == 0) m_fanOut.append(c.socket);
        fanOutStep();
    }
    if (snapshot.isEmpty()) return;
    QList<QPointer<QWebSocket>> joined;
    for (Client& c : m_clients) {
        // A client takes this snapshot if it awaited this update or an earlier one; clients
        // awaiting a later one wait for their own.
        if (c.awaiting == 0 || c.awaiting > id) continue;
        c.awaiting = 0;
        joined.append(c.socket);
    }
    for (const QPointer<QWebSocket>& socket : joined) {
        // QPointer skips sockets deleted after an earlier send aborted them.
        if (!socket) continue;
        Client client{socket, {}};
        sendTo(client, snapshot);
    }
}

void WebServer::fanOutStep()
{
    // One client a step: the writes of twenty clients never add up to one long step.
    while (!m_fanOut.isEmpty()) {
        // Sockets gone since queuing are skipped; the loop stops after the first real send.
        const QPointer<QWebSocket> socket = m_fanOut.takeFirst();
        if (!socket) continue;
        const auto at = std::find_if(m_clients.cbegin(), m_clients.cend(),
                                     [&](const Client& c) { return c.socket == socket; });
        if (at == m_clients.cend()) continue;
        Client client = *at; // a copy: dropping the client changes the list
        sendTo(client, m_fanOutMessage);
        break;
    }
    if (m_fanOut.isEmpty()) {
        m_fanOutMessage.clear();
        // The timer runs only while sockets wait; takeMessages() makes the first step directly.
        if (m_fanOutTimer) m_fanOutTimer->stop();
    } else if (m_fanOutTimer && !m_fanOutTimer->isActive()) {
        m_fanOutTimer->start();
    }
}

void WebServer::pingClients()
{
    const auto now = SteadyClock::now();
    const QList<Client> clients = m_clients;
    for (const Client& c : clients) {
        // Three ping intervals without a pong abort the client. The loop walks a copy of the list,
        // so aborts that remove clients do not disturb it.
        if (now - c.lastPong > 3 * pingInterval)
            c.socket->abort();
        else
            c.socket->ping();
    }
}

bool WebServer::sameOrigin(const HttpRequest& request) const
{
    const QByteArray origin = request.header("origin");
    if (origin.isEmpty()) return true; // not a browser page: a plain client
    const QByteArray host = request.header("host");
    return origin == (m_https ? "https://" : "http://") + host;
}

QByteArray WebServer::sessionOf(const HttpRequest& request)
{
    const QByteArray id = request.cookie(SessionCookie);
    // An unknown or expired cookie gives an empty session; valid() also refreshes a live one.
    return m_sessions.valid(id) ? id : QByteArray();
}

bool WebServer::viewer(const HttpRequest& request)
{
    // Loopback-only binds need no login, so every request there is a viewer.
    return !m_loginNeeded || !sessionOf(request).isEmpty();
}

QByteArray WebServer::route(const HttpRequest& request, const QString& address, bool* close)
{
    const QByteArray& path = request.path;
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";
    // Only GET and POST are routed, and the Allow header names them.
    if (!get && !post) return HttpResponseBytes(405, {}, {}, {{"Allow", "GET, POST"}});
    if (get && path == "/app.js")
        return HttpResponseBytes(200, "text/javascript; charset=utf-8", resource(QStringLiteral("app.js")));
    if (get && path == "/items.js")
        return HttpResponseBytes(200, "text/javascript; charset=utf-8", resource(QStringLiteral("items.js")));
    if (get && path == "/app.css")
        return HttpResponseBytes(200, "text/css; charset=utf-8", resource(QStringLiteral("app.css")));
    if (get && path == "/login")
        return loginPage(200, m_options.passwordHash.isEmpty() ? NoPasswordText : QString());
    if (post && path == "/login") {
        // The login form needs a same-origin POST but no session or write token, since neither
        // exists before logging in.
        if (!sameOrigin(request)) return textAnswer(403, QStringLiteral("чужой источник"));
        return login(request, address);
    }
    if (post) {
        // Every write: logged in, from this page, with the session's write token.
        if (!sameOrigin(request)) return textAnswer(403, QStringLiteral("чужой источник"));
        const QByteArray session = sessionOf(request);
        if (session.isEmpty()) return textAnswer(401, QStringLiteral("нужен вход"));
        // The header's token must equal the session's write token, compared through SecretsEqual.
        if (!SecretsEqual(request.header("x-csrf-token"), m_sessions.csrf(session)))
            return textAnswer(403, QStringLiteral("нет метки запроса"));
        if (path == "/logout") {
            m_sessions.close(session);
            closeClientsOf(session);
            *close = true;
            return redirect("/login", {{"Set-Cookie",
                                        SessionCookie + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"}});
        }
        if (path == "/api/ack") return acknowledgeRequest(request);
        return textAnswer(404, QStringLiteral("нет такой записи"));
    }
    // Session info is open to every request, so the page can learn whether to show the login and
    // which write token to send.
    if (path == "/api/session") return sessionInfo(request);
    if (!viewer(request)) {
        // Page paths send the browser to the login, and other paths answer 401 for scripts.
        if (path == "/" || path == "/state") return redirect("/login");
        return textAnswer(401, QStringLiteral("нужен вход"));
    }
    if (path == "/") return HttpResponseBytes(200, "text/html; charset=utf-8", indexPage());
    // A static view of the tables for browsers without scripts.
    if (path == "/state") {
        const QByteArray page =
            "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Шлюз</title>"
            "<link rel=\"stylesheet\" href=\"/app.css\"></head><body>" +
            WebPlainTables(m_model->state()) + "</body></html>";
        return HttpResponseBytes(200, "text/html; charset=utf-8", page);
    }
    if (path == "/api/trend") return trendPoints(request);
    return textAnswer(404, QStringLiteral("нет такой страницы"));
}

QByteArray WebServer::indexPage()
{
    QByteArray page = resource(QStringLiteral("index.html"));
    // The index page gets the plain tables inside noscript, in place of its marker.
    page.replace("<!--plain-->", "<noscript>" + WebPlainTables(m_model->state()) + "</noscript>");
    return page;
}

QByteArray WebServer::loginPage(int status, const QString& message)
{
    QByteArray page = resource(QStringLiteral("login.html"));
    // The message is HTML-escaped before it goes into the page.
    if (!message.isEmpty())
        page.replace("<!--message-->",
                     "<p id=\"message\" class=\"error\">" + message.toHtmlEscaped().toUtf8() + "</p>");
    return HttpResponseBytes(status, "text/html; charset=utf-8", page);
}

QByteArray WebServer::login(const HttpRequest& request, const QString& address)
{
    // A blocked address is refused before the password is checked, and those attempts are not
    // counted.
    if (m_limiter.blocked(address))
        return textAnswer(429, QStringLiteral("слишком много попыток, подождите"));
    if (m_options.user.isEmpty() || m_options.passwordHash.isEmpty()) {
        qCWarning(lcWeb).noquote() << "web login refused from" << address
                                   << ": no password is set (--web-password)";
        return loginPage(403, NoPasswordText);
    }
    const QByteArray user = FormValue(request.body, "user");
    const QByteArray password = FormValue(request.body, "password");
    // Both checks run before either result is tested, so a wrong user costs the same work as a
    // wrong password.
    const bool userOk = SecretsEqual(user, m_options.user.toUtf8());
    const bool passwordOk = webpassword::matches(QString::fromUtf8(password), m_options.passwordHash);
    if (!userOk || !passwordOk) {
        m_limiter.failed(address);
        qCInfo(lcWeb).noquote() << "web login refused from" << address;
        return loginPage(401, QStringLiteral("неверный логин или пароль"));
    }
    m_limiter.succeeded(address);
    // The write token is not needed here; the page fetches it later from /api/session.
    const QByteArray id = m_sessions.open(nullptr);
    QByteArray cookie = SessionCookie + '=' + id + "; Path=/; HttpOnly; SameSite=Strict";
    // Secure is added only over HTTPS, so the cookie still works on plain loopback HTTP.
    if (m_https) cookie += "; Secure";
    return redirect("/", {{"Set-Cookie", cookie}});
}

QByteArray WebServer::sessionInfo(const HttpRequest& request)
{
    const QByteArray session = sessionOf(request);
    return HttpResponseBytes(200, "application/json",
                             json({{QStringLiteral("loginNeeded"), m_loginNeeded},
                                   {QStringLiteral("loggedIn"), !session.isEmpty()},
                                   {QStringLiteral("csrf"), QString::fromLatin1(m_sessions.csrf(session))},
                                   {QStringLiteral("ack"), bool(acknowledge)},
                                   {QStringLiteral("passwordSet"),
                                    !m_options.user.isEmpty() && !m_options.passwordHash.isEmpty()}}));
}

QByteArray WebServer::acknowledgeRequest(const HttpRequest& request)
{
    // Without an acknowledge handler this route answers 404.
    if (!acknowledge)
        return textAnswer(404, QStringLiteral("подтверждение доступно только с двусторонними SMS"));
    bool ok = false;
    // A missing or non-numeric row fails toInt and answers 400; a refusal by the handler comes
    // back as 409 with its reason.
    const int row = FormValue(request.body, "row").toInt(&ok);
    if (!ok) return textAnswer(400, QStringLiteral("нет канала"));
    QString reason;
    if (!acknowledge(row, m_options.user, &reason)) return textAnswer(409, reason);
    return textAnswer(200, QStringLiteral("подтверждено"));
}

QByteArray WebServer::trendPoints(const HttpRequest& request)
{
    bool ok = false;
    const int row =
        QUrlQuery(QString::fromLatin1(request.query)).queryItemValue(QStringLiteral("row")).toInt(&ok);
    if (!ok) return textAnswer(400, QStringLiteral("нет канала"));
    QJsonArray points;
    for (const QPointF& p : m_model->trend(row))
        points.append(QJsonArray{p.x(), p.y()});
    return HttpResponseBytes(200, "application/json", QJsonDocument(points).toJson(QJsonDocument::Compact));
}

WebOptions WebOptionsOf(const GatewaySettings::Web& web, int intervalMs)
{
    WebOptions o;
    // The port is clamped to 0 through 65535; 0 lets the system pick one.
    o.port = quint16(std::clamp(web.port, 0, 65535));
    o.bind = web.bind;
    o.user = web.user;
    o.passwordHash = web.passwordHash;
    o.cert = web.cert;
    o.key = web.key;
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    // Host names may be separated by commas, semicolons or white space: "a, b;c" gives a, b and c.
    o.hosts = web.hosts.split(separators, Qt::SkipEmptyParts);
    o.insecure = web.insecure;
    o.intervalMs = intervalMs;
    return o;
}
