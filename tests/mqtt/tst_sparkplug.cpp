// The Sparkplug B payload codec against hand-written bytes and against the Eclipse Tahu decoder, and
// the edge node's rules: birth, data by alias, sequence numbers, bdSeq and commands.
#include "edgenode.h"
#include "sparkplug.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using sparkplug::DataType;
using sparkplug::Metric;
using sparkplug::Payload;

// Registered so these types can serve as QTest data columns and be fetched with QFETCH.
Q_DECLARE_METATYPE(sparkplug::Payload)
Q_DECLARE_METATYPE(sparkplug::DataType)
Q_DECLARE_METATYPE(EdgeNodeState::Command)

namespace {

// Drops the spaces before parsing, so the byte tables can be written in readable groups.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Builds failure text that includes each value's Qt type name, because sameTyped also compares
// types. A null QVariant has no type name, so the code substitutes "invalid".
QString describe(const Metric& m)
{
    return QStringLiteral("{name=%1 alias=%2 ts=%3 type=%4 value=%5(%6) quality=%7}")
        .arg(m.name, m.alias ? QString::number(*m.alias) : QStringLiteral("-"))
        .arg(m.timestamp)
        .arg(sparkplug::dataTypeName(m.type), m.value.toString(),
             QString::fromLatin1(m.value.metaType().name() ? m.value.metaType().name() : "invalid"),
             m.quality ? QString::number(*m.quality) : QStringLiteral("-"));
}

// Payload summary for failure messages; prints "-" for a missing seq.
QString describe(const Payload& p)
{
    QStringList metrics;
    for (const Metric& m : p.metrics)
        metrics.append(describe(m));
    return QStringLiteral("ts=%1 seq=%2 [%3]")
        .arg(p.timestamp)
        .arg(p.seq ? QString::number(*p.seq) : QStringLiteral("-"), metrics.join(QStringLiteral(", ")));
}

// QVariant compares numbers across types; the decoded Qt type matters here too.
bool sameTyped(const Payload& a, const Payload& b)
{
    // A payload that differs in any compared field fails here; only equal ones go on to have their
    // value types checked index by index.
    if (!(a == b)) return false;
    for (qsizetype i = 0; i < a.metrics.size(); ++i)
        if (a.metrics[i].value.metaType() != b.metrics[i].value.metaType()) return false;
    return true;
}

// Evaluates each argument once into a local copy. It prints both payloads on failure and returns
// from the test function through QVERIFY2. The do/while makes it a single statement.
#define COMPARE_PAYLOAD(actual, expected)                                                                    \
    do {                                                                                                     \
        const Payload actualPayload = (actual);                                                              \
        const Payload expectedPayload = (expected);                                                          \
        QVERIFY2(sameTyped(actualPayload, expectedPayload),                                                  \
                 qPrintable(QStringLiteral("\n   actual: %1\n expected: %2")                                 \
                                .arg(describe(actualPayload), describe(expectedPayload))));                  \
    } while (false)

// Unlike the MQTT test's helper, this one takes an explicit metric timestamp.
Metric metric(QString name, std::optional<quint64> alias, quint64 ts, DataType type, QVariant value,
              std::optional<qint32> quality = {})
{
    return Metric{std::move(name), alias, ts, type, std::move(value), quality};
}

// Fixed UTC instants, so DateTime values don't depend on the machine's time zone.
QDateTime utcMs(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

// The plant the state tests use: aliases 1, 2, 3 and the rebirth control at 4.
QList<Metric> plant()
{
    // Pump.On carries its own timestamp, 5000, while the others carry 0. birthHoldsEveryMetric
    // shows the 0s replaced by the birth time while 5000 is kept.
    return {metric(QStringLiteral("Boiler.T"), {}, 0, DataType::Double, 81.5, 192),
            metric(QStringLiteral("Pump.On"), {}, 5000, DataType::Boolean, true),
            metric(QStringLiteral("Alarms/Overheat"), {}, 0, DataType::Boolean, false)};
}

// Node.js is looked up on PATH; an empty result skips the Tahu test.
QString nodeProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("node"));
}

// GW_SOURCE_DIR comes from the build as a string literal and is joined to the path by literal
// concatenation.
const QString kDecoderDir = QStringLiteral(GW_SOURCE_DIR "/tests/support/sparkplug-decode");

} // namespace

class TstSparkplug : public QObject
{
    Q_OBJECT
private slots:
    void encodesKnownBytes_data();
    void encodesKnownBytes();
    void decodesOtherSpellings_data();
    void decodesOtherSpellings();
    void refusesDamagedPayloads_data();
    void refusesDamagedPayloads();
    void dataTypeOfValues_data();
    void dataTypeOfValues();
    void topicNames();

    void birthHoldsEveryMetric();
    void dataSendsChangesByAlias();
    void seqWrapsAfter255();
    void bdSeqOfBirthAndDeath();
    void commands_data();
    void commands();
    void newMetricSetRestartsAliases();

    void tahuDecodesOurPayloads();
};

// Each row is checked both ways: encoding must give exactly these bytes, and decoding them must
// give the payload back with the same Qt value types.
void TstSparkplug::encodesKnownBytes_data()
{
    QTest::addColumn<Payload>("payload");
    QTest::addColumn<QByteArray>("bytes");

    // timestamp 1000 (08 E8 07), one metric (12 22), seq 5 (18 05). The metric: name "T", alias 1,
    // timestamp 1000, datatype 3, properties {Quality: Int32 192}, int_value = -2 as uint32.
    QTest::newRow("Int32 below zero with quality")
        << Payload{1000, 5, {metric(QStringLiteral("T"), 1, 1000, DataType::Int32, -2, 192)}}
        << hex("08 E8 07 12 22 0A 01 54 10 01 18 E8 07 20 03"
               " 4A 10 0A 07 51 75 61 6C 69 74 79 12 05 08 03 18 C0 01"
               " 50 FE FF FF FF 0F 18 05");
    // is_null (38 01) and no value; seq 0 is written, not left out.
    QTest::newRow("null Boolean by alias") << Payload{1, 0, {metric({}, 7, 2, DataType::Boolean, QVariant())}}
                                           << hex("08 01 12 08 10 07 18 02 20 0B 38 01 18 00");
    // No payload timestamp or seq (as in NDEATH); string_value is field 15, double_value field 13.
    QTest::newRow("String and Double")
        << Payload{0,
                   {},
                   {metric(QStringLiteral("s"), {}, 0, DataType::String, QStringLiteral("ab")),
                    metric({}, 2, 0, DataType::Double, 1.5)}}
        << hex("12 09 0A 01 73 20 0C 7A 02 61 62 12 0D 10 02 20 0A 69 00 00 00 00 00 00 F8 3F");
    // long_value (field 11) for Int64 as two's complement and for UInt32.
    QTest::newRow("Int64 and UInt32 in the 64-bit field")
        << Payload{0,
                   {},
                   {metric({}, 3, 0, DataType::Int64, qlonglong(-1)),
                    metric({}, 4, 0, DataType::UInt32, uint(4000000000u))}}
        << hex("12 0F 10 03 20 04 58 FF FF FF FF FF FF FF FF FF 01 12 0A 10 04 20 07 58 80 D0 AC F3 0E");
    // float_value (field 12), UTF-8 text, an Int8 sign-extended to 32 bits, a date as ms since 1970.
    QTest::newRow("Float, Text, Int8 and DateTime")
        << Payload{0,
                   {},
                   {metric({}, 5, 0, DataType::Float, 0.25f),
                    metric({}, 6, 0, DataType::Text, QStringLiteral("Ж")),
                    metric({}, 8, 0, DataType::Int8, -100),
                    metric({}, 9, 0, DataType::DateTime, utcMs(1700000000123))}}
        << hex("12 09 10 05 20 09 65 00 00 80 3E 12 08 10 06 20 0E 7A 02 D0 96"
               " 12 0A 10 08 20 01 50 9C FF FF FF 0F 12 0B 10 09 20 0D 58 FB D0 95 FF BC 31");
}

// Compares spaced hex strings, so a failure shows the differing bytes readably.
void TstSparkplug::encodesKnownBytes()
{
    QFETCH(Payload, payload);
    QFETCH(QByteArray, bytes);
    QCOMPARE(sparkplug::encode(payload).toHex(' '), bytes.toHex(' '));
    QString error;
    const auto decoded = sparkplug::decode(bytes, &error);
    QVERIFY2(decoded, qPrintable(error));
    // The decoded payload must keep each value's Qt type, not just a numerically equal value.
    COMPARE_PAYLOAD(*decoded, payload);
}

// Byte forms that the encoder never writes but the decoder accepts; each row is checked in the
// decoding direction only.
void TstSparkplug::decodesOtherSpellings_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Payload>("payload");

    QTest::newRow("Int8 as its own 8 bits")
        << hex("12 07 10 01 20 01 50 9C 01") << Payload{0, {}, {metric({}, 1, 0, DataType::Int8, -100)}};
    QTest::newRow("UInt32 in the 32-bit field")
        << hex("12 07 10 01 20 07 50 E8 07") << Payload{0, {}, {metric({}, 1, 0, DataType::UInt32, 1000u)}};
    QTest::newRow("no data type: the value field decides")
        << hex("12 05 0A 01 78 70 01")
        << Payload{0, {}, {metric(QStringLiteral("x"), {}, 0, DataType::Boolean, true)}};
    QTest::newRow("a float for a Double") << hex("12 09 10 01 20 0A 65 00 00 80 3E")
                                          << Payload{0, {}, {metric({}, 1, 0, DataType::Double, 0.25)}};
    QTest::newRow("neither value nor is_null: null")
        << hex("12 04 10 01 20 03") << Payload{0, {}, {metric({}, 1, 0, DataType::Int32, {})}};
}

// Decoding only: these bytes are not what encode would produce for the payload.
void TstSparkplug::decodesOtherSpellings()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Payload, payload);
    QString error;
    const auto decoded = sparkplug::decode(bytes, &error);
    QVERIFY2(decoded, qPrintable(error));
    COMPARE_PAYLOAD(*decoded, payload);
}

// Each row is bytes that decode must refuse, with a substring the error must contain.
void TstSparkplug::refusesDamagedPayloads_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("reason");

    // The same bytes as the first encodesKnownBytes row, so the cut rows damage a payload that
    // otherwise decodes.
    const QByteArray whole = hex("08 E8 07 12 22 0A 01 54 10 01 18 E8 07 20 03"
                                 " 4A 10 0A 07 51 75 61 6C 69 74 79 12 05 08 03 18 C0 01"
                                 " 50 FE FF FF FF 0F 18 05");
    // The first 20 bytes end inside the metric.
    QTest::newRow("cut short inside a metric") << whole.left(20) << QStringLiteral("cut short");
    QTest::newRow("cut short inside a varint") << hex("08 E8") << QStringLiteral("cut short");
    QTest::newRow("a data set") << hex("12 05 0A 01 64 20 10") << QStringLiteral("\"d\" is of data type 16");
    QTest::newRow("a Boolean carrying text")
        << hex("12 07 0A 01 62 20 0B 7A 00")
        << QStringLiteral("\"b\" is a Boolean but carries a string value");
    QTest::newRow("a quality in words")
        << hex("12 1C 0A 01 71 20 03 4A 13 0A 07 51 75 61 6C 69 74 79 12 08 08 0C 42 04 67 6F 6F 64 50 01")
        << QStringLiteral("the quality of metric \"q\" is not an integer");
    QTest::newRow("two property names, one value")
        << hex("12 12 20 03 4A 0C 0A 01 61 0A 01 62 12 04 08 03 18 01 50 01")
        << QStringLiteral("metric number 1 have 2 names but 1 values");
}

// decode returns an empty optional and fills the error.
void TstSparkplug::refusesDamagedPayloads()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, reason);
    QString error;
    QVERIFY(!sparkplug::decode(bytes, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

// dataTypeOf maps each Qt value type to a Sparkplug type. QByteArray and an invalid QVariant both
// come out as String.
void TstSparkplug::dataTypeOfValues_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<DataType>("type");
    QTest::newRow("bool") << QVariant(true) << DataType::Boolean;
    QTest::newRow("int") << QVariant(5) << DataType::Int32;
    QTest::newRow("double") << QVariant(2.5) << DataType::Double;
    QTest::newRow("qlonglong") << QVariant(qlonglong(1) << 40) << DataType::Int64;
    QTest::newRow("uint") << QVariant(5u) << DataType::UInt32;
    QTest::newRow("qulonglong") << QVariant(qulonglong(5)) << DataType::UInt64;
    QTest::newRow("float") << QVariant(1.5f) << DataType::Float;
    QTest::newRow("short") << QVariant::fromValue(short(-3)) << DataType::Int16;
    QTest::newRow("uchar") << QVariant::fromValue(uchar(3)) << DataType::UInt8;
    QTest::newRow("QDateTime") << QVariant(utcMs(0)) << DataType::DateTime;
    QTest::newRow("QString") << QVariant(QStringLiteral("x")) << DataType::String;
    QTest::newRow("QByteArray") << QVariant(QByteArray("x")) << DataType::String;
    QTest::newRow("invalid") << QVariant() << DataType::String;
}

void TstSparkplug::dataTypeOfValues()
{
    QFETCH(QVariant, value);
    QFETCH(DataType, type);
    QCOMPARE(sparkplug::dataTypeOf(value), type);
}

// Builds spBv1.0/group/type/node. A group of "%1" comes out unchanged, so the parts are not run
// through argument substitution.
void TstSparkplug::topicNames()
{
    QCOMPARE(sparkplug::topic(QStringLiteral("Plant"), QStringLiteral("NBIRTH"), QStringLiteral("Gateway 1")),
             QStringLiteral("spBv1.0/Plant/NBIRTH/Gateway 1"));
    QCOMPARE(sparkplug::topic(QStringLiteral("%1"), QStringLiteral("NCMD"), QStringLiteral("n")),
             QStringLiteral("spBv1.0/%1/NCMD/n"));
}

// Birth order is bdSeq (no alias), then the rebirth control at alias 4, then the plant at aliases
// 1..3. Metrics with timestamp 0 take the birth time 9000, while Pump.On keeps its 5000.
void TstSparkplug::birthHoldsEveryMetric()
{
    EdgeNodeState state;
    state.setMetrics(plant());
    const Payload expected{9000,
                           0,
                           {metric(QStringLiteral("bdSeq"), {}, 9000, DataType::UInt64, qulonglong(0)),
                            metric(QStringLiteral("Node Control/Rebirth"), 4, 9000, DataType::Boolean, false),
                            metric(QStringLiteral("Boiler.T"), 1, 9000, DataType::Double, 81.5, 192),
                            metric(QStringLiteral("Pump.On"), 2, 5000, DataType::Boolean, true),
                            metric(QStringLiteral("Alarms/Overheat"), 3, 9000, DataType::Boolean, false)}};
    COMPARE_PAYLOAD(state.birth(9000), expected);
    // No data right after a birth: nothing has changed since.
    QVERIFY(!state.data(9100)); // the birth carried every value
}

// update returns true for a known name and false for an unknown one. Data holds only changed
// metrics, by alias, each with its newest value, with seq counting on from the birth.
void TstSparkplug::dataSendsChangesByAlias()
{
    EdgeNodeState state;
    state.setMetrics(plant());
    state.birth(9000);
    QVERIFY(state.update(QStringLiteral("Pump.On"), false, 192, 9100));
    QVERIFY(state.update(QStringLiteral("Boiler.T"), 80, {}, 9150));
    QVERIFY(state.update(QStringLiteral("Boiler.T"), 82, {}, 9200)); // the newer value of the two
    // Boiler.P is not in the set, so update returns false and nothing is queued for it.
    QVERIFY(!state.update(QStringLiteral("Boiler.P"), 1.0, {}, 9300));
    QVERIFY(state.hasChanges());
    // Alias order; the Double announced in the birth stays a Double when an int comes.
    const Payload expected{
        9500,
        1,
        {metric({}, 1, 9200, DataType::Double, 82.0), metric({}, 2, 9100, DataType::Boolean, false, 192)}};
    const auto data = state.data(9500);
    QVERIFY(data);
    COMPARE_PAYLOAD(*data, expected);
    // Sent changes are cleared, so the next data call has nothing to send.
    QVERIFY(!state.data(9600));
    // A value without a time of its own is stamped with the message's time.
    state.update(QStringLiteral("Alarms/Overheat"), true, {}, 0);
    const auto late = state.data(9700);
    QVERIFY(late);
    COMPARE_PAYLOAD(*late, (Payload{9700, 2, {metric({}, 3, 9700, DataType::Boolean, true)}}));
}

void TstSparkplug::seqWrapsAfter255()
{
    EdgeNodeState state;
    state.setMetrics(plant());
    // The birth takes seq 0. Each data call dereferences its result, relying on the update before
    // it having queued a change.
    QCOMPARE(state.birth(1).seq, quint64(0));
    for (int i = 1; i <= 257; ++i) {
        state.update(QStringLiteral("Pump.On"), i % 2 == 0, {}, quint64(i));
        // seq = i % 256: data 255 has seq 255, 256 wraps to 0, and 257 gets 1.
        QCOMPARE(state.data(quint64(i))->seq, quint64(i % 256));
    }
    // A rebirth starts again at 0, the data after it at 1.
    QCOMPARE(state.birth(300).seq, quint64(0));
    state.update(QStringLiteral("Pump.On"), true, {}, 301);
    QCOMPARE(state.data(301)->seq, quint64(1));
}

// bdSeq starts at 0; both death and birth carry the current value. nextSession adds one and wraps
// after 255, and setBdSeq reduces its argument modulo 256.
void TstSparkplug::bdSeqOfBirthAndDeath()
{
    EdgeNodeState state;
    state.setMetrics(plant());
    const auto bdSeqIn = [](const Payload& payload) {
        for (const Metric& m : payload.metrics)
            if (m.name == QLatin1String("bdSeq")) return m.value;
        return QVariant();
    };
    QCOMPARE(state.bdSeq(), quint64(0));
    QCOMPARE(bdSeqIn(state.death()), QVariant(qulonglong(0)));
    QCOMPARE(bdSeqIn(state.birth(1)), QVariant(qulonglong(0)));
    const Payload death = state.death();
    QCOMPARE(death.metrics.size(), 1);
    // A death holds just bdSeq and no seq.
    QVERIFY(!death.seq);

    state.nextSession();
    QCOMPARE(state.bdSeq(), quint64(1));
    QCOMPARE(bdSeqIn(state.death()), QVariant(qulonglong(1)));
    QCOMPARE(bdSeqIn(state.birth(2)), QVariant(qulonglong(1)));
    // From 1, 254 more sessions reach 255; one more wraps to 0.
    for (int i = 0; i < 254; ++i)
        state.nextSession();
    QCOMPARE(state.bdSeq(), quint64(255));
    state.nextSession();
    QCOMPARE(state.bdSeq(), quint64(0));
    QCOMPARE(bdSeqIn(state.birth(3)), QVariant(qulonglong(0)));
    state.setBdSeq(300);
    // 300 - 256 = 44.
    QCOMPARE(bdSeqIn(state.death()), QVariant(qulonglong(44)));
}

// Each row: an NCMD payload, the expected commands in order as {rebirth, name, value}, and how
// each ignored metric is described. The rebirth control's alias in plant is 4.
void TstSparkplug::commands_data()
{
    using Command = EdgeNodeState::Command;
    QTest::addColumn<Payload>("ncmd");
    QTest::addColumn<QList<Command>>("commands");
    QTest::addColumn<QStringList>("ignored");

    const QString rebirth = QStringLiteral("Node Control/Rebirth");
    QTest::newRow("rebirth by name") << Payload{1, {}, {metric(rebirth, {}, 0, DataType::Boolean, true)}}
                                     << QList<Command>{{true, {}, {}}} << QStringList{};
    QTest::newRow("rebirth by alias") << Payload{1, {}, {metric({}, 4, 0, DataType::Boolean, true)}}
                                      << QList<Command>{{true, {}, {}}} << QStringList{};
    // A rebirth set to false does nothing and is listed as ignored under its name.
    QTest::newRow("rebirth false: nothing")
        << Payload{1, {}, {metric(rebirth, {}, 0, DataType::Boolean, false)}} << QList<Command>{}
        << QStringList{rebirth};
    QTest::newRow("write by name")
        << Payload{1, {}, {metric(QStringLiteral("Boiler.T"), {}, 0, DataType::Double, 70.0)}}
        << QList<Command>{{false, QStringLiteral("Boiler.T"), 70.0}} << QStringList{};
    // Commands keep the NCMD's order: the write by alias 2 resolves to Pump.On and comes before
    // the rebirth.
    QTest::newRow("write by alias and rebirth")
        << Payload{1,
                   {},
                   {metric({}, 2, 0, DataType::Boolean, false),
                    metric(rebirth, {}, 0, DataType::Boolean, true)}}
        << QList<Command>{{false, QStringLiteral("Pump.On"), false}, {true, {}, {}}} << QStringList{};
    // An unknown alias is described as "alias 99"; an unknown name and bdSeq are described by
    // their names.
    QTest::newRow("unknown alias, unknown name, bdSeq")
        << Payload{1,
                   {},
                   {metric({}, 99, 0, DataType::Int32, 1),
                    metric(QStringLiteral("Boiler.P"), {}, 0, DataType::Int32, 1),
                    metric(QStringLiteral("bdSeq"), {}, 0, DataType::UInt64, qulonglong(3))}}
        << QList<Command>{}
        << QStringList{QStringLiteral("alias 99"), QStringLiteral("Boiler.P"), QStringLiteral("bdSeq")};
}

// The command goes through encode and decode first, so metrics addressed by alias arrive as
// decoded bytes, without names.
void TstSparkplug::commands()
{
    using Command = EdgeNodeState::Command;
    QFETCH(Payload, ncmd);
    QFETCH(QList<Command>, commands);
    QFETCH(QStringList, ignored);
    EdgeNodeState state;
    state.setMetrics(plant());
    // The command comes over the wire.
    QString error;
    const auto decoded = sparkplug::decode(sparkplug::encode(ncmd), &error);
    QVERIFY2(decoded, qPrintable(error));
    QStringList actualIgnored;
    const QList<Command> actual = state.commands(*decoded, &actualIgnored);
    QCOMPARE(actual.size(), commands.size());
    for (qsizetype i = 0; i < actual.size(); ++i) {
        QCOMPARE(actual[i].rebirth, commands[i].rebirth);
        QCOMPARE(actual[i].name, commands[i].name);
        QCOMPARE(actual[i].value, commands[i].value);
    }
    QCOMPARE(actualIgnored, ignored);
}

// Replacing the set drops duplicate names, keeping the first, and drops the node's own control
// names. The two left get aliases 1 and 2, the rebirth control moves to 3, and a change queued for
// the old set is discarded.
void TstSparkplug::newMetricSetRestartsAliases()
{
    EdgeNodeState state;
    state.setMetrics(plant());
    state.birth(1);
    state.update(QStringLiteral("Pump.On"), false, {}, 2);
    // Duplicates and the node's own control names are left out; aliases count 1..n again.
    state.setMetrics({metric(QStringLiteral("Pump.On"), {}, 0, DataType::Boolean, true),
                      metric(QStringLiteral("Pump.On"), {}, 0, DataType::Boolean, false),
                      metric(QStringLiteral("bdSeq"), {}, 0, DataType::Int32, 1),
                      metric(QStringLiteral("Tank.Level"), {}, 0, DataType::Float, 3.5f)});
    QCOMPARE(state.metricCount(), 2);
    QVERIFY(!state.hasChanges());
    const Payload birth = state.birth(10);
    // 4 = bdSeq, the rebirth control, Pump.On and Tank.Level.
    QCOMPARE(birth.metrics.size(), 4);
    QCOMPARE(birth.metrics[1].alias, std::optional<quint64>(3));
    // Pump.On has the value true, from the first of its two duplicates.
    COMPARE_PAYLOAD((Payload{0, {}, {birth.metrics[2], birth.metrics[3]}}),
                    (Payload{0,
                             {},
                             {metric(QStringLiteral("Pump.On"), 1, 10, DataType::Boolean, true),
                              metric(QStringLiteral("Tank.Level"), 2, 10, DataType::Float, 3.5f)}}));
}

// Encodes real birth, data and death payloads and has the Tahu library decode them under Node.js.
// Skipped when Node.js or the library is absent.
void TstSparkplug::tahuDecodesOurPayloads()
{
    if (nodeProgram().isEmpty()) QSKIP("node is not installed: the independent decoder needs Node.js");
    if (!QFileInfo::exists(kDecoderDir + QStringLiteral("/node_modules/sparkplug-payload/package.json")))
        QSKIP("sparkplug-payload is not installed in tests/support/sparkplug-decode: run scripts/deps.sh");

    EdgeNodeState state;
    state.setMetrics(
        {metric(QStringLiteral("Boiler.T"), {}, 0, DataType::Double, 81.5, 192),
         metric(QStringLiteral("Pump.On"), {}, 0, DataType::Boolean, true),
         metric(QStringLiteral("Valve.Step"), {}, 0, DataType::Int32, -7),
         metric(QStringLiteral("Counter"), {}, 0, DataType::Int64, qlonglong(-5000000000)),
         metric(QStringLiteral("Energy"), {}, 0, DataType::UInt64, qulonglong(18446744073709551615u)),
         metric(QStringLiteral("Level"), {}, 0, DataType::Float, 0.25f, 0),
         metric(QStringLiteral("Котёл/Состояние"), {}, 0, DataType::String, QStringLiteral("в работе")),
         metric(QStringLiteral("Offset"), {}, 0, DataType::Int8, -100),
         metric(QStringLiteral("Rpm"), {}, 0, DataType::UInt16, 60000u),
         metric(QStringLiteral("Seen"), {}, 0, DataType::DateTime, utcMs(1700000000123)),
         metric(QStringLiteral("Unknown"), {}, 0, DataType::Double, QVariant(), 0)});
    // Two new sessions make bdSeq 2, which the birth and death checks below expect.
    state.nextSession();
    state.nextSession();
    const Payload birth = state.birth(1700000000000);
    state.update(QStringLiteral("Pump.On"), false, 500, 1700000000500);
    state.update(QStringLiteral("Valve.Step"), 12, 192, 1700000000600);
    const Payload data = *state.data(1700000001000);

    // Writes the encoded bytes to a temporary file and runs decode.js on it. Gives an empty object
    // on any failure, logging the decoder's stderr; allows 30 s.
    const auto tahu = [](const Payload& payload) {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("payload.bin")));
        if (!file.open(QIODevice::WriteOnly)) return QJsonObject();
        file.write(sparkplug::encode(payload));
        file.close();
        QProcess node;
        node.setWorkingDirectory(kDecoderDir);
        node.start(nodeProgram(), {QStringLiteral("decode.js"), file.fileName()});
        if (!node.waitForFinished(30000) || node.exitCode() != 0) {
            qWarning().noquote() << node.readAllStandardError();
            return QJsonObject();
        }
        return QJsonDocument::fromJson(node.readAllStandardOutput()).object();
    };

    // Every metric: the name (births only), alias, type and value as Tahu reads them.
    const auto check = [](const QJsonObject& decoded, const Payload& ours) {
        const QJsonArray metrics = decoded.value(QLatin1String("metrics")).toArray();
        QCOMPARE(metrics.size(), ours.metrics.size());
        QCOMPARE(decoded.value(QLatin1String("timestamp")).toString(), QString::number(ours.timestamp));
        for (qsizetype i = 0; i < ours.metrics.size(); ++i) {
            const QJsonObject theirs = metrics[i].toObject();
            const Metric& m = ours.metrics[i];
            QCOMPARE(theirs.value(QLatin1String("name")).toString(), m.name);
            // Tahu may report a name only where ours has one; data metrics go by alias alone.
            QCOMPARE(theirs.contains(QLatin1String("name")), !m.name.isEmpty());
            QCOMPARE(theirs.value(QLatin1String("alias")).toString(),
                     m.alias ? QString::number(*m.alias) : QString());
            QCOMPARE(theirs.value(QLatin1String("type")).toString(), sparkplug::dataTypeName(m.type));
            QCOMPARE(theirs.value(QLatin1String("timestamp")).toString(), QString::number(m.timestamp));
            const QJsonValue value = theirs.value(QLatin1String("value"));
            switch (m.type) {
            // 64-bit integers are compared as text, since a JSON double cannot hold values such as
            // 18446744073709551615 exactly.
            case DataType::Int64:
            case DataType::UInt64:
                QCOMPARE(value.toString(), m.value.toString());
                break;
            case DataType::DateTime:
                // DateTime comes back as milliseconds since 1970, written as text.
                QCOMPARE(value.toString(), QString::number(m.value.toDateTime().toMSecsSinceEpoch()));
                break;
            default:
                // A metric without a value must decode to JSON null.
                if (!m.value.isValid())
                    QVERIFY2(value.isNull(), qPrintable(m.name));
                else
                    QCOMPARE(value.toVariant(), m.value);
            }
            // Quality travels as a property named Quality. When ours has none, both the type and
            // the value must be absent; -1 is the default on both sides of the comparison.
            const QJsonValue quality =
                theirs.value(QLatin1String("properties")).toObject().value(QLatin1String("Quality"));
            QCOMPARE(quality.toObject().value(QLatin1String("type")).toString(),
                     m.quality ? QStringLiteral("Int32") : QString());
            QCOMPARE(quality.toObject().value(QLatin1String("value")).toInt(-1), m.quality.value_or(-1));
        }
    };

    const QJsonObject birthJson = tahu(birth);
    QVERIFY(!birthJson.isEmpty());
    QCOMPARE(birthJson.value(QLatin1String("seq")).toString(), QStringLiteral("0"));
    check(birthJson, birth);
    // A failed QCOMPARE inside the lambda only leaves the lambda, so the test checks for failure
    // here and stops.
    if (QTest::currentTestFailed()) return;
    // The birth's first metric is bdSeq, which two new sessions made 2.
    QCOMPARE(birthJson[QLatin1String("metrics")][0][QLatin1String("value")].toString(), QStringLiteral("2"));

    const QJsonObject dataJson = tahu(data);
    QCOMPARE(dataJson.value(QLatin1String("seq")).toString(), QStringLiteral("1"));
    check(dataJson, data);
    if (QTest::currentTestFailed()) return;

    Payload death = state.death();
    death.timestamp = 1700000002000;
    const QJsonObject deathJson = tahu(death);
    // A death carries no seq, and Tahu must not invent one.
    QVERIFY(!deathJson.contains(QLatin1String("seq")));
    QCOMPARE(deathJson[QLatin1String("metrics")][0][QLatin1String("name")].toString(),
             QStringLiteral("bdSeq"));
    QCOMPARE(deathJson[QLatin1String("metrics")][0][QLatin1String("type")].toString(),
             QStringLiteral("UInt64"));
    QCOMPARE(deathJson[QLatin1String("metrics")][0][QLatin1String("value")].toString(), QStringLiteral("2"));
}

QTEST_GUILESS_MAIN(TstSparkplug)
#include "tst_sparkplug.moc"
