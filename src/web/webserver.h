#pragma once

#include "engine/gatewaysettings.h"
#include "web/httprequest.h"
#include "web/webauth.h"
#include "web/webstate.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class Engine;
class QTcpServer;
class QTcpSocket;
class QTimer;
class QWebSocket;
class QWebSocketServer;
class WebEncoder;
class WebModel;

// What the [WEB] section sets for the live web view.
struct WebOptions
{
    quint16 port = 8765;
    QString bind = QStringLiteral("127.0.0.1");
    QString user;
    QString passwordHash; // webpassword's record; empty: no login and no writes
    QString cert;         // PEM files; both set: HTTPS
    QString key;
    QStringList hosts;     // names a browser may use besides the bound address and localhost
    bool insecure = false; // a bind off the loopback without TLS is wanted
    int intervalMs = 1000; // the OPC update interval: at most one delta per interval
};

// The live web view on a port of its own: the page and its files from the binary, a WebSocket that
// gives each page a snapshot and then one delta per update interval, the plain tables for clients
// without scripts, and the login that guards viewing off the loopback and every write. Only requests
// whose Host names this server are answered; a WebSocket lives no longer than the session that opened
// it where viewing needs the login. TLS is started here on plain accepted sockets, with a deadline.
// Nothing here waits for a browser: a client that falls behind or stays silent is closed. The messages are
// made in a thread of their own (WebEncoder); this thread only reads the rows that changed and writes.
class WebServer final : public QObject
{
    Q_OBJECT
public:
    explicit WebServer(Engine& engine, QObject* parent = nullptr);
    ~WebServer() override;

    WebModel& model() { return *m_model; }
    // Listens; false with the reason when it cannot.
    bool start(const WebOptions& options, QString* reason = nullptr);
    void stop();
    bool listening() const;
    quint16 serverPort() const;

    // Acknowledges the alarm of a channel row from the page (logged in, with the write token);
    // unset while acknowledgments do not exist. False with the reason when refused.
    std::function<bool(int channelRow, const QString& user, QString* reason)> acknowledge;

    // The bounds.
    HttpLimits limits;
    int maxHttpConnections = 64;
    std::chrono::milliseconds requestTimeout{10000};  // a request must arrive whole within it
    std::chrono::milliseconds handshakeTimeout{5000}; // the TLS handshake must end within it
    std::chrono::milliseconds keepAliveTimeout{15000};
    int maxClients = 100;
    qint64 maxPendingBytes = 4 * 1024 * 1024; // per WebSocket client
    std::chrono::milliseconds pingInterval{20000};
    quint64 maxIncomingFrame = 4096;

    LoginLimiter& loginLimiter() { return m_limiter; }
    WebSessions& sessions() { return m_sessions; }
    int httpConnectionCount() const { return int(m_http.size()); }
    int clientCount() const { return int(m_clients.size()); }
    // Makes a delta now (the interval timer's step): reads what changed and hands it to the encoder;
    // the clients get the delta once it is made.
    void sendDelta();

signals:
    void clientsChanged(int count);

private:
    struct HttpConnection
    {
        std::chrono::steady_clock::time_point deadline;
        QString address;
        bool handshaking = false; // TLS not yet up
    };
    struct Client
    {
        QWebSocket* socket = nullptr;
        std::chrono::steady_clock::time_point lastPong;
        quint64 awaiting = 0; // the update whose snapshot it waits for; 0: it follows the deltas
        QByteArray session;   // the session that opened it, if any
    };
    // The session of a socket between its upgrade and the WebSocket server handing it over.
    struct Upgrading
    {
        QByteArray session;
        std::chrono::steady_clock::time_point deadline;
    };

    void takeConnection(QTcpSocket* socket);
    void encrypted(QTcpSocket* socket);
    void closeClientsOf(const QByteArray& session);
    void readRequest(QTcpSocket* socket);
    void dropConnection(QTcpSocket* socket);
    void closeExpired();
    void respond(QTcpSocket* socket, const HttpRequest& request);
    void upgrade(QTcpSocket* socket, const HttpRequest& request);
    void takeClient();
    void sendTo(Client& client, const QByteArray& message);
    quint64 postUpdate(bool snapshot, bool restart);
    void takeMessages(quint64 id, const QByteArray& delta, const QByteArray& snapshot);
    void fanOutStep();
    void pingClients();

    QByteArray route(const HttpRequest& request, const QString& address, bool* close);
    QByteArray indexPage();
    QByteArray login(const HttpRequest& request, const QString& address);
    QByteArray acknowledgeRequest(const HttpRequest& request);
    QByteArray sessionInfo(const HttpRequest& request);
    QByteArray trendPoints(const HttpRequest& request);
    bool viewer(const HttpRequest& request);
    QByteArray loginPage(int status, const QString& message);
    bool sameOrigin(const HttpRequest& request) const;
    QByteArray sessionOf(const HttpRequest& request);

    std::unique_ptr<WebModel> m_model;
    WebOptions m_options;
    bool m_loginNeeded = false;
    bool m_https = false;
    QHostAddress m_bound;
    QList<QHostAddress> m_localAddresses;
    QSslConfiguration m_tls;
    QTcpServer* m_server = nullptr;
    QWebSocketServer* m_ws = nullptr;
    QTimer* m_tick = nullptr;
    QTimer* m_housekeeping = nullptr;
    QTimer* m_ping = nullptr;
    QHash<QTcpSocket*, HttpConnection> m_http;
    QList<Client> m_clients;
    QHash<QPair<QString, quint16>, Upgrading> m_upgrading; // by peer address and port
    // The delta being handed to the clients, one client an event-loop turn; all share its bytes.
    QByteArray m_fanOutMessage;
    QList<QPointer<QWebSocket>> m_fanOut;
    QTimer* m_fanOutTimer = nullptr;
    WebEncoder* m_encoder = nullptr;
    quint64 m_lastUpdate = 0;
    quint64 m_postedLayout = 0;
    int m_updatesOut = 0; // posted and not yet encoded
    LoginLimiter m_limiter;
    WebSessions m_sessions;
};

// The options of the [WEB] section and the update interval.
WebOptions WebOptionsOf(const GatewaySettings::Web& web, int intervalMs);
