// The web view over real loopback sockets: the snapshot and exact deltas a WebSocket client gets, the
// stale badge, the login and its limit, writes without the token, the bounds on what browsers send, the
// Host check, TLS begun by the server, the refused plain bind off the loopback, and WebSockets that end
// with their session.
#include "engine/engine.h"
#include "settings/webpassword.h"
#include "uatestpki.h"
#include "web/webmodel.h"
#include "web/webserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

#include <memory>

namespace {

// An engine with items A, B, C (channels on A and B) and a web view on a free loopback port. The
// view's clock stands still at now: a row turns stale only when the test gives it an old time, never
// because the machine is slow.
struct Fixture
{
    // Declared before server, which is built on it, so the engine is constructed first and
    // destroyed last.
    Engine engine;
    WebServer server{engine};
    // Fixed at construction; the model's clock returns it for the fixture's whole life, so only
    // the times passed to setItem decide age.
    const QDateTime now = QDateTime::currentDateTime();

    // The engine is filled before start, so the first snapshot already holds three items and two
    // channels.
    explicit Fixture(WebOptions options = {})
    {
        // The lambda captures this, so the clock belongs to this fixture only and must not outlive
        // it.
        server.model().clock = [this] { return now; };
        std::vector<ItemRow> rows;
        for (const char* id : {"A", "B", "C"}) {
            ItemRow r;
            r.id = QString::fromLatin1(id);
            rows.push_back(r);
        }
        engine.items().append(std::move(rows));
        // Channels show items A and B by caption; C has none, so changing C touches the items
        // alone.
        engine.channels().append(ChannelRow::newChannel(QStringLiteral("A"), {}));
        engine.channels().append(ChannelRow::newChannel(QStringLiteral("B"), {}));
        // Channel 0 gets a maximum of 100; snapshotThenExactDeltas later passes it with 150 to set
        // the alarm field.
        engine.channels().setMax(0, QStringLiteral("100"));
        // Whatever the caller passed, the port is forced to 0 so the system picks a free one, and
        // the interval to 100 ms so deltas arrive quickly.
        options.port = 0;
        options.intervalMs = 100;
        QString reason;
        // A failed start is logged with its reason and kept in started; each test checks started
        // before anything else.
        started = server.start(options, &reason);
        if (!started) qWarning() << reason;
    }
    void setItem(int row, const QString& text) { setItem(row, text, now); }
    // quality defaults to 192, which the stale test treats as good, while 0 counts as a stopped
    // source. value is text.toInt(), so text that is not a number gives 0.
    void setItem(int row, const QString& text, const QDateTime& time, int quality = 192)
    {
        ItemRow& r = engine.items().row(row);
        r.hasValue = true;
        r.value = text.toInt();
        r.valueText = text;
        r.timeText = time.toString(QStringLiteral("hh:mm:ss"));
        r.time = time;
        r.quality = quality;
        // The channel rows showing this item get the same value, time and quality; for C the list
        // is empty.
        for (int c : engine.channels().rowsWithCaption(r.id))
            engine.channels().setValue(c, r.value, text, time, quality, r.timeText);
        // The web view learns of the change through this signal, given the changed row's index.
        emit engine.router().itemValues({row});
    }
    QUrl url(const QString& path, const QString& scheme = QStringLiteral("http")) const
    {
        // Always the loopback address and the port the server really got, since the fixture asked
        // for port 0.
        return QUrl(QStringLiteral("%1://127.0.0.1:%2%3").arg(scheme).arg(server.serverPort()).arg(path));
    }
    bool started = false;
};

// A WebSocket client that keeps every message.
struct Client
{
    QWebSocket socket;
    // Each binary message parsed as JSON; a message that does not parse becomes an empty object.
    QList<QJsonObject> messages;
    // Whether a message since the last clear has the channel row's field, with that value when given.
    bool channelGot(int row, const QString& field, const QJsonValue& value = QJsonValue::Undefined) const
    {
        // Delta channels are an object keyed by the row number as text, so row 1 is looked up as
        // "1". A snapshot's channels are an array, which gives an empty object here and never
        // matches.
        return std::any_of(messages.begin(), messages.end(), [&](const QJsonObject& m) {
            const QJsonObject c = m.value("channels").toObject().value(QString::number(row)).toObject();
            return c.contains(field) && (value.isUndefined() || c.value(field) == value);
        });
    }
    explicit Client(const QNetworkRequest& request)
    {
        // Connected before open, so even the first message, the snapshot, is kept.
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray& bytes) {
            messages.append(QJsonDocument::fromJson(bytes).object());
        });
        socket.open(request);
    }
};

// A plain TCP client that writes bytes and keeps what comes back until the server closes.
struct Raw
{
    QTcpSocket socket;
    // Everything received, appended in order; tests read the status line at its start.
    QByteArray answer;
    bool closed = false;
    bool connected = false;
    explicit Raw(quint16 port)
    {
        QObject::connect(&socket, &QTcpSocket::connected, [this] { connected = true; });
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { answer += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        // Connecting runs in the event loop; tests wait on connected or closed.
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
};

// Options with the login user "operator" and password "s3cret" (its hash made once).
WebOptions withLogin(const QString& bind = QStringLiteral("127.0.0.1"))
{
    // Static: computed on the first call and reused by every later test in the run.
    static const QString hash = webpassword::hash(QStringLiteral("s3cret"), 1000);
    WebOptions o;
    o.bind = bind;
    o.user = QStringLiteral("operator");
    o.passwordHash = hash;
    o.insecure = true;
    return o;
}

// The first line of a raw answer to a request for the login page with the Host field given.
QByteArray statusLineFor(quint16 port, const QByteArray& host)
{
    Raw raw(port);
    // Connection: close makes the server end the connection after its answer, which is what the
    // wait below detects.
    raw.socket.write("GET /login HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    // A text no expected line equals, so a timeout shows plainly in the comparison.
    if (!QTest::qWaitFor([&] { return raw.closed; }, 20000)) return "(no answer)";
    return raw.answer.left(raw.answer.indexOf("\r\n"));
}

// The session cookie of a login as user "operator" with password "s3cret".
QByteArray logIn(QNetworkAccessManager& net, const QUrl& url)
{
    // Manual redirects, so the 303 of a good login and its Set-Cookie are seen directly rather
    // than followed.
    net.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest login(url);
    login.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    std::unique_ptr<QNetworkReply> reply(net.post(login, QByteArray("user=operator&password=s3cret")));
    QSignalSpy done(reply.get(), &QNetworkReply::finished);
    // An empty result on timeout; callers check that the cookie is not empty.
    if (!reply->isFinished() && !done.wait(20000)) return {};
    const QByteArray cookie = reply->rawHeader("Set-Cookie");
    // Keeps only name=value, dropping the attributes after the first semicolon, ready to send back
    // as a Cookie field.
    return cookie.left(cookie.indexOf(';'));
}

// Every POST the tests send is form-encoded; this gives a request for url with that content type.
QNetworkRequest form(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/x-www-form-urlencoded"));
    return request;
}

// 0 when the reply has no status, as when the connection failed or the wait ran out.
int status(QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

// Each slot builds its own Fixture, so engines, servers and ports are never shared between tests.
class TestWebServer : public QObject
{
    Q_OBJECT
private slots:
    void snapshotThenExactDeltas();
    void staleMeansTheSourceStopped();
    void plainPage();
    void loginGuardsViewing();
    void loginRateLimited();
    void writesNeedToken();
    void refusedRequests_data();
    void refusedRequests();
    void trickleTimesOut();
    void idleSocketsBounded();
    void oversizedFrameCloses();
    void malformedFrameCloses();
    void slowReaderDropped();
    void crossSiteSocketRefused();
    void changesWithoutReaderReadAgain();
    void hostMustNameTheServer_data();
    void hostMustNameTheServer();
    void rebindingSocketRefused();
    void plainBindOffLoopback_data();
    void plainBindOffLoopback();
    void loginTellsWhatFailed();
    void noPasswordRefusesWrites();
    void socketEndsWithLogout();
    void socketEndsWithExpiry();
    void httpsOutlivesIdleConnections();
    void tlsHandshakeHasDeadline();

private:
    // Returns the same reply once finished or after 20 s; the caller owns it. A reply that timed
    // out comes back unfinished and its status reads 0.
    QNetworkReply* waitFor(QNetworkReply* reply)
    {
        QSignalSpy done(reply, &QNetworkReply::finished);
        // Checked first: a reply that has already finished will not emit finished again, and the
        // wait would only run out.
        if (!reply->isFinished()) done.wait(20000);
        return reply;
    }
};

void TestWebServer::snapshotThenExactDeltas()
{
    Fixture f;
    QVERIFY(f.started);
    f.setItem(0, QStringLiteral("5"));
    // The ws scheme on the same port, since HTTP and WebSocket share one listener.
    Client c(QNetworkRequest(f.url(QStringLiteral("/ws"), QStringLiteral("ws"))));
    QTRY_VERIFY_WITH_TIMEOUT(!c.messages.isEmpty(), 20000);
    const QJsonObject snapshot = c.messages.first();
    QCOMPARE(snapshot.value("type").toString(), QStringLiteral("snapshot"));
    // Snapshot items are flat, five entries per item: three items give 15, and index 2 is item A's
    // value.
    QCOMPARE(snapshot.value("items").toArray().size(), 3 * 5); // [row, id, value, time, quality] runs
    QCOMPARE(snapshot.value("items").toArray().at(2).toString(), QStringLiteral("5"));
    // In a snapshot the channels are an array in row order; in a delta they are an object keyed by
    // row.
    QCOMPARE(snapshot.value("channels").toArray().size(), 2);
    QCOMPARE(snapshot.value("channels").toArray().at(0).toObject().value("max").toString(),
             QStringLiteral("100"));

    // Two changes within one interval arrive as one delta holding only item B and channel B.
    c.messages.clear();
    // Two writes to B within one 100 ms interval; the delta holds only the last value, 7.
    f.setItem(1, QStringLiteral("6"));
    f.setItem(1, QStringLiteral("7"));
    QJsonObject delta;
    // The assignment inside the lambda keeps the first message that has items, for the checks
    // below.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::any_of(c.messages.begin(), c.messages.end(),
                    [&](const QJsonObject& m) { return m.contains("items") && (delta = m, true); }),
        20000);
    QCOMPARE(delta.value("type").toString(), QStringLiteral("delta"));
    const QJsonArray items = delta.value("items").toArray(); // [row, value, time, quality]
    // One row of four entries; A and C did not change and are absent.
    QCOMPARE(items.size(), 4);
    QCOMPARE(items.at(0).toInt(), 1);
    QCOMPARE(items.at(1).toString(), QStringLiteral("7"));
    const QJsonObject channels = delta.value("channels").toObject();
    // Only channel row 1, the one on B; channel 0 did not change.
    QCOMPARE(channels.keys(), QStringList{QStringLiteral("1")});
    QVERIFY(channels.value("1").toObject().contains("value"));
    // Fields that did not change, such as caption, are left out of a delta.
    QVERIFY(!channels.value("1").toObject().contains("caption"));
    const int deltasWithB = int(std::count_if(c.messages.begin(), c.messages.end(),
                                              [](const QJsonObject& m) { return m.contains("items"); }));
    // The two changes were merged, so exactly one message holds items.
    QCOMPARE(deltasWithB, 1);

    // An alarm shows as a changed alarm field.
    c.messages.clear();
    // 150 is above the maximum of 100 the fixture set on channel 0.
    f.setItem(0, QStringLiteral("150"));
    QTRY_VERIFY_WITH_TIMEOUT(c.channelGot(0, QStringLiteral("alarm"), true), 20000);
}

void TestWebServer::staleMeansTheSourceStopped()
{
    Fixture f;
    QVERIFY(f.started);
    // A value that has not changed for a minute is only steady.
    f.setItem(0, QStringLiteral("1"), f.now.addSecs(-60));
    f.setItem(1, QStringLiteral("1"));
    Client c(QNetworkRequest(f.url(QStringLiteral("/ws"), QStringLiteral("ws"))));
    QTRY_VERIFY_WITH_TIMEOUT(!c.messages.isEmpty(), 20000);
    QVERIFY(!c.messages.first().value("channels").toArray().at(0).toObject().value("stale").toBool());
    QVERIFY(!c.messages.first().value("channels").toArray().at(1).toObject().value("stale").toBool());
    // A bad quality is a source that stopped.
    c.messages.clear();
    // Quality 0 at the current time: stale is set although the time is fresh.
    f.setItem(0, QStringLiteral("2"), f.now, 0);
    QTRY_VERIFY_WITH_TIMEOUT(c.channelGot(0, QStringLiteral("stale"), true), 20000);
    c.messages.clear();
    // Good quality again clears the badge, and the delta carries stale as false.
    f.setItem(0, QStringLiteral("3"));
    QTRY_VERIFY_WITH_TIMEOUT(c.channelGot(0, QStringLiteral("stale"), false), 20000);
}

void TestWebServer::plainPage()
{
    Fixture f;
    QVERIFY(f.started);
    f.setItem(2, QStringLiteral("42"));
    QNetworkAccessManager net;
    net.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Without login options the page is open to an anonymous request on the loopback.
    QNetworkReply* page = waitFor(net.get(QNetworkRequest(f.url(QStringLiteral("/")))));
    QCOMPARE(status(page), 200);
    const QByteArray html = page->readAll();
    QVERIFY(html.contains("<noscript>"));
    // The page is built on the server with current values, so it reads without scripts: item C's
    // 42 sits in a plain table cell.
    QVERIFY(html.contains("<td>C</td><td>42</td>"));
    QVERIFY(html.contains("src=\"/app.js\""));
    QVERIFY(!html.contains("http://") && !html.contains("https://")); // nothing from outside
    QNetworkReply* script = waitFor(net.get(QNetworkRequest(f.url(QStringLiteral("/app.js")))));
    QCOMPARE(status(script), 200);
    QVERIFY(script->readAll().contains("WebSocket"));
    delete page;
    delete script;
}

void TestWebServer::loginGuardsViewing()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("without TLS"));
    Fixture f(withLogin(QStringLiteral("0.0.0.0")));
    QVERIFY(f.started);
    QNetworkAccessManager net;
    net.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> page(waitFor(net.get(QNetworkRequest(f.url(QStringLiteral("/"))))));
    // Off the loopback with a login set, viewing needs a session, so the page sends the browser to
    // /login.
    QCOMPARE(status(page.get()), 303);
    QCOMPARE(page->rawHeader("Location"), QByteArray("/login"));
    // Without a session the socket is closed and never gets a snapshot.
    Client anonymous(QNetworkRequest(f.url(QStringLiteral("/ws"), QStringLiteral("ws"))));
    QSignalSpy refused(&anonymous.socket, &QWebSocket::disconnected);
    QVERIFY(refused.wait(20000));
    QVERIFY(anonymous.messages.isEmpty());

    const QNetworkRequest login = form(f.url(QStringLiteral("/login")));
    std::unique_ptr<QNetworkReply> wrong(
        waitFor(net.post(login, QByteArray("user=operator&password=guess"))));
    // A wrong password gives 401 and sets no cookie.
    QCOMPARE(status(wrong.get()), 401);
    QVERIFY(wrong->rawHeader("Set-Cookie").isEmpty());
    std::unique_ptr<QNetworkReply> right(
        waitFor(net.post(login, QByteArray("user=operator&password=s3cret"))));
    QCOMPARE(status(right.get()), 303);
    const QByteArray cookie = right->rawHeader("Set-Cookie");
    QVERIFY2(cookie.contains("HttpOnly") && cookie.contains("SameSite=Strict"), cookie.constData());
    // Neither the login reply nor the later snapshot may echo the password.
    QVERIFY(!right->readAll().contains("s3cret"));

    QNetworkRequest ws(f.url(QStringLiteral("/ws"), QStringLiteral("ws")));
    // Only name=value of the cookie is sent back, as a browser would.
    ws.setRawHeader("Cookie", cookie.left(cookie.indexOf(';')));
    Client member(ws);
    QTRY_VERIFY_WITH_TIMEOUT(!member.messages.isEmpty(), 20000);
    QVERIFY(!QJsonDocument(member.messages.first()).toJson().contains("s3cret"));
}

void TestWebServer::loginRateLimited()
{
    Fixture f(withLogin());
    QVERIFY(f.started);
    QNetworkAccessManager net;
    net.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    const QNetworkRequest login = form(f.url(QStringLiteral("/login")));
    // maxFailures wrong logins from this address each get 401; the attempt after them is refused
    // whatever its password.
    for (int i = 0; i < f.server.loginLimiter().maxFailures; ++i) {
        std::unique_ptr<QNetworkReply> wrong(
            waitFor(net.post(login, QByteArray("user=operator&password=x"))));
        QCOMPARE(status(wrong.get()), 401);
    }
    // Now even the right password is turned away from this address for a while.
    std::unique_ptr<QNetworkReply> right(
        waitFor(net.post(login, QByteArray("user=operator&password=s3cret"))));
    // 429 and no cookie even for the right password: the limit applies before the password counts.
    QCOMPARE(status(right.get()), 429);
    QVERIFY(right->rawHeader("Set-Cookie").isEmpty());
}

void TestWebServer::writesNeedToken()
{
    Fixture f(withLogin());
    QVERIFY(f.started);
    QList<int> acknowledged;
    // The server's hook for /api/ack; here it only records the row and reports success, so the
    // test sees whether a request reached it.
    f.server.acknowledge = [&](int row, const QString&, QString*) {
        acknowledged.append(row);
        return true;
    };
    QNetworkAccessManager net;
    net.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest ack = form(f.url(QStringLiteral("/api/ack")));
    // Viewing is open on the loopback; writing is not.
    std::unique_ptr<QNetworkReply> anonymous(waitFor(net.post(ack, QByteArray("row=0"))));
    // Not logged in: 401 even on the loopback.
    QCOMPARE(status(anonymous.get()), 401);

    const QNetworkRequest login = form(f.url(QStringLiteral("/login")));
    std::unique_ptr<QNetworkReply> loggedIn(
        waitFor(net.post(login, QByteArray("user=operator&password=s3cret"))));
    QCOMPARE(status(loggedIn.get()), 303);
    // net's default cookie jar kept the session cookie from the login, but with no X-CSRF-Token
    // field the write is still 403.
    std::unique_ptr<QNetworkReply> noToken(waitFor(net.post(ack, QByteArray("row=0"))));
    QCOMPARE(status(noToken.get()), 403);
    // A token of the right form that this session did not issue is refused the same way.
    ack.setRawHeader("X-CSRF-Token", "0123456789abcdef");
    std::unique_ptr<QNetworkReply> badToken(waitFor(net.post(ack, QByteArray("row=0"))));
    QCOMPARE(status(badToken.get()), 403);
    // Neither refused write reached the hook.
    QVERIFY(acknowledged.isEmpty());

    std::unique_ptr<QNetworkReply> session(
        waitFor(net.get(QNetworkRequest(f.url(QStringLiteral("/api/session"))))));
    const QJsonObject s = QJsonDocument::fromJson(session->readAll()).object();
    QVERIFY(s.value("loggedIn").toBool());
    // The token comes from /api/session, fetched with the session cookie.
    ack.setRawHeader("X-CSRF-Token", s.value("csrf").toString().toLatin1());
    std::unique_ptr<QNetworkReply> ok(waitFor(net.post(ack, QByteArray("row=1"))));
    QCOMPARE(status(ok.get()), 200);
    // Row 1 from the body reached the hook exactly once.
    QCOMPARE(acknowledged, QList<int>{1});
}

void TestWebServer::refusedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    // One 17 KiB field puts the head over the 16 KiB bound.
    QTest::newRow("header over 16 KiB")
        << QByteArray("GET / HTTP/1.1\r\nX: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n")
        << QByteArray("HTTP/1.1 431");
    // Bytes that form no request line get 400.
    QTest::newRow("garbage") << QByteArray("\x16\x03\x01 hello\r\n\r\n") << QByteArray("HTTP/1.1 400");
    // DELETE parses, but the server serves no such method, so it answers 405.
    QTest::newRow("unknown method") << QByteArray("DELETE / HTTP/1.1\r\nConnection: close\r\n\r\n")
                                    << QByteArray("HTTP/1.1 405");
}

void TestWebServer::refusedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    Fixture f;
    QVERIFY(f.started);
    Raw raw(f.server.serverPort());
    raw.socket.write(request);
    // Each of these answers ends with the server closing, so the test waits for the close before
    // reading the answer.
    QTRY_VERIFY_WITH_TIMEOUT(raw.closed, 20000);
    QVERIFY2(raw.answer.startsWith(statusLine), raw.answer.left(40).constData());
}

void TestWebServer::trickleTimesOut()
{
    Fixture f;
    QVERIFY(f.started);
    // With this limit a request left unfinished for 300 ms is answered 408.
    f.server.requestTimeout = std::chrono::milliseconds(300);
    Raw raw(f.server.serverPort());
    // Half a request line stays incomplete, so only the timeout can end it.
    raw.socket.write("GET / HT");
    QTRY_VERIFY_WITH_TIMEOUT(raw.closed, 20000);
    QVERIFY(raw.answer.startsWith("HTTP/1.1 408"));
    // The timed-out connection is removed from the count too.
    QCOMPARE(f.server.httpConnectionCount(), 0);
}

void TestWebServer::idleSocketsBounded()
{
    Fixture f;
    QVERIFY(f.started);
    // 1000 connections that never send a byte.
    std::vector<std::unique_ptr<Raw>> idle;
    // In batches, so the listen queue of the loopback takes them all.
    for (int batch = 0; batch < 20; ++batch) {
        for (int i = 0; i < 50; ++i)
            idle.push_back(std::make_unique<Raw>(f.server.serverPort()));
        // Every connection of the batch is accepted, and after each batch the count stays within
        // maxHttpConnections.
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(idle.end() - 50, idle.end(), [](const auto& r) { return r->connected; }), 20000);
        QVERIFY(f.server.httpConnectionCount() <= f.server.maxHttpConnections);
    }
    // At least 1000 minus maxHttpConnections were closed by the server: past the bound, idle
    // connections are accepted and then dropped.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::count_if(idle.begin(), idle.end(), [](const auto& r) { return r->closed; }) >=
            1000 - f.server.maxHttpConnections,
        20000);
    QVERIFY(f.server.httpConnectionCount() <= f.server.maxHttpConnections);
    // A browser still gets its page.
    QNetworkAccessManager net;
    net.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // With the bound reached, a new request still gets its 200.
    std::unique_ptr<QNetworkReply> page(waitFor(net.get(QNetworkRequest(f.url(QStringLiteral("/state"))))));
    QCOMPARE(status(page.get()), 200);
}

void TestWebServer::oversizedFrameCloses()
{
    Fixture f;
    QVERIFY(f.started);
    Client c(QNetworkRequest(f.url(QStringLiteral("/ws"), QStringLiteral("ws"))));
    QTRY_VERIFY_WITH_TIMEOUT(!c.messages.isEmpty(), 20000);
    QSignalSpy closed(&c.socket, &QWebSocket::disconnected);
    // 64 Ki characters in one text frame, above what the server takes from a client, so it closes
    // the socket.
    c.socket.sendTextMessage(QString(64 * 1024, QLatin1Char('x')));
    QVERIFY(closed.wait(20000));
    // The server forgets the client as well, not only the socket.
    QTRY_COMPARE_WITH_TIMEOUT(f.server.clientCount(), 0, 20000);
}

void TestWebServer::malformedFrameCloses()
{
    Fixture f;
    QVERIFY(f.started);
    Raw raw(f.server.serverPort());
    // A WebSocket handshake written by hand, so bad frames can follow on the raw socket.
    raw.socket.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Waits for the whole response head before checking its status.
    QTRY_VERIFY_WITH_TIMEOUT(raw.answer.contains("\r\n\r\n"), 20000);
    QVERIFY2(raw.answer.startsWith("HTTP/1.1 101"), raw.answer.constData());
    QTRY_COMPARE_WITH_TIMEOUT(f.server.clientCount(), 1, 20000);
    raw.socket.write(QByteArray::fromHex("f1850102030405")); // reserved bits set, unknown opcode
    QTRY_VERIFY_WITH_TIMEOUT(raw.closed, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(f.server.clientCount(), 0, 20000);
}

void TestWebServer::slowReaderDropped()
{
    Fixture f;
    QVERIFY(f.started);
    // The bound on bytes queued for one client, set low so a client that never reads reaches it
    // quickly.
    f.server.maxPendingBytes = 256 * 1024;
    // 2000 more items, so each delta is large.
    std::vector<ItemRow> rows(2000);
    for (size_t i = 0; i < rows.size(); ++i)
        rows[i].id = QStringLiteral("item%1").arg(i);
    f.engine.items().append(std::move(rows));
    Raw raw(f.server.serverPort());
    // With a 1-byte read buffer and readyRead cut off, the client takes almost nothing off the
    // socket, so the server's writes pile up on its side.
    raw.socket.setReadBufferSize(1);
    QObject::disconnect(&raw.socket, &QTcpSocket::readyRead, nullptr, nullptr);
    raw.socket.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(f.server.clientCount(), 1, 20000);
    QSignalSpy gone(&f.server, &WebServer::clientsChanged);
    // The client never reads: every delta changes every item until the server gives up on it.
    const QString filler(100, QLatin1Char('v'));
    // Up to 2000 rounds, stopping as soon as the server has dropped the client.
    for (int round = 0; round < 2000 && f.server.clientCount() > 0; ++round) {
        // Rows from 3 on are the added items; each round gives every one a new value, so each
        // delta carries them all.
        for (int r = 3; r < f.engine.items().count(); ++r) {
            f.engine.items().row(r).hasValue = true;
            f.engine.items().row(r).valueText = filler + QString::number(round);
        }
        QList<int> all;
        for (int r = 3; r < f.engine.items().count(); ++r)
            all.append(r);
        emit f.engine.router().itemValues(all);
        // Sent directly each round rather than waiting for the 100 ms interval.
        f.server.sendDelta();
        // Runs the event loop so the server's socket can write and its queue can grow.
        QTest::qWait(1);
    }
    // The client ends up dropped once its queue passes maxPendingBytes.
    QTRY_COMPARE_WITH_TIMEOUT(f.server.clientCount(), 0, 20000);
}

void TestWebServer::crossSiteSocketRefused()
{
    Fixture f;
    QVERIFY(f.started);
    QNetworkRequest request(f.url(QStringLiteral("/ws"), QStringLiteral("ws")));
    // An Origin naming another site: the upgrade is refused before any message.
    request.setRawHeader("Origin", "http://evil.example");
    Client c(request);
    QSignalSpy closed(&c.socket, &QWebSocket::disconnected);
    QVERIFY(closed.wait(20000));
    QVERIFY(c.messages.isEmpty());
}

void TestWebServer::changesWithoutReaderReadAgain()
{
    // No page and no tick reads the state: more changes than rows make every row be read again.
    Fixture f;
    QVERIFY(f.started);
    // Ten changes alternating between rows 0 and 1: row 0 ends at 8 and row 1 at 9.
    for (int v = 0; v < 10; ++v)
        f.setItem(v % 2, QString::number(v));
    // Read straight from the model, with no page open and no interval tick run.
    const WebState& state = f.server.model().state();
    QCOMPARE(state.items[0].value, QStringLiteral("8"));
    QCOMPARE(state.items[1].value, QStringLiteral("9"));
    // Row 2 never changed, so its value is still empty.
    QVERIFY(state.items[2].value.isEmpty());
    // A change after that read is seen as well.
    f.setItem(2, QStringLiteral("5"));
    QCOMPARE(f.server.model().state().items[2].value, QStringLiteral("5"));
}

void TestWebServer::hostMustNameTheServer_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("status");
    // %1 becomes the server's port in the test.
    QTest::newRow("the bound address") << "127.0.0.1" << QByteArray("127.0.0.1:%1") << 200;
    // Host names are compared without case.
    QTest::newRow("localhost") << "127.0.0.1" << QByteArray("LocalHost:%1") << 200;
    // Names listed in WebOptions::hosts are accepted too.
    QTest::newRow("a name from the settings") << "127.0.0.1" << QByteArray("gw.plant.example:%1") << 200;
    QTest::newRow("a rebound name") << "127.0.0.1" << QByteArray("attacker.example:%1") << 421;
    // A name that only ends like an allowed one is refused, because the whole name must match.
    QTest::newRow("a name that ends like one") << "127.0.0.1" << QByteArray("evil-gw.plant.example") << 421;
    // Only the bound address itself counts: another loopback address or 127.1 gets 421.
    QTest::newRow("another loopback address") << "127.0.0.1" << QByteArray("127.0.0.2:%1") << 421;
    QTest::newRow("a short address form") << "127.0.0.1" << QByteArray("127.1:%1") << 421;
    // Bound to every address, the loopback address is still accepted.
    QTest::newRow("any address: the loopback") << "0.0.0.0" << QByteArray("127.0.0.1:%1") << 200;
    QTest::newRow("any address: a rebound name") << "0.0.0.0" << QByteArray("attacker.example") << 421;
}

void TestWebServer::hostMustNameTheServer()
{
    QFETCH(QString, bind);
    QFETCH(QByteArray, host);
    QFETCH(int, status);
    WebOptions o;
    o.bind = bind;
    o.insecure = true;
    o.hosts = {QStringLiteral("gw.plant.example")};
    if (bind != QLatin1String("127.0.0.1"))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("without TLS"));
    Fixture f(o);
    QVERIFY(f.started);
    host.replace("%1", QByteArray::number(f.server.serverPort()));
    // The expected line is built from the code and its reason phrase.
    QCOMPARE(statusLineFor(f.server.serverPort(), host),
             "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Misdirected Request"));
}

void TestWebServer::rebindingSocketRefused()
{
    Fixture f;
    QVERIFY(f.started);
    f.setItem(0, QStringLiteral("5"));
    // A page of another site whose name now points here: its Origin matches its Host, and both are foreign.
    Raw raw(f.server.serverPort());
    // Host and Origin agree with each other, so only the Host check stops this upgrade, with 421
    // before any WebSocket exists.
    raw.socket.write("GET /ws HTTP/1.1\r\nHost: attacker.example\r\nOrigin: http://attacker.example\r\n"
                     "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(raw.closed, 20000);
    QVERIFY2(raw.answer.startsWith("HTTP/1.1 421"), raw.answer.constData());
    // No client was counted.
    QCOMPARE(f.server.clientCount(), 0);
}

void TestWebServer::plainBindOffLoopback_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<bool>("insecure");
    QTest::addColumn<bool>("started");
    QTest::newRow("loopback") << "127.0.0.1" << false << true;
    QTest::newRow("localhost") << "localhost" << false << true;
    QTest::newRow("every address") << "0.0.0.0" << false << false;
    QTest::newRow("every address, insecure wanted") << "0.0.0.0" << true << true;
}

void TestWebServer::plainBindOffLoopback()
{
    QFETCH(QString, bind);
    QFETCH(bool, insecure);
    QFETCH(bool, started);
    Engine engine;
    WebServer server(engine);
    WebOptions o;
    o.port = 0;
    o.bind = bind;
    o.insecure = insecure;
    // Wanted, it is still told at every start.
    if (insecure) QTest::ignoreMessage(QtWarningMsg, QRegularExpression("without TLS"));
    QString reason;
    // start's result and listening() agree in every row.
    QCOMPARE(server.start(o, &reason), started);
    QCOMPARE(server.listening(), started);
    // The reason names TLS and the setting that would allow a plain bind.
    if (!started) QVERIFY2(reason.contains("TLS") && reason.contains("insecure=1"), qPrintable(reason));
}

void TestWebServer::loginTellsWhatFailed()
{
    Fixture f(withLogin());
    QVERIFY(f.started);
    QNetworkAccessManager net;
    net.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> wrong(waitFor(
        net.post(form(f.url(QStringLiteral("/login"))), QByteArray("user=operator&password=S3cret"))));
    QCOMPARE(status(wrong.get()), 401);
    // The 401 page carries the failure text, while a fresh GET of /login does not, so the text
    // belongs only to the failed attempt.
    QVERIFY(QString::fromUtf8(wrong->readAll()).contains(QStringLiteral("неверный логин или пароль")));
    std::unique_ptr<QNetworkReply> page(waitFor(net.get(QNetworkRequest(f.url(QStringLiteral("/login"))))));
    QVERIFY(!QString::fromUtf8(page->readAll()).contains(QStringLiteral("неверный")));
}

void TestWebServer::noPasswordRefusesWrites()
{
    WebOptions o;
    o.user = QStringLiteral("operator");
    // With no password hash, start warns and still listens.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no user or password.*--web-password"));
    Fixture f(o);
    QVERIFY(f.started);
    bool acknowledged = false;
    f.server.acknowledge = [&](int, const QString&, QString*) { return acknowledged = true; };
    QNetworkAccessManager net;
    net.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // The refused login logs its own warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no password is set"));
    std::unique_ptr<QNetworkReply> login(
        waitFor(net.post(form(f.url(QStringLiteral("/login"))), QByteArray("user=operator&password="))));
    // 403, not 401: logging in cannot succeed at all, and no cookie is set.
    QCOMPARE(status(login.get()), 403);
    QVERIFY(login->rawHeader("Set-Cookie").isEmpty());
    QVERIFY(QString::fromUtf8(login->readAll()).contains(QStringLiteral("пароль веб-просмотра не задан")));
    std::unique_ptr<QNetworkReply> ack(waitFor(net.post(form(f.url(QStringLiteral("/api/ack"))), "row=0")));
    // Writes stay 401 without a session, and the hook is never called.
    QCOMPARE(status(ack.get()), 401);
    QVERIFY(!acknowledged);
    std::unique_ptr<QNetworkReply> session(
        waitFor(net.get(QNetworkRequest(f.url(QStringLiteral("/api/session"))))));
    // /api/session reports that no password is set.
    QCOMPARE(QJsonDocument::fromJson(session->readAll()).object().value("passwordSet"), QJsonValue(false));
}

void TestWebServer::socketEndsWithLogout()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("without TLS"));
    Fixture f(withLogin(QStringLiteral("0.0.0.0")));
    QVERIFY(f.started);
    QNetworkAccessManager net;
    net.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // logIn returns the cookie, and net's jar also keeps it for the later requests.
    const QByteArray cookie = logIn(net, f.url(QStringLiteral("/login")));
    QVERIFY(!cookie.isEmpty());
    QNetworkRequest ws(f.url(QStringLiteral("/ws"), QStringLiteral("ws")));
    ws.setRawHeader("Cookie", cookie);
    Client member(ws);
    QTRY_VERIFY_WITH_TIMEOUT(!member.messages.isEmpty(), 20000);
    QSignalSpy closed(&member.socket, &QWebSocket::disconnected);

    std::unique_ptr<QNetworkReply> session(
        waitFor(net.get(QNetworkRequest(f.url(QStringLiteral("/api/session"))))));
    // The CSRF token that logout needs comes from /api/session.
    const QByteArray csrf =
        QJsonDocument::fromJson(session->readAll()).object().value("csrf").toString().toLatin1();
    QNetworkRequest logout = form(f.url(QStringLiteral("/logout")));
    logout.setRawHeader("X-CSRF-Token", csrf);
    // With the token, logout ends the session and answers 303.
    std::unique_ptr<QNetworkReply> out(waitFor(net.post(logout, QByteArray())));
    QCOMPARE(status(out.get()), 303);
    QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 20000);
    // When its session ends, the server closes the open socket with the policy-violation code.
    QCOMPARE(member.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    QTRY_COMPARE_WITH_TIMEOUT(f.server.clientCount(), 0, 20000);
}

void TestWebServer::socketEndsWithExpiry()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("without TLS"));
    Fixture f(withLogin(QStringLiteral("0.0.0.0")));
    QVERIFY(f.started);
    QNetworkAccessManager net;
    const QByteArray cookie = logIn(net, f.url(QStringLiteral("/login")));
    QVERIFY(!cookie.isEmpty());
    QNetworkRequest ws(f.url(QStringLiteral("/ws"), QStringLiteral("ws")));
    ws.setRawHeader("Cookie", cookie);
    Client member(ws);
    QTRY_VERIFY_WITH_TIMEOUT(!member.messages.isEmpty(), 20000);
    QSignalSpy closed(&member.socket, &QWebSocket::disconnected);
    // The session's idle limit passes while the page only watches.
    f.server.sessions().idleLimit = std::chrono::seconds(0);
    QTRY_COMPARE_WITH_TIMEOUT(closed.size(), 1, 20000);
    QCOMPARE(member.socket.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
}

void TestWebServer::httpsOutlivesIdleConnections()
{
    QTemporaryDir dir;
    UaTestCertificate::Profile profile;
    profile.commonName = QStringLiteral("localhost");
    profile.ipAddresses = {QStringLiteral("127.0.0.1")};
    const UaTestCertificate certificate = UaTestCertificate::make(profile);
    WebOptions o;
    o.cert = dir.filePath(QStringLiteral("web.pem"));
    o.key = dir.filePath(QStringLiteral("web.key"));
    QVERIFY(writeTestFile(o.cert, certificate.pem()));
    QVERIFY(writeTestFile(o.key, certificate.keyPem()));
    // With a cert and a key set, the server speaks TLS on its port.
    Fixture f(o);
    QVERIFY(f.started);
    f.setItem(2, QStringLiteral("42"));
    // Connections that never begin their handshake, then go away.
    std::vector<std::unique_ptr<Raw>> idle;
    // 100 plain TCP connections that never start a handshake.
    for (int i = 0; i < 100; ++i)
        idle.push_back(std::make_unique<Raw>(f.server.serverPort()));
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(idle.begin(), idle.end(), [](const auto& r) { return r->connected; }), 20000);
    // Destroying them closes the sockets from the client side.
    idle.clear();
    // A browser still gets its page, over TLS.
    QNetworkAccessManager net;
    QNetworkRequest request(f.url(QStringLiteral("/state"), QStringLiteral("https")));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Trusts the test certificate for this request only.
    tls.setCaCertificates({QSslCertificate(certificate.pem())});
    request.setSslConfiguration(tls);
    std::unique_ptr<QNetworkReply> page(waitFor(net.get(request)));
    QVERIFY2(page->error() == QNetworkReply::NoError, qPrintable(page->errorString()));
    QCOMPARE(status(page.get()), 200);
    // The page shows the value set earlier, over TLS.
    QVERIFY(page->readAll().contains("<td>C</td><td>42</td>"));
}

void TestWebServer::tlsHandshakeHasDeadline()
{
    QTemporaryDir dir;
    // The default profile: this client never handshakes, so the certificate is never checked.
    const UaTestCertificate certificate = UaTestCertificate::make({});
    WebOptions o;
    o.cert = dir.filePath(QStringLiteral("web.pem"));
    o.key = dir.filePath(QStringLiteral("web.key"));
    QVERIFY(writeTestFile(o.cert, certificate.pem()));
    QVERIFY(writeTestFile(o.key, certificate.keyPem()));
    Fixture f(o);
    QVERIFY(f.started);
    // A 200 ms limit for a connection that never starts its handshake.
    f.server.handshakeTimeout = std::chrono::milliseconds(200);
    Raw silent(f.server.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(silent.connected, 20000);
    // The connection is counted while it waits.
    QTRY_COMPARE_WITH_TIMEOUT(f.server.httpConnectionCount(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(silent.closed, 20000);
    // Nothing was written back before the close.
    QVERIFY(silent.answer.isEmpty());
    // The connection has left the count.
    QCOMPARE(f.server.httpConnectionCount(), 0);
}

QTEST_GUILESS_MAIN(TestWebServer)
#include "tst_webserver.moc"
