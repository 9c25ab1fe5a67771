// The OPC component against the simulation server: connection, status, groups, browsing, data
// changes, shutdown and writes.
#include "opc/opcserver.h"
#include "opc/simserver.h"

#include <QCoreApplication>
#include <QLocale>
#include <QTest>

namespace {

std::shared_ptr<const SimAddressSpace> spaceOf(const QString& text)
{
    // Parses a test address space. A parse error stops the whole test run with its message.
    QString error;
    auto space = SimAddressSpace::parse(text, QStringLiteral("test"), &error);
    if (!space) qFatal("%s", qPrintable(error));
    return space;
}

// One item per line: ID with '/' between levels, type, access, kind and value. The vendor line
// feeds the server status. As the script test traces, Steps is 20 at start, 150 from 200 ms, -120
// from 400 ms, and 20 again from 600 ms when it repeats.
const QString kPlant = QStringLiteral(R"(
vendor: Test vendor
Top1      int   r   const value=1
A/A1      int   r   const value=2
A/B/B1    int   r   const value=3
A/A2      int   r   const value=4
$Sys      text  r   const value=x
C/C1      real  rw  const value=2.5
Top2      int   rw  const value=7
A/B/B2    bool  rw  const value=true
Steps     real  r   script value=20 +0.2=150 +0.4=-120 repeat=0.6
)");

// A component on the simulation server, paused so that the test drives its clock.
struct Rig
{
    OpcServer server;
    QStringList events;
    QList<QStringList> batches;

    explicit Rig(const QString& space = kPlant)
    {
        // The simulation driver is found by its program ID, then paused and given the space before
        // any connection, so the session starts with this space under the test's clock.
        auto* driver = dynamic_cast<SimulationDriver*>(server.driver(SimulationDriver::programId()));
        driver->setStartPaused(true);
        driver->setAddressSpace(spaceOf(space));
        server.setServerName(SimulationDriver::programId());
        // Each signal is recorded as text in events. Each data change becomes one batch of
        // "id=value text" entries, in the order the items arrive.
        QObject::connect(&server, &OpcServer::connected, [this] { events << QStringLiteral("connect"); });
        QObject::connect(&server, &OpcServer::disconnected,
                         [this] { events << QStringLiteral("disconnect"); });
        QObject::connect(&server, &OpcServer::serverShutdown,
                         [this](const QString& r) { events << QStringLiteral("shutdown:") + r; });
        QObject::connect(&server, &OpcServer::error,
                         [this](const QString& t, bool&) { events << QStringLiteral("error:") + t; });
        QObject::connect(&server, &OpcServer::dataChange, [this](const QList<OpcItem*>& items) {
            QStringList batch;
            for (OpcItem* i : items)
                batch << i->itemId() + QLatin1Char('=') + i->valueText();
            batches << batch;
        });
    }
    // qobject_cast gives null when the current session is not a simulation one.
    SimulationSession* sim() { return qobject_cast<SimulationSession*>(server.session()); }
    // Connects and puts the given items into group "1".
    OpcGroup* connectWith(const QStringList& ids, int rate = 100)
    {
        server.setActive(true);
        // The rate goes into the defaults before addGroup, because a group takes the defaults when
        // it is created.
        server.groupDefault().updateRate = rate;
        OpcGroup* g = server.addGroup(QStringLiteral("1"));
        for (const QString& id : ids)
            g->addItem(id);
        return g;
    }
    // Data changes and shutdowns reach the server as posted events, so nothing arrives until this
    // call sends them.
    void deliver() { QCoreApplication::sendPostedEvents(&server); }
};

// The walk the control makes: each level's leaves, then its branches depth first.
void walk(OpcBrowser* browser, QStringList& ids)
{
    browser->showBranches();
    // items() reflects the current level and filter, so both lists are copied before any move.
    const QStringList branches = browser->items();
    browser->showLeafs();
    const QStringList leaves = browser->items();
    for (const QString& leaf : leaves)
        ids << browser->itemIdOf(leaf);
    for (const QString& branch : branches)
        if (browser->moveDown(branch)) {
            walk(browser, ids);
            browser->moveUp();
        }
}

} // namespace

class TstOpcServer : public QObject
{
    Q_OBJECT

private slots:
    void serverListOffersTheSimulator()
    {
        QVERIFY(OpcServer::serverList().contains(QStringLiteral("Simulator.OPC.1")));
    }

    void connectAndDisconnectRaiseTheirEventsOnce()
    {
        Rig rig;
        // A repeated setActive with the same value raises no event, giving exactly one connect and
        // one disconnect.
        rig.server.setActive(true);
        rig.server.setActive(true);
        QVERIFY(rig.server.isActive());
        QVERIFY(rig.sim());
        rig.server.setActive(false);
        rig.server.setActive(false);
        QVERIFY(!rig.server.isActive());
        QCOMPARE(rig.events, QStringList({"connect", "disconnect"}));
    }

    void serverNamesThatConnect_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("program id") << "Simulator.OPC.1";
        QTest::newRow("other case") << "simulator.opc.1";
        // The program ID matches regardless of case, and the braced class ID connects too.
        QTest::newRow("class id") << "{6F1C3B2E-8A47-4D59-9E0B-2C7A5D13F846}";
    }
    void serverNamesThatConnect()
    {
        QFETCH(QString, name);
        Rig rig;
        rig.server.setServerName(name);
        rig.server.setActive(true);
        QVERIFY(rig.server.isActive());
    }

    void unknownServerNameFails_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("declined");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("unknown") << "Other.Server.1" << false;
        // Names are not trimmed, so a leading blank fails like an unknown name.
        QTest::newRow("blank around") << " Simulator.OPC.1" << false;
        // In this row the handler clears the raise flag, so setActive returns without throwing.
        // The error event is still recorded.
        QTest::newRow("handler declines the exception") << "" << true;
    }
    void unknownServerNameFails()
    {
        QFETCH(QString, name);
        QFETCH(bool, declined);
        Rig rig;
        QObject::connect(&rig.server, &OpcServer::error, [&](const QString&, bool& raise) {
            if (declined) raise = false;
        });
        rig.server.setServerName(name);
        bool thrown = false;
        try {
            rig.server.setActive(true);
        } catch (const OpcError& e) {
            thrown = true;
            QCOMPARE(e.text(), QStringLiteral("first define servername"));
        }
        QCOMPARE(thrown, !declined);
        // Either way the component stays inactive and emits exactly one error.
        QVERIFY(!rig.server.isActive());
        QCOMPARE(rig.events, QStringList{"error:first define servername"});
    }

    void changingANameSwitchesOff_data()
    {
        QTest::addColumn<QString>("computer");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("stillActive");
        // Setting the names the component already has keeps the connection. A different server or
        // computer name disconnects it. An empty computer name and "localhost" count as different.
        QTest::newRow("same names") << ""
                                    << "Simulator.OPC.1" << true;
        QTest::newRow("other server") << ""
                                      << "Other.Server.1" << false;
        QTest::newRow("other computer") << "localhost"
                                        << "Simulator.OPC.1" << false;
    }
    void changingANameSwitchesOff()
    {
        QFETCH(QString, computer);
        QFETCH(QString, server);
        QFETCH(bool, stillActive);
        Rig rig;
        rig.server.setActive(true);
        rig.server.setComputerName(computer);
        rig.server.setServerName(server);
        QCOMPARE(rig.server.isActive(), stillActive);
        QCOMPARE(rig.events.contains("disconnect"), !stillActive);
    }

    void stateNames_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("name");
        // Only states 1 to 5 have names; 0 and 6 give empty text.
        QTest::newRow("0") << 0 << "";
        QTest::newRow("1") << 1 << "running";
        QTest::newRow("2") << 2 << "failed";
        QTest::newRow("3") << 3 << "no config";
        QTest::newRow("4") << 4 << "suspended";
        QTest::newRow("5") << 5 << "test";
        QTest::newRow("6") << 6 << "";
    }
    void stateNames()
    {
        QFETCH(int, state);
        QFETCH(QString, name);
        Rig rig;
        rig.server.setActive(true);
        rig.sim()->setServerState(state);
        const OpcServer::Status status = rig.server.serverStatus();
        QCOMPARE(status.state, state);
        // The vendor comes from the "vendor:" line of the space.
        QCOMPARE(status.vendor, QStringLiteral("Test vendor"));
        QCOMPARE(OpcServer::stateName(status.state), name);
    }

    void groupsTakeTheDefaultsAndUniqueNames()
    {
        Rig rig;
        rig.server.setActive(true);
        OpcGroupDefaults& d = rig.server.groupDefault();
        d.updateRate = 250;
        d.deadBand = 0.5;
        d.isActive = false;
        // The defaults are copied into the group when it is created.
        OpcGroup* g = rig.server.addGroup(QStringLiteral("1"));
        QCOMPARE(g->updateRate(), 250);
        QCOMPARE(g->deadBand(), 0.5);
        QVERIFY(!g->isActive());
        QCOMPARE(rig.server.findGroup(QStringLiteral("1")), g);
        QCOMPARE(rig.server.findGroup(QStringLiteral("2")), nullptr);

        // An empty, blank or duplicate name throws OpcError and emits an error naming the group.
        // None of these calls adds a group.
        for (const QString& bad : {QString(), QStringLiteral("  "), QStringLiteral("1")})
            QVERIFY_THROWS_EXCEPTION(OpcError, rig.server.addGroup(bad));
        QCOMPARE(rig.server.groupCount(), 1);
        QVERIFY(rig.events.last().startsWith("error:Group \"1\""));

        rig.server.clearGroups();
        QCOMPARE(rig.server.groupCount(), 0);
        QCOMPARE(rig.server.findGroup(QStringLiteral("1")), nullptr);
        rig.server.setActive(false);
        // Without a connection, addGroup throws.
        QVERIFY_THROWS_EXCEPTION(OpcError, rig.server.addGroup(QStringLiteral("1")));
    }

    void updateRateIsGranted_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("granted");
        // Requests below SimulationSession::minimumRate, 0 included, are granted that minimum.
        // setUpdateRate follows the same rule after creation.
        QTest::newRow("1 ms") << 1 << SimulationSession::minimumRate;
        QTest::newRow("0 ms") << 0 << SimulationSession::minimumRate;
        QTest::newRow("minimum") << SimulationSession::minimumRate << SimulationSession::minimumRate;
        QTest::newRow("100 ms") << 100 << 100;
        QTest::newRow("100 s") << 100000 << 100000;
    }
    void updateRateIsGranted()
    {
        QFETCH(int, requested);
        QFETCH(int, granted);
        Rig rig;
        OpcGroup* g = rig.connectWith({}, requested);
        QCOMPARE(g->updateRate(), granted);
        g->setUpdateRate(1000);
        QCOMPARE(g->updateRate(), 1000);
        g->setUpdateRate(requested);
        QCOMPARE(g->updateRate(), granted);
    }

    void browseWalksLeavesThenBranchesDepthFirst_data()
    {
        QTest::addColumn<QString>("space");
        QTest::addColumn<QStringList>("ids");
        // The root leaves Top1, $Sys, Top2 and Steps come in file order. Then come branch A's
        // leaves A1 and A2, then A.B, then C. Browsing hides nothing, so "$Sys" is listed.
        QTest::newRow("nested") << kPlant << QStringList{"Top1", "$Sys",   "Top2",   "Steps", "A.A1",
                                                         "A.A2", "A.B.B1", "A.B.B2", "C.C1"};
        QTest::newRow("flat") << "X int r const\n$Y int r const\nZ int r const\n"
                              << QStringList{"X", "$Y", "Z"};
    }
    void browseWalksLeavesThenBranchesDepthFirst()
    {
        QFETCH(QString, space);
        QFETCH(QStringList, ids);
        Rig rig(space);
        rig.server.setActive(true);
        OpcBrowser* browser = rig.server.browser();
        browser->moveToRoot();
        QStringList walked;
        walk(browser, walked);
        QCOMPARE(walked, ids);
        // moveDown refuses X, a leaf in the flat space and absent from the nested one, and refuses
        // an unknown name.
        QVERIFY(!browser->moveDown(QStringLiteral("X")));
        QVERIFY(!browser->moveDown(QStringLiteral("Nowhere")));
    }

    void flatSpaceHasNoBranches()
    {
        Rig rig(QStringLiteral("X int r const\nY int r const\n"));
        rig.server.setActive(true);
        OpcBrowser* browser = rig.server.browser();
        browser->showBranches();
        QVERIFY(browser->items().isEmpty());
        browser->showLeafs();
        QCOMPARE(browser->items(), QStringList({"X", "Y"}));
        // itemIdOf throws for a name that is not a listed item.
        QVERIFY_THROWS_EXCEPTION(OpcError, browser->itemIdOf(QStringLiteral("Nope")));
    }

    void dataChangesArePostedOncePerRateWithChangedItemsOnly()
    {
        Rig rig;
        rig.connectWith({"Top1", "Top2", "C.C1"}, 100);
        SimulationSession* sim = rig.sim();

        // A tick only posts. The first batch holds every item in group order with its start value.
        sim->tick(0);
        QVERIFY(rig.batches.isEmpty()); // posted, not called
        rig.deliver();
        QCOMPARE(rig.batches, (QList<QStringList>{{"Top1=1", "Top2=7", "C.C1=2.5"}}));

        // Two writes before the next due time fold into one, so only Top2=9 is reported.
        sim->setValue(QStringLiteral("Top2"), 8);
        sim->setValue(QStringLiteral("Top2"), 9);
        // 60 ms falls short of the 100 ms rate; the next 40 ms reach it.
        sim->tick(60);
        rig.deliver();
        QCOMPARE(rig.batches.size(), 1); // not due yet
        sim->tick(40);
        rig.deliver();
        QCOMPARE(rig.batches.last(), QStringList{"Top2=9"});
        // A due tick with no changed item posts nothing.
        sim->tick(100);
        rig.deliver();
        QCOMPARE(rig.batches.size(), 2); // nothing changed
    }

    void aScriptCrossesItsLimitsAtKnownMoments()
    {
        Rig rig;
        rig.connectWith({"Steps"}, 100);
        // Ticks fall at 0, 100 and so on up to 600 ms. Steps reports 20 at 0, 150 at 200, -120 at
        // 400 and 20 again at 600, and ticks without a change add no batch.
        for (int ms = 0; ms <= 600; ms += 100) {
            rig.sim()->tick(ms == 0 ? 0 : 100);
            rig.deliver();
        }
        QCOMPARE(rig.batches,
                 (QList<QStringList>{{"Steps=20"}, {"Steps=150"}, {"Steps=-120"}, {"Steps=20"}}));
    }

    // While the receiving thread does not turn its event loop, a group's changes wait in one event:
    // it then gets a single data change with the newest value of each item, in a stable order.
    void changesWaitingForAStalledReceiverAreFolded()
    {
        Rig rig;
        rig.connectWith({"Top1", "Top2", "C.C1", "Steps"}, 100);
        SimulationSession* sim = rig.sim();
        sim->tick(0);
        rig.deliver();
        QCOMPARE(rig.batches.size(), 1);

        // Trace: Top2=8 is posted at 100 ms. At 200 ms Top2 becomes 9 in its earlier place, and
        // Top1=5 and Steps=150 are appended. At 500 ms Steps=-120 replaces 150, and C.C1=1.5 comes
        // last. Each item keeps the place of its first change and shows its newest value.
        sim->setValue(QStringLiteral("Top2"), 8);
        sim->tick(100);
        sim->setValue(QStringLiteral("Top1"), 5);
        sim->setValue(QStringLiteral("Top2"), 9);
        sim->tick(100); // Steps becomes 150
        sim->setValue(QStringLiteral("C.C1"), 1.5);
        sim->tick(300); // Steps becomes -120
        // Nothing was delivered while the receiver did not run.
        QCOMPARE(rig.batches.size(), 1);
        rig.deliver();
        QCOMPARE(rig.batches, (QList<QStringList>{{"Top1=1", "Top2=7", "C.C1=2.5", "Steps=20"},
                                                  {"Top2=9", "Top1=5", "Steps=-120", "C.C1=1.5"}}));

        sim->setValue(QStringLiteral("Top1"), 6); // a change after the delivery goes into a new event
        sim->tick(100);
        rig.deliver();
        QCOMPARE(rig.batches.last(), QStringList({"Top1=6", "Steps=20"})); // the script starts again
    }

    void itemsCarryQualityAndLocalTimeStamp()
    {
        Rig rig;
        OpcGroup* g = rig.connectWith({"Top1"});
        OpcItem* item = g->item(0);
        // Before the first delivery, an item has quality 0 and an invalid time stamp.
        QCOMPARE(item->quality(), 0);
        QVERIFY(!item->timeStamp().isValid());
        rig.sim()->tick(0);
        rig.deliver();
        QCOMPARE(item->quality(), 192);
        QCOMPARE(item->timeStamp().timeSpec(), Qt::LocalTime);
        // The stamp is in local time and within an hour of the current time.
        QVERIFY(qAbs(item->timeStamp().secsTo(QDateTime::currentDateTime())) < 3600);
        // A change of quality alone reaches the item at the next due tick; the value text stays
        // "1".
        rig.sim()->setQuality(QStringLiteral("Top1"), 0);
        rig.sim()->tick(100);
        rig.deliver();
        QCOMPARE(item->quality(), 0);
        QCOMPARE(item->valueText(), QStringLiteral("1"));
    }

    void valueTextFollowsTheLocale_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("text");
        // Under the Russian locale, reals use a comma and no digit grouping. At most 15
        // significant digits are shown, so 0.1 + 0.2 reads "0,3". Values that need more than 15
        // integer digits after rounding, and tiny ones such as 1.5e-7, take exponent form with a
        // two-digit exponent. Negative zero reads "0".
        QTest::newRow("real") << "real" << QVariant(12.7) << "12,7";
        QTest::newRow("negative real") << "real" << QVariant(-0.5) << "-0,5";
        QTest::newRow("large real, no grouping") << "real" << QVariant(1234567.25) << "1234567,25";
        QTest::newRow("whole real") << "real" << QVariant(100.0) << "100";
        QTest::newRow("17 digits shown as 15")
            << "real" << QVariant(103.25751537483652) << "103,257515374837";
        QTest::newRow("0.1 + 0.2") << "real" << QVariant(0.1 + 0.2) << "0,3";
        QTest::newRow("1e20") << "real" << QVariant(1e20) << "1E+20";
        QTest::newRow("negative zero") << "real" << QVariant(-0.0) << "0";
        QTest::newRow("18 digits") << "real" << QVariant(123456789012345678.0) << "1,23456789012346E+17";
        QTest::newRow("15 nines") << "real" << QVariant(999999999999999.0) << "999999999999999";
        QTest::newRow("rounds up to 1e15") << "real" << QVariant(999999999999999.9) << "1E+15";
        QTest::newRow("small") << "real" << QVariant(0.000123456789012345678) << "0,000123456789012346";
        QTest::newRow("tiny") << "real" << QVariant(1.5e-7) << "1,5E-07";
        QTest::newRow("int") << "int" << QVariant(-15) << "-15";
        // Bool true reads "1". An array lists each element followed by ';', and an empty array
        // gives empty text.
        QTest::newRow("bool") << "bool" << QVariant(true) << "1";
        QTest::newRow("text") << "text" << QVariant("a b") << "a b";
        QTest::newRow("empty text") << "text" << QVariant("") << "";
        QTest::newRow("array") << "array" << QVariant(QVariantList{1, 2.5}) << "1;2,5;";
        QTest::newRow("empty array") << "array" << QVariant(QVariantList{}) << "";
    }
    void valueTextFollowsTheLocale()
    {
        QFETCH(QString, type);
        QFETCH(QVariant, value);
        QFETCH(QString, text);
        // The saved default is restored before the comparison, because a failing QCOMPARE returns
        // from the test and would leave the Russian default in place.
        const QLocale saved;
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        // The space holds one writable item V of the row's type.
        Rig rig(QStringLiteral("V %1 rw const\n").arg(type));
        OpcGroup* g = rig.connectWith({"V"});
        // The start tick and the change after it are both sent by the one deliver call, and the
        // item ends with the written value.
        rig.sim()->tick(0);
        QVERIFY(rig.sim()->setValue(QStringLiteral("V"), value));
        rig.sim()->tick(100);
        rig.deliver();
        QLocale::setDefault(saved);
        QCOMPARE(g->item(0)->valueText(), text);
    }

    void shutdownRaisesItsEventThenDisconnects()
    {
        Rig rig;
        rig.connectWith({"Top1"});
        // The shutdown is only posted. The component stays active until delivery, then emits the
        // shutdown with its reason, disconnects and drops its groups.
        rig.sim()->announceShutdown(QStringLiteral("maintenance"));
        QVERIFY(rig.server.isActive());
        rig.deliver();
        QCOMPARE(rig.events, QStringList({"connect", "shutdown:maintenance", "disconnect"}));
        QVERIFY(!rig.server.isActive());
        QCOMPARE(rig.server.groupCount(), 0);
    }

    void latePostsAreDropped_data()
    {
        QTest::addColumn<QString>("step");
        QTest::newRow("disconnected") << "off";
        QTest::newRow("reconnected") << "off-on";
        QTest::newRow("groups cleared") << "clear";
    }
    void latePostsAreDropped()
    {
        QFETCH(QString, step);
        Rig rig;
        rig.connectWith({"Top1", "Top2"});
        // A data change and a shutdown are posted before the step. After disconnecting,
        // reconnecting or clearing groups, delivery must report no batch. The shutdown is dropped
        // as well, except that after clearGroups it may still arrive.
        rig.sim()->tick(0);
        rig.sim()->announceShutdown(QStringLiteral("late"));
        if (step == "clear") {
            rig.server.clearGroups();
        } else {
            rig.server.setActive(false);
            // The reconnection creates a new group with the same name, and the old posts must not
            // reach it.
            if (step == "off-on") rig.connectWith({"Top1"});
        }
        rig.deliver();
        QVERIFY(rig.batches.isEmpty());
        QVERIFY(!rig.events.contains("shutdown:late") || step == "clear");
    }

    void itemsOutliveAHandlerThatDisconnects_data()
    {
        QTest::addColumn<bool>("disconnect");
        QTest::newRow("disconnect") << true;
        QTest::newRow("clear groups") << false;
    }
    void itemsOutliveAHandlerThatDisconnects()
    {
        QFETCH(bool, disconnect);
        Rig rig;
        rig.connectWith({"Top1", "Top2"});
        QStringList seen;
        // The handler tears down the groups at the first item, and the loop still reads every item
        // of the batch. So items handed to a handler stay readable through the rest of that
        // handler.
        QObject::connect(&rig.server, &OpcServer::dataChange, [&](const QList<OpcItem*>& items) {
            for (OpcItem* item : items) {
                disconnect ? rig.server.setActive(false) : rig.server.clearGroups();
                seen << item->itemId() + QLatin1Char('=') + item->valueText();
            }
        });
        rig.sim()->tick(0);
        rig.deliver();
        QCOMPARE(seen, QStringList({"Top1=1", "Top2=7"}));
        QCOMPARE(rig.server.groupCount(), 0);
    }

    void writeGoesToTheServer_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("result");
        // Writes take text and convert it to the item's type: "-15" to int, "1000" to real, and
        // "0" to bool, which reads back as "0".
        QTest::newRow("int from text") << "Top2" << QVariant("-15") << "Top2=-15";
        QTest::newRow("real from text") << "C.C1" << QVariant("1000") << "C.C1=1000";
        QTest::newRow("bool from number text") << "A.B.B2" << QVariant("0") << "A.B.B2=0";
        // A read-only item or text that does not convert makes write throw. The error event
        // carries the same text.
        QTest::newRow("read-only") << "Top1" << QVariant("5") << "error:Item \"Top1\" is read-only";
        QTest::newRow("not a number")
            << "C.C1" << QVariant("abc") << "error:Value \"abc\" does not suit item \"C.C1\" of type real";
    }
    void writeGoesToTheServer()
    {
        QFETCH(QString, id);
        QFETCH(QVariant, value);
        QFETCH(QString, result);
        Rig rig;
        OpcGroup* g = rig.connectWith({id});
        rig.sim()->tick(0);
        rig.deliver();
        // The batch of start values is cleared, so the single batch after the write holds the
        // written value alone.
        rig.batches.clear();
        try {
            g->item(0)->write(value);
        } catch (const OpcError& e) {
            QCOMPARE(QStringLiteral("error:") + e.text(), result);
            QCOMPARE(rig.events.last(), result);
            return;
        }
        rig.sim()->tick(100);
        rig.deliver();
        QCOMPARE(rig.batches, QList<QStringList>{{result}});
    }

    void unknownItemIsRefused()
    {
        Rig rig;
        OpcGroup* g = rig.connectWith({});
        // An unknown ID throws, emits an error naming it, and leaves the group empty.
        QVERIFY_THROWS_EXCEPTION(OpcError, g->addItem(QStringLiteral("Nope")));
        QCOMPARE(rig.events.last(), QStringLiteral("error:Unknown item ID \"Nope\""));
        QCOMPARE(g->itemCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TstOpcServer)
#include "tst_opcserver.moc"
