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

#include <memory>

namespace {

QString fromCp1251(const QByteArray& bytes)
{
    QStringDecoder d("windows-1251");
    return d(bytes);
}

StatusRow channel(const QString& caption, const QString& number)
{
    return {caption, {"1,5", "10:00:00:000", "-100", "100", "Шаблон", number}};
}

// A gateway serving the page of the rows given, as the control composes it.
struct PageServer
{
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
    QList<StatusRow> rows;
    int refreshMs = 1000;
};

// Writes the bytes to the gateway and collects the answer until the gateway closes the connection.
QByteArray exchange(quint16 port, const QByteArray& request, bool* closedByGateway)
{
    QTcpSocket s;
    QByteArray answer;
    QObject::connect(&s, &QTcpSocket::readyRead, &s, [&] { answer += s.readAll(); });
    QSignalSpy closed(&s, &QTcpSocket::disconnected);
    s.connectToHost(QHostAddress::LocalHost, port);
    s.write(request);
    *closedByGateway = closed.wait(10000) && s.error() == QAbstractSocket::RemoteHostClosedError;
    return answer + s.readAll();
}

} // namespace

class TestPageServing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QNetworkProxyFactory::setUseSystemConfiguration(false); }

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
        PageServer server(true);
        server.rows = rows;
        server.refreshMs = refreshMs;
        QVERIFY(server.transport.startServer(0));

        QNetworkAccessManager manager;
        manager.setProxy(QNetworkProxy::NoProxy);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/anything").arg(server.transport.serverPort()));
        std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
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

        static const QRegularExpression rowPattern(QStringLiteral("<TR bgcolor=#(\\w+)>(.*?)</TR>"));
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
        for (const QStringList& row : cells)
            QCOMPARE(row.size(), 7);
        if (!cells.isEmpty()) QCOMPARE(cells.constFirst(), firstRowCells);
    }

    void rawAnswer_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("GET for any path")
            << QByteArray("GET /anything/else?x=1 HTTP/1.1\r\nHost: plant\r\n\r\n");
        QTest::newRow("a terminal's typing") << QByteArray("hello\r\n");
        QTest::newRow("bytes") << QByteArray("\x00\x01\x02", 3);
    }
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
        QCOMPARE(served.size(), 1);
        QTRY_COMPARE(server.transport.connectionCount(), 0);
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
        peer.write(channelframe::encode(3, 6, 1001) + "GET / HTTP/1.0\r\n\r\n");
        QTRY_COMPARE(server.transport.bytesReceived(), quint64(30 + 18));
        QCOMPARE(frames.size(), 2);

        const QByteArray reply = channelframe::encode(3, 300, -1);
        QCOMPARE(server.transport.sendFrame(reply), 1);
        QTRY_COMPARE(peer.bytesAvailable(), channelframe::frameSize);
        QCOMPARE(peer.readAll(), reply);
        QCOMPARE(peer.state(), QAbstractSocket::ConnectedState);
        QCOMPARE(server.transport.connectionCount(), 1);
        QCOMPARE(served.size(), 0);
    }

    void withoutHttpNothingIsAnswered()
    {
        PageServer server;
        server.transport.setHttpEnabled(false);
        QVERIFY(server.transport.startServer(0));
        QSignalSpy served(&server.transport, &GatewayTransport::pageServed);
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, server.transport.serverPort());
        QVERIFY(s.waitForConnected(5000));
        s.write("GET / HTTP/1.0\r\n\r\n");
        QTRY_COMPARE(server.transport.bytesReceived(), quint64(18));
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
        QVERIFY(
            exchange(server.transport.serverPort(), "GET /\r\n\r\n", &closedByGateway).endsWith("</html>"));
        QVERIFY(closedByGateway);
    }
};

QTEST_GUILESS_MAIN(TestPageServing)
#include "tst_pageserving.moc"
