// Values typed as text turned into Variants of a node's type, and Variants turned into Qt values.
#include "uavalues.h"

#include <QtTest>

class TestUaValues : public QObject
{
    Q_OBJECT
private slots:
    void fromText_data();
    void fromText();
    void dataTypes_data();
    void dataTypes();
    void toQVariant_data();
    void toQVariant();
};

void TestUaValues::fromText_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<UaVariant>("expected"); // Null: refused
    QTest::addColumn<QString>("reason");
    // The reason defaults to empty text, which any error contains; refusal rows give a fragment
    // that is matched with contains, not the whole message.
    auto row = [](const char* name, UaBuiltin type, const char* text, UaVariant expected,
                  const char* reason = "") {
        QTest::newRow(name) << int(type) << QString::fromUtf8(text) << expected << QString::fromUtf8(reason);
    };
    row("bool 1", UaBuiltin::Boolean, "1", UaVariant::scalar(true));
    // Surrounding spaces are trimmed and case is ignored for Boolean words, while a String keeps
    // its spaces as given.
    row("bool False", UaBuiltin::Boolean, " False ", UaVariant::scalar(false));
    row("bool 2", UaBuiltin::Boolean, "2", {}, "\"2\" is not a Boolean");
    row("sbyte low", UaBuiltin::SByte, "-128", UaVariant::scalar(qint8(-128)));
    row("sbyte below", UaBuiltin::SByte, "-129", {}, "-129 is outside the range of SByte (-128 to 127)");
    row("byte high", UaBuiltin::Byte, "255", UaVariant::scalar(quint8(255)));
    row("byte negative", UaBuiltin::Byte, "-1", {}, "outside the range of Byte");
    // A decimal with a zero fraction is accepted for integer types; a real fraction such as 12.5
    // is refused.
    row("int16 decimal zeros", UaBuiltin::Int16, "12.000", UaVariant::scalar(qint16(12)));
    row("int16 fraction", UaBuiltin::Int16, "12.5", {}, "12.5 is not a whole number, as Int16 needs");
    // Exponent notation works for integers too: 6.5e4 is 65000, which fits under the UInt16 limit
    // of 65535.
    row("uint16 exponent", UaBuiltin::UInt16, "6.5e4", UaVariant::scalar(quint16(65000)));
    row("int32 low", UaBuiltin::Int32, "-2147483648", UaVariant::scalar(qint32(INT32_MIN)));
    row("int32 above", UaBuiltin::Int32, "2147483648", {}, "outside the range of Int32");
    row("uint32 high", UaBuiltin::UInt32, "4294967295", UaVariant::scalar(quint32(UINT32_MAX)));
    row("int64 exact", UaBuiltin::Int64, "-9223372036854775808", UaVariant::scalar(qint64(INT64_MIN)));
    // 1e19 is above the Int64 maximum of 9223372036854775807.
    row("int64 as double above", UaBuiltin::Int64, "1e19", {}, "outside the range of Int64");
    // This value and the refused one below differ by 1, which is beyond a double's 53-bit exact
    // range, so only exact integer parsing can tell them apart.
    row("uint64 high", UaBuiltin::UInt64, "18446744073709551615", UaVariant::scalar(quint64(UINT64_MAX)));
    row("uint64 above", UaBuiltin::UInt64, "18446744073709551616", {}, "outside the range of UInt64");
    row("float", UaBuiltin::Float, "2.5", UaVariant::scalar(2.5f));
    // 1e39 is above the largest finite float, about 3.4e38.
    row("float overflow", UaBuiltin::Float, "1e39", {}, "1e39 is outside the range of Float");
    row("double", UaBuiltin::Double, "-1.25e-3", UaVariant::scalar(-1.25e-3));
    row("double word", UaBuiltin::Double, "warm", {}, "\"warm\" is not a number");
    row("empty int", UaBuiltin::Int32, "", {}, "\"\" is not a number");
    row("string kept whole", UaBuiltin::String, " Котёл 1 ", UaVariant::scalar(QStringLiteral(" Котёл 1 ")));
    // UTC text in ISO form must equal the UaDateTime of the same UTC QDateTime.
    row("datetime", UaBuiltin::DateTime, "2026-01-02T03:04:05Z",
        UaVariant::scalar(UaDateTime::fromDateTime(QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC))));
    row("datetime bad", UaBuiltin::DateTime, "yesterday", {}, "is not a date and time");
    // Guid is refused whatever the text.
    row("guid", UaBuiltin::Guid, "x", {}, "values of type Guid cannot be written as text");
}

void TestUaValues::fromText()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QFETCH(UaVariant, expected);
    QFETCH(QString, reason);
    QString error;
    const auto value = uaVariantFromText(text, UaBuiltin(type), &error);
    // A null expected value marks a refusal row: no value may come back, and the error must
    // contain the row's fragment.
    if (expected.isNull()) {
        QVERIFY(!value);
        QVERIFY2(error.contains(reason), qPrintable(error));
    } else {
        QVERIFY2(value, qPrintable(error));
        QCOMPARE(*value, expected);
    }
}

void TestUaValues::dataTypes_data()
{
    QTest::addColumn<QString>("dataType");
    QTest::addColumn<int>("builtin"); // 0: none
    QTest::newRow("Boolean") << "i=1" << int(UaBuiltin::Boolean);
    QTest::newRow("Double") << "i=11" << int(UaBuiltin::Double);
    QTest::newRow("DateTime") << "i=13" << int(UaBuiltin::DateTime);
    // Several data types collapse onto one builtin, as the row names show.
    QTest::newRow("UtcTime") << "i=294" << int(UaBuiltin::DateTime);
    QTest::newRow("Duration") << "i=290" << int(UaBuiltin::Double);
    QTest::newRow("Enumeration") << "i=29" << int(UaBuiltin::Int32);
    QTest::newRow("Guid") << "i=14" << 0;
    // Id 11 matches Double only in namespace 0; the same number in namespace 2 maps to no builtin.
    QTest::newRow("a server's own type") << "ns=2;i=11" << 0;
    QTest::newRow("Structure") << "i=22" << 0;
}

void TestUaValues::dataTypes()
{
    QFETCH(QString, dataType);
    QFETCH(int, builtin);
    const auto type = uaBuiltinOfDataType(*UaNodeId::fromString(dataType));
    // No builtin is compared as 0, the value those rows hold.
    QCOMPARE(type ? int(*type) : 0, builtin);
}

void TestUaValues::toQVariant_data()
{
    QTest::addColumn<UaVariant>("value");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("null") << UaVariant() << QVariant();
    QTest::newRow("bool") << UaVariant::scalar(true) << QVariant(true);
    // Narrow signed integers come back as a plain int QVariant, and unsigned 32-bit ones as uint.
    QTest::newRow("sbyte") << UaVariant::scalar(qint8(-5)) << QVariant(-5);
    QTest::newRow("uint32") << UaVariant::scalar(quint32(7)) << QVariant(7u);
    QTest::newRow("int64") << UaVariant::scalar(qint64(-1) << 40) << QVariant(qlonglong(-1) << 40);
    QTest::newRow("uint64") << UaVariant::scalar(quint64(UINT64_MAX)) << QVariant(qulonglong(UINT64_MAX));
    QTest::newRow("float") << UaVariant::scalar(2.5f) << QVariant(2.5f);
    QTest::newRow("string") << UaVariant::scalar(QStringLiteral("abc")) << QVariant(QStringLiteral("abc"));
    // A localized text becomes just its text, and the locale is dropped.
    QTest::newRow("localized text") << UaVariant::scalar(
                                           UaLocalizedText{QStringLiteral("en"), QStringLiteral("Hot")})
                                    << QVariant(QStringLiteral("Hot"));
    // A node id becomes its string form.
    QTest::newRow("node id") << UaVariant::scalar(UaNodeId{2, QStringLiteral("A")})
                             << QVariant(QStringLiteral("ns=2;s=A"));
    // An array becomes a QVariantList, element by element.
    QTest::newRow("array") << UaVariant::array(UaBuiltin::Double, {1.0, 2.5})
                           << QVariant(QVariantList{QVariant(1.0), QVariant(2.5)});
}

void TestUaValues::toQVariant()
{
    QFETCH(UaVariant, value);
    QFETCH(QVariant, expected);
    QCOMPARE(uaToQVariant(value), expected);
}

QTEST_GUILESS_MAIN(TestUaValues)
#include "tst_uavalues.moc"
