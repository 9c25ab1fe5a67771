/*
 * Drives GatewayTransport over real sockets. In server mode it checks that each peer gets every
 * sent frame once, that incoming bytes become frameReceived signals with bad data counted as
 * dropped, that the allow list refuses peers, and that peers which do not read lose frames rather
 * than memory, with one summed backlog warning. In client mode it checks that reconnect ticks
 * leave a pending attempt alone, that attempts time out, and that sockets do not pile up. Helpers
 * find free or full ports, connect peers, flatten signal arguments into comparable Received values
 * and collect the gateway.net warnings.
 */
#include "net/channelframe.h"
#include "net/gatewaytransport.h"

#include <QNetworkInterface>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QByteArray frame(int index, int value)
{
    return channelframe::encode(channelframe::valueReport, quint16(index), value);
}

// A port on which nothing listens (just released by a server of our own).
quint16 freePort()
{
    // The server closes when s goes out of scope, so the returned port is free again; 0 means
    // listening failed and callers check for it.
    QTcpServer s;
    if (!s.listen(QHostAddress::Any, 0)) return 0;
    return s.serverPort();
}

std::unique_ptr<QTcpSocket> connectTo(quint16 port, const QHostAddress& host = QHostAddress::LocalHost)
{
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(host, port);
    // A null result after five seconds without a connection lets callers fail with QVERIFY instead
    // of using a dead socket.
    if (!s->waitForConnected(5000)) return nullptr;
    return s;
}

// An IPv4 address of this machine off the loopback; null when it has none.
QHostAddress ownNetworkAddress()
{
    // Takes the first non-loopback IPv4 address; an empty return converts to an empty string,
    // which allowList() tests for.
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a;
    return {};
}

struct Received
{
    int index;
    int value;
    QString peer;
    // The defaulted comparison lets QCOMPARE check whole lists of Received values at once.
    bool operator==(const Received&) const = default;
};

// Reads the frameReceived arguments in their signal order: index as quint16, value as qint32, peer
// as QHostAddress.
QList<Received> received(const QSignalSpy& spy)
{
    QList<Received> out;
    for (const auto& args : spy)
        out.append({int(args[0].value<quint16>()), int(args[1].value<qint32>()),
                    args[2].value<QHostAddress>().toString()});
    return out;
}

// Found by QTest through argument-dependent lookup, so a failed comparison prints each entry as
// index=value from peer.
char* toString(const Received& r)
{
    return QTest::toString(QStringLiteral("%1=%2 from %3").arg(r.index).arg(r.value).arg(r.peer));
}

// A listener whose queue of connections is full: the connection requests it gets meanwhile are
// not answered, as on a slow link, until accept() makes room.
class FullListener
{
public:
    FullListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        // Binding to port 0 lets the kernel pick one; getsockname then reads it back into at,
        // which the filler connects to.
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            return;
        m_port = ntohs(at.sin_port);
        // One connection fills the queue; it is there once the listener reports it.
        m_filler = ::socket(AF_INET, SOCK_STREAM, 0);
        // poll() reporting the listener readable means the filler's connection is queued; if that
        // does not happen within five seconds, port() stays 0 and the tests fail at their first
        // check.
        pollfd waiting{m_listener, POLLIN, 0};
        if (::connect(m_filler, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::poll(&waiting, 1, 5000) != 1)
            m_port = 0;
    }
    ~FullListener()
    {
        // Closes only the descriptors that were opened; any still at -1 are skipped.
        for (int fd : {m_accepted, m_filler, m_listener})
            if (fd >= 0) ::close(fd);
    }
    quint16 port() const { return m_port; }
    // Takes the filler off the queue, so the next request gets its answer.
    void makeRoom() { m_accepted = ::accept(m_listener, nullptr, nullptr); }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_accepted = -1;
    quint16 m_port = 0;
};

// Counts the warnings of the network log while it lives.
class NetWarnings
{
public:
    NetWarnings() { s_previous = qInstallMessageHandler(&handler); }
    ~NetWarnings() { qInstallMessageHandler(s_previous); }
    // Shared by all instances because the handler is a plain function; tests clear it after
    // installing so earlier output does not count.
    static inline QStringList lines;

private:
    static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (type == QtWarningMsg && qstrcmp(context.category, "gateway.net") == 0) lines.append(text);
        // Passes every message on to the handler that was there before, so output still reaches
        // the log.
        if (s_previous) s_previous(type, context, text);
    }
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace

class TestGatewayTransport : public QObject
{
    Q_OBJECT

private slots:
    void threePeersEachGetEveryFrameOnce()
    {
        GatewayTransport t;
        QVERIFY(t.startServer(0));
        std::vector<std::unique_ptr<QTcpSocket>> peers;
        for (int i = 0; i < 3; ++i) {
            peers.push_back(connectTo(t.serverPort()));
            QVERIFY(peers.back());
        }
        // The server accepts asynchronously, so the count is polled until all three peers are
        // registered before anything is sent.
        QTRY_COMPARE(t.connectionCount(), 3);
        QByteArray expected;
        for (int i = 0; i < 100; ++i) {
            const QByteArray f = frame(i, i * 10 - 500);
            expected += f;
            // sendFrame() returns the number of connections the frame went to, here one per peer.
            QCOMPARE(t.sendFrame(f), 3);
        }
        for (auto& p : peers) {
            QTRY_VERIFY(p->bytesAvailable() >= expected.size());
            QCOMPARE(p->readAll(), expected);
        }
        t.sendFrame(frame(7, 7));
        for (auto& p : peers) {
            // The exact size proves the single later frame arrives alone, with nothing repeated
            // from the first hundred.
            QTRY_COMPARE(p->bytesAvailable(), channelframe::frameSize);
            QCOMPARE(p->readAll(), frame(7, 7));
        }
    }

    void receive_data()
    {
        QTest::addColumn<QList<QByteArray>>("writes");
        QTest::addColumn<QList<int>>("indexes");
        QTest::addColumn<int>("dropped");
        const QByteArray f1 = frame(5, 1000), f2 = frame(300, -1);
        QByteArray badSum = f1;
        badSum[12] = char(badSum[12] ^ 1);
        QTest::newRow("two frames in one read") << QList<QByteArray>{f1 + f2} << QList<int>{5, 300} << 0;
        QTest::newRow("one frame in two reads")
            << QList<QByteArray>{f2.first(6), f2.sliced(6)} << QList<int>{300} << 0;
        QTest::newRow("garbage before a frame")
            << QList<QByteArray>{"\x01\x02@junk", f1} << QList<int>{5} << 1;
        QTest::newRow("wrong checksum") << QList<QByteArray>{badSum, f2} << QList<int>{300} << 1;
        QTest::newRow("wrong mark") << QList<QByteArray>{QByteArray(f1).replace(0, 1, "#") + f2}
                                    << QList<int>{300} << 1;
        QTest::newRow("command 4") << QList<QByteArray>{channelframe::encode(4, 5, 1000), f2}
                                   << QList<int>{300} << 1;
        QTest::newRow("garbage past 64 KiB")
            << QList<QByteArray>{QByteArray(70000, 'z'), f1} << QList<int>{5} << (70000 + 14) / 15;
    }
    void receive()
    {
        QFETCH(QList<QByteArray>, writes);
        QFETCH(QList<int>, indexes);
        QFETCH(int, dropped);
        GatewayTransport t;
        QVERIFY(t.startServer(0));
        QSignalSpy spy(&t, &GatewayTransport::frameReceived);
        auto peer = connectTo(t.serverPort());
        QVERIFY(peer);
        quint64 total = 0;
        for (const QByteArray& w : writes) {
            peer->write(w);
            total += quint64(w.size());
            // Each write is read by the gateway before the next one goes out.
            QTRY_COMPARE(t.bytesReceived(), total);
        }
        QList<int> got;
        for (const Received& r : received(spy)) {
            got.append(r.index);
            QCOMPARE(r.peer, QStringLiteral("127.0.0.1"));
        }
        QCOMPARE(got, indexes);
        QCOMPARE(t.framesDropped(), quint64(dropped));
        QCOMPARE(t.framesAccepted(), quint64(indexes.size()));
        // Bad data only costs frames; the gateway must keep the connection open.
        QCOMPARE(peer->state(), QAbstractSocket::ConnectedState);
    }

    void decodedValues()
    {
        GatewayTransport t;
        QVERIFY(t.startServer(0));
        QSignalSpy spy(&t, &GatewayTransport::frameReceived);
        auto peer = connectTo(t.serverPort());
        QVERIFY(peer);
        peer->write(QByteArray::fromHex("40 02 03 00 2C 01 01 00 FF FF FF FF 2D 2A 0A") + frame(5, 1000));
        QTRY_COMPARE(spy.size(), 2);
        // Frames come out in the order they were written, each tagged with the loopback peer.
        QCOMPARE(received(spy), (QList<Received>{{300, -1, "127.0.0.1"}, {5, 1000, "127.0.0.1"}}));
    }

    void allowList_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("from");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("no list, this computer") << ""
                                                << "127.0.0.1" << true;
        QTest::newRow("no list, IPv6 loopback") << ""
                                                << "::1" << true;
        // "own": this machine's address on its network, as a peer elsewhere on it would be seen.
        QTest::newRow("no list, a peer on the network") << ""
                                                        << "own" << false;
        QTest::newRow("a peer on the network listed") << "0.0.0.0/0"
                                                      << "own" << true;
        QTest::newRow("IPv4 peer listed") << "127.0.0.1"
                                          << "127.0.0.1" << true;
        QTest::newRow("IPv4 peer in a network") << "10.0.0.0/8, 127.0.0.0/8"
                                                << "127.0.0.1" << true;
        QTest::newRow("IPv4 peer not listed") << "10.0.0.0/8, ::1"
                                              << "127.0.0.1" << false;
        QTest::newRow("IPv6 peer listed") << "127.0.0.1, ::1"
                                          << "::1" << true;
        QTest::newRow("IPv6 peer not listed") << "127.0.0.1"
                                              << "::1" << false;
    }
    void allowList()
    {
        QFETCH(QString, list);
        QFETCH(QString, from);
        QFETCH(bool, allowed);
        if (from == QLatin1String("own")) {
            from = ownNetworkAddress().toString();
            if (from.isEmpty()) QSKIP("no network address here besides the loopback");
        }
        GatewayTransport t;
        t.setAllowList(AllowList::parse(list));
        QVERIFY(t.startServer(0));
        QSignalSpy frames(&t, &GatewayTransport::frameReceived);
        QSignalSpy refused(&t, &GatewayTransport::peerRefused);
        auto peer = connectTo(t.serverPort(), QHostAddress(from));
        // A failed connect to an address containing ':' means the host has no IPv6 loopback, so
        // the row is skipped rather than failed.
        if (!peer && from.contains(u':')) QSKIP("no IPv6 loopback here");
        QVERIFY(peer);
        peer->write(frame(1, 1));
        // Bytes from a refused peer are still counted as received, which is how the test knows the
        // gateway has read them.
        QTRY_COMPARE(t.bytesReceived(), quint64(15));
        peer->write(frame(2, 2) + frame(3, 3));
        QTRY_COMPARE(t.bytesReceived(), quint64(45));
        QCOMPARE(frames.size(), allowed ? 3 : 0);
        QCOMPARE(refused.size(), allowed ? 0 : 1);
        // A refused peer's three frames all count as dropped, and peerRefused fires once for the
        // connection, not once per frame.
        QCOMPARE(t.framesDropped(), allowed ? 0u : 3u);
        if (!allowed) QCOMPARE(refused[0][0].value<QHostAddress>(), QHostAddress(from));
    }

    // With no list, the server that this gateway connects to in client mode writes, wherever it is.
    void clientTakesFramesFromItsServer()
    {
        const QHostAddress own = ownNetworkAddress();
        if (own.isNull()) QSKIP("no network address here besides the loopback");
        QTcpServer server;
        QVERIFY(server.listen(own, 0));
        GatewayTransport t;
        QSignalSpy frames(&t, &GatewayTransport::frameReceived);
        QSignalSpy refused(&t, &GatewayTransport::peerRefused);
        // The peer is reached on a non-loopback address, yet its frames are accepted with no list
        // and no refusal, tagged with that address.
        t.startClient(own.toString(), server.serverPort());
        QVERIFY(server.waitForNewConnection(5000));
        QTcpSocket* link = server.nextPendingConnection();
        QTRY_VERIFY(t.isClientConnected());
        link->write(frame(4, 44));
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(received(frames).first(), (Received{4, 44, own.toString()}));
        QCOMPARE(refused.size(), 0);
    }

    // Frames one by one, or in runs of a pass's frames: the same frames go and the same are dropped.
    void peerThatDoesNotReadLosesFramesNotMemory_data()
    {
        QTest::addColumn<int>("run");
        QTest::newRow("one by one") << 1;
        QTest::newRow("runs of 1000") << 1000;
        QTest::newRow("runs of 7") << 7;
    }
    void peerThatDoesNotReadLosesFramesNotMemory()
    {
        QFETCH(int, run);
        GatewayTransport t;
        QVERIFY(t.startServer(0));
        QSignalSpy logged(&t, &GatewayTransport::backlogDropped);
        auto peer = connectTo(t.serverPort());
        QVERIFY(peer);
        QTRY_COMPARE(t.connectionCount(), 1);
        // No event loop runs while sending, so nothing leaves the connection's buffer.
        const int total = 20000;
        // The frame that first pushes the unsent bytes past maxUnsent is still taken; with a limit
        // of 150 bytes that would be 150 / 15 + 1 = 11 frames.
        const int sent = int(GatewayTransport::maxUnsent / channelframe::frameSize) + 1;
        int taken = 0;
        QByteArray frames;
        for (int i = 0; i < total; ++i) {
            if (run == 1) {
                taken += t.sendFrame(frame(i, i));
                continue;
            }
            frames += frame(i, i);
            // A run is flushed when it reaches run frames or at the last frame: with runs of 7,
            // that is 2857 full runs and a final run of 1.
            if ((i + 1) % run && i + 1 < total) continue;
            t.sendRunToServerPeers(frames, channelframe::frameSize);
            frames.clear();
        }
        if (run == 1) QCOMPARE(taken, sent);
        QCOMPARE(t.framesDropped(), quint64(total - sent));
        // However many frames are dropped, backlogDropped fires only once.
        QCOMPARE(logged.size(), 1);
        QTRY_COMPARE(peer->bytesAvailable(), qint64(sent) * channelframe::frameSize);
        const QByteArray bytes = peer->readAll();
        // The frames kept are the earliest ones, so the last bytes the peer gets belong to frame
        // sent - 1.
        QCOMPARE(bytes.last(15), frame(sent - 1, sent - 1));
        // Once the peer has read its backlog, the connection takes frames again.
        QCOMPARE(t.sendFrame(frame(1, 1)), 1);
    }

    // Many idle peers with a backlog: one summary line, not one per connection.
    void backlogOfManyPeersIsSummed()
    {
        GatewayTransport t;
        QVERIFY(t.startServer(0));
        QSignalSpy summary(&t, &GatewayTransport::backlogDropped);
        QSignalSpy perPeer(&t, &GatewayTransport::framesDroppedFrom);
        std::vector<std::unique_ptr<QTcpSocket>> peers;
        const int count = 20;
        for (int i = 0; i < count; ++i) {
            peers.push_back(connectTo(t.serverPort()));
            QVERIFY(peers.back());
        }
        QTRY_COMPARE(t.connectionCount(), count);
        // Installed only after the peers are connected, so only warnings from sending are counted.
        NetWarnings warnings;
        NetWarnings::lines.clear();
        const int perConnection = int(GatewayTransport::maxUnsent / channelframe::frameSize) + 1;
        // No event loop runs while sending: every connection runs into its backlog.
        for (int i = 0; i < perConnection + 10; ++i)
            t.sendFrame(frame(i, i));
        // Each of the 20 connections takes perConnection frames and drops the remaining 10, so 20
        // * 10 = 200 are dropped.
        QCOMPARE(t.framesDropped(), quint64(count * 10));
        QCOMPARE(NetWarnings::lines.size(), 1);
        QVERIFY2(NetWarnings::lines.first().contains(QLatin1String("backlog")),
                 qPrintable(NetWarnings::lines.first()));
        QCOMPARE(summary.size(), 1);
        // The first summary goes out as soon as one connection overflows, so it counts 1; the
        // others wait for the next summary.
        QCOMPARE(summary[0][0].toInt(), 1);
        // Within the minute the rest waits for the next summary, which counts every connection.
        for (int i = 0; i < 10; ++i)
            t.sendFrame(frame(i, i));
        QCOMPARE(NetWarnings::lines.size(), 1);
        t.stopServer();
        // Stopping the server does not emit the pending summary, and no per-connection drop signal
        // is emitted at any point.
        QCOMPARE(NetWarnings::lines.size(), 1);
        QCOMPARE(perPeer.size(), 0);
    }

    // A connection that takes longer than a tick of the reconnect timer is left to finish.
    void slowConnectIsNotCutShort()
    {
        FullListener slow;
        QVERIFY(slow.port());
        GatewayTransport t;
        QSignalSpy connected(&t, &GatewayTransport::clientConnected);
        QSignalSpy errors(&t, &GatewayTransport::clientError);
        t.startClient(QStringLiteral("127.0.0.1"), slow.port());
        const QList<QTcpSocket*> attempt = t.findChildren<QTcpSocket*>();
        QCOMPARE(attempt.size(), 1);
        // The attempt stays pending because the full listener queues no answer to its connection
        // request.
        QTRY_COMPARE(attempt.first()->state(), QAbstractSocket::ConnectingState);
        for (int tick = 0; tick < 3; ++tick) {
            t.reconnect();
            QCoreApplication::processEvents();
            // Each tick must leave the pending attempt in place: same socket object, still
            // connecting.
            QCOMPARE(t.findChildren<QTcpSocket*>(), attempt);
            QCOMPARE(attempt.first()->state(), QAbstractSocket::ConnectingState);
        }
        // Room on the peer's side: the request, asked again, gets through on the same attempt.
        slow.makeRoom();
        QTimer ticks;
        QObject::connect(&ticks, &QTimer::timeout, &t, [&t] { t.reconnect(); });
        ticks.start(100);
        // Up to 15 seconds, ticking every 100 ms, for the queued request to get its answer once
        // room is made.
        QVERIFY(connected.wait(15000));
        QVERIFY(errors.isEmpty());
        QCOMPARE(t.findChildren<QTcpSocket*>(), attempt);
    }

    // An attempt that gets no answer is given up at its time-out, and the next tick makes another.
    void unansweredAttemptTimesOut()
    {
        FullListener slow;
        QVERIFY(slow.port());
        GatewayTransport t;
        // Shortened so that the unanswered attempt gives up well within the waits below.
        t.setConnectTimeout(std::chrono::milliseconds(200));
        QSignalSpy errors(&t, &GatewayTransport::clientError);
        t.startClient(QStringLiteral("127.0.0.1"), slow.port());
        const QList<QTcpSocket*> first = t.findChildren<QTcpSocket*>();
        QVERIFY(errors.wait(10000));
        QCOMPARE(errors.first().first().toString(), QStringLiteral("Connection timed out"));
        // The timed-out socket is left unconnected and reported through clientError with its
        // reason.
        QCOMPARE(first.first()->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(!t.isClientConnected());
        t.reconnect();
        QTRY_COMPARE(t.findChildren<QTcpSocket*>().size(), 1);
        // The tick replaces the failed socket with a new one instead of adding a second.
        QVERIFY(t.findChildren<QTcpSocket*>() != first);
        QVERIFY(errors.wait(10000));
        QCOMPARE(errors.size(), 2);
    }

    void clientReconnectsWithoutPilingUpSockets()
    {
        const quint16 port = freePort();
        QVERIFY(port);
        GatewayTransport t;
        QSignalSpy errors(&t, &GatewayTransport::clientError);
        QSignalSpy connected(&t, &GatewayTransport::clientConnected);
        t.startClient(QStringLiteral("127.0.0.1"), port);
        for (int attempt = 1; attempt <= 3; ++attempt) {
            // Nothing listens on the port, so each attempt is refused; after each error exactly
            // one socket object remains.
            QTRY_COMPARE(errors.size(), attempt);
            QCOMPARE(errors.last()[0].toString(), QStringLiteral("Connection refused"));
            QTRY_COMPARE(t.findChildren<QTcpSocket*>().size(), 1);
            t.reconnect();
        }
        // Ticks while an attempt waits for its answer leave it be.
        for (int i = 0; i < 5; ++i)
            t.reconnect();
        QTRY_COMPARE(t.findChildren<QTcpSocket*>().size(), 1);
        // The third tick of the loop started a fourth attempt; the five extra ticks leave it be,
        // so its refusal is the fourth error.
        QTRY_COMPARE(errors.size(), 4);

        QTcpServer peerServer;
        QVERIFY(peerServer.listen(QHostAddress::Any, port));
        QVERIFY(connected.isEmpty());
        const int errorsBefore = int(errors.size());
        t.reconnect();
        // Once something listens, one tick is enough to connect, with no further error.
        QVERIFY(connected.wait(5000));
        QCOMPARE(errors.size(), errorsBefore);
        QVERIFY(t.isClientConnected());
        QTRY_VERIFY(peerServer.hasPendingConnections());
        std::unique_ptr<QTcpSocket> peer(peerServer.nextPendingConnection());

        // A tick while connected keeps the existing link and adds no socket.
        t.reconnect();
        QVERIFY(t.isClientConnected());
        QCOMPARE(t.findChildren<QTcpSocket*>().size(), 1);

        QSignalSpy frames(&t, &GatewayTransport::frameReceived);
        // In client mode the one link to the server is the only connection a frame goes to.
        QCOMPARE(t.sendFrame(frame(300, -1)), 1);
        QTRY_COMPARE(peer->bytesAvailable(), 15);
        QCOMPARE(peer->readAll(), frame(300, -1));
        peer->write(frame(4, 44));
        QTRY_COMPARE(frames.size(), 1);
        QCOMPARE(received(frames).constFirst(), (Received{4, 44, "127.0.0.1"}));

        QSignalSpy lost(&t, &GatewayTransport::clientDisconnected);
        peer->close();
        // Closing the link from the server side is reported once through clientDisconnected.
        QTRY_COMPARE(lost.size(), 1);
        QVERIFY(!t.isClientConnected());
        t.startClient(QStringLiteral("127.0.0.1"), port);
        QVERIFY(connected.wait(5000));
        QCOMPARE(connected.size(), 2);
        // Starting the client again while it is connected keeps the link up.
        t.startClient(QStringLiteral("127.0.0.1"), port);
        QVERIFY(t.isClientConnected());

        t.stopClient();
        QVERIFY(!t.isClientConnected());
        t.reconnect();
        // After stopClient() a tick starts no attempt, and no socket objects remain.
        QTRY_COMPARE(t.findChildren<QTcpSocket*>().size(), 0);
    }

    void portChangeWhileServing()
    {
        GatewayTransport t;
        QVERIFY(t.startServer(0));
        const quint16 oldPort = t.serverPort();
        auto peer = connectTo(oldPort);
        QVERIFY(peer);
        QTRY_COMPARE(t.connectionCount(), 1);

        const quint16 newPort = freePort();
        // Moving the port while serving drops every existing connection; the old port refuses and
        // the new one accepts.
        QVERIFY(t.setServerPort(newPort));
        QVERIFY(t.isListening());
        QCOMPARE(t.serverPort(), newPort);
        QCOMPARE(t.connectionCount(), 0);
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);

        QTcpSocket old;
        old.connectToHost(QHostAddress::LocalHost, oldPort);
        QVERIFY(!old.waitForConnected(5000));
        QCOMPARE(old.error(), QAbstractSocket::ConnectionRefusedError);
        auto again = connectTo(newPort);
        QVERIFY(again);
        QTRY_COMPARE(t.connectionCount(), 1);
    }

    void portInUse()
    {
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::Any, 0));
        GatewayTransport t;
        QVERIFY(!t.startServer(other.serverPort()));
        QVERIFY(!t.isListening());
        // The failure text comes from the listening socket, so the port clash is reported in Qt's
        // words.
        QCOMPARE(t.errorString(), QStringLiteral("The bound address is already in use"));

        QVERIFY(t.startServer(0));
        QVERIFY(!t.setServerPort(other.serverPort()));
        // When the new port is taken, setServerPort() leaves the transport not listening at all,
        // with an error string set.
        QVERIFY(!t.isListening());
        QVERIFY(!t.errorString().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestGatewayTransport)
#include "tst_gatewaytransport.moc"
