// The OPC connection's states and status texts against the simulation server, its browse into the
// item table and its data changes into the router; the status page's rows from the tables.
#include "engine/engine.h"
#include "engine/opcconnection.h"
#include "engine/statuspagesource.h"
#include "opc/opcserver.h"
#include "opc/simserver.h"
#include "support/pausedsimulation.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

namespace {

// The vendor line feeds the Vendor status text. Plant/B and Plant/C are browsed as Plant.B and
// Plant.C, and $Hidden is left out, so the table holds three rows.
const QString kSpace = QStringLiteral(R"(
vendor: Test vendor
A       int   r  const value=7
Plant/B real  r  const value=2.75
Plant/C int   rw const value=500
$Hidden int   r  const value=1
)");

using State = OpcConnection::State;
using Field = OpcConnection::StatusField;

} // namespace

class TestOutlets : public QObject
{
    Q_OBJECT

    std::unique_ptr<OpcServer> m_server;
    std::unique_ptr<Engine> m_engine;
    std::unique_ptr<OpcConnection> m_opc;

    SimulationSession* session() { return qobject_cast<SimulationSession*>(m_server->session()); }
    // Takes the first argument of each recorded emission, so the result lists the states in the
    // order they were signalled.
    QList<State> states(const QSignalSpy& spy)
    {
        QList<State> out;
        for (const QList<QVariant>& args : spy)
            out << args.first().value<State>();
        return out;
    }
    // Connects and waits until the browse has filled the item table.
    bool connectAndBrowse()
    {
        // The spy is created before connectTo, so a browseFinished emitted during the call is
        // still recorded; the wait is capped at 10 seconds.
        QSignalSpy browsed(m_opc.get(), &OpcConnection::browseFinished);
        m_opc->connectTo(SimulationDriver::programId());
        return browsed.wait(10000);
    }

private slots:
    void init()
    {
        m_server = std::make_unique<OpcServer>();
        pausedSimulation(*m_server, kSpace);
        m_engine = std::make_unique<Engine>();
        m_opc = std::make_unique<OpcConnection>(m_server.get(), m_engine->items());
        // The router is subscribed here, so data changes after the browse reach the item table.
        m_opc->followServer(&m_engine->router());
    }

    void cleanup()
    {
        m_opc.reset();
        m_engine.reset();
        m_server.reset();
    }

    void connectBrowsesIntoTheTable()
    {
        QSignalSpy spy(m_opc.get(), &OpcConnection::stateChanged);
        QCOMPARE(m_opc->state(), State::Disconnected);
        QVERIFY(connectAndBrowse());
        // A connect that browses signals exactly one state change, straight to Connected.
        QCOMPARE(states(spy), QList<State>{State::Connected});
        QCOMPARE(m_opc->statusText(Field::State), QStringLiteral("running"));
        QCOMPARE(m_opc->statusText(Field::Server), SimulationDriver::programId());
        QCOMPARE(m_opc->statusText(Field::Vendor), QStringLiteral("Test vendor"));
        const ItemTable& items = m_engine->items();
        QCOMPARE(items.count(), 3);
        QStringList ids;
        for (int i = 0; i < items.count(); ++i) {
            ids << items.row(i).id;
            // Each browsed row's client handle equals its table row, and the data group holds the
            // same item object at that index.
            QCOMPARE(items.row(i).item->clientHandle(), i);
            QCOMPARE(m_opc->dataGroup()->item(i), items.row(i).item);
        }
        QCOMPARE(ids, QStringList({"A", "Plant.B", "Plant.C"}));

        // A data change reaches the table through the router.
        session()->tick(0);
        // The value arrives through queued events, so QTRY polls. B's 2.75 is held as the integer
        // 2, while the full text stays in the row's text.
        QTRY_VERIFY(items.row(1).hasValue);
        QCOMPARE(items.row(1).value, 2);
        QCOMPARE(items.row(2).value, 500);
    }

    void ends_data()
    {
        QTest::addColumn<bool>("shutdown");
        QTest::addColumn<QString>("serverText");
        QTest::newRow("switched off") << false << SimulationDriver::programId();
        // A shutdown announced by the server and a disconnect by the client both end in a single
        // Disconnected. They differ only in the Server status text.
        QTest::newRow("server shut down") << true << QStringLiteral("Disconnect from Server");
    }
    void ends()
    {
        QFETCH(bool, shutdown);
        QFETCH(QString, serverText);
        QVERIFY(connectAndBrowse());
        QSignalSpy spy(m_opc.get(), &OpcConnection::stateChanged);
        QSignalSpy cleared(&m_engine->items(), &ItemTable::cleared);
        if (shutdown)
            session()->announceShutdown(QStringLiteral("maintenance"));
        else
            m_opc->disconnectFrom();
        QTRY_COMPARE(states(spy), QList<State>{State::Disconnected});
        // Disconnecting empties the item table and signals that it did so.
        QVERIFY(!cleared.isEmpty());
        QCOMPARE(m_engine->items().count(), 0);
        QCOMPARE(m_opc->statusText(Field::State), QStringLiteral("stop"));
        QCOMPARE(m_opc->statusText(Field::Server), serverText);
        QCOMPARE(m_opc->statusText(Field::Vendor), QStringLiteral("not connected"));
        QVERIFY(!m_opc->browsing());
    }

    void unknownServerStaysDisconnected()
    {
        QSignalSpy spy(m_opc.get(), &OpcConnection::stateChanged);
        // The failing connect throws and signals no state change, yet it still leaves a Server
        // status text to show.
        QVERIFY_THROWS_EXCEPTION(OpcError, m_opc->connectTo(QStringLiteral("No.Such.Server")));
        QVERIFY(spy.isEmpty());
        QCOMPARE(m_opc->state(), State::Disconnected);
        QVERIFY(!m_opc->statusText(Field::Server).isEmpty());
    }

    void pageRowsFromTables_data()
    {
        QTest::addColumn<bool>("allItems");
        QTest::addColumn<QStringList>("expected");
        // Cells are value, time, min, max, template and phone. With all items shown, a row with no
        // value gets "-" for value and time and empty channel cells.
        QTest::newRow("all items") << true
                                   << QStringList{"A|7|0:00:00||||", "Plant.B|-|-||||",
                                                  "Plant.C|500|0:00:00||||"};
        // In channel mode the rows follow the channel table, C before A, and take value and time
        // from the channel row, not the item. A's "-" and "t0" are its own channel texts.
        QTest::newRow("channels") << false
                                  << QStringList{"Plant.C|500|0:00:00|1|900|alarm %v|+380501234567",
                                                 "A|-|t0|||Текст SMS|"};
    }
    void pageRowsFromTables()
    {
        QFETCH(bool, allItems);
        QFETCH(QStringList, expected);
        ItemTable items;
        ChannelTable channels;
        ItemRow a, b, c;
        a.id = QStringLiteral("A");
        b.id = QStringLiteral("Plant.B");
        c.id = QStringLiteral("Plant.C");
        // Only A and C get a value and time, so B tests the row with no value.
        for (ItemRow* r : {&a, &c}) {
            r->hasValue = true;
            r->timeText = QStringLiteral("0:00:00");
        }
        a.valueText = QStringLiteral("7");
        c.valueText = QStringLiteral("500");
        items.append({a, b, c});
        ChannelRow ch = ChannelRow::newChannel(c.id, QStringLiteral("t0"));
        ch.valueText = QStringLiteral("500");
        ch.timeText = QStringLiteral("0:00:00");
        ch.min = ChannelLimit::fromText(QStringLiteral("1"));
        ch.max = ChannelLimit::fromText(QStringLiteral("900"));
        ch.templ = QStringLiteral("alarm %v");
        ch.phone = QStringLiteral("+380501234567");
        channels.append(ch);
        ChannelRow plain = ChannelRow::newChannel(a.id, QStringLiteral("t0"));
        plain.valueText = QStringLiteral("-");
        // Empty limits and no phone make the min, max and phone cells empty.
        plain.min = {};
        plain.max = {};
        plain.templ = QStringLiteral("Текст SMS");
        plain.phone.clear();
        channels.append(plain);
        QStringList got;
        for (const StatusRow& r : statusPageRows(items, channels, allItems))
            got << (QStringList{r.caption} + QStringList(r.cells.begin(), r.cells.end())).join(u'|');
        QCOMPARE(got, expected);
    }
};

QTEST_GUILESS_MAIN(TestOutlets)
#include "tst_outlets.moc"
