// Server selection, connection and browsing of the control against the simulation server.
#include "support/controlfixture.h"
#include "opc/simserver.h"

#include <QtTest>

namespace {
const QString kSim = QStringLiteral("Simulator.OPC.1");

// Looks up the simulation server's driver in the form's component by its name. dynamic_cast gives
// null for a driver of another kind.
SimulationDriver* simDriver(TTSMS* form)
{
    return dynamic_cast<SimulationDriver*>(form->sopc->driver(kSim));
}

// Casts the component's current session to the simulation one, so a test can drive its clock and
// read its address space.
SimulationSession* simSession(TTSMS* form)
{
    return dynamic_cast<SimulationSession*>(form->sopc->session());
}

// Acts like a user: it picks the server text, checks the connect button, then runs the click
// handler inside form->guarded. serverNameErrors sees a failure from that handler as exactly one
// shown dialog.
void connectTo(TTSMS* form, const QString& server)
{
    form->srv->setCurrentText(server);
    form->bcn->setChecked(true);
    form->guarded("bcnClick", [form] { form->bcnClick(); });
}

// Collects the list's captions in row order, for comparing browse orders.
QStringList captions(TTSMS* form)
{
    QStringList out;
    for (int i = 0; i < form->lv->list()->count(); ++i)
        out << form->lv->list()->row(i)->caption;
    return out;
}
} // namespace

class TestConnect : public QObject
{
    Q_OBJECT
private slots:
    void serverListOffersSimulation();
    void connectShowsStatusAndRows();
    void browseOrder_data();
    void browseOrder();
    void serverNameErrors_data();
    void serverNameErrors();
    void uncheckingDisconnects();
    void shutdown();
    void updateRate();
    void dataChangeAfterListEmptied();
    void largeBrowseYieldsToEventLoop();
};

void TestConnect::serverListOffersSimulation()
{
    ControlFixture f;
    TTSMS* form = f.create();
    // The server list stays empty until the first drop-down fills it.
    QCOMPARE(form->srv->count(), 0);
    form->srvDropDown();
    QVERIFY(form->srv->findText(kSim) >= 0);
    const int n = form->srv->count();
    form->srvDropDown(); // a filled list is kept
    QCOMPARE(form->srv->count(), n);
}

void TestConnect::connectShowsStatusAndRows()
{
    ControlFixture f;
    TTSMS* form = f.create();
    // A paused start keeps the server from producing data changes by itself, so only the browse
    // result is seen.
    simDriver(form)->setStartPaused(true);
    connectTo(form, kSim);
    // The walk may go on after the click handler returns, so the checks wait until browsing ends.
    QTRY_VERIFY(!form->opcLink().browsing());
    QCOMPARE(form->sb0->text(), QStringLiteral("running"));
    QCOMPARE(form->sb1->text(), kSim);
    QVERIFY(!form->sb2->text().isEmpty());
    QVERIFY(form->sb2->text() != QStringLiteral("not connected"));

    const SimAddressSpace& space = simSession(form)->addressSpace();
    int plain = 0, dollar = 0;
    // Counts IDs with a leading '$' apart from the rest. At least one must exist, and the list
    // must hold exactly the others.
    for (int i = 0; i < space.itemCount(); ++i)
        space.item(i).id.startsWith(QLatin1Char('$')) ? ++dollar : ++plain;
    QVERIFY(dollar >= 1);
    QCOMPARE(form->lv->list()->count(), plain);
    for (int i = 0; i < form->lv->list()->count(); ++i) {
        const ReportRow* row = form->lv->list()->row(i);
        QVERIFY(!row->caption.startsWith(QLatin1Char('$')));
        // Before any data change, a row shows an empty first cell, "X" and three "-" placeholders.
        QCOMPARE(row->sub, QStringList({QString(), QStringLiteral("X"), QStringLiteral("-"),
                                        QStringLiteral("-"), QStringLiteral("-")}));
    }
    OpcGroup* group = form->opcLink().dataGroup();
    QVERIFY(group);
    // All shown items go into the component's single group, with dead band 0.
    QCOMPARE(form->sopc->groupCount(), 1);
    QCOMPARE(group->itemCount(), plain);
    QCOMPARE(group->deadBand(), 0.0);
    // Each item's client handle is the index of its list row, so the handle indexes straight into
    // the list.
    for (int i = 0; i < group->itemCount(); ++i)
        QCOMPARE(form->lv->list()->row(group->item(i)->clientHandle())->caption, group->item(i)->itemId());
}

void TestConnect::browseOrder_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("flat") << "A real r const value=1\nB real r const value=2\n$C real r const value=3\n"
                             "D real r const value=4\n"
                          << QStringList{"A", "B", "D"};
    // Each level lists its leaves before its branches, branches go depth first, and path parts are
    // joined by '.'. So the root leaves Top and Last precede P.X, P.Z and P.$Hidden, then P.Q.Y,
    // then R.W. Only full IDs that start with '$' are hidden: "$C" is dropped, but "P.$Hidden"
    // stays.
    QTest::newRow("nested")
        << "Top real r const value=1\nP/X real r const value=1\nP/Q/Y real r const value=1\n"
           "P/Z real r const value=1\nR/W real r const value=1\nLast real r const value=1\n"
           "P/$Hidden real r const value=1\n"
        << QStringList{"Top", "Last", "P.X", "P.Z", "P.$Hidden", "P.Q.Y", "R.W"};
}

void TestConnect::browseOrder()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    ControlFixture f;
    TTSMS* form = f.create();
    QString error;
    auto space = SimAddressSpace::parse(text, QStringLiteral("test"), &error);
    QVERIFY2(space, qPrintable(error));
    simDriver(form)->setAddressSpace(space);
    simDriver(form)->setStartPaused(true);
    connectTo(form, kSim);
    QTRY_VERIFY(!form->opcLink().browsing());
    QCOMPARE(captions(form), expected);
}

void TestConnect::serverNameErrors_data()
{
    QTest::addColumn<QString>("server");
    // An empty name and an unknown one end in the same message.
    QTest::newRow("empty") << QString();
    QTest::newRow("unknown") << QStringLiteral("No.Such.Server.1");
}

void TestConnect::serverNameErrors()
{
    QFETCH(QString, server);
    ControlFixture f;
    TTSMS* form = f.create();
    connectTo(form, server);
    QCOMPARE(form->sb1->text(), QStringLiteral("first define servername"));
    QCOMPARE(form->sb0->text(), QStringLiteral("stop"));
    QCOMPARE(form->sb2->text(), QStringLiteral("not connected"));
    // The button stays checked after the failure; only the connection stays off.
    QVERIFY(form->bcn->isChecked());
    QVERIFY(!form->sopc->isActive());
    // The failure that left the handler was shown to the user.
    QCOMPARE(f.dialogs()->shown.size(), 1);
    QCOMPARE(f.dialogs()->shown[0].text, QStringLiteral("first define servername"));
}

void TestConnect::uncheckingDisconnects()
{
    ControlFixture f;
    TTSMS* form = f.create();
    simDriver(form)->setStartPaused(true);
    connectTo(form, kSim);
    QTRY_VERIFY(!form->opcLink().browsing());
    QVERIFY(form->lv->list()->count() > 0);
    // Unchecking and then clicking disconnects at once and empties the item list.
    form->bcn->setChecked(false);
    form->bcnClick();
    QCOMPARE(form->sb0->text(), QStringLiteral("stop"));
    QCOMPARE(form->sb2->text(), QStringLiteral("not connected"));
    QCOMPARE(form->lv->list()->count(), 0);
    QVERIFY(!form->sopc->isActive());
}

void TestConnect::shutdown()
{
    ControlFixture f;
    TTSMS* form = f.create();
    simDriver(form)->setStartPaused(true);
    connectTo(form, kSim);
    QTRY_VERIFY(!form->opcLink().browsing());
    // The shutdown is handled later on the event loop, hence the wait for the component to go
    // inactive.
    simSession(form)->announceShutdown(QStringLiteral("maintenance"));
    QTRY_VERIFY(!form->sopc->isActive());
    QCOMPARE(form->sb0->text(), QStringLiteral("stop"));
    QCOMPARE(form->sb1->text(), QStringLiteral("Disconnect from Server"));
    QCOMPARE(form->sb2->text(), QStringLiteral("not connected"));
    QCOMPARE(form->lv->list()->count(), 0);
    // Unlike a user's disconnect, a server shutdown leaves the button checked.
    QVERIFY(form->bcn->isChecked());
}

void TestConnect::updateRate()
{
    ControlFixture f;
    TTSMS* form = f.create();
    simDriver(form)->setStartPaused(true);
    // A rate set while disconnected is kept and is taken by the group created when connecting.
    form->tm->setValue(700); // not connected: nothing happens, the next connection takes it
    QVERIFY(!form->opcLink().dataGroup());
    connectTo(form, kSim);
    QTRY_VERIFY(!form->opcLink().browsing());
    QCOMPARE(form->opcLink().dataGroup()->updateRate(), 700);
    form->tm->setValue(250);
    QCOMPARE(form->opcLink().dataGroup()->updateRate(), 250);
    // A request below the server's minimum is raised to that minimum.
    form->tm->setValue(1); // the server grants its own minimum
    QCOMPARE(form->opcLink().dataGroup()->updateRate(), SimulationSession::minimumRate);
}

void TestConnect::dataChangeAfterListEmptied()
{
    ControlFixture f;
    TTSMS* form = f.create();
    simDriver(form)->setStartPaused(true);
    connectTo(form, kSim);
    QTRY_VERIFY(!form->opcLink().browsing());
    SimulationSession* session = simSession(form);
    // tick(0) posts the first values. Row 0's value cell leaving "-" shows that they arrived.
    session->tick(0);
    QTRY_VERIFY(form->lv->list()->row(0)->sub[2] != QStringLiteral("-"));
    // ResetOpcStatus empties the list. The later tick's data change must not put rows back or
    // write to the removed ones; qWait gives that posted change time to arrive.
    form->ResetOpcStatus();
    QCOMPARE(form->lv->list()->count(), 0);
    session->tick(5000);
    QTest::qWait(50);
    QCOMPARE(form->lv->list()->count(), 0);
}

void TestConnect::largeBrowseYieldsToEventLoop()
{
    ControlFixture f;
    TTSMS* form = f.create();
    // 60000 generated items make a walk long enough that it is split across event loop turns.
    simDriver(form)->setAddressSpace(SimAddressSpace::generated(60000, 3));
    simDriver(form)->setStartPaused(true);
    connectTo(form, kSim);
    // The connect handler returned before the walk ended: the rest runs on the event loop.
    QVERIFY(form->opcLink().browsing());
    int turns = 0;
    QTimer ticker;
    // A zero-interval timer fires on turns of the event loop, so a positive count proves the loop
    // ran while the walk went on.
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start(0);
    QTRY_VERIFY_WITH_TIMEOUT(!form->opcLink().browsing(), 30000);
    QVERIFY(turns > 0);
    QCOMPARE(form->lv->list()->count(), 60000);
    QCOMPARE(form->lv->list()->row(0)->caption, QStringLiteral("Area1.Unit1.Tag1"));
}

QTEST_MAIN(TestConnect)
#include "tst_connect.moc"
