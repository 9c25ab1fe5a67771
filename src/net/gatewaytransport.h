#pragma once

#include "net/allowlist.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

class GatewayConnection;
class QTcpServer;
class QTcpSocket;

// The TCP gateway's sockets on the calling thread's event loop: a server for any number of peers
// or a client to one peer host; channel frames both ways and the status page for browsers.
class GatewayTransport : public QObject
{
    Q_OBJECT

public:
    // The whole HTTP answer for one browser: its address and the name a reverse lookup found ("" if none).
    using PageSource = std::function<QByteArray(const QHostAddress& peer, const QString& hostName)>;

    // A connection holding more unsent bytes than this gets no more frames until it catches up.
    static constexpr qint64 maxUnsent = 256 * 1024;
    // The page goes to a browser in slices, so that no more than this waits in its socket.
    static constexpr qint64 maxPageBuffered = 64 * 1024;
    // The most browsers served at once by default; one more closes the one with the most of its
    // page unsent.
    static constexpr int maxBrowsers = 32;

    explicit GatewayTransport(QObject* parent = nullptr);
    ~GatewayTransport() override;

    // Listens on all local addresses; false with errorString() when the port cannot be had.
    bool startServer(quint16 port);
    // Closes the listener and every connection.
    void stopServer();
    // Moves a listening server to another port (its connections are closed); false as startServer().
    bool setServerPort(quint16 port);
    bool isListening() const;
    quint16 serverPort() const;
    int connectionCount() const;
    QString errorString() const { return m_error; }

    // Switches the client on and makes an attempt to connect, unless it is connected or connecting there.
    void startClient(const QString& host, quint16 port);
    void stopClient();
    // Another attempt when the client is on and neither connected nor within an attempt; the attempt
    // before it is released.
    void reconnect();
    // How long an attempt may take before it is given up (5 s unless a test says otherwise).
    void setConnectTimeout(std::chrono::milliseconds timeout) { m_connectTimeout = timeout; }
    bool isClientOn() const { return m_clientOn; }
    bool isClientConnected() const;
    QString clientHost() const { return m_host; }
    quint16 clientPort() const { return m_clientPort; }

    // Connections whose first bytes are an HTTP request line get the page when this is on; a new
    // connection then gets frames only once its first bytes have shown it is no browser, or after
    // the wait given here (300 ms unless a test says otherwise).
    void setHttpEnabled(bool on) { m_http = on; }
    void setFirstBytesWait(std::chrono::milliseconds wait) { m_firstBytesWait = wait; }
    bool httpEnabled() const { return m_http; }
    void setPageSource(PageSource source) { m_pageSource = std::move(source); }
    void setMaxBrowsers(int count) { m_maxBrowsers = count; }
    // Look up the browser's host name before the page (on by default).
    void setReverseLookup(bool on) { m_reverseLookup = on; }
    void setAllowList(const AllowList& list);

    // Sends the bytes to every server connection in connection order; returns how many took them.
    int sendToServerPeers(const QByteArray& frame);
    // Sends the bytes to the connected client socket.
    bool sendToClient(const QByteArray& frame);
    // To the server's connections while listening, otherwise to the client.
    int sendFrame(const QByteArray& frame);
    // A run of frames of frameSize bytes each, to every server connection or to the client socket,
    // as the frames one by one would go: a connection whose backlog fills takes the frames before.
    void sendRunToServerPeers(const QByteArray& frames, qsizetype frameSize);
    void sendRunToClient(const QByteArray& frames, qsizetype frameSize);

    quint64 framesAccepted() const { return m_accepted; }
    quint64 framesDropped() const { return m_dropped; }
    quint64 bytesReceived() const { return m_bytesReceived; }
    // Bytes waiting in the sockets of the server's connections.
    qint64 unsentBytes() const;

signals:
    void frameReceived(quint16 index, qint32 value, const QHostAddress& peer);
    void peerConnected(const QHostAddress& peer);
    void peerDisconnected(const QHostAddress& peer);
    void clientConnected();
    void clientDisconnected();
    void clientError(const QString& reason);
    void pageServed(const QHostAddress& peer);
    // Frames of one connection dropped so far (damaged or not allowed), at most once a minute.
    void framesDroppedFrom(const QHostAddress& peer, quint64 count);
    // Frames not sent for an unsent backlog since the last summary, and to how many connections;
    // one summary for all connections, at most once a minute.
    void backlogDropped(int connections, quint64 frames);
    // The first frames of a peer the allow list does not hold (with no list: of a peer off this
    // computer that connected to the server).
    void peerRefused(const QHostAddress& peer);

private:
    enum class DropReason { Bad, NotAllowed, Backlog };

    void accept();
    GatewayConnection* adopt(QTcpSocket* socket, bool server);
    void read(GatewayConnection* c);
    void deliver(GatewayConnection* c, const QByteArray& bytes);
    void endHold(GatewayConnection* c);
    void makeRoomForBrowser();
    void servePage(GatewayConnection* c);
    void writePage(GatewayConnection* c, const QString& hostName);
    void pumpPage(GatewayConnection* c);
    bool sendTo(GatewayConnection* c, const QByteArray& frame);
    void sendRunTo(GatewayConnection* c, const QByteArray& frames, qsizetype frameSize);
    void noteDropped(GatewayConnection* c, quint64 count, DropReason reason);
    void logDrops(GatewayConnection* c);
    void logBacklog();
    void closed(GatewayConnection* c);
    void release(GatewayConnection* c);
    void attempt();
    void attemptTimedOut(GatewayConnection* c);

    QTcpServer* m_server = nullptr;
    QList<QPointer<GatewayConnection>> m_connections;
    QPointer<GatewayConnection> m_client;
    bool m_clientOn = false;
    QString m_host;
    quint16 m_clientPort = 0;
    bool m_http = false;
    bool m_reverseLookup = true;
    std::chrono::milliseconds m_firstBytesWait{300};
    std::chrono::milliseconds m_connectTimeout{5000};
    int m_maxBrowsers = maxBrowsers;
    PageSource m_pageSource;
    AllowList m_allow;
    QSet<QHostAddress> m_refused;
    QString m_error;
    quint64 m_accepted = 0;
    quint64 m_dropped = 0;
    quint64 m_bytesReceived = 0;
    // The backlog summary: its timer, the frames and connections since the last line.
    QTimer m_backlogLog;
    quint64 m_backlogFrames = 0;
    int m_backlogConnections = 0;
    quint64 m_backlogRound = 1;
};
