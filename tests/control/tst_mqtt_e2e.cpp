// The control as a Sparkplug B edge node against a real Mosquitto broker: the [MQTT] keys of the
// settings file, the item and alarm metrics of a simulation, write commands and a refused login.
#include "settings/inifile.h"
#include "settings/scramble.h"
#include "mosquittobroker.h"
#include "mqtt/mqttworker.h"
#include "opc/simserver.h"
#include "sparkplugcheck.h"
#include "support/controlfixture.h"

#include <QFile>
#include <QJsonArray>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using sparkplug::DataType;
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

// The will's bdSeq of an MQTT 3.1.1 CONNECT packet; nullopt while the packet is incomplete.
std::optional<quint64> willBdSeq(const QByteArray& packet)
{
    qsizetype at = 1;
    qsizetype remaining = 0;
    for (int shift = 0; at < packet.size(); shift += 7) {
        const auto byte = quint8(packet[at++]);
        remaining |= qsizetype(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
    }
    if (packet.isEmpty() || quint8(packet[0]) != 0x10 || packet.size() < at + remaining) return std::nullopt;
    const auto field = [&](qsizetype* pos) {
        const qsizetype length = (quint8(packet[*pos]) << 8) | quint8(packet[*pos + 1]);
        const QByteArray bytes = packet.mid(*pos + 2, length);
        *pos += 2 + length;
        return bytes;
    };
    qsizetype pos = at;
    field(&pos); // protocol name
    pos += 4;    // level, flags, keep-alive
    field(&pos); // client id
    field(&pos); // will topic
    const auto will = sparkplug::decode(field(&pos), nullptr);
    const Metric* bdSeq = will ? find(*will, QStringLiteral("bdSeq")) : nullptr;
    return bdSeq ? std::optional<quint64>(bdSeq->value.toULongLong()) : std::nullopt;
}

// Collects the log lines while it lives, and passes them on.
class LogLines
{
public:
    LogLines() : m_previous(qInstallMessageHandler(&LogLines::handle)) { s_self = this; }
    ~LogLines()
    {
        qInstallMessageHandler(m_previous);
        s_self = nullptr;
    }
    QStringList containing(const QString& text) const
    {
        QMutexLocker lock(&m_mutex);
        return m_lines.filter(text);
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        {
            QMutexLocker lock(&s_self->m_mutex);
            s_self->m_lines.append(text);
        }
        s_self->m_previous(type, context, text);
    }

    static inline LogLines* s_self = nullptr;
    QtMessageHandler m_previous;
    mutable QMutex m_mutex;
    QStringList m_lines;
};

// A broker that takes a connection and its CONNECT but never answers.
class SilentBroker
{
public:
    bool listen() { return m_server.listen(QHostAddress::LocalHost); }
    QString url() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(m_server.serverPort()); }
    // The will's bdSeq of the next CONNECT that comes; nullopt when none comes. The connection then
    // stays open without an answer, or is closed when hangUp.
    std::optional<quint64> nextConnect(bool hangUp = false)
    {
        std::optional<quint64> bdSeq;
        QTest::qWaitFor(
            [&] {
                if (!m_client && m_server.hasPendingConnections())
                    m_client.reset(m_server.nextPendingConnection());
                if (m_client) bdSeq = willBdSeq(m_client->peek(m_client->bytesAvailable()));
                return bdSeq.has_value();
            },
            kSparkplugWaitMs);
        if (hangUp)
            m_client.reset();
        else if (m_client)
            m_held.push_back(std::move(m_client));
        return bdSeq;
    }

private:
    QTcpServer m_server;
    std::unique_ptr<QTcpSocket> m_client;
    std::vector<std::unique_ptr<QTcpSocket>> m_held;
};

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
    void bdSeqKeptBeforeConnecting();
    void bdSeqAdvancedForEveryConnect();
    void firstBirthCarriesTypedValues();
    void readmeExampleLoads();

private:
    // The control with the [MQTT] keys given, connected to the two-item simulation, channel A (MAX 100).
    void createForm(const QString& password, bool writes, const QString& url = {});
    // host.ini with the [MQTT] keys given, after the sections in before.
    void writeSettings(const QString& password, bool writes, const QString& url = {},
                       const QString& before = {});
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

void TestMqttE2e::writeSettings(const QString& password, bool writes, const QString& url,
                                const QString& before)
{
    QFile ini(m_f->hostFolder() + QStringLiteral("host.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(before.toUtf8());
    ini.write(
        QStringLiteral(
            "[MQTT]\r\nurl=%1\r\ngroup=%2\r\nnode=%3\r\nuser=%4\r\npassword=%5\r\nwrites=%6\r\nen=1\r\n")
            .arg(url.isEmpty() ? m_broker.url() : url, kGroup, kNode, kUser, ScramblePin(password),
                 writes ? "1" : "0")
            .toUtf8());
}

void TestMqttE2e::createForm(const QString& password, bool writes, const QString& url)
{
    writeSettings(password, writes, url);
    m_form = m_f->create();
    QVERIFY(m_f->connectSimulation(QString::fromLatin1(kSpace)));
    m_session = m_f->simulation();
    QVERIFY(m_session);
    m_session->tick(0);
    ChannelRow row = ChannelRow::newChannel(QStringLiteral("A"), QStringLiteral("-"));
    row.templ = QStringLiteral("Boiler overheat");
    m_form->engine().channels().append(row);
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
    LogLines log;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("user name or password")));
    createForm(QStringLiteral("guess"), false);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->mqttState->text(), QStringLiteral("MQTT: reconnecting"),
                              kSparkplugWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_form->statusMessage->text().contains(
                                 QStringLiteral("the broker refused the user name or password")),
                             kSparkplugWaitMs);
    // The password shows nowhere.
    QVERIFY(!m_form->statusMessage->text().contains(QStringLiteral("guess")));
    // One log line per attempt, saying when the next one comes.
    const QStringList lines = log.containing(QStringLiteral("the broker refused the user name or password"));
    QVERIFY(!lines.isEmpty());
    for (const QString& line : lines)
        QVERIFY2(line.contains(QStringLiteral("next attempt in")), qPrintable(line));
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

// The bdSeq a session's will carries is kept before the session connects: a control killed before
// its broker answered (or right after its birth) is followed by one that uses the next bdSeq.
void TestMqttE2e::bdSeqKeptBeforeConnecting()
{
    SilentBroker broker;
    QVERIFY(broker.listen());
    createForm(kPassword, false, broker.url());
    const auto first = broker.nextConnect();
    QVERIFY(first);
    QFile kept(m_f->hostFolder() + QStringLiteral("mqtt-bdseq.txt"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll().trimmed().toULongLong(), *first);
    kept.close();

    m_f->destroy();
    m_form = m_f->create();
    QCOMPARE(broker.nextConnect(), std::optional<quint64>((*first + 1) % 256));
}

// A CONNECT that got no answer may still have left its will with the broker: the next CONNECT, and
// the first one of a control started again, carry the next bdSeq.
void TestMqttE2e::bdSeqAdvancedForEveryConnect()
{
    SilentBroker broker;
    QVERIFY(broker.listen());
    createForm(kPassword, false, broker.url());
    const auto first = broker.nextConnect(true);
    QVERIFY(first);
    const auto second = broker.nextConnect(true);
    QCOMPARE(second, std::optional<quint64>((*first + 1) % 256));
    const auto third = broker.nextConnect();
    QCOMPARE(third, std::optional<quint64>((*first + 2) % 256));

    m_f->destroy();
    m_form = m_f->create();
    QCOMPARE(broker.nextConnect(), std::optional<quint64>((*first + 3) % 256));
}

// Started with the OPC server in its settings, the control's first birth waits for the item list:
// every item with its value, its quality and its value's type, as Tahu reads them too. The changes
// that follow keep those types.
void TestMqttE2e::firstBirthCarriesTypedValues()
{
    SparkplugListener listener(kGroup, kNode);
    LISTEN(listener, m_broker.port(), kUser, kPassword);
    writeSettings(kPassword, false, {}, QStringLiteral("[SERVER]\r\nlast=Simulator.OPC.1\r\nen=1\r\n"));
    m_form = m_f->create();
    const auto bytes = listener.takeBytes(QStringLiteral("NBIRTH"));
    QVERIFY(bytes);
    const auto birth = sparkplug::decode(*bytes, nullptr);
    QVERIFY(birth);
    ReportListModel* items = m_form->lv->list();
    QVERIFY(items->count() > 0);
    for (int i = 0; i < items->count(); ++i) {
        const Metric* m = find(*birth, items->row(i)->caption);
        QVERIFY2(m, qPrintable(items->row(i)->caption));
        QVERIFY2(m->value.isValid(), qPrintable(m->name));
        QCOMPARE(m->quality, std::optional<qint32>(192));
    }
    const QList<std::pair<QString, DataType>> types = {
        {QStringLiteral("Boiler.Temperature"), DataType::Double},
        {QStringLiteral("Boiler.Burner.Power"), DataType::Int32},
        {QStringLiteral("Heartbeat"), DataType::Boolean},
        {QStringLiteral("Tank.Name"), DataType::String},
        {QStringLiteral("Tank.Profile"), DataType::String}};
    for (const auto& [name, type] : types) {
        const Metric* m = find(*birth, name);
        QVERIFY2(m, qPrintable(name));
        QCOMPARE(m->type, type);
    }
    QCOMPARE(find(*birth, QStringLiteral("Tank.Profile"))->value.toString(), QStringLiteral("1;2.5;4;"));

    const quint64 temperature = *find(*birth, QStringLiteral("Boiler.Temperature"))->alias;
    std::optional<QVariant> changed;
    for (int i = 0; i < 20 && !changed; ++i) {
        TAKE(data, listener, "NDATA");
        if (const Metric* m = findAlias(data, temperature)) changed = m->value;
    }
    QVERIFY(changed);
    QCOMPARE(changed->typeId(), QMetaType::Double);

    if (const QString why = tahuUnavailable(); !why.isEmpty()) QSKIP(qPrintable(why));
    const QJsonObject decoded = tahuDecode(*bytes);
    QVERIFY(!decoded.isEmpty());
    QHash<QString, QJsonObject> byName;
    for (const QJsonValue& m : decoded.value(QLatin1String("metrics")).toArray())
        byName.insert(m[QLatin1String("name")].toString(), m.toObject());
    for (const auto& [name, type] : types) {
        const QJsonObject m = byName.value(name);
        QCOMPARE(m.value(QLatin1String("type")).toString(), sparkplug::dataTypeName(type));
        QVERIFY2(!m.value(QLatin1String("value")).isNull(), qPrintable(name));
    }
    QCOMPARE(byName.value(QStringLiteral("Boiler.Temperature")).value(QLatin1String("value")).type(),
             QJsonValue::Double);
    QCOMPARE(byName.value(QStringLiteral("Heartbeat")).value(QLatin1String("value")).type(),
             QJsonValue::Bool);
}

// The MQTT example of the README, pasted into a settings file as it stands, names a broker and a
// node the outlet accepts.
void TestMqttE2e::readmeExampleLoads()
{
    QFile readme(QStringLiteral(GW_SOURCE_DIR "/README.md"));
    QVERIFY(readme.open(QIODevice::ReadOnly | QIODevice::Text));
    const QString text = QString::fromUtf8(readme.readAll());
    const qsizetype block = text.indexOf(QStringLiteral("```ini\n[MQTT]"));
    QVERIFY(block >= 0);
    const qsizetype from = block + 7;
    const QString example = text.mid(from, text.indexOf(QStringLiteral("```"), from) - from);
    const QString path = m_f->hostFolder() + QStringLiteral("pasted.ini");
    QFile pasted(path);
    QVERIFY(pasted.open(QIODevice::WriteOnly));
    pasted.write(example.toUtf8());
    pasted.close();

    const IniFile ini(path);
    const QString section = QStringLiteral("MQTT");
    MqttSettings settings;
    settings.url = ini.readString(section, QStringLiteral("url"), {});
    settings.group = ini.readString(section, QStringLiteral("group"), {});
    settings.node = ini.readString(section, QStringLiteral("node"), {});
    settings.user = ini.readString(section, QStringLiteral("user"), {});
    settings.password = ini.readString(section, QStringLiteral("password"), {});
    QVERIFY(!settings.password.isEmpty());
    QString error;
    QVERIFY2(mqttTarget(settings, &error), qPrintable(error));
    QCOMPARE(settings.user, QStringLiteral("gateway"));
    QCOMPARE(ini.readString(section, QStringLiteral("writes"), {}), QStringLiteral("0"));
    QCOMPARE(ini.readString(section, QStringLiteral("en"), {}), QStringLiteral("1"));
}

QTEST_MAIN(TestMqttE2e)
#include "tst_mqtt_e2e.moc"
