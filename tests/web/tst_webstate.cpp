// The page's state as messages: the snapshot, deltas that hold exactly what changed, the encoder's
// updates, the stale rule, the plain tables, and the login rules.
#include "web/webauth.h"
#include "web/webencoder.h"
#include "web/webstate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// QtTest runs each private slot as a test; a slot named X_data fills a table of rows, and X reads
// them with QFETCH, once per row.
class TestWebState : public QObject
{
    Q_OBJECT
private slots:
    void snapshot();
    void delta_data();
    void delta();
    void updates_data();
    void updates();
    void stale_data();
    void stale();
    void plainTablesEscape();
    void loginNeeded_data();
    void loginNeeded();
    void secretsEqual();
    void limiter();
    void sessions();
};

namespace {

// The sample has two channels and three item rows. Only the first channel carries the extra value
// texts ("0" and "10", the latter read back as "max"). The third item has no value, no time and
// quality 0. These known positions let the snapshot and delta checks point at exact entries.
WebState sample()
{
    WebState s;
    s.layout = 1;
    s.health.opcState = QStringLiteral("подключен");
    s.health.uptimeSeconds = 5;
    s.channels = {
        WebChannel{QStringLiteral("A"),
                   QStringLiteral("1"),
                   QStringLiteral("10:00:00"),
                   QStringLiteral("0"),
                   QStringLiteral("10"),
                   false,
                   {},
                   false},
        WebChannel{
            QStringLiteral("B"), QStringLiteral("2"), QStringLiteral("10:00:00"), {}, {}, false, {}, false}};
    s.items = {WebItem{QStringLiteral("A"), QStringLiteral("1"), QStringLiteral("10:00:00"), 192},
               WebItem{QStringLiteral("B"), QStringLiteral("2"), QStringLiteral("10:00:00"), 192},
               WebItem{QStringLiteral("C"), QString(), QString(), 0}};
    return s;
}

// Invalid or non-object JSON gives an empty object here, so a malformed message fails the
// comparisons that follow instead of crashing the test.
QJsonObject parsed(const QByteArray& message)
{
    return QJsonDocument::fromJson(message).object();
}

} // namespace

void TestWebState::snapshot()
{
    // The interval passed in, 250, must come back unchanged as the "interval" field.
    const QJsonObject m = parsed(WebSnapshotMessage(sample(), 250, false));
    QCOMPARE(m.value("type").toString(), QStringLiteral("snapshot"));
    QCOMPARE(m.value("interval").toInt(), 250);
    QCOMPARE(m.value("channels").toArray().size(), 2);
    QCOMPARE(m.value("channels").toArray().at(0).toObject().value("max").toString(), QStringLiteral("10"));
    const QJsonArray items = m.value("items").toArray(); // [row, id, value, time, quality] runs
    // Three items of five fields each give 15 entries. The second run starts at index 5, so index
    // 5 holds its row 1, index 6 its id "B" and index 7 its value "2".
    QCOMPARE(items.size(), 15);
    QCOMPARE(items.at(5).toInt(), 1);
    QCOMPARE(items.at(6).toString(), QStringLiteral("B"));
    QCOMPARE(items.at(7).toString(), QStringLiteral("2"));
    QCOMPARE(m.value("health").toObject().value("opcState").toString(), QStringLiteral("подключен"));
}

void TestWebState::delta_data()
{
    QTest::addColumn<int>("change");
    QTest::addColumn<QByteArray>("expected"); // the delta's JSON, or empty for none
    QTest::newRow("nothing") << 0 << QByteArray();
    // A delta's item entry carries row, value, time and quality but no id. The quote in the value
    // comes back escaped, so the JSON still parses.
    QTest::newRow("one item") << 1 << QByteArray(R"({"items":[1,"7\"","10:00:01",192],"type":"delta"})");
    // Only the fields that changed appear, under the channel's index written as a string;
    // unchanged channels are left out.
    QTest::newRow("channel value and alarm")
        << 2 << QByteArray(R"({"channels":{"0":{"alarm":true,"value":"11"}},"type":"delta"})");
    QTest::newRow("stale only") << 3 << QByteArray(R"({"channels":{"1":{"stale":true}},"type":"delta"})");
    QTest::newRow("uptime") << 4 << QByteArray(R"({"health":{"uptime":6},"type":"delta"})");
    // Removing an item and raising layout cannot be sent as a delta, so a full snapshot comes
    // back; the check below looks only at its type.
    QTest::newRow("layout: a snapshot") << 5 << QByteArray("snapshot");
    QTest::newRow("item text beyond ASCII")
        << 6 << QByteArray(R"({"items":[1,"вкл\t\\","10:00:00",192],"type":"delta"})");
}

void TestWebState::delta()
{
    QFETCH(int, change);
    QFETCH(QByteArray, expected);
    const WebState before = sample();
    WebState after = before;
    // Each case changes one part of a copy of the sample; case 0 changes nothing and must yield no
    // message.
    switch (change) {
    case 1:
        after.items[1].value = QStringLiteral("7\"");
        after.items[1].time = QStringLiteral("10:00:01");
        break;
    case 2:
        after.channels[0].value = QStringLiteral("11");
        after.channels[0].alarm = true;
        break;
    case 3:
        after.channels[1].stale = true;
        break;
    case 4:
        after.health.uptimeSeconds = 6;
        break;
    case 5:
        after.items.pop_back();
        ++after.layout;
        break;
    case 6:
        after.items[1].value = QStringLiteral("вкл\t\\");
        break;
    default:
        break;
    }
    // The same whether every row is compared or only the touched ones (out-of-range rows ignored).
    const std::vector<int> touched{-1, 1, 2, 99};
    // The cast gives the braced list a single pointer type. The null entry makes WebDeltaMessage
    // compare every row, so each change is checked both ways.
    for (const std::vector<int>* rows : {static_cast<const std::vector<int>*>(nullptr), &touched}) {
        const auto message = WebDeltaMessage(before, after, 250, false, rows);
        if (expected.isEmpty()) {
            // No change gives a result that tests false.
            QVERIFY(!message);
        } else if (expected == "snapshot") {
            QVERIFY(message);
            QCOMPARE(parsed(*message).value("type").toString(), QStringLiteral("snapshot"));
        } else {
            QVERIFY(message);
            // Comparing parsed objects rather than bytes makes key order and spacing irrelevant.
            QCOMPARE(parsed(*message), parsed(expected));
        }
    }
}

void TestWebState::updates_data()
{
    // After a first update that starts again from sample(), a second update: the item rows it names
    // with the value of row 1 set to value.
    QTest::addColumn<bool>("all");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("snapshot");
    QTest::addColumn<QByteArray>("delta");      // the delta's JSON, "snapshot", or empty for none
    QTest::addColumn<QString>("snapshotValue"); // row 1 in the snapshot, or empty for none
    QTest::newRow("row unchanged") << false << QStringLiteral("2") << false << QByteArray() << QString();
    QTest::newRow("row changed") << false << QStringLiteral("7") << false
                                 << QByteArray(R"({"items":[1,"7","10:00:00",192],"type":"delta"})")
                                 << QString();
    // With a snapshot asked for, the same take also returns a snapshot, and its row 1 already
    // shows the new value 7.
    QTest::newRow("row changed, snapshot after it")
        << false << QStringLiteral("7") << true
        << QByteArray(R"({"items":[1,"7","10:00:00",192],"type":"delta"})") << QStringLiteral("7");
    // Raising the layout turns the delta into a whole snapshot, even though the values are
    // unchanged.
    QTest::newRow("new layout: a snapshot for all")
        << true << QStringLiteral("2") << false << QByteArray("snapshot") << QString();
}

void TestWebState::updates()
{
    QFETCH(bool, all);
    QFETCH(QString, value);
    QFETCH(bool, snapshot);
    QFETCH(QByteArray, delta);
    QFETCH(QString, snapshotValue);
    const WebState s = sample();
    WebUpdateEncoding encoding;
    // The first update asks for a snapshot of all rows. It yields only that snapshot, holding the
    // full 15-entry item list, and no delta. That snapshot is the baseline the next take compares
    // against.
    WebUpdate first{1, s.layout, 250, false, s.health, s.channels, true, {}, s.items, true, true};
    const WebMessages start = encoding.take(first);
    QVERIFY(start.delta.isEmpty());
    QCOMPARE(parsed(start.snapshot).value("items").toArray().size(), 15);

    // The second update starts with no items. The branch below fills in either every row with a
    // raised layout, or only row 1 named in rows.
    WebUpdate next{2, s.layout, 250, false, s.health, s.channels, all, {}, {}, false, snapshot};
    if (all) {
        next.layout = s.layout + 1;
        next.items = s.items;
    } else {
        next.rows = {1};
        next.items = {s.items[1]};
    }
    // When only row 1 is sent it sits at index 0 of items; when every row is sent it sits at index
    // 1.
    next.items[all ? 1 : 0].value = value;
    // Copied before take so the identical content can be offered a third time below.
    WebUpdate again = next;
    const WebMessages m = encoding.take(next);
    if (delta.isEmpty())
        QVERIFY(m.delta.isEmpty());
    else if (delta == "snapshot")
        QCOMPARE(parsed(m.delta).value("type").toString(), QStringLiteral("snapshot"));
    else
        QCOMPARE(parsed(m.delta), parsed(delta));
    // Index 7 of the snapshot's item runs is the value of row 1, since the second run starts at
    // index 5.
    if (snapshotValue.isEmpty())
        QVERIFY(m.snapshot.isEmpty());
    else
        QCOMPARE(parsed(m.snapshot).value("items").toArray().at(7).toString(), snapshotValue);
    // What was sent follows: the same update again makes no delta.
    again.id = 3;
    // Only the id changes and the snapshot is switched off. Because the encoder follows what it
    // last sent, content it already sent yields no delta.
    again.snapshot = false;
    QVERIFY(encoding.take(again).delta.isEmpty());
}

void TestWebState::stale_data()
{
    QTest::addColumn<bool>("hasValue");
    QTest::addColumn<int>("quality");
    QTest::addColumn<bool>("sessionUp");
    QTest::addColumn<qint64>("sincePassMs"); // -1: no pass yet
    QTest::addColumn<bool>("stale");
    QTest::newRow("steady value, passes coming") << true << 192 << true << qint64(1000) << false;
    QTest::newRow("steady value, no pass yet") << true << 192 << true << qint64(-1) << false;
    // Exactly 60000 ms without a pass, equal to the silence limit handed to IsStale, is not yet
    // stale; one millisecond more is.
    QTest::newRow("no pass for the silence") << true << 192 << true << qint64(60000) << false;
    QTest::newRow("no pass past the silence") << true << 192 << true << qint64(60001) << true;
    // A present value counts as stale as soon as the session is down, whatever the pass time.
    QTest::newRow("session lost") << true << 192 << false << qint64(0) << true;
    QTest::newRow("bad quality") << true << 0 << true << qint64(0) << true;
    // The rows expect quality 0 and 0x18 to count as stale and 0x40 not; IsStale receives the raw
    // number.
    QTest::newRow("bad quality, sub-status") << true << 0x18 << true << qint64(0) << true;
    QTest::newRow("uncertain quality") << true << 0x40 << true << qint64(0) << false;
    // A row with no value is never stale, even with the session lost and 90 s since the last pass.
    QTest::newRow("no value, session lost") << false << 0 << false << qint64(90000) << false;
}

void TestWebState::stale()
{
    QFETCH(bool, hasValue);
    QFETCH(int, quality);
    QFETCH(bool, sessionUp);
    QFETCH(qint64, sincePassMs);
    QFETCH(bool, stale);
    // A fixed now keeps the test independent of the wall clock. The last pass is set sincePassMs
    // before now, or left as a null QDateTime for "no pass yet".
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    const WebSource source{sessionUp, sincePassMs < 0 ? QDateTime() : now.addMSecs(-sincePassMs)};
    QCOMPARE(IsStale(hasValue, quality, source, now, 60000), stale);
}

void TestWebState::plainTablesEscape()
{
    WebState s = sample();
    // Markup placed in an item id must come out as escaped text, never as a live tag.
    s.items[0].id = QStringLiteral("<script>x</script>");
    const QByteArray page = WebPlainTables(s);
    QVERIFY(!page.contains("<script>"));
    QVERIFY(page.contains("&lt;script&gt;"));
    // Rows without markup still come out as plain cells, here the second item's id and value side
    // by side.
    QVERIFY(page.contains("<td>B</td><td>2</td>"));
}

void TestWebState::loginNeeded_data()
{
    QTest::addColumn<QString>("bind");
    QTest::addColumn<bool>("needed");
    // Only the loopback addresses and the name localhost skip the login; the wildcard, a LAN
    // address and any other host name need it.
    QTest::newRow("loopback") << QStringLiteral("127.0.0.1") << false;
    QTest::newRow("loopback v6") << QStringLiteral("::1") << false;
    QTest::newRow("localhost") << QStringLiteral("localhost") << false;
    QTest::newRow("any") << QStringLiteral("0.0.0.0") << true;
    QTest::newRow("plant network") << QStringLiteral("192.168.1.5") << true;
    QTest::newRow("a name") << QStringLiteral("gateway.plant") << true;
}

void TestWebState::loginNeeded()
{
    QFETCH(QString, bind);
    QFETCH(bool, needed);
    QCOMPARE(LoginNeededFor(bind), needed);
}

void TestWebState::secretsEqual()
{
    // A change in letter case, a longer second secret and an empty first secret all compare
    // unequal.
    QVERIFY(SecretsEqual("geheim", "geheim"));
    QVERIFY(!SecretsEqual("geheim", "geheiM"));
    QVERIFY(!SecretsEqual("geheim", "geheim2"));
    QVERIFY(!SecretsEqual("", "x"));
}

void TestWebState::limiter()
{
    auto t = LoginLimiter::Clock::time_point{};
    // The clock is a lambda that reads t by reference, so advancing t below moves the limiter's
    // time without any waiting.
    LoginLimiter limiter([&] { return t; });
    for (int i = 0; i < 4; ++i)
        limiter.failed(QStringLiteral("10.0.0.1"));
    // Four failures leave the address open; the fifth blocks it.
    QVERIFY(!limiter.blocked(QStringLiteral("10.0.0.1")));
    limiter.failed(QStringLiteral("10.0.0.1"));
    QVERIFY(limiter.blocked(QStringLiteral("10.0.0.1")));
    QVERIFY(!limiter.blocked(QStringLiteral("10.0.0.2")));
    t += std::chrono::seconds(61);
    QVERIFY(!limiter.blocked(QStringLiteral("10.0.0.1")));
}

void TestWebState::sessions()
{
    auto t = WebSessions::Clock::time_point{};
    // As with the limiter, advancing t stands in for idle time passing.
    WebSessions sessions([&] { return t; });
    QByteArray csrf;
    const QByteArray id = sessions.open(&csrf);
    // The session id is 64 bytes long and differs from the CSRF token written through the pointer;
    // csrf(id) returns that same token.
    QCOMPARE(id.size(), 64);
    QVERIFY(csrf != id);
    QCOMPARE(sessions.csrf(id), csrf);
    // An id that was never opened is rejected.
    QVERIFY(!sessions.valid("nope"));
    // One second past idleLimit without use, the session is no longer valid.
    t += sessions.idleLimit + std::chrono::seconds(1);
    QVERIFY(!sessions.valid(id));
}

QTEST_GUILESS_MAIN(TestWebState)
#include "tst_webstate.moc"
