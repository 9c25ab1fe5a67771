// The edge node against a real Mosquitto broker, watched by a plain MQTT client of the test's own:
// birth, data and death; a killed node's registered death; a broker that goes away and comes back;
// rebirth and write commands; TLS; a refused password; values that wait while the broker is away; two
// nodes with the same client id. And which settings it refuses before connecting.
#include "logcapture.h"
#include "mosquittobroker.h"
#include "mqttedgenode.h"
#include "mqttworker.h"
#include "sparkplugcheck.h"

#include <QMutex>
#include <QSignalSpy>
#include <QtTest>

#include <mosquitto.h>

#include <cstdio>

using sparkplug::DataType;
using sparkplug::Metric;
using sparkplug::Payload;

namespace {

// Name of the environment variable that switches this binary into the child edge node. main checks
// it before running any test, and killedNodeLeavesItsDeath sets it to the broker's URL for the
// copy of itself that it starts.
constexpr char kChildUrl[] = "GW_MQTT_CHILD_URL";
// Upper bound for every wait on the broker, node states and signals. The client-id test allows
// three times this, because its backoff waits grow.
constexpr int kWaitMs = 20000;
// Group and node are shared by every node and listener in this file, so the listener sees the
// node's topics. sameClientIdIsToldAndBacksOff also spells out a client id that contains both
// values, so renaming them breaks that test.
const QString kGroup = QStringLiteral("Plant");
const QString kNode = QStringLiteral("Gateway 1");

// Builds a Metric with timestamp 0. Aggregate order is name, alias, timestamp, type, value,
// quality; an empty alias lets the node choose one.
Metric metric(QString name, std::optional<quint64> alias, DataType type, QVariant value,
              std::optional<qint32> quality = {})
{
    return Metric{std::move(name), alias, 0, type, std::move(value), quality};
}

// Three metrics without aliases. The node numbers them in this order, as birthDataAndDeath checks:
// Boiler.T 1, Pump.On 2, Alarms/Overheat 3.
QList<Metric> plant()
{
    return {metric(QStringLiteral("Boiler.T"), {}, DataType::Double, 81.5, 192),
            metric(QStringLiteral("Pump.On"), {}, DataType::Boolean, true),
            metric(QStringLiteral("Alarms/Overheat"), {}, DataType::Boolean, false)};
}

// Sets only URL, group and node. User, password and CA file stay at their defaults, and the tests
// change single fields from this base.
MqttSettings settingsFor(const QString& url)
{
    MqttSettings settings;
    settings.url = url;
    settings.group = kGroup;
    settings.node = kNode;
    return settings;
}

// Linear scan that returns the first metric with that name, or null. Some callers dereference the
// result directly when the birth must hold the metric.
const Metric* find(const Payload& payload, const QString& name)
{
    for (const Metric& m : payload.metrics)
        if (m.name == name) return &m;
    return nullptr;
}

// Returns an invalid QVariant for a missing metric, so a QCOMPARE against a real value fails
// instead of crashing.
QVariant valueOf(const Payload& payload, const QString& name)
{
    const Metric* m = find(payload, name);
    return m ? m->value : QVariant();
}

// Spins the event loop until the node reaches the state; returns false once kWaitMs has passed.
bool waitForState(const MqttEdgeNode& node, MqttEdgeNode::State state)
{
    return QTest::qWaitFor([&] { return node.state() == state; }, kWaitMs);
}

// Reads argument 1 of the last stateChanged emission as the reason text. Gives an empty string if
// the signal never fired.
QString lastReason(const QSignalSpy& spy)
{
    return spy.isEmpty() ? QString() : spy.last().at(1).toString();
}

} // namespace

class TstMqttEdgeNode : public QObject
{
    Q_OBJECT
private slots:
    void badSettings_data();
    void badSettings();
    void passwordNeedsTls_data();
    void passwordNeedsTls();
    void birthDataAndDeath();
    void killedNodeLeavesItsDeath();
    void brokerBackMeansNextBdSeq();
    void rebirthAndNewMetricSet();
    void writeCommands();
    void tls();
    void wrongPassword();
    void absentBrokerKeepsNewestValues();
    void sameClientIdIsToldAndBacksOff();
};

void TstMqttEdgeNode::badSettings_data()
{
    QTest::addColumn<MqttSettings>("settings");
    QTest::addColumn<QString>("reason");
    // Generic lambda: applies the row's change to a fresh copy of the valid base settings.
    const auto with = [](auto change) {
        MqttSettings settings = settingsFor(QStringLiteral("tcp://127.0.0.1:1883"));
        change(settings);
        return settings;
    };
    QTest::newRow("http") << with([](MqttSettings& s) { s.url = QStringLiteral("http://broker"); })
                          << QStringLiteral("is not tcp://host[:port] or ssl://host[:port]");
    // The error must quote the URL it refused, including the quotes.
    QTest::newRow("no host") << with([](MqttSettings& s) { s.url = QStringLiteral("tcp://:1883"); })
                             << QStringLiteral("\"tcp://:1883\" is not tcp://");
    QTest::newRow("a path") << with([](MqttSettings& s) { s.url = QStringLiteral("tcp://broker/x"); })
                            << QStringLiteral("is not tcp://");
    QTest::newRow("port 0") << with([](MqttSettings& s) { s.url = QStringLiteral("ssl://broker:0"); })
                            << QStringLiteral("is not tcp://");
    QTest::newRow("group with a slash")
        << with([](MqttSettings& s) { s.group = QStringLiteral("Plant/A"); })
        << QStringLiteral("the Sparkplug group ID \"Plant/A\" must not contain /");
    QTest::newRow("no node") << with([](MqttSettings& s) { s.node.clear(); })
                             << QStringLiteral("the edge node ID is empty");
    QTest::newRow("node with a wildcard") << with([](MqttSettings& s) { s.node = QStringLiteral("#"); })
                                          << QStringLiteral("must not contain /, + or #");
    QTest::newRow("password without user") << with([](MqttSettings& s) { s.password = QStringLiteral("x"); })
                                           << QStringLiteral("an MQTT password needs a user name");
    QTest::newRow("CA file missing") << with([](MqttSettings& s) {
        s.url = QStringLiteral("ssl://broker");
        s.caFile = QStringLiteral("/nonexistent/ca.crt");
    }) << QStringLiteral("the CA file \"/nonexistent/ca.crt\" cannot be read");
}

// start must refuse synchronously: it returns false, the node stays Off and not one stateChanged
// is emitted, so the settings are checked before any connection is tried.
void TstMqttEdgeNode::badSettings()
{
    QFETCH(MqttSettings, settings);
    QFETCH(QString, reason);
    MqttEdgeNode node;
    QSignalSpy states(&node, &MqttEdgeNode::stateChanged);
    QString error;
    QVERIFY(!node.start(settings, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    QCOMPARE(node.state(), MqttEdgeNode::State::Off);
    QCOMPARE(states.size(), 0);
}

// An empty error column means mqttTarget must accept the settings; otherwise the refusal reason
// must start with that text.
void TstMqttEdgeNode::passwordNeedsTls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error"); // empty: taken
    // Common start of every refusal. Rows append the host and hint where the message is expected
    // to name them.
    const QString refused = QStringLiteral("the MQTT password would go in clear to ");
    QTest::newRow("plain TCP to another host") << "tcp://broker.plant:1883"
                                               << "mqtt-secret" << refused + "broker.plant: use ssl://";
    QTest::newRow("mqtt:// to an address") << "mqtt://10.0.0.7"
                                           << "mqtt-secret" << refused + "10.0.0.7";
    // A host name that merely begins with 127. gets the same refusal as any remote host; only the
    // common prefix is checked.
    QTest::newRow("a name that only starts like loopback") << "tcp://127.plant.example"
                                                           << "mqtt-secret" << refused;
    QTest::newRow("TLS") << "ssl://broker.plant:8883"
                         << "mqtt-secret" << QString();
    // No password means nothing secret goes in clear, so plain TCP to a remote host is accepted.
    QTest::newRow("plain TCP without a password") << "tcp://broker.plant:1883" << QString() << QString();
    QTest::newRow("localhost") << "tcp://localhost:1883"
                               << "mqtt-secret" << QString();
    QTest::newRow("127.0.0.1") << "tcp://127.0.0.1:1883"
                               << "mqtt-secret" << QString();
    QTest::newRow("::1") << "tcp://[::1]:1883"
                         << "mqtt-secret" << QString();
}

// Calls mqttTarget directly, so no broker or node is needed. A user is always set, because a
// password without a user is refused for a different reason (see badSettings).
void TstMqttEdgeNode::passwordNeedsTls()
{
    QFETCH(QString, url);
    QFETCH(QString, password);
    QFETCH(QString, error);
    MqttSettings settings = settingsFor(url);
    settings.user = QStringLiteral("gateway");
    settings.password = password;
    QString why;
    const auto target = mqttTarget(settings, &why);
    if (error.isEmpty()) {
        // On success the target carries the password unchanged.
        QVERIFY2(target, qPrintable(why));
        QCOMPARE(target->password, password);
        return;
    }
    QVERIFY(!target);
    QVERIFY2(why.startsWith(error), qPrintable(why));
    // The refusal text must never echo the password itself.
    QVERIFY2(!why.contains(password), qPrintable(why));
}

void TstMqttEdgeNode::birthDataAndDeath()
{
    // Flow: birth on connect, one change sent at once, later changes held and merged until the
    // interval is cut, NDEATH on stop, then a new session with the next bdSeq.
    MosquittoBroker broker;
    MOSQUITTO_START(broker);
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, broker.port());

    MqttEdgeNode node;
    QSignalSpy states(&node, &MqttEdgeNode::stateChanged);
    QSignalSpy births(&node, &MqttEdgeNode::rebirthSent);
    node.setMetrics(plant());
    // An hour-long interval holds every change after the first until setInterval(0) below, so the
    // test decides when the second NDATA goes.
    node.setInterval(3600 * 1000);
    QString error;
    QVERIFY2(node.start(settingsFor(broker.url()), &error), qPrintable(error));
    // start returns at once in Connecting; the connection itself happens in the event loop.
    QCOMPARE(node.state(), MqttEdgeNode::State::Connecting);

    TAKE(birth, listener, "NBIRTH");
    QCOMPARE(birth.seq, std::optional<quint64>(0));
    QVERIFY(birth.timestamp > 0);
    // 5 = the three plant metrics plus bdSeq and Node Control/Rebirth.
    QCOMPARE(birth.metrics.size(), 5);
    QCOMPARE(valueOf(birth, QStringLiteral("bdSeq")), QVariant(qulonglong(0)));
    QCOMPARE(valueOf(birth, QStringLiteral("Node Control/Rebirth")), QVariant(false));
    const Metric* boiler = find(birth, QStringLiteral("Boiler.T"));
    QVERIFY(boiler);
    QCOMPARE(boiler->alias, std::optional<quint64>(1));
    QCOMPARE(boiler->type, DataType::Double);
    QCOMPARE(boiler->value, QVariant(81.5));
    QCOMPARE(boiler->quality, std::optional<qint32>(192));
    QCOMPARE(find(birth, QStringLiteral("Alarms/Overheat"))->alias, std::optional<quint64>(3));
    // rebirthSent fires once, carrying the birth's bdSeq, 0.
    QVERIFY(waitForState(node, MqttEdgeNode::State::Connected));
    QCOMPARE(births.size(), 1);
    QCOMPARE(births.first().first().toULongLong(), quint64(0));

    // The first change goes at once; what follows within the interval waits and goes in one message
    // (here when the interval is cut short), the newer of two values of the same metric winning.
    node.update(QStringLiteral("Pump.On"), false, 192, 1700000000100);
    // The first change goes straight out as seq 1 after the birth's 0. It is sent by alias 2 only,
    // with no name, and carries the timestamp given to update.
    TAKE(first, listener, "NDATA");
    QCOMPARE(first.seq, std::optional<quint64>(1));
    QCOMPARE(first.metrics.size(), 1);
    QVERIFY(first.metrics[0].name.isEmpty());
    QCOMPARE(first.metrics[0].alias, std::optional<quint64>(2));
    QCOMPARE(first.metrics[0].timestamp, quint64(1700000000100));
    QCOMPARE(first.metrics[0].value, QVariant(false));
    QCOMPARE(first.metrics[0].quality, std::optional<qint32>(192));

    // Boiler.T changes twice, with 83.5 at quality 0 the newer. Not.An.Item is not in the metric
    // set.
    node.update(QStringLiteral("Boiler.T"), 82.5, 192, 1700000000200);
    node.update(QStringLiteral("Alarms/Overheat"), true, 192, 1700000000300);
    node.update(QStringLiteral("Boiler.T"), 83.5, 0, 1700000000400);
    node.update(QStringLiteral("Not.An.Item"), 1, 192, 1700000000500);
    // A write command's round trip through the broker works as a barrier. Once it is back, any
    // NDATA for the held updates would have arrived too, so a count of one proves they were held.
    QSignalSpy writes(&node, &MqttEdgeNode::writeRequested);
    listener.command(Payload{0, {}, {metric({}, 2, DataType::Boolean, true)}});
    QVERIFY(QTest::qWaitFor([&] { return writes.size() == 1; }, kWaitMs));
    QCOMPARE(listener.count(QStringLiteral("NDATA")), 1);
    // Cutting the interval to 0 sends the held changes now.
    node.setInterval(0);
    TAKE(second, listener, "NDATA");
    QCOMPARE(second.seq, std::optional<quint64>(2));
    // Two metrics in alias order: Boiler.T with only its newest value (83.5, quality 0), then
    // Alarms/Overheat.
    QCOMPARE(second.metrics.size(), 2);
    QCOMPARE(second.metrics[0].alias, std::optional<quint64>(1));
    QCOMPARE(second.metrics[0].value, QVariant(83.5));
    QCOMPARE(second.metrics[0].quality, std::optional<qint32>(0));
    QCOMPARE(second.metrics[1].alias, std::optional<quint64>(3));
    QCOMPARE(second.metrics[1].value, QVariant(true));
    // One dropped value, matching the replaced Boiler.T 82.5. In absentBrokerKeepsNewestValues,
    // 1000 values of one metric count 999, and the unknown name adds nothing here.
    QCOMPARE(node.droppedCount(), quint64(1));

    node.stop();
    // stop is synchronous: the node is Off before the NDEATH is even read.
    QCOMPARE(node.state(), MqttEdgeNode::State::Off);
    TAKE(death, listener, "NDEATH");
    // NDEATH has no seq and one metric, the bdSeq of the birth it ends.
    QVERIFY(!death.seq);
    QCOMPARE(death.metrics.size(), 1);
    QCOMPARE(valueOf(death, QStringLiteral("bdSeq")), QVariant(qulonglong(0)));

    // A clean stop leaves no registered death behind: started again, the next birth (a new session,
    // the next bdSeq) is the only message after the one NDEATH.
    QVERIFY2(node.start(settingsFor(broker.url()), &error), qPrintable(error));
    TAKE(again, listener, "NBIRTH");
    // The restarted node opens a new session, so its birth carries bdSeq 1.
    QCOMPARE(valueOf(again, QStringLiteral("bdSeq")), QVariant(qulonglong(1)));
    // Still one NDEATH: the clean stop left no will for the broker to publish later.
    QCOMPARE(listener.count(QStringLiteral("NDEATH")), 1);
}

// Starts this same binary with kChildUrl set, so main runs runChild. The child prints "born 0"
// after its birth and is then killed outright. Only the broker can publish the NDEATH, which must
// carry the same bdSeq and no seq.
void TstMqttEdgeNode::killedNodeLeavesItsDeath()
{
    MosquittoBroker broker;
    MOSQUITTO_START(broker);
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, broker.port());

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildUrl), broker.url());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted());
    // Also stops waiting if the child exits, for example when its start fails and it returns 1;
    // readLine then does not give "born 0" and the test fails without waiting out kWaitMs.
    QVERIFY(
        QTest::qWaitFor([&] { return child.canReadLine() || child.state() != QProcess::Running; }, kWaitMs));
    QCOMPARE(child.readLine().trimmed(), QByteArray("born 0"));
    TAKE(birth, listener, "NBIRTH");
    // No NDEATH before the kill, so the one taken afterwards comes from the kill.
    QCOMPARE(listener.count(QStringLiteral("NDEATH")), 0);

    child.kill(); // SIGKILL: nothing of the node runs
    QVERIFY(child.waitForFinished());
    TAKE(death, listener, "NDEATH");
    QCOMPARE(valueOf(death, QStringLiteral("bdSeq")), valueOf(birth, QStringLiteral("bdSeq")));
    QVERIFY(!death.seq);
}

// The broker disappears under a connected node. The node goes to Reconnecting with a reason naming
// the broker's address. When the broker returns, a new session starts with bdSeq 1, and the value
// changed meanwhile travels in that birth, not in an NDATA.
void TstMqttEdgeNode::brokerBackMeansNextBdSeq()
{
    MosquittoBroker broker;
    MOSQUITTO_START(broker);
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, broker.port());

    MqttEdgeNode node;
    QSignalSpy states(&node, &MqttEdgeNode::stateChanged);
    node.setMetrics(plant());
    QString error;
    QVERIFY2(node.start(settingsFor(broker.url()), &error), qPrintable(error));
    TAKE(first, listener, "NBIRTH");
    QCOMPARE(valueOf(first, QStringLiteral("bdSeq")), QVariant(qulonglong(0)));
    QVERIFY(waitForState(node, MqttEdgeNode::State::Connected));

    broker.stop();
    QVERIFY(waitForState(node, MqttEdgeNode::State::Reconnecting));
    QVERIFY2(lastReason(states).contains(QStringLiteral("broker at 127.0.0.1:%1").arg(broker.port())),
             qPrintable(lastReason(states)));
    // A change made while disconnected, which should turn up in the next birth.
    node.update(QStringLiteral("Pump.On"), false, 192, 1700000000100);
    QVERIFY2(broker.start(&error), qPrintable(error));

    TAKE(second, listener, "NBIRTH");
    QCOMPARE(second.seq, std::optional<quint64>(0));
    QCOMPARE(valueOf(second, QStringLiteral("bdSeq")), QVariant(qulonglong(1)));
    QCOMPARE(valueOf(second, QStringLiteral("Pump.On")), QVariant(false));
    QVERIFY(waitForState(node, MqttEdgeNode::State::Connected));
    // No NDATA at all: the held Pump.On value reached the listener only through the new birth.
    QCOMPARE(listener.count(QStringLiteral("NDATA")), 0);

    // The next session's death carries the next bdSeq too. (The broker may have published the first
    // session's death when it went down.)
    node.stop();
    // Skips every NDEATH with bdSeq 0. The loop ends at the first one with another bdSeq, or with
    // an empty optional when none is left.
    std::optional<Payload> death;
    while ((death = listener.take(QStringLiteral("NDEATH"))) &&
           valueOf(*death, QStringLiteral("bdSeq")) == 0) {
    }
    QVERIFY(death);
    QCOMPARE(valueOf(*death, QStringLiteral("bdSeq")), QVariant(qulonglong(1)));
}

// A Node Control/Rebirth command gives a new NBIRTH with seq 0, the same bdSeq and current values.
// A new metric set while connected gives another birth, again with the same bdSeq, and aliases
// restart at 1.
void TstMqttEdgeNode::rebirthAndNewMetricSet()
{
    MosquittoBroker broker;
    MOSQUITTO_START(broker);
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, broker.port());

    MqttEdgeNode node;
    QSignalSpy births(&node, &MqttEdgeNode::rebirthSent);
    node.setMetrics(plant());
    QString error;
    QVERIFY2(node.start(settingsFor(broker.url()), &error), qPrintable(error));
    TAKE(birth, listener, "NBIRTH");
    node.update(QStringLiteral("Pump.On"), false, 192, 1700000000100);
    TAKE(data, listener, "NDATA");
    // The first change after the birth goes at once as seq 1.
    QCOMPARE(data.seq, std::optional<quint64>(1));

    listener.command(Payload{
        1700000000200, {}, {metric(QStringLiteral("Node Control/Rebirth"), {}, DataType::Boolean, true)}});
    TAKE(rebirth, listener, "NBIRTH");
    QCOMPARE(rebirth.seq, std::optional<quint64>(0));
    // A rebirth stays in the same session: its bdSeq equals the first birth's.
    QCOMPARE(valueOf(rebirth, QStringLiteral("bdSeq")), valueOf(birth, QStringLiteral("bdSeq")));
    // The rebirth reports the value set by the last update, not the one from setMetrics.
    QCOMPARE(valueOf(rebirth, QStringLiteral("Pump.On")), QVariant(false));
    // rebirthSent fires a second time, again with bdSeq 0.
    QVERIFY(QTest::qWaitFor([&] { return births.size() == 2; }, kWaitMs));
    QCOMPARE(births.last().first().toULongLong(), quint64(0));

    // A new item list: a birth of the new set, same bdSeq, aliases from 1 again.
    node.setMetrics({metric(QStringLiteral("Tank.Level"), {}, DataType::Float, 3.5f)});
    TAKE(newSet, listener, "NBIRTH");
    // Three metrics: Tank.Level plus the bdSeq and rebirth controls.
    QCOMPARE(newSet.metrics.size(), 3);
    QCOMPARE(find(newSet, QStringLiteral("Tank.Level"))->alias, std::optional<quint64>(1));
    QCOMPARE(valueOf(newSet, QStringLiteral("bdSeq")), QVariant(qulonglong(0)));
    // Pump.On left the set with the new list, so only Tank.Level is sent, as alias 1, and seq
    // restarts at 1 after the new birth.
    node.update(QStringLiteral("Pump.On"), true, 192, 1700000000300); // no longer one of ours
    node.update(QStringLiteral("Tank.Level"), 4.0f, 192, 1700000000400);
    TAKE(after, listener, "NDATA");
    QCOMPARE(after.seq, std::optional<quint64>(1));
    QCOMPARE(after.metrics.size(), 1);
    QCOMPARE(after.metrics[0].alias, std::optional<quint64>(1));
    QCOMPARE(after.metrics[0].value, QVariant(4.0f));
}

void TstMqttEdgeNode::writeCommands()
{
    MosquittoBroker broker;
    MOSQUITTO_START(broker);
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, broker.port());

    MqttEdgeNode node;
    QSignalSpy writes(&node, &MqttEdgeNode::writeRequested);
    node.setMetrics(plant());
    QString error;
    QVERIFY2(node.start(settingsFor(broker.url()), &error), qPrintable(error));
    TAKE(birth, listener, "NBIRTH");

    // One NCMD holding a write by alias 2 (Pump.On), a write by name (Boiler.T) and an unknown
    // name (Boiler.P).
    listener.command(Payload{1700000000200,
                             {},
                             {metric({}, 2, DataType::Boolean, false),
                              metric(QStringLiteral("Boiler.T"), {}, DataType::Double, 70.0),
                              metric(QStringLiteral("Boiler.P"), {}, DataType::Double, 1.0)}});
    // Exactly two writeRequested emissions, in the command's order, each with name then value; the
    // unknown Boiler.P is not reported.
    QVERIFY(QTest::qWaitFor([&] { return writes.size() == 2; }, kWaitMs));
    QCOMPARE(writes[0][0].toString(), QStringLiteral("Pump.On"));
    QCOMPARE(writes[0][1], QVariant(false));
    QCOMPARE(writes[1][0].toString(), QStringLiteral("Boiler.T"));
    QCOMPARE(writes[1][1], QVariant(70.0));
    // Only reported: nothing was sent for them, and no rebirth.
    QCOMPARE(listener.count(QStringLiteral("NDATA")), 0);
    QCOMPARE(listener.count(QStringLiteral("NBIRTH")), 1);
}

void TstMqttEdgeNode::tls()
{
    MosquittoBroker broker({{}, true});
    MOSQUITTO_START(broker);
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, broker.port());

    MqttEdgeNode node;
    // The TLS URL plus the CA file that matches the broker's certificate.
    MqttSettings settings = settingsFor(broker.tlsUrl());
    settings.caFile = broker.caFile();
    QString error;
    QVERIFY2(node.start(settings, &error), qPrintable(error));
    TAKE(birth, listener, "NBIRTH");
    QVERIFY(waitForState(node, MqttEdgeNode::State::Connected));
    node.stop();

    // A CA that did not sign the broker's certificate: no connection, and the reason says so.
    MqttEdgeNode stranger;
    QSignalSpy states(&stranger, &MqttEdgeNode::stateChanged);
    settings.caFile = broker.otherCaFile();
    settings.node = QStringLiteral("Gateway 2");
    QVERIFY2(stranger.start(settings, &error), qPrintable(error));
    QVERIFY(waitForState(stranger, MqttEdgeNode::State::Reconnecting));
    QVERIFY2(lastReason(states).contains(QStringLiteral("certificate verify failed")),
             qPrintable(lastReason(states)));
    // The listener still holds just the first node's birth.
    QCOMPARE(listener.count(QStringLiteral("NBIRTH")), 1);
}

// A broker with one user. The listener logs in correctly, while the node first uses a wrong
// password and then the right one.
void TstMqttEdgeNode::wrongPassword()
{
    MosquittoBroker broker({{{QStringLiteral("operator"), QStringLiteral("mqtt-secret")}}, false});
    MOSQUITTO_START(broker);
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, broker.port(), QStringLiteral("operator"), QStringLiteral("mqtt-secret"));

    MqttEdgeNode node;
    QSignalSpy states(&node, &MqttEdgeNode::stateChanged);
    MqttSettings settings = settingsFor(broker.url());
    settings.user = QStringLiteral("operator");
    settings.password = QStringLiteral("wrong");
    QString error;
    QVERIFY2(node.start(settings, &error), qPrintable(error));
    QVERIFY(waitForState(node, MqttEdgeNode::State::Reconnecting));
    // The refusal gives this exact reason, not a substring.
    QCOMPARE(lastReason(states), QStringLiteral("the broker refused the user name or password"));
    node.stop();

    // The same node object restarted with the correct password.
    settings.password = QStringLiteral("mqtt-secret");
    QVERIFY2(node.start(settings, &error), qPrintable(error));
    TAKE(birth, listener, "NBIRTH");
    // The refused CONNECT carried bdSeq 0 in its will: the broker had it, so it is not used again.
    QVERIFY(valueOf(birth, QStringLiteral("bdSeq")).toULongLong() > 0);
    QVERIFY(waitForState(node, MqttEdgeNode::State::Connected));
}

// The listener connects and the broker is then stopped, so the node starts with no broker. While
// away, 1000 values of one metric collapse to the newest, and that value, with its own timestamp,
// arrives in the birth once the broker returns.
void TstMqttEdgeNode::absentBrokerKeepsNewestValues()
{
    MosquittoBroker broker;
    MOSQUITTO_START(broker);
    SparkplugListener listener(kGroup, kNode); // its session waits in the broker while the broker is away
    LISTEN(listener, broker.port());
    broker.stop();

    MqttEdgeNode node;
    QSignalSpy states(&node, &MqttEdgeNode::stateChanged);
    node.setMetrics(plant());
    QString error;
    QVERIFY2(node.start(settingsFor(broker.url()), &error), qPrintable(error));
    // The reason for a broker that is not there says it cannot be reached.
    QVERIFY(waitForState(node, MqttEdgeNode::State::Reconnecting));
    QVERIFY2(lastReason(states).contains(QStringLiteral("cannot be reached")),
             qPrintable(lastReason(states)));

    // i runs 1..1000, so the last value is 90 + 1000 = 1090.0 with timestamp 1700000000000 + 1000
    // = 1700000001000.
    for (int i = 1; i <= 1000; ++i)
        node.update(QStringLiteral("Boiler.T"), 90.0 + i, 192, 1700000000000 + quint64(i));
    node.update(QStringLiteral("Pump.On"), false, 0, 1700000002000);
    // 1000 Boiler.T values minus the one kept = 999 dropped; the single Pump.On value drops
    // nothing.
    QCOMPARE(node.droppedCount(), quint64(999));

    QVERIFY2(broker.start(&error), qPrintable(error));
    TAKE(birth, listener, "NBIRTH");
    // bdSeq 0, unlike wrongPassword: no CONNECT reached a broker while it was away, so 0 was never
    // handed over.
    QCOMPARE(valueOf(birth, QStringLiteral("bdSeq")), QVariant(qulonglong(0)));
    QCOMPARE(valueOf(birth, QStringLiteral("Boiler.T")), QVariant(1090.0));
    QCOMPARE(find(birth, QStringLiteral("Boiler.T"))->timestamp, quint64(1700000001000));
    QCOMPARE(valueOf(birth, QStringLiteral("Pump.On")), QVariant(false));
    // Pump.On keeps the quality 0 it was given while offline.
    QCOMPARE(find(birth, QStringLiteral("Pump.On"))->quality, std::optional<qint32>(0));
    // Alarms/Overheat was never updated, so it keeps its value from setMetrics.
    QCOMPARE(valueOf(birth, QStringLiteral("Alarms/Overheat")), QVariant(false));
    QVERIFY(waitForState(node, MqttEdgeNode::State::Connected));
}

// Two nodes with the same group and node, so the same client id: the broker ends the older connection
// for each new one. Each says so and waits longer each time instead of taking the connection back
// every second; once one of them is gone, the other stays.
void TstMqttEdgeNode::sameClientIdIsToldAndBacksOff()
{
    MosquittoBroker broker;
    MOSQUITTO_START(broker);
    // Captures log output, both to show on failure and to find the backoff lines.
    LogCapture log;
    MqttEdgeNode first;
    MqttEdgeNode second;
    QSignalSpy firstStates(&first, &MqttEdgeNode::stateChanged);
    QSignalSpy secondStates(&second, &MqttEdgeNode::stateChanged);
    first.setMetrics(plant());
    second.setMetrics(plant());
    QString error;
    QVERIFY2(first.start(settingsFor(broker.url()), &error), qPrintable(error));
    QVERIFY(waitForState(first, MqttEdgeNode::State::Connected));
    // The second node gets identical settings, hence the same client id as the already connected
    // first node.
    QVERIFY2(second.start(settingsFor(broker.url()), &error), qPrintable(error));

    // The client id appears as gw- followed by group and node joined with hyphens.
    const QString told = QStringLiteral("another client uses the same client id \"gw-Plant-Gateway 1\"");
    // Searches every stateChanged reason a spy has recorded, not just the last one.
    const auto toldSpy = [&](const QSignalSpy& spy) {
        for (const QList<QVariant>& signal : spy)
            if (signal.at(1).toString().contains(told)) return true;
        return false;
    };
    // Either node may be the one told, so both spies are checked; on timeout the whole captured
    // log is printed.
    QVERIFY2(QTest::qWaitFor([&] { return toldSpy(firstStates) || toldSpy(secondStates); }, 3 * kWaitMs),
             qPrintable(log.lines().join(u'\n')));
    // 1 s, 2 s, 4 s: the waits grow while the connections keep being taken over.
    QVERIFY2(QTest::qWaitFor(
                 [&] { return !log.linesContaining(told).filter(QStringLiteral("next attempt in 4 s")).isEmpty(); },
                 3 * kWaitMs),
             qPrintable(log.linesContaining(QStringLiteral("MQTT:")).join(u'\n')));
    // No clash line names a 1 s wait; only the grown waits appear there.
    QVERIFY(log.linesContaining(told).filter(QStringLiteral("next attempt in 1 s")).isEmpty());

    second.stop();
    // Once the second node has stopped, the first ends up Connected.
    QVERIFY(waitForState(first, MqttEdgeNode::State::Connected));
}

// The child of killedNodeLeavesItsDeath: an edge node that says when its birth went out and waits to
// be killed.
static int runChild(const QString& url)
{
    // Runs until killed, with no exit path after a successful start.
    MqttEdgeNode node;
    node.setMetrics(plant());
    QObject::connect(&node, &MqttEdgeNode::rebirthSent, [](quint64 bdSeq) {
        // Flushed at once because stdout on a pipe is fully buffered, and the parent waits for a
        // complete line.
        std::printf("born %llu\n", static_cast<unsigned long long>(bdSeq));
        std::fflush(stdout);
    });
    QString error;
    // A refused start goes to stderr and ends the child with exit code 1, which the parent's wait
    // notices.
    if (!node.start(settingsFor(url), &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    return QCoreApplication::exec();
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Initialises libmosquitto once, before the branch, for both the child and the tests.
    mosquitto_lib_init();
    // When the variable is set, this process is killedNodeLeavesItsDeath's child and runs no
    // tests.
    if (qEnvironmentVariableIsSet(kChildUrl)) return runChild(qEnvironmentVariable(kChildUrl));
    TstMqttEdgeNode test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mqttedgenode.moc"
