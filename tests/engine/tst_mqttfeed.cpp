// The MQTT feed against a real Mosquitto broker, fed by the router from the simulation server:
// the birth from the tables, a pass of changes sent by metric position, and a write command that
// reaches the item.
#include "engine/engine.h"
#include "engine/mqttfeed.h"
#include "mosquittobroker.h"
#include "opc/opcserver.h"
#include "opc/simserver.h"
#include "sparkplugcheck.h"
#include "support/pausedsimulation.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using sparkplug::DataType;
using sparkplug::Metric;
using sparkplug::Payload;

namespace {

// Group and node names are shared by the feed's settings and the listener, so the listener
// subscribes to the same topics the feed publishes on.
const QString kGroup = QStringLiteral("Plant");
const QString kNode = QStringLiteral("Feed");
// In this address space C is the item whose channel row gets a limit in init(), and 500 is the
// value C keeps when a write does not reach it.
const QString kSpace = QStringLiteral(R"(
A   int   rw const value=7
B   real  r  const value=2.75
C   int   rw const value=500
)");

// Returns the first metric with this exact name, or nullptr; callers dereference the result
// directly, so the name must be in the payload.
const Metric* find(const Payload& payload, const QString& name)
{
    for (const Metric& m : payload.metrics)
        if (m.name == name) return &m;
    return nullptr;
}

// Metric values of a data message by alias, as "alias=value".
QStringList byAlias(const Payload& data)
{
    QStringList out;
    // A metric without an alias prints as 0, so it cannot be mistaken for a real alias, which
    // starts at 1 in these tests.
    for (const Metric& m : data.metrics)
        out << QStringLiteral("%1=%2").arg(m.alias.value_or(0)).arg(m.value.toString());
    return out;
}

} // namespace

class TestMqttFeed : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<OpcServer> m_server;
    std::unique_ptr<Engine> m_engine;
    std::unique_ptr<MqttFeed> m_feed;

    // The server is built with the simulation driver, so its session is a SimulationSession.
    SimulationSession* session() { return qobject_cast<SimulationSession*>(m_server->session()); }
    // One pass of the server's changes through the router.
    void pass()
    {
        // The tick at the minimum rate produces the changes, and sending posted events delivers
        // dataChange to the engine before pass() returns.
        session()->tick(SimulationSession::minimumRate);
        QCoreApplication::sendPostedEvents(m_server.get());
    }

    // Each setting is applied in list order, and the test expects the feed to be running once the
    // last one is set.
    void startFeed(const QString& url)
    {
        const QList<std::pair<QString, QString>> settings = {{QStringLiteral("url"), url},
                                                             {QStringLiteral("group"), kGroup},
                                                             {QStringLiteral("node"), kNode},
                                                             {QStringLiteral("writes"), QStringLiteral("1")},
                                                             {QStringLiteral("en"), QStringLiteral("1")}};
        for (const auto& [key, value] : settings)
            m_feed->setSetting(key, value);
    }

private slots:
    void init()
    {
        m_server = std::make_unique<OpcServer>();
        pausedSimulation(*m_server, kSpace);
        m_server->setServerName(SimulationDriver::programId());
        m_server->setActive(true);
        // The default update rate is set before the group is added, so the group ticks at the same
        // minimum rate that pass() uses.
        m_server->groupDefault().updateRate = SimulationSession::minimumRate;
        OpcGroup* g = m_server->addGroup(QStringLiteral("1"));
        m_engine = std::make_unique<Engine>();
        std::vector<ItemRow> rows;
        // Item rows 0, 1 and 2 hold A, B and C, and the birth's aliases 1 to 3 follow this order.
        for (const QString& id : {"A", "B", "C"}) {
            ItemRow row;
            row.item = g->addItem(id);
            row.id = id;
            rows.push_back(row);
        }
        m_engine->items().append(std::move(rows));
        ChannelTable& chans = m_engine->channels();
        // Channel rows are C then A, so their alarm metrics get aliases 4 and 5 in that order.
        // setMax(0, ...) below sets the limit of 600 on C's row.
        for (const QString& id : {"C", "A"})
            chans.append(ChannelRow::newChannel(id, QStringLiteral("0:00:00")));
        chans.setMax(0, QStringLiteral("600"));
        // Alarm reports are off, so an alarm only changes metric values and writes no report file.
        m_engine->alarms().reportOn = false;
        connect(m_server.get(), &OpcServer::dataChange, m_engine.get(),
                [this](const QList<OpcItem*>& items) { m_engine->process(items); });
        m_feed = std::make_unique<MqttFeed>(m_engine->items(), m_engine->channels(), m_engine->alarms());
        m_feed->bdSeqPath = m_dir.filePath(QStringLiteral("mqtt-bdseq.txt"));
        m_feed->setInterval(0);
        m_engine->router().setMqttOutlet(m_feed.get());
        // An initial pass fills the tables with the starting values, so the birth carries 7, 2.75
        // and 500.
        session()->tick(0);
        QCoreApplication::sendPostedEvents(m_server.get());
    }

    void cleanup()
    {
        m_feed.reset();
        m_engine.reset();
        m_server.reset();
    }

    void birthThenPassesByPosition()
    {
        MosquittoBroker broker;
        MOSQUITTO_START(broker);
        SparkplugListener listener(kGroup, kNode);
        LISTEN(listener, broker.port());
        startFeed(broker.url());
        QVERIFY(m_feed->running());

        TAKE(birth, listener, "NBIRTH");
        QStringList names;
        for (const Metric& m : birth.metrics)
            if (m.alias && *m.alias <= 5) names << QStringLiteral("%1 %2").arg(*m.alias).arg(m.name);
        QCOMPARE(names, QStringList({"1 A", "2 B", "3 C", "4 Alarms/C", "5 Alarms/A"}));
        QCOMPARE(find(birth, QStringLiteral("C"))->type, DataType::Int32);
        // C starts at 500, which is below the limit of 600, so its alarm metric is born false.
        QCOMPARE(find(birth, QStringLiteral("Alarms/C"))->value, QVariant(false));

        // One pass with two items: their metrics and the alarm metric of each channel row, by alias.
        session()->setValue(QStringLiteral("C"), 650);
        session()->setValue(QStringLiteral("A"), 8);
        pass();
        TAKE(data, listener, "NDATA");
        QStringList got = byAlias(data);
        got.sort();
        QCOMPARE(got, QStringList({"1=8", "3=650", "4=true", "5=false"}));

        // Back within the limit.
        session()->setValue(QStringLiteral("C"), 10);
        pass();
        TAKE(next, listener, "NDATA");
        got = byAlias(next);
        got.sort();
        QCOMPARE(got, QStringList({"3=10", "4=false"}));
    }

    void acknowledgmentMetricsFollowTheAlarm()
    {
        MosquittoBroker broker;
        MOSQUITTO_START(broker);
        SparkplugListener listener(kGroup, kNode);
        LISTEN(listener, broker.port());
        QHash<QString, MqttFeed::AckMetric> acks;
        // Captions missing from the hash give a default-constructed AckMetric through
        // QHash::value. An ack source set before startFeed adds three metrics per channel row to
        // the birth.
        m_feed->setAckSource([&acks](const QString& caption) { return acks.value(caption); });
        startFeed(broker.url());

        TAKE(birth, listener, "NBIRTH");
        QStringList names;
        // Aliases 6 to 11 follow the channel rows in order, C then A, with three metrics each.
        for (const Metric& m : birth.metrics)
            if (m.alias && *m.alias > 5 && *m.alias <= 11)
                names << QStringLiteral("%1 %2").arg(*m.alias).arg(m.name);
        QCOMPARE(names, QStringList({"6 Alarms/C/Acked", "7 Alarms/C/AckedBy", "8 Alarms/C/Unnotified",
                                     "9 Alarms/A/Acked", "10 Alarms/A/AckedBy", "11 Alarms/A/Unnotified"}));
        QCOMPARE(find(birth, QStringLiteral("Alarms/A/Acked"))->type, DataType::Boolean);
        QCOMPARE(find(birth, QStringLiteral("Alarms/A/AckedBy"))->type, DataType::String);

        // The three fields map to the Acked, AckedBy and Unnotified metrics, in that order, as the
        // expected aliases 9 to 11 show.
        acks.insert(QStringLiteral("A"), {true, QStringLiteral("+79160000001"), false});
        // ackChanged publishes only the named row's three metrics, not a whole pass.
        m_feed->ackChanged(QStringLiteral("A"));
        TAKE(acked, listener, "NDATA");
        QCOMPARE(byAlias(acked), QStringList({"9=true", "10=+79160000001", "11=false"}));

        acks.insert(QStringLiteral("C"), {false, QString(), true});
        m_feed->ackChanged(QStringLiteral("C"));
        TAKE(unnotified, listener, "NDATA");
        QCOMPARE(byAlias(unnotified), QStringList({"6=false", "7=", "8=true"}));
    }

    void withoutTwoWayThereAreNoAcknowledgmentMetrics()
    {
        MosquittoBroker broker;
        MOSQUITTO_START(broker);
        SparkplugListener listener(kGroup, kNode);
        LISTEN(listener, broker.port());
        startFeed(broker.url());
        TAKE(birth, listener, "NBIRTH");
        // With no ack source set, the birth must carry no Acked metric at all.
        for (const Metric& m : birth.metrics)
            QVERIFY2(!m.name.endsWith(QLatin1String("/Acked")), qPrintable(m.name));
    }

    void writeCommandReachesTheChannelItem_data()
    {
        QTest::addColumn<quint64>("alias");
        QTest::addColumn<int>("expectedC");
        // Alias 3 is C, which has a channel row, so the write of 42 must reach the item. Alias 2
        // is B, which has none, so C keeps 500.
        QTest::newRow("channel item") << quint64(3) << 42;
        QTest::newRow("no channel") << quint64(2) << 500;
    }
    void writeCommandReachesTheChannelItem()
    {
        QFETCH(quint64, alias);
        QFETCH(int, expectedC);
        MosquittoBroker broker;
        MOSQUITTO_START(broker);
        SparkplugListener listener(kGroup, kNode);
        LISTEN(listener, broker.port());
        startFeed(broker.url());
        TAKE(birth, listener, "NBIRTH");
        QVERIFY(m_feed->node());
        // The command is sent only once the node reports Connected, so it is not sent while the
        // node is still connecting.
        QTRY_COMPARE_WITH_TIMEOUT(m_feed->node()->state(), MqttEdgeNode::State::Connected, kSparkplugWaitMs);
        QSignalSpy writes(m_feed->node(), &MqttEdgeNode::writeRequested);
        // The data type follows the item's kind: Int32 for C and Double for B.
        const DataType type = alias == 3 ? DataType::Int32 : DataType::Double;
        listener.command(
            Payload{0, {}, {Metric{{}, alias, 0, type, alias == 3 ? QVariant(42) : QVariant(1.5), {}}}});
        // The node signals the write request, and C's value is read right after, with no further
        // waiting.
        QVERIFY(writes.wait(kSparkplugWaitMs));
        QCOMPARE(session()->value(QStringLiteral("C")).toInt(), expectedC);
    }
};

QTEST_GUILESS_MAIN(TestMqttFeed)
#include "tst_mqttfeed.moc"
