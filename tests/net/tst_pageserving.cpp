/*
 * Checks how a GatewayTransport with HTTP turned on tells browsers apart from frame peers on one
 * port. A connection that opens with an HTTP method word gets the rendered status page once, and
 * then the gateway closes it. Peers that send frames, noise or nothing stay connected and keep
 * getting frames. PageServer points the transport's page source at statuspage::render with a fixed
 * date and time, and exchange runs one raw request and collects the answer. StuckBrowser is a
 * plain socket that never reads, used to measure how much page data the gateway keeps buffered for
 * each browser.
 */
#include "net/channelframe.h"
#include "net/gatewaytransport.h"
#include "net/statuspage.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Decodes the body with windows-1251, the charset named in the served Content-Type header, so
// Cyrillic cells can be compared as QStrings.
QString fromCp1251(const QByteArray& bytes)
{
    QStringDecoder d("windows-1251");
    return d(bytes);
}

// Fills all six sub-items after the caption (value, time, MIN, MAX, template, number); only the
// caption and the last cell differ between calls.
StatusRow channel(const QString& caption, const QString& number)
{
    return {caption, {"1,5", "10:00:00:000", "-100", "100", "Шаблон", number}};
}

// A gateway serving the page of the rows given, as the control composes it.
struct PageServer
{
    // The page source lambda captures this and reads rows and refreshMs on each request, so a test
    // may set them after construction. Date and time are fixed so the page does not depend on the
    // clock.
    explicit PageServer(bool reverseLookup = false)
    {
        transport.setHttpEnabled(true);
        transport.setReverseLookup(reverseLookup);
        transport.setPageSource([this](const QHostAddress& peer, const QString& hostName) {
            StatusPageInfo info;
            info.refreshMs = refreshMs;
            info.hostName = hostName;
            info.address = peer.toString();
            info.date = QStringLiteral("11.12.24");
            info.time = QStringLiteral("09:05:03");
            return statuspage::render(rows, info);
        });
    }
    GatewayTransport transport;
    // Rendered again for every request; an empty list gives a page with the header row only.
    QList<StatusRow> rows;
    // Milliseconds; the page shows it in seconds, so the default 1000 shows as "1" and 100 as
    // "0.1".
    int refreshMs = 1000;
};

// Writes the bytes to the gateway and collects the answer until the gateway closes the connection.
QByteArray exchange(quint16 port, const QByteArray& request, bool* closedByGateway)
{
    QTcpSocket s;
    QByteArray answer;
    // Appending on each readyRead keeps bytes that arrive while the spy below spins the event
    // loop; the readAll at return picks up whatever is left after the close.
    QObject::connect(&s, &QTcpSocket::readyRead, &s, [&] { answer += s.readAll(); });
    // closedByGateway becomes true only if the disconnect comes within 10 s and the socket error
    // is RemoteHostClosedError, so a timeout or a local failure reads as false.
    QSignalSpy closed(&s, &QTcpSocket::disconnected);
    s.connectToHost(QHostAddress::LocalHost, port);
    s.write(request);
    *closedByGateway = closed.wait(10000) && s.error() == QAbstractSocket::RemoteHostClosedError;
    return answer + s.readAll();
}

// A browser that sends its request and then never reads: a plain socket with a small receive
// buffer, outside Qt's event loop.
class StuckBrowser
{
public:
    explicit StuckBrowser(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The receive buffer is set before connect so the small window holds from the handshake
        // on; after a few kilobytes the gateway has page bytes it cannot hand to this peer.
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sizeof request - 1 leaves out the terminating NUL, so exactly the 18 request bytes are
        // sent.
        static const char request[] = "GET / HTTP/1.0\r\n\r\n";
        // The socket is blocking and recv is never called. m_ok is true only when connect succeeds
        // and send hands over all 18 bytes.
        m_ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
               ::send(m_fd, request, sizeof request - 1, 0) == ssize_t(sizeof request - 1);
    }
    // The connection ends only here, when the owning vector or test scope releases the object.
    ~StuckBrowser() { ::close(m_fd); }
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

} // namespace

class TestPageServing : public QObject
{
    Q_OBJECT

private slots:
    // System proxy settings are off for the whole run so QNetworkAccessManager reaches the
    // loopback server directly.
    void initTestCase() { QNetworkProxyFactory::setUseSystemConfiguration(false); }

    // Columns are the rows to render, the refresh period, its expected META text, the expected
    // background colour of each data row in order, and the expected cells of the first data row.
    // Colours alternate and start with EEFFFF. The second row has only value and time and must
    // still get four empty cells, and the last row checks that markup in a caption arrives
    // escaped.
    void browserGetsThePage_data()
    {
        QTest::addColumn<QList<StatusRow>>("rows");
        QTest::addColumn<int>("refreshMs");
        QTest::addColumn<QString>("refresh");
        QTest::addColumn<QStringList>("colours");
        QTest::addColumn<QStringList>("firstRowCells");
        QTest::newRow("three channels at 100 ms")
            << QList<StatusRow>{channel("Plant.T1", "+380501111111"), channel("Plant.T2", "+380502222222"),
                                channel("Plant.T3", "+380503333333")}
            << 100 << "0.1" << QStringList{"EEFFFF", "FFFFEE", "EEFFFF"}
            << QStringList{"Plant.T1", "1,5", "10:00:00:000", "-100", "100", "Шаблон", "+380501111111"};
        QTest::newRow("all items at 2000 ms")
            << QList<StatusRow>{{"Насос.P1", {"7", "10:00:01:000"}}} << 2000 << "2" << QStringList{"EEFFFF"}
            << QStringList{"Насос.P1", "7", "10:00:01:000", "", "", "", ""};
        // No data rows, so there are no colours and the first-row comparison is skipped.
        QTest::newRow("empty list") << QList<StatusRow>{} << 1500 << "1.5" << QStringList{} << QStringList{};
        QTest::newRow("escaped caption")
            << QList<StatusRow>{channel("<script>alert(1)</script>", "+1")} << 100 << "0.1"
            << QStringList{"EEFFFF"} << QStringList{"&lt;script&gt;alert(1)&lt;/script&gt;",
                                                    "1,5",
                                                    "10:00:00:000",
                                                    "-100",
                                                    "100",
                                                    "Шаблон",
                                                    "+1"};
    }
    void browserGetsThePage()
    {
        QFETCH(QList<StatusRow>, rows);
        QFETCH(int, refreshMs);
        QFETCH(QString, refresh);
        QFETCH(QStringList, colours);
        QFETCH(QStringList, firstRowCells);
        // Reverse lookup is on, so the host line has a name from the machine's resolver; only its
        // address part is checked below.
        PageServer server(true);
        server.rows = rows;
        server.refreshMs = refreshMs;
        // Port 0 lets the system choose a free port, which is read back with serverPort.
        QVERIFY(server.transport.startServer(0));

        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy::NoProxy);
        // The path is arbitrary; the gateway answers every request with the same page.
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/anything").arg(server.transport.serverPort()));
        std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
        // The spy watches the reply's finished signal; wait returns true only if it fires within
        // 10 s.
        QVERIFY(QSignalSpy(reply.get(), &QNetworkReply::finished).wait(10000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(reply->rawHeader("Server"), QByteArray("ZEZ-IVU"));
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
                 QStringLiteral("text/html; charset=windows-1251"));
        const QString page = fromCp1251(reply->readAll());

        QVERIFY(
            page.contains(QStringLiteral("<META content=\"%1; URL=\"\" http-equiv=Refresh>").arg(refresh)));
        QVERIFY(page.contains(QLatin1String(" - 127.0.0.1</p>")));
        QVERIFY(page.contains(QStringLiteral("<TR bgcolor=#CCCCCC><TH>Channels OPC</TH>")));
        QVERIFY(!page.contains(QLatin1String("<script>")));
        QVERIFY(page.endsWith(QLatin1String("</p></body></html>")));

        // Non-greedy groups keep each match to one TR. The header row has bgcolor CCCCCC and is
        // skipped in the loop, so gotColours holds data rows only.
        static const QRegularExpression rowPattern(QStringLiteral("<TR bgcolor=#(\\w+)>(.*?)</TR>"));
        // Only the caption cell carries bgcolor=#CCCCCC; the optional group lets one pattern match
        // it and the plain cells.
        static const QRegularExpression cellPattern(QStringLiteral("<TD(?: bgcolor=#CCCCCC)?>(.*?)</TD>"));
        QStringList gotColours;
        QList<QStringList> cells;
        for (const auto& m : rowPattern.globalMatch(page)) {
            if (m.captured(1) == QLatin1String("CCCCCC")) continue;
            gotColours.append(m.captured(1));
            QStringList row;
            for (const auto& c : cellPattern.globalMatch(m.captured(2)))
                row.append(c.captured(1));
            cells.append(row);
        }
        QCOMPARE(gotColours, colours);
        // Every data row has seven cells, even one built from just a value and a time.
        for (const QStringList& row : cells)
            QCOMPARE(row.size(), 7);
        if (!cells.isEmpty()) QCOMPARE(cells.constFirst(), firstRowCells);
    }

    // GET with any path, HEAD and POST all count as requests and get the same full page.
    void rawAnswer_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("GET for any path")
            << QByteArray("GET /anything/else?x=1 HTTP/1.1\r\nHost: plant\r\n\r\n");
        QTest::newRow("HEAD") << QByteArray("HEAD / HTTP/1.0\r\n\r\n");
        QTest::newRow("POST") << QByteArray("POST /form HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    }
    // A raw socket is used so the status line and headers can be compared byte for byte as
    // statuspage::render writes them.
    void rawAnswer()
    {
        QFETCH(QByteArray, request);
        PageServer server;
        server.rows = {channel("Plant.T1", "+1")};
        server.refreshMs = 100;
        QVERIFY(server.transport.startServer(0));
        QSignalSpy served(&server.transport, &GatewayTransport::pageServed);
        bool closedByGateway = false;
        const QByteArray answer = exchange(server.transport.serverPort(), request, &closedByGateway);
        QVERIFY(answer.startsWith(
            "HTTP/1.0 200 OK\r\nServer: ZEZ-IVU\nContent-Type: text/html; charset=windows-1251\r\n\r\n"
            "<html><head>"));
        QVERIFY(answer.endsWith("</html>"));
        QVERIFY(closedByGateway);
        // pageServed fires once for the single answered request.
        QCOMPARE(served.size(), 1);
        // The count falls to zero only after the gateway handles the close it started, so it is
        // polled.
        QTRY_COMPARE(server.transport.connectionCount(), 0);
    }

    // Values flowing while a browser connects: its answer is the page alone.
    void browserGetsNoFramesBeforeThePage()
    {
        PageServer server;
        server.rows = {channel("Plant.T1", "+1")};
        // However late the request comes, nothing goes out before it.
        server.transport.setFirstBytesWait(std::chrono::minutes(1));
        QVERIFY(server.transport.startServer(0));
        GatewayTransport& t = server.transport;
        const QByteArray f = channelframe::encode(3, 5, 1000);
        // A frame goes out as soon as the peer connects, and the timer below sends another every
        // millisecond while the request is on its way.
        QObject::connect(&t, &GatewayTransport::peerConnected, &t, [&] { t.sendFrame(f); });
        QTimer values;
        QObject::connect(&values, &QTimer::timeout, &t, [&] { t.sendFrame(f); });
        values.start(1);
        bool closedByGateway = false;
        const QByteArray answer = exchange(t.serverPort(), "GET / HTTP/1.0\r\n\r\n", &closedByGateway);
        QVERIFY2(answer.startsWith("HTTP/1.0 200 OK\r\n"), answer.left(40).toHex(' ').constData());
        QVERIFY(answer.endsWith("</html>"));
        // None of those frames may appear in the answer, whether they were queued before or after
        // the request arrived.
        QVERIFY(!answer.contains(f));
        QVERIFY(closedByGateway);
    }

    // A peer that says nothing gets the frames held for it once the wait is over, in order.
    void silentPeerGetsHeldFrames()
    {
        PageServer server;
        // With a 50 ms wait, both frames are held while the peer stays silent and only go out once
        // the wait ends.
        server.transport.setFirstBytesWait(std::chrono::milliseconds(50));
        QVERIFY(server.transport.startServer(0));
        GatewayTransport& t = server.transport;
        const QByteArray f1 = channelframe::encode(3, 1, 1), f2 = channelframe::encode(3, 2, 2);
        QObject::connect(&t, &GatewayTransport::peerConnected, &t, [&] { t.sendFrame(f1); });
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, t.serverPort());
        QVERIFY(peer.waitForConnected(5000));
        QTRY_COMPARE(t.connectionCount(), 1);
        // The single connected peer is counted even while its frames are still being held.
        QCOMPARE(t.sendFrame(f2), 1);
        // Polled because the two frames arrive only after the 50 ms wait; they must come as f1
        // then f2.
        QTRY_COMPARE(peer.bytesAvailable(), 2 * channelframe::frameSize);
        QCOMPARE(peer.readAll(), f1 + f2);
        QCOMPARE(peer.state(), QAbstractSocket::ConnectedState);
    }

    // Line noise ahead of the frames is no request: the peer is brought into step and keeps
    // getting frames; it is never sent the page.
    void noisyPeerIsAFramePeer_data()
    {
        QTest::addColumn<QByteArray>("noise");
        QTest::newRow("a terminal's typing") << QByteArray("hello\r\n");
        QTest::newRow("bytes") << QByteArray("\x00\x01\x02", 3);
        QTest::newRow("half a method word") << QByteArray("GE\x7f");
        QTest::newRow("lower case") << QByteArray("get / HTTP/1.0\r\n");
        QTest::newRow("method without a blank") << QByteArray("GET\r\n");
    }
    void noisyPeerIsAFramePeer()
    {
        QFETCH(QByteArray, noise);
        PageServer server;
        // The wait is a minute, so the early frame can arrive within QTRY's timeout only because
        // the noise already marked the peer as a frame peer.
        server.transport.setFirstBytesWait(std::chrono::minutes(1));
        QVERIFY(server.transport.startServer(0));
        GatewayTransport& t = server.transport;
        QSignalSpy frames(&t, &GatewayTransport::frameReceived);
        QSignalSpy served(&t, &GatewayTransport::pageServed);
        const QByteArray early = channelframe::encode(3, 1, 1);
        QObject::connect(&t, &GatewayTransport::peerConnected, &t, [&] { t.sendFrame(early); });
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, t.serverPort());
        QVERIFY(peer.waitForConnected(5000));
        // Noise and one whole frame go in a single write; the gateway has to skip the noise and
        // still decode the frame.
        peer.write(noise + channelframe::encode(3, 5, 1000));
        QTRY_COMPARE(frames.size(), 1);
        // The first argument of frameReceived carries the value given as the second argument to
        // encode.
        QCOMPARE(frames[0][0].value<quint16>(), quint16(5));
        const QByteArray f = channelframe::encode(3, 300, -1);
        QCOMPARE(t.sendFrame(f), 1);
        QTRY_COMPARE(peer.bytesAvailable(), 2 * channelframe::frameSize);
        QCOMPARE(peer.readAll(), early + f);
        QCOMPARE(peer.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(served.size(), 0);
        // The skipped noise is counted as dropped.
        QVERIFY(t.framesDropped() > 0);
    }

    // Browsers that never read hold a bounded part of the page each, and one too many closes the
    // one with the most unsent; a browser that reads still gets the whole page.
    void browsersThatNeverReadAreBounded()
    {
        // The page is 19 header bytes, 16,777,216 bytes of 'x' and 7 closing bytes, 16,777,242 in
        // all; that is far more than the socket buffers of a browser that never reads can take.
        const QByteArray page = "HTTP/1.0 200 OK\r\n\r\n" + QByteArray(16 * 1024 * 1024, 'x') + "</html>";
        GatewayTransport t;
        t.setHttpEnabled(true);
        t.setReverseLookup(false);
        t.setPageSource([&](const QHostAddress&, const QString&) { return page; });
        // With at most three browsers, a fourth makes the gateway close one of the others.
        t.setMaxBrowsers(3);
        QVERIFY(t.startServer(0));
        QSignalSpy served(&t, &GatewayTransport::pageServed);
        // The vector keeps every stuck socket open until the test returns.
        std::vector<std::unique_ptr<StuckBrowser>> stuck;
        for (int i = 0; i < 3; ++i) {
            stuck.push_back(std::make_unique<StuckBrowser>(t.serverPort()));
            QVERIFY(stuck.back()->ok());
        }
        QTRY_COMPARE(served.size(), 3);
        QCOMPARE(t.connectionCount(), 3);
        // Each stuck browser may leave at most maxPageBuffered bytes unsent on the gateway, so
        // three of them stay under three times that.
        QVERIFY2(t.unsentBytes() <= 3 * GatewayTransport::maxPageBuffered,
                 QByteArray::number(t.unsentBytes()).constData());

        stuck.push_back(std::make_unique<StuckBrowser>(t.serverPort()));
        QVERIFY(stuck.back()->ok());
        QTRY_COMPARE(served.size(), 4);
        // The fourth was served, and one browser was closed to get back to three.
        QTRY_COMPARE(t.connectionCount(), 3);
        QVERIFY(t.unsentBytes() <= 3 * GatewayTransport::maxPageBuffered);

        bool closedByGateway = false;
        // The reading client comes in as one more browser and again displaces a stuck one. It
        // still receives all 16,777,242 bytes, and once it is closed, two stuck browsers remain.
        QCOMPARE(exchange(t.serverPort(), "GET / HTTP/1.0\r\n\r\n", &closedByGateway).size(), page.size());
        QVERIFY(closedByGateway);
        QTRY_COMPARE(t.connectionCount(), 2);
    }

    void framePeerIsNotAnsweredAndStaysConnected()
    {
        PageServer server;
        QVERIFY(server.transport.startServer(0));
        QSignalSpy frames(&server.transport, &GatewayTransport::frameReceived);
        QSignalSpy served(&server.transport, &GatewayTransport::pageServed);
        QTcpSocket peer;
        peer.connectToHost(QHostAddress::LocalHost, server.transport.serverPort());
        QVERIFY(peer.waitForConnected(5000));
        peer.write(channelframe::encode(3, 5, 1000));
        QTRY_COMPARE(frames.size(), 1);
        // Once a connection has sent a frame, a later GET is only more bytes and is never
        // answered.
        peer.write(channelframe::encode(3, 6, 1001) + "GET / HTTP/1.0\r\n\r\n");
        // 18 bytes are the request text and 30 the two frames. The frame count staying at 2 shows
        // the request bytes were neither decoded as a frame nor answered.
        QTRY_COMPARE(server.transport.bytesReceived(), quint64(30 + 18));
        QCOMPARE(frames.size(), 2);

        const QByteArray reply = channelframe::encode(3, 300, -1);
        QCOMPARE(server.transport.sendFrame(reply), 1);
        // The peer still receives frames after sending the GET text, and stays connected.
        QTRY_COMPARE(peer.bytesAvailable(), channelframe::frameSize);
        QCOMPARE(peer.readAll(), reply);
        QCOMPARE(peer.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(server.transport.connectionCount(), 1);
        QCOMPARE(served.size(), 0);
    }

    void withoutHttpNothingIsAnswered()
    {
        PageServer server;
        // With HTTP off, the GET text is treated like any other noise on a frame connection.
        server.transport.setHttpEnabled(false);
        QVERIFY(server.transport.startServer(0));
        QSignalSpy served(&server.transport, &GatewayTransport::pageServed);
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, server.transport.serverPort());
        QVERIFY(s.waitForConnected(5000));
        s.write("GET / HTTP/1.0\r\n\r\n");
        QTRY_COMPARE(server.transport.bytesReceived(), quint64(18));
        // The request bytes are counted as dropped instead of answered.
        QVERIFY(server.transport.framesDropped() > 0);
        const QByteArray f = channelframe::encode(3, 1, 1);
        QCOMPARE(server.transport.sendFrame(f), 1);
        QTRY_COMPARE(s.bytesAvailable(), channelframe::frameSize);
        QCOMPARE(s.readAll(), f);
        QCOMPARE(served.size(), 0);
        QCOMPARE(s.state(), QAbstractSocket::ConnectedState);
    }

    void browserGoneBeforeThePage()
    {
        PageServer server(true);
        server.rows = {channel("Plant.T1", "+1")};
        QVERIFY(server.transport.startServer(0));
        // Twenty browsers each abort right after their request is written. The gateway has to drop
        // all of them and still serve the next one.
        for (int i = 0; i < 20; ++i) {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, server.transport.serverPort());
            QVERIFY(s.waitForConnected(5000));
            s.write("GET / HTTP/1.0\r\n\r\n");
            s.waitForBytesWritten(5000);
            s.abort();
        }
        QTRY_COMPARE(server.transport.connectionCount(), 0);
        bool closedByGateway = false;
        // "GET /" with no version still starts with a method word and a blank, so it is answered
        // like any other request.
        QVERIFY(
            exchange(server.transport.serverPort(), "GET /\r\n\r\n", &closedByGateway).endsWith("</html>"));
        QVERIFY(closedByGateway);
    }
};

QTEST_GUILESS_MAIN(TestPageServing)
#include "tst_pageserving.moc"
