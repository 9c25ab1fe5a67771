// The control as a Sparkplug B edge node against a real Mosquitto broker: the [MQTT] keys of the
// settings file, the item and alarm metrics of a simulation, write commands and a refused login.
#include "control/scramble.h"
#include "mosquittobroker.h"
#include "opc/simserver.h"
#include "sparkplugcheck.h"
#include "support/controlfixture.h"

#include <QFile>
#include <QtTest>

using sparkplug::Metric;
using sparkplug::Payload;

namespace {

const QString kGroup = QStringLiteral("Plant");
const QString kNode = QStringLiteral("Gateway 1");
const QString kUser = QStringLiteral("gateway");
const QString kPassword = QStringLiteral("mqtt-secret");
const char* kSpace = "A real rw const value=0\n"
                     "B real rw const value=0\n";

const Metric* find(const Payload& payload, const QString& name)
{
    for (const Metric& m : payload.metrics)
        if (m.name == name) return &m;
    return nullptr;
}

const Metric* findAlias(const Payload& payload, quint64 alias)
{
    for (const Metric& m : payload.metrics)
        if (m.alias == alias) return &m;
    return nullptr;
}

} // namespace

class TestMqttE2e : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void itemsAndAlarmsAsMetrics();
    void writeCommands_data();
    void writeCommands();
    void refusedLogin();
    void bdSeqCarriesOverARestart();

private:
    // The control with the [MQTT] keys given, connected to the two-item simulation, channel A (MAX 100).
    void createForm(const QString& password, bool writes);
    // Births until one carries the channel's alarm metric.
    std::optional<Payload> fullBirth(SparkplugListener& listener);
    void change(const QString& id, double value);

    MosquittoBroker m_broker{MosquittoOptions{{{kUser, kPassword}}, false}};
    std::unique_ptr<ControlFixture> m_f;
    TTSMS* m_form = nullptr;
    SimulationSession* m_session = nullptr;
};

void TestMqttE2e::initTestCase()
{
    MOSQUITTO_START(m_broker);
}

void TestMqttE2e::init()
{
    m_f = std::make_unique<ControlFixture>();
}

void TestMqttE2e::cleanup()
{
    m_form = nullptr;
    m_session = nullptr;
    m_f.reset();
}

void TestMqttE2e::createForm(const QString& password, bool writes)
{
    QFile ini(m_f->hostFolder() + QStringLiteral("host.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(
        QStringLiteral(
            "[MQTT]\r\nurl=%1\r\ngroup=%2\r\nnode=%3\r\nuser=%4\r\npassword=%5\r\nwrites=%6\r\nen=1\r\n")
            .arg(m_broker.url(), kGroup, kNode, kUser, ScramblePin(password), writes ? "1" : "0")
            .toUtf8());
    ini.close();
    m_form = m_f->create();
    QVERIFY(m_f->connectSimulation(QString::fromLatin1(kSpace)));
    m_session = m_f->simulation();
    QVERIFY(m_session);
    m_session->tick(0);
    ReportListModel* list = m_form->chann->list();
    list->addRow(QStringLiteral("A"),
                 {QStringLiteral("0"), QStringLiteral("-"), QStringLiteral("-100"), QStringLiteral("100"),
                  QStringLiteral("Boiler overheat"), QStringLiteral("-"), QStringLiteral("+380xxxxxxxxx")});
    m_form->AddChannelSeries(QStringLiteral("A"));
}

std::optional<Payload> TestMqttE2e::fullBirth(SparkplugListener& listener)
{
    for (int i = 0; i < 10; ++i) {
        auto birth = listener.take(QStringLiteral("NBIRTH"));
        if (!birth) return std::nullopt;
        if (find(*birth, QStringLiteral("Alarms/A"))) return birth;
    }
    return std::nullopt;
}

void TestMqttE2e::change(const QString& id, double value)
{
    QVERIFY(m_session->setValue(id, value));
    m_session->tick(1000);
}

void TestMqttE2e::itemsAndAlarmsAsMetrics()
{
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, m_broker.port(), kUser, kPassword);
    createForm(kPassword, false);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->mqttState->text(), QStringLiteral("MQTT: connected"), kSparkplugWaitMs);

    const auto birth = fullBirth(listener);
    QVERIFY2(birth, "no birth with the channel's alarm metric");
    QCOMPARE(birth->seq, std::optional<quint64>(0));
    const Metric* a = find(*birth, QStringLiteral("A"));
    const Metric* b = find(*birth, QStringLiteral("B"));
    const Metric* alarm = find(*birth, QStringLiteral("Alarms/A"));
    QVERIFY(a && b && alarm && find(*birth, QStringLiteral("bdSeq")));
    QCOMPARE(a->quality, std::optional<qint32>(192));
    QCOMPARE(alarm->type, sparkplug::DataType::Boolean);
    QCOMPARE(alarm->value, QVariant(false));

    // A crosses MAX: its value and its alarm metric come by alias (in one data message or two).
    change(QStringLiteral("A"), 150);
    std::optional<double> value;
    std::optional<bool> raised;
    for (int i = 0; i < 10 && !(value && raised); ++i) {
        TAKE(data, listener, "NDATA");
        for (const Metric& m : data.metrics) {
            QVERIFY(m.name.isEmpty());
            if (m.alias == a->alias) value = m.value.toDouble();
            if (m.alias == alarm->alias) raised = m.value.toBool();
        }
    }
    QCOMPARE(value, std::optional<double>(150.0));
    QCOMPARE(raised, std::optional<bool>(true));
    change(QStringLiteral("A"), 50);
    std::optional<bool> cleared;
    for (int i = 0; i < 10 && !cleared; ++i) {
        TAKE(data, listener, "NDATA");
        if (const Metric* m = findAlias(data, *alarm->alias)) cleared = m->value.toBool();
    }
    QCOMPARE(cleared, std::optional<bool>(false));

    // Switching the outlet off with the control says goodbye with the birth's bdSeq.
    const QVariant bdSeq = find(*birth, QStringLiteral("bdSeq"))->value;
    m_f->destroy();
    TAKE(death, listener, "NDEATH");
    QCOMPARE(find(death, QStringLiteral("bdSeq"))->value, bdSeq);
}

void TestMqttE2e::writeCommands_data()
{
    QTest::addColumn<bool>("writes");
    QTest::addColumn<QString>("metric");
    QTest::addColumn<double>("expected"); // the simulation's value afterwards
    QTest::newRow("writes off") << false << "A" << 0.0;
    QTest::newRow("channel item") << true << "A" << 77.0;
    QTest::newRow("not a channel") << true << "B" << 0.0;
}

void TestMqttE2e::writeCommands()
{
    QFETCH(bool, writes);
    QFETCH(QString, metric);
    QFETCH(double, expected);
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, m_broker.port(), kUser, kPassword);
    createForm(kPassword, writes);
    QVERIFY(fullBirth(listener));

    // A refused write says so in the log; a channel's item takes the value.
    if (expected == 0.0) QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused")));
    Payload command;
    command.metrics.append(Metric{metric, std::nullopt, 0, sparkplug::DataType::Double, 77.0, std::nullopt});
    listener.command(command);
    if (expected != 0.0)
        QTRY_COMPARE_WITH_TIMEOUT(m_session->value(metric).toDouble(), expected, kSparkplugWaitMs);
    else
        QTest::qWait(3000); // nothing is to happen: give the command time to arrive
    QCOMPARE(m_session->value(metric).toDouble(), expected);
}

void TestMqttE2e::refusedLogin()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("user name or password")));
    createForm(QStringLiteral("guess"), false);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->mqttState->text(), QStringLiteral("MQTT: reconnecting"),
                              kSparkplugWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        m_form->sb1->text().contains(QStringLiteral("the broker refused the user name or password")),
        kSparkplugWaitMs);
    // The password shows nowhere.
    QVERIFY(!m_form->sb1->text().contains(QStringLiteral("guess")));
}

// A new control in the same host folder (as after a restart of the host, or a killed one) births with
// the next bdSeq, never the one the broker's will of the last session carries.
void TestMqttE2e::bdSeqCarriesOverARestart()
{
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, m_broker.port(), kUser, kPassword);
    createForm(kPassword, false);
    const auto first = fullBirth(listener);
    QVERIFY(first);
    const quint64 bdSeq = find(*first, QStringLiteral("bdSeq"))->value.toULongLong();
    m_f->destroy();
    TAKE(death, listener, "NDEATH");
    QCOMPARE(find(death, QStringLiteral("bdSeq"))->value.toULongLong(), bdSeq);

    m_form = m_f->create();
    const auto next = listener.take(QStringLiteral("NBIRTH"));
    QVERIFY(next);
    QCOMPARE(find(*next, QStringLiteral("bdSeq"))->value.toULongLong(), (bdSeq + 1) % 256);
}

QTEST_MAIN(TestMqttE2e)
#include "tst_mqtt_e2e.moc"
