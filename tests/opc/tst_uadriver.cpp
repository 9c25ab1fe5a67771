// The OPC UA driver under the OPC component, against the node-opcua test peer: connecting with and
// without a user in the background, the browse, values with their qualities and times, writes, a lost
// server and one that is not there yet.
#include "logcapture.h"
#include "opc/opcdriver.h"
#include "opc/opcserver.h"
#include "opc/uadriver.h"
#include "uapeer.h"
#include "uaservertrust.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

namespace {

// The items of a group by item ID, after the data changes so far.
QHash<QString, OpcItem*> itemsById(OpcGroup* group)
{
    QHash<QString, OpcItem*> items;
    for (int i = 0; i < group->itemCount(); ++i)
        items.insert(group->item(i)->itemId(), group->item(i));
    return items;
}

// Raises OpcError for failures instead of only the error event. Its certificates are in a folder of
// its own.
struct Component
{
    QTemporaryDir folder;
    OpcServer server;
    QStringList errors;
    explicit Component(const QString& url, const QString& user = {}, const QString& password = {})
    {
        QObject::connect(&server, &OpcServer::error, &server,
                         [this](const QString& text, bool&) { errors << text; });
        auto* driver = static_cast<UaDriver*>(server.driver(url));
        if (driver) {
            // Caps the gap between reconnect attempts, so several attempts fit inside the 20 and
            // 30 second waits of the tests that kill or restart the peer.
            driver->setMaxReconnectDelay(1000);
            driver->setRequestTimeout(15000);
        }
        // All of these are set before setActive, which each test calls later, so the first connect
        // already uses this folder, server and user.
        server.setDriverFolder(folder.path());
        server.setServerName(url);
        server.setCredentials(user, password);
    }
    // The peer's own certificate names the machine, not the loopback address connected to.
    bool trust(const QByteArray& certificate)
    {
        // A checkhost of 0 turns off the host name check, so a certificate naming the machine is
        // accepted on a connect to 127.0.0.1.
        server.setDriverSettings({{QStringLiteral("checkhost"), QStringLiteral("0")}});
        // Stores the certificate in the trust store that pkiOf derives from this component's
        // folder, and returns false if that failed.
        return uaTrustServerCertificate(UaDriver::pkiOf(folder.path()), certificate);
    }
    // Connects and waits for the session; false when it did not come.
    bool open()
    {
        // The spy exists before setActive, so a connected signal sent during the call is still
        // counted; the isEmpty check covers that case before waiting.
        QSignalSpy connected(&server, &OpcServer::connected);
        server.setActive(true);
        return !connected.isEmpty() || connected.wait(20000);
    }
};

} // namespace

// The slots share one peer, started in initTestCase, and each slot builds its own Component;
// unreachableServerIsTriedAgain and lostServerComesBack kill the peer and start it again, and the
// slots after them need it running.
class TestUaDriver : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void serverList();
    void login_data();
    void login();
    void connectsInTheBackground();
    void unreachableServerIsTriedAgain();
    void browseOrderAndItemIds();
    void valuesQualitiesAndTimes();
    void writeEachType_data();
    void writeEachType();
    void writeRefused_data();
    void writeRefused();
    void lostServerComesBack();

private:
    UaPeer m_peer;
    // The peer's certificate, read once and trusted by the login rows that set trusted.
    QByteArray m_peerCertificate;
};

void TestUaDriver::initTestCase()
{
    UAPEER_START(m_peer);
    // The peer's certificate, with which its None endpoint has the password encrypted.
    m_peerCertificate = uaServerCertificate(m_peer.url());
    QVERIFY(!m_peerCertificate.isEmpty());
}

void TestUaDriver::cleanupTestCase()
{
    m_peer.stop();
}

void TestUaDriver::serverList()
{
    // The second argument is the wait in milliseconds; it is 10000 here and 2000 for the closed
    // port below.
    const QStringList found = UaDriver::findServers(m_peer.url(), 10000);
    QVERIFY2(!found.isEmpty(), "FindServers found nothing");
    // The first URL found must point back to the peer's own port, with the opc.tcp scheme.
    QVERIFY2(found.first().startsWith(QStringLiteral("opc.tcp://")), qPrintable(found.join(u' ')));
    QVERIFY2(found.first().endsWith(QStringLiteral(":%1").arg(m_peer.port())), qPrintable(found.join(u' ')));
    // Nobody listens there: an empty list, soon.
    QVERIFY(UaDriver::findServers(QStringLiteral("opc.tcp://127.0.0.1:1"), 2000).isEmpty());

    OpcServer component;
    // The driver is picked by the URL's scheme, so the host and path do not matter; a scheme with
    // no driver gives null.
    QVERIFY(component.driver(QStringLiteral("opc.tcp://somewhere:4840/path")) != nullptr);
    QVERIFY(component.driver(QStringLiteral("http://somewhere")) == nullptr);
}

void TestUaDriver::login_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error"); // empty: connects
    QTest::addColumn<bool>("trusted");  // the server's certificate, with which the password is encrypted
    // Anonymous sends no password, so it connects without trusting the server's certificate.
    QTest::newRow("anonymous") << QString() << QString() << QString() << false;
    QTest::newRow("operator") << "operator"
                              << "opc-secret" << QString() << true;
    // The password is not encrypted for a certificate nobody trusts.
    QTest::newRow("operator, server untrusted")
        << "operator"
        << "opc-secret"
        << QStringLiteral("BadCertificateUntrusted") << false;
    // Here the server is reached and refuses; the message names the user and gives the reason.
    QTest::newRow("wrong password") << "operator"
                                    << "guess"
                                    << "the server refused user \"operator\": wrong user name or password"
                                    << true;
    QTest::newRow("unknown user") << "nobody"
                                  << "opc-secret"
                                  << "wrong user name or password" << true;
}

void TestUaDriver::login()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, error);
    QFETCH(bool, trusted);
    Component c(m_peer.url(), user, password);
    // Trust has to come before setActive, because the password is encrypted with the trusted
    // certificate when the session opens.
    if (trusted) QVERIFY(c.trust(m_peerCertificate));
    if (error.isEmpty()) {
        QVERIFY2(c.open(), qPrintable(c.errors.join(u'\n')));
        // State 1 is what every test reads once the session is up.
        QCOMPARE(c.server.serverStatus().state, 1);
        c.server.setActive(false);
    } else {
        // Uses setActive rather than open, because these rows never send connected.
        c.server.setActive(true);
        QTRY_VERIFY_WITH_TIMEOUT(!c.errors.isEmpty(), 15000);
        // After the refusal the component does not stay active.
        QVERIFY(!c.server.isActive());
        QVERIFY2(c.errors.first().contains(error), qPrintable(c.errors.first()));
        // Every error row has a non-empty password; with an empty one, contains would always match
        // and this check would fail.
        QVERIFY2(!c.errors.first().contains(password), "the password shows in the error");
        c.server.setActive(false);
    }
}

void TestUaDriver::connectsInTheBackground()
{
    Component c(m_peer.url());
    QSignalSpy connected(&c.server, &OpcServer::connected);
    QSignalSpy disconnected(&c.server, &OpcServer::disconnected);
    c.server.setActive(true);
    // The session is opened on the driver's thread: the call comes back before it is ready.
    QVERIFY(!c.server.isActive());
    QVERIFY(connected.isEmpty());
    QVERIFY(c.server.isConnecting());
    QVERIFY(connected.wait(20000));
    QVERIFY(c.server.isActive());
    QVERIFY(!c.server.isConnecting());
    QCOMPARE(c.server.serverStatus().state, 1);
    // Groups can be added once the session is up.
    QVERIFY(c.server.addGroup(QStringLiteral("1")) != nullptr);
    QVERIFY2(c.errors.isEmpty(), qPrintable(c.errors.join(u'\n')));

    // Switching off while a connection is on its way ends it.
    c.server.setActive(false);
    // Switching off a connected component sends disconnected once, synchronously.
    QCOMPARE(disconnected.size(), 1);
    // Here connected has not come yet, so this setActive(false) cancels a connection still under
    // way.
    c.server.setActive(true);
    QVERIFY(c.server.isConnecting());
    c.server.setActive(false);
    QVERIFY(!c.server.isConnecting());
    QVERIFY(!c.server.isActive());
    // A cancelled attempt also sends disconnected, which makes 2, while connected stays at the one
    // from the first session.
    QCOMPARE(disconnected.size(), 2);
    QCOMPARE(connected.size(), 1);
}

void TestUaDriver::unreachableServerIsTriedAgain()
{
    // Killed before the component exists, so the very first attempt fails; the peer is started
    // again further down for the later tests.
    m_peer.kill();
    Component c(m_peer.url());
    QSignalSpy connected(&c.server, &OpcServer::connected);
    // Any OpcError from the first attempt is ignored; the test checks the error signal texts, and
    // the retries go on either way.
    try {
        c.server.setActive(true);
    } catch (const OpcError&) {
    }
    // Every failed attempt says why and when the next one comes.
    QTRY_VERIFY_WITH_TIMEOUT(c.errors.size() >= 2, 20000);
    QVERIFY2(c.errors.first().contains(QStringLiteral("next attempt in")), qPrintable(c.errors.first()));
    QVERIFY(!c.server.isActive());
    QString error;
    // No new setActive is needed: the pending retries pick up the restarted peer.
    QVERIFY2(m_peer.start(&error), qPrintable(error));
    QVERIFY(connected.wait(30000));
    QVERIFY(c.server.isActive());
    QCOMPARE(c.server.serverStatus().state, 1);
}

void TestUaDriver::browseOrderAndItemIds()
{
    Component c(m_peer.url());
    QVERIFY(c.open());
    OpcSession* s = c.server.session();
    // Listing is asynchronous, so each path is polled with isListed before branches or leaves are
    // read.
    QTRY_VERIFY_WITH_TIMEOUT(s->isListed({}), 15000);
    // The branches come in the peer's order, which is not alphabetical, so sorting them would
    // break this comparison.
    QCOMPARE(s->branches({}), (QStringList{"Plant", "Demo", "Writable"}));
    QCOMPARE(s->leaves({}), QStringList());
    QCOMPARE(s->branches({"Plant"}), (QStringList{"Boiler", "Quality"}));
    QTRY_VERIFY_WITH_TIMEOUT(s->isListed({"Plant", "Boiler"}), 15000);
    QCOMPARE(s->leaves({"Plant", "Boiler"}), (QStringList{"Temperature", "Running", "Name"}));
    // Item IDs are the nodes' own IDs, in string form here and numeric (i=2001) for Running, not
    // the browse path.
    QCOMPARE(s->itemId({"Plant", "Boiler"}, "Temperature"), QStringLiteral("ns=1;s=Boiler.Temperature"));
    QCOMPARE(s->itemId({"Plant", "Boiler"}, "Running"), QStringLiteral("ns=1;i=2001"));
    QTRY_VERIFY_WITH_TIMEOUT(s->isListed({"Demo", "Boiler", "Burner"}), 15000);
    QCOMPARE(s->leaves({"Demo", "Boiler", "Burner"}), (QStringList{"Running", "Power", "Mode"}));
    QCOMPARE(s->itemId({"Demo", "Boiler", "Burner"}, "Power"),
             QStringLiteral("ns=1;s=Demo.Boiler.Burner.Power"));
    // hasBranch answers false for a name that is not there, while itemId and branches throw
    // OpcError for one.
    QVERIFY(s->hasBranch({"Demo"}, "Pumps"));
    QVERIFY(!s->hasBranch({"Demo"}, "Server"));
    QVERIFY_THROWS_EXCEPTION(OpcError, s->itemId({"Plant", "Boiler"}, "Missing"));
    QVERIFY_THROWS_EXCEPTION(OpcError, s->branches({"Nowhere"}));

    // The browser of the component walks the same tree.
    OpcBrowser* browser = c.server.browser();
    browser->moveToRoot();
    QVERIFY(browser->moveDown(QStringLiteral("Writable")));
    QVERIFY(browser->isListed());
    browser->showLeafs();
    // The 12 leaves under Writable match the 12 types written in writeEachType.
    QCOMPARE(browser->items().size(), 12);
    QCOMPARE(browser->itemIdOf(QStringLiteral("Int16")), QStringLiteral("ns=1;s=Writable.Int16"));
}

void TestUaDriver::valuesQualitiesAndTimes()
{
    Component c(m_peer.url());
    QVERIFY(c.open());
    QList<OpcItem*> changed;
    // Every item of every dataChange is appended, duplicates included, so changed.count(item) is
    // the number of changes for that item.
    connect(&c.server, &OpcServer::dataChange, this, [&](const QList<OpcItem*>& items) { changed << items; });
    OpcGroup* g = c.server.addGroup(QStringLiteral("1"));
    const QStringList ids{"ns=1;s=Boiler.Temperature", "ns=1;i=2001",
                          "ns=1;s=Boiler.Name",        "ns=1;s=Plant.Quality.Uncertain",
                          "ns=1;s=Plant.Quality.Bad",  "ns=1;s=Demo.Tank.Profile",
                          "ns=1;s=No.Such.Node"};
    for (const QString& id : ids)
        g->addItem(id);
    // An ID without the ns= form is refused at once with OpcError and one error text.
    QVERIFY_THROWS_EXCEPTION(OpcError, g->addItem(QStringLiteral("Boiler.Temperature")));
    // A count of 1 means none of the seven IDs above raised an error when added, not even
    // No.Such.Node.
    QCOMPARE(c.errors.size(), 1);
    QVERIFY2(c.errors.first().contains("is not an OPC UA node id"), qPrintable(c.errors.first()));

    const auto items = itemsById(g);
    // Waits until every item, including the missing node, has been reported at least once.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(ids.cbegin(), ids.cend(), [&](const QString& id) { return changed.contains(items[id]); }),
        20000);
    const double temperature = items["ns=1;s=Boiler.Temperature"]->value().toDouble();
    QVERIFY2(temperature >= 20 && temperature < 30,
             qPrintable(items["ns=1;s=Boiler.Temperature"]->valueText()));
    // 192 is the quality the tests expect of a good value from the peer; the drop to 0 in
    // lostServerComesBack marks the loss of it.
    QCOMPARE(items["ns=1;s=Boiler.Temperature"]->quality(), 192);
    const QDateTime stamp = items["ns=1;s=Boiler.Temperature"]->timeStamp();
    // qAbs allows for the clocks differing either way, within a minute.
    QVERIFY2(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 60, qPrintable(stamp.toString(Qt::ISODate)));
    QCOMPARE(items["ns=1;i=2001"]->valueText(), QStringLiteral("1"));
    QCOMPARE(items["ns=1;s=Boiler.Name"]->valueText(), QStringLiteral("Boiler 1"));
    // An array is shown as its elements, each followed by a semicolon: 1, 2.5 and 4 give
    // "1;2.5;4;".
    QCOMPARE(items["ns=1;s=Demo.Tank.Profile"]->valueText(), QStringLiteral("1;2.5;4;"));

    // The fixed source time that the peer gives both quality nodes, compared below with the items'
    // timestamps.
    const QDateTime fixed = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC).toLocalTime();
    // An uncertain value keeps its number, 42.5, with quality 64.
    QCOMPARE(items["ns=1;s=Plant.Quality.Uncertain"]->quality(), 64);
    QCOMPARE(items["ns=1;s=Plant.Quality.Uncertain"]->valueText(), QStringLiteral("42.5"));
    QCOMPARE(items["ns=1;s=Plant.Quality.Uncertain"]->timeStamp(), fixed);
    // A bad node still carries its source time.
    QCOMPARE(items["ns=1;s=Plant.Quality.Bad"]->quality(), 0);
    QCOMPARE(items["ns=1;s=Plant.Quality.Bad"]->timeStamp(), fixed);
    // A node that does not exist gives quality 0 instead of an error when it is added.
    QCOMPARE(items["ns=1;s=No.Such.Node"]->quality(), 0);

    // The temperature keeps changing at the group's rate.
    const int before = int(changed.count(items["ns=1;s=Boiler.Temperature"]));
    // Asks for more than one further change, so a single late notification does not pass for a
    // steady rate.
    QTRY_VERIFY_WITH_TIMEOUT(changed.count(items["ns=1;s=Boiler.Temperature"]) > before + 1, 10000);
}

void TestUaDriver::writeEachType_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    // The text comes back through a data change read from the server, not as an echo of what was
    // written.
    QTest::addColumn<QString>("shown"); // the value text that comes back
    // Each row writes to the node ns=1;s=Writable.<type>; the integer rows use the ends of their
    // type's range.
    QTest::newRow("Boolean") << "Boolean"
                             << "1"
                             << "1";
    QTest::newRow("SByte") << "SByte"
                           << "-128"
                           << "-128";
    QTest::newRow("Byte") << "Byte"
                          << "255"
                          << "255";
    QTest::newRow("Int16") << "Int16"
                           << "-32768"
                           << "-32768";
    QTest::newRow("UInt16") << "UInt16"
                            << "65535"
                            << "65535";
    QTest::newRow("Int32") << "Int32"
                           << "-2147483648"
                           << "-2147483648";
    QTest::newRow("UInt32") << "UInt32"
                            << "4294967295"
                            << "4294967295";
    // Its magnitude is 2^53 + 1, which a double cannot hold exactly, so any pass through a double
    // would not give this exact text back.
    QTest::newRow("Int64") << "Int64"
                           << "-9007199254740993"
                           << "-9007199254740993";
    // 2^64 − 1, the largest UInt64.
    QTest::newRow("UInt64") << "UInt64"
                            << "18446744073709551615"
                            << "18446744073709551615";
    QTest::newRow("Float") << "Float"
                           << "2.5"
                           << "2.5";
    QTest::newRow("Double") << "Double"
                            << "-1234.5678"
                            << "-1234.5678";
    // A non-ASCII text has to come back unchanged.
    QTest::newRow("String") << "String"
                            << "Котёл 1"
                            << "Котёл 1";
    // A decimal that is a whole number is taken for an integer type and shown as 12; writeRefused
    // shows that 1.5 is refused.
    QTest::newRow("whole number as decimal") << "Int32"
                                             << "12.0"
                                             << "12";
}

void TestUaDriver::writeEachType()
{
    QFETCH(QString, type);
    QFETCH(QString, text);
    QFETCH(QString, shown);
    Component c(m_peer.url());
    QVERIFY(c.open());
    OpcGroup* g = c.server.addGroup(QStringLiteral("1"));
    OpcItem* item = g->addItem(QStringLiteral("ns=1;s=Writable.%1").arg(type));
    QSignalSpy changes(&c.server, &OpcServer::dataChange);
    // An error list that is empty right after the call means the write was not refused
    // synchronously.
    item->write(text);
    QVERIFY2(c.errors.isEmpty(), qPrintable(c.errors.join(u'\n')));
    // Waits for the server's own value to arrive in a data change.
    QTRY_COMPARE_WITH_TIMEOUT(item->valueText(), shown, 15000);
    QCOMPARE(item->quality(), 192);
}

void TestUaDriver::writeRefused_data()
{
    QTest::addColumn<QString>("itemId");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");
    // Each reason is a part of the error text; only the read-only row is refused by the server,
    // while the others refuse the text against the node's type.
    QTest::newRow("out of range") << "ns=1;s=Writable.Byte"
                                  << "256"
                                  << "256 is outside the range of Byte (0 to 255)";
    QTest::newRow("negative unsigned") << "ns=1;s=Writable.UInt32"
                                       << "-1"
                                       << "-1 is outside the range of UInt32";
    QTest::newRow("not whole") << "ns=1;s=Writable.Int16"
                               << "1.5"
                               << "1.5 is not a whole number, as Int16 needs";
    QTest::newRow("not a number") << "ns=1;s=Writable.Double"
                                  << "warm"
                                  << "\"warm\" is not a number";
    QTest::newRow("not a boolean") << "ns=1;s=Writable.Boolean"
                                   << "2"
                                   << "\"2\" is not a Boolean";
    // 1e39 is beyond the largest Float, about 3.4e38.
    QTest::newRow("float overflow") << "ns=1;s=Writable.Float"
                                    << "1e39"
                                    << "1e39 is outside the range of Float";
    QTest::newRow("read-only")
        << "ns=1;s=Demo.Boiler.Temperature"
        << "10"
        << "the server refused the write to ns=1;s=Demo.Boiler.Temperature: BadNotWritable";
}

void TestUaDriver::writeRefused()
{
    QFETCH(QString, itemId);
    QFETCH(QString, text);
    QFETCH(QString, reason);
    Component c(m_peer.url());
    QVERIFY(c.open());
    OpcItem* item = c.server.addGroup(QStringLiteral("1"))->addItem(itemId);
    // A refused write throws and also sends the error signal once, and the session stays active.
    QVERIFY_THROWS_EXCEPTION(OpcError, item->write(text));
    QCOMPARE(c.errors.size(), 1);
    QVERIFY2(c.errors.first().contains(reason), qPrintable(c.errors.first()));
    QVERIFY(c.server.isActive());
}

void TestUaDriver::lostServerComesBack()
{
    Component c(m_peer.url());
    QVERIFY(c.open());
    QSignalSpy shutdown(&c.server, &OpcServer::serverShutdown);
    QSignalSpy reconnected(&c.server, &OpcServer::serverReconnected);
    OpcItem* temperature =
        c.server.addGroup(QStringLiteral("1"))->addItem(QStringLiteral("ns=1;s=Boiler.Temperature"));
    // Waits for a good value first, so that the drop to 0 after the kill can be seen.
    QTRY_COMPARE_WITH_TIMEOUT(temperature->quality(), 192, 15000);

    QSignalSpy changes(&c.server, &OpcServer::dataChange);
    LogCapture log;
    // Kills the shared peer; it is started again below for the later tests.
    m_peer.kill();
    QTRY_COMPARE_WITH_TIMEOUT(shutdown.size(), 1, 15000);
    // Losing the server keeps the component active and reconnecting, and the state changes from 1
    // to 2.
    QVERIFY(c.server.isActive());
    QVERIFY(c.server.isReconnecting());
    QCOMPARE(c.server.serverStatus().state, 2);
    // The frozen value is no longer good, and the item's readers learn it as a data change.
    QTRY_COMPARE_WITH_TIMEOUT(temperature->quality(), 0, 15000);
    QVERIFY(!changes.isEmpty());
    // The argument of dataChange is a QList<OpcItem*>; the last one must hold the item.
    QVERIFY(changes.last().first().value<QList<OpcItem*>>().contains(temperature));
    // The last value text is kept after the quality drops.
    QVERIFY(!temperature->valueText().isEmpty());
    // Only one log line mentions quality for the loss.
    QCOMPARE(log.linesContaining(QStringLiteral("quality")).size(), 1);

    // A write while the server is away fails with the reason and keeps the session.
    QVERIFY_THROWS_EXCEPTION(OpcError, temperature->write(QStringLiteral("1")));
    // The reason is the last error text, from the write just refused.
    QVERIFY2(c.errors.last().contains("not connected"), qPrintable(c.errors.last()));

    QString error;
    QVERIFY2(m_peer.start(&error), qPrintable(error));
    // Reconnects on its own with the same component; no setActive is called.
    QTRY_COMPARE_WITH_TIMEOUT(reconnected.size(), 1, 30000);
    QVERIFY(!c.server.isReconnecting());
    QCOMPARE(c.server.serverStatus().state, 1);
    // The same item of the same group gets values again.
    const QDateTime lost = QDateTime::currentDateTime();
    // A timestamp later than this moment proves a new value arrived after the reconnect.
    QTRY_VERIFY_WITH_TIMEOUT(temperature->timeStamp() > lost, 15000);
    QCOMPARE(temperature->quality(), 192);
    // The count stays at one, so the return to a good quality adds no further line.
    QCOMPARE(log.linesContaining(QStringLiteral("quality")).size(), 1);
    // The group and its single item are kept through the reconnect, not added again.
    QCOMPARE(c.server.findGroup(QStringLiteral("1"))->itemCount(), 1);
    // Only the one loss is reported; the reconnect sends no second shutdown.
    QCOMPARE(shutdown.size(), 1);
}

QTEST_GUILESS_MAIN(TestUaDriver)
#include "tst_uadriver.moc"
