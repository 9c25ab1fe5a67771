// The OPC UA Binary codec: every built-in type against known byte strings, NodeIds in every encoding
// and in their text form, and truncated or hostile input refused with an error.
#include "uabinary.h"

#include <QtTest>

Q_DECLARE_METATYPE(UaScalar)
Q_DECLARE_METATYPE(UaNodeId)

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QByteArray encode(const UaScalar& value)
{
    QByteArray out;
    UaEncoder encoder(&out);
    encoder.writeScalar(UaBuiltin(value.index()), value);
    return encoder.ok() ? out : QByteArray("encoder failed");
}

UaNodeId node(quint16 ns, std::variant<quint32, QString, QUuid, QByteArray> id)
{
    return UaNodeId{ns, std::move(id)};
}

UaScalar variant(UaVariant value)
{
    return UaBox<UaVariant>(std::move(value));
}

const QUuid kGuid(QStringLiteral("72962B91-FA75-4AE6-8D28-B404DC7DAF63"));

} // namespace

class TestUaCodec : public QObject
{
    Q_OBJECT
private slots:
    void knownEncodings_data();
    void knownEncodings();
    void everyTruncationRefused_data() { knownEncodings_data(); }
    void everyTruncationRefused();
    void hostileInputRefused_data();
    void hostileInputRefused();
    void diagnosticInfoSkipped();
    void dateTimeConversion();
    void nodeIdText_data();
    void nodeIdText();
    void nodeIdTextRefused_data();
    void nodeIdTextRefused();
};

void TestUaCodec::knownEncodings_data()
{
    QTest::addColumn<UaScalar>("value");
    QTest::addColumn<QByteArray>("bytes");

    // OPC 10000-6 5.2.2.1 to 5.2.2.3: Boolean, integers little-endian, IEEE 754 floats.
    QTest::newRow("Boolean") << UaScalar(true) << hex("01");
    QTest::newRow("SByte") << UaScalar(qint8(-2)) << hex("fe");
    QTest::newRow("Byte") << UaScalar(quint8(0xab)) << hex("ab");
    QTest::newRow("Int16") << UaScalar(qint16(-2)) << hex("feff");
    QTest::newRow("UInt16") << UaScalar(quint16(0x1234)) << hex("3412");
    QTest::newRow("Int32") << UaScalar(qint32(1000000000)) << hex("00ca9a3b");
    QTest::newRow("UInt32") << UaScalar(quint32(0xdeadbeef)) << hex("efbeadde");
    QTest::newRow("Int64") << UaScalar(qint64(-1)) << hex("ffffffffffffffff");
    QTest::newRow("UInt64") << UaScalar(quint64(0x0102030405060708)) << hex("0807060504030201");
    QTest::newRow("Float") << UaScalar(-6.5f) << hex("0000d0c0");
    QTest::newRow("Double") << UaScalar(1.0) << hex("000000000000f03f");
    // 5.2.2.4: UTF-8 with an Int32 byte count; -1 is the null string.
    QTest::newRow("String") << UaScalar(QStringLiteral("水Boy")) << hex("06000000 e6b0b4 426f79");
    QTest::newRow("String empty") << UaScalar(QStringLiteral("")) << hex("00000000");
    QTest::newRow("String null") << UaScalar(QString()) << hex("ffffffff");
    // 5.2.2.5: 100 ns ticks since 1601; the Unix epoch is 116444736000000000.
    QTest::newRow("DateTime") << UaScalar(UaDateTime{116444736000000000LL}) << hex("00803ed5deb19d01");
    // 5.2.2.6: Data1..Data3 little-endian, Data4 as is.
    QTest::newRow("Guid") << UaScalar(kGuid) << hex("912b9672 75fa e64a 8d28b404dc7daf63");
    // 5.2.2.7 and 5.2.2.8.
    QTest::newRow("ByteString") << UaScalar(QByteArray("\x01\x02", 2)) << hex("02000000 0102");
    QTest::newRow("ByteString null") << UaScalar(QByteArray()) << hex("ffffffff");
    QTest::newRow("XmlElement") << UaScalar(UaXmlElement{"<a/>"}) << hex("04000000 3c612f3e");
    // 5.2.2.9: the smallest form that holds the namespace and identifier.
    QTest::newRow("NodeId two-byte") << UaScalar(node(0, 72u)) << hex("00 48");
    // Namespace 5 fits a byte and 1025 fits a UInt16, so the four-byte form 01 is used: the
    // namespace byte, then "0104" read little-endian as 0x0401 = 1025.
    QTest::newRow("NodeId four-byte") << UaScalar(node(5, 1025u)) << hex("01 05 0104");
    // 70000 = 0x00011170 exceeds a UInt16, so the full numeric form 02 is needed: a UInt16
    // namespace, then a UInt32 id.
    QTest::newRow("NodeId numeric, large id") << UaScalar(node(0, 70000u)) << hex("02 0000 70110100");
    // Id 1 is small, but namespace 300 = 0x012c does not fit in one byte, which also forces the
    // full numeric form.
    QTest::newRow("NodeId numeric, large ns") << UaScalar(node(300, 1u)) << hex("02 2c01 01000000");
    QTest::newRow("NodeId string") << UaScalar(node(1, QStringLiteral("Hot水")))
                                   << hex("03 0100 06000000 486f74e6b0b4");
    QTest::newRow("NodeId guid") << UaScalar(node(2, kGuid))
                                 << hex("04 0200 912b967275fae64a8d28b404dc7daf63");
    QTest::newRow("NodeId opaque") << UaScalar(node(1, QByteArray("\x01\x02", 2)))
                                   << hex("05 0100 02000000 0102");
    // 5.2.2.10: the upper bits of the encoding byte announce the URI and the server index.
    QTest::newRow("ExpandedNodeId plain")
        << UaScalar(UaExpandedNodeId{node(0, 1u), QString(), 0}) << hex("00 01");
    // The encoding byte c0 sets both upper flag bits. The URI follows the NodeId as a String, and
    // the UInt32 server index 3 comes last.
    QTest::newRow("ExpandedNodeId uri and server")
        << UaScalar(UaExpandedNodeId{node(0, 1u), QStringLiteral("u"), 3})
        << hex("c0 01 01000000 75 03000000");
    // 5.2.2.11 to 5.2.2.14.
    QTest::newRow("StatusCode") << UaScalar(UaStatusCode{0x80340000}) << hex("00003480");
    QTest::newRow("QualifiedName") << UaScalar(UaQualifiedName{2, QStringLiteral("Ab")})
                                   << hex("0200 02000000 4162");
    // The mask is 03 because both locale and text are present; the next row has only the text and
    // gets 02.
    QTest::newRow("LocalizedText both")
        << UaScalar(UaLocalizedText{QStringLiteral("en"), QStringLiteral("Hi")})
        << hex("03 02000000 656e 02000000 4869");
    QTest::newRow("LocalizedText text")
        << UaScalar(UaLocalizedText{QString(), QStringLiteral("Hi")}) << hex("02 02000000 4869");
    QTest::newRow("LocalizedText none") << UaScalar(UaLocalizedText{}) << hex("00");
    // 5.2.2.15: type id, body encoding, length-prefixed body.
    QTest::newRow("ExtensionObject binary")
        << UaScalar(UaExtensionObject{node(0, 1u), UaExtensionObject::Body::Binary, QByteArray("\xaa", 1)})
        << hex("0001 01 01000000 aa");
    // An absent body is written as encoding byte 00 with no length after it.
    QTest::newRow("ExtensionObject empty")
        << UaScalar(UaExtensionObject{node(0, 1u), {}, {}}) << hex("0001 00");

    // 5.2.2.17: the mask, then value, status, source time and picoseconds, server time and picoseconds.
    UaDataValue full;
    full.value = UaVariant::scalar(true);
    full.status = UaStatusCode{0x40000000};
    full.sourceTimestamp = UaDateTime{1};
    full.sourcePicoseconds = 2;
    full.serverTimestamp = UaDateTime{3};
    full.serverPicoseconds = 4;
    QTest::newRow("DataValue all parts")
        << UaScalar(UaBox<UaDataValue>(full))
        << hex("3f 0101 00000040 0100000000000000 0200 0300000000000000 0400");
    UaDataValue valueOnly;
    valueOnly.value = UaVariant::scalar(qint32(5));
    // Mask 01 means only the value follows, written as a Variant: type byte 06 (Int32), then 5.
    QTest::newRow("DataValue value only") << UaScalar(UaBox<UaDataValue>(valueOnly)) << hex("01 06 05000000");
    QTest::newRow("DataValue empty") << UaScalar(UaBox<UaDataValue>(UaDataValue{})) << hex("00");
    UaDataValue bad;
    bad.status = UaStatusCode{0x80340000};
    bad.serverTimestamp = UaDateTime{116444736000000000LL};
    // Mask 0a is 0x02 (status) plus 0x08 (server time); the source parts are skipped.
    QTest::newRow("DataValue status and server time")
        << UaScalar(UaBox<UaDataValue>(bad)) << hex("0a 00003480 00803ed5deb19d01");

    // 5.2.2.16: type id in the low six bits, 0x80 array, 0x40 array dimensions after the elements.
    QTest::newRow("Variant null") << variant(UaVariant{}) << hex("00");
    QTest::newRow("Variant Int32") << variant(UaVariant::scalar(qint32(1))) << hex("06 01000000");
    QTest::newRow("Variant String") << variant(UaVariant::scalar(QStringLiteral("x")))
                                    << hex("0c 01000000 78");
    QTest::newRow("Variant NodeId") << variant(UaVariant::scalar(node(2, QStringLiteral("A"))))
                                    << hex("11 03 0200 01000000 41");
    // 85 is the 0x80 array flag plus type 5 (UInt16). A UInt32 count of 2 follows, then the
    // elements.
    QTest::newRow("Variant UInt16 array")
        << variant(UaVariant::array(UaBuiltin::UInt16, {quint16(1), quint16(2)}))
        << hex("85 02000000 0100 0200");
    // A null element in a String array keeps its -1 length, so nulls survive inside arrays too.
    QTest::newRow("Variant String array with null")
        << variant(UaVariant::array(UaBuiltin::String, {QStringLiteral("a"), QString()}))
        << hex("8c 02000000 01000000 61 ffffffff");
    // An empty array still carries its element type and a zero count.
    QTest::newRow("Variant empty Double array")
        << variant(UaVariant::array(UaBuiltin::Double, {})) << hex("8b 00000000");
    // The product of the dimensions (2 × 3) must equal the six elements; the hostile row
    // "dimensions that do not match" checks this rule.
    UaVariant matrix = UaVariant::array(UaBuiltin::Int32, {1, 2, 3, 4, 5, 6});
    matrix.dimensions = {2, 3};
    // c6 = 0x80 | 0x40 | 6. The count and elements come first, then the dimension count 2, then 2
    // and 3.
    QTest::newRow("Variant Int32 array with dimensions")
        << variant(matrix)
        << hex("c6 06000000 01000000 02000000 03000000 04000000 05000000 06000000 02000000 02000000 "
               "03000000");
    // 98 is the array flag plus type 24. Unlike a scalar Variant-in-Variant, which is refused,
    // each element here is a complete Variant with its own type byte.
    QTest::newRow("Variant array of Variants")
        << variant(UaVariant::array(UaBuiltin::Variant,
                                    {UaBox<UaVariant>(UaVariant::scalar(qint32(1))),
                                     UaBox<UaVariant>(UaVariant::scalar(QStringLiteral("x")))}))
        << hex("98 02000000 06 01000000 0c 01000000 78");
    // Type 0x17 (23) holds a DataValue, which then starts with its own mask.
    QTest::newRow("Variant DataValue")
        << variant(UaVariant::scalar(UaBox<UaDataValue>(valueOnly))) << hex("17 01 06 05000000");
    QTest::newRow("Variant Boolean array")
        << variant(UaVariant::array(UaBuiltin::Boolean, {true, false, true})) << hex("81 03000000 010001");
}

// The encoded bytes are compared as spaced hex so a failure shows a readable difference. The same
// bytes must then decode to an equal value and use up all of the input.
void TestUaCodec::knownEncodings()
{
    QFETCH(UaScalar, value);
    QFETCH(QByteArray, bytes);
    QCOMPARE(encode(value).toHex(' '), bytes.toHex(' '));

    UaDecoder decoder(bytes);
    const UaScalar decoded = decoder.readScalar(UaBuiltin(value.index()));
    QVERIFY2(decoder.ok(), qPrintable(decoder.error()));
    QVERIFY(decoder.atEnd());
    QVERIFY(decoded == value);
    // Null and empty strings stay apart both ways.
    if (const auto* text = std::get_if<QString>(&value))
        QCOMPARE(std::get<QString>(decoded).isNull(), text->isNull());
}

// Every prefix shorter than a valid vector, down to zero bytes, must fail with a non-empty
// message. A one-byte vector such as "LocalizedText none" is tried only empty.
void TestUaCodec::everyTruncationRefused()
{
    QFETCH(UaScalar, value);
    QFETCH(QByteArray, bytes);
    for (qsizetype size = 0; size < bytes.size(); ++size) {
        UaDecoder decoder(QByteArrayView(bytes).first(size));
        decoder.readScalar(UaBuiltin(value.index()));
        QVERIFY2(!decoder.ok(),
                 qPrintable(QStringLiteral("%1 of %2 bytes decoded").arg(size).arg(bytes.size())));
        QVERIFY(!decoder.error().isEmpty());
    }
}

// The type is stored as an int column and cast back to UaBuiltin. The error column is a substring
// the decoder's message must contain.
void TestUaCodec::hostileInputRefused_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");

    const int variantType = int(UaBuiltin::Variant);
    // Length 0x7fffffff is refused by a size limit, even though a plain check against the bytes
    // left would also fail.
    QTest::newRow("string longer than the limit")
        << int(UaBuiltin::String) << hex("ffffff7f 41") << QStringLiteral("over the limit");
    // 0x64 = 100 bytes are declared but 2 remain; the message names both numbers.
    QTest::newRow("string longer than the bytes left")
        << int(UaBuiltin::String) << hex("64000000 4142") << QStringLiteral("100 bytes needed, 2 left");
    // feffffff is -2. Only -1 stands for null, so any other negative length is an error.
    QTest::newRow("negative string length")
        << int(UaBuiltin::ByteString) << hex("feffffff") << QStringLiteral("negative length");
    // A count of 0x0f4240 = 1000000 is refused because only 8 bytes follow. No storage is needed
    // to reach that verdict.
    QTest::newRow("array count over the bytes left")
        << variantType << hex("88 40420f00 0000000000000000") << QStringLiteral("array of 1000000 elements");
    QTest::newRow("array count over the limit")
        << variantType << hex("81 ffffff7f 00") << QStringLiteral("over the limit");
    QTest::newRow("negative array count")
        << variantType << hex("81 feffffff") << QStringLiteral("negative array");
    QTest::newRow("unknown Variant type")
        << variantType << hex("1a") << QStringLiteral("unknown Variant type 26");
    // An array flag on type 0 (Null) is refused.
    QTest::newRow("Null Variant with array flag")
        << variantType << hex("80 00000000") << QStringLiteral("Null Variant");
    // 0x46 sets the dimensions flag 0x40 on Int32 without the 0x80 array flag.
    QTest::newRow("dimensions without array")
        << variantType << hex("46 01000000") << QStringLiteral("dimensions on a scalar");
    QTest::newRow("scalar Variant in Variant")
        << variantType << hex("18 06 01000000") << QStringLiteral("scalar Variant");
    // c3 declares two one-byte elements but a single dimension of 3. Since 3 ≠ 2, the input is
    // refused.
    QTest::newRow("dimensions that do not match")
        << variantType << hex("c3 02000000 0102 01000000 03000000") << QStringLiteral("give 3 elements");
    QTest::newRow("negative dimension") << variantType << hex("c3 00000000 02000000 ffffffff 00000000")
                                        << QStringLiteral("negative array dimension");
    // Two dimensions of 0x7fffffff multiply far past 32 bits. The product must be caught rather
    // than wrap to a small value.
    QTest::newRow("overflowing dimensions") << variantType << hex("c3 00000000 02000000 ffffff7f ffffff7f")
                                            << QStringLiteral("array dimensions give");
    QTest::newRow("unknown NodeId encoding")
        << int(UaBuiltin::NodeId) << hex("06 00") << QStringLiteral("unknown NodeId encoding 0x06");
    // The upper flag bits are valid only in an ExpandedNodeId, so a plain NodeId must reject 0x40.
    QTest::newRow("expanded flags in a NodeId")
        << int(UaBuiltin::NodeId) << hex("40 01 00000000") << QStringLiteral("ExpandedNodeId flags");
    QTest::newRow("unknown body encoding") << int(UaBuiltin::ExtensionObject) << hex("0001 03")
                                           << QStringLiteral("unknown ExtensionObject encoding");
    // Forty nested one-element Variant arrays must hit a depth limit before the end is reached, so
    // that limit lies below 40 levels.
    QTest::newRow("Variants nested too deep")
        << variantType << QByteArray(hex("98 01000000").repeated(40) + hex("00"))
        << QStringLiteral("nested deeper");
    // Each "01 17" is a DataValue holding a Variant of type 23 (DataValue), which repeats the
    // nesting.
    QTest::newRow("DataValues nested too deep")
        << int(UaBuiltin::DataValue) << QByteArray(hex("01 17").repeated(40) + hex("00"))
        << QStringLiteral("nested deeper");
    // Each 0x40 mask announces only an inner DiagnosticInfo, so a hundred of them nest a hundred
    // deep.
    QTest::newRow("DiagnosticInfos nested too deep")
        << int(UaBuiltin::DiagnosticInfo) << QByteArray(hex("40").repeated(100) + hex("00"))
        << QStringLiteral("nested deeper");
}

void TestUaCodec::hostileInputRefused()
{
    QFETCH(int, type);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    UaDecoder decoder(bytes);
    decoder.readScalar(UaBuiltin(type));
    QVERIFY(!decoder.ok());
    QVERIFY2(decoder.error().contains(error), qPrintable(decoder.error()));
    // Once failed, the decoder stays failed and reads nothing more.
    QCOMPARE(decoder.readUInt32(), 0u);
    QVERIFY(decoder.atEnd());
}

void TestUaCodec::diagnosticInfoSkipped()
{
    // 5.2.2.12: every part present, an inner DiagnosticInfo with a symbolic id; then a trailing byte.
    const QByteArray bytes =
        hex("7f 01000000 02000000 03000000 04000000 02000000 6869 00000080 01 05000000 ee");
    UaDecoder decoder(bytes);
    // The result is discarded. The test checks only that exactly the DiagnosticInfo was consumed,
    // leaving the 0xee byte.
    decoder.readDiagnosticInfo();
    QVERIFY2(decoder.ok(), qPrintable(decoder.error()));
    QCOMPARE(decoder.readByte(), quint8(0xee));
    QVERIFY(decoder.atEnd());
}

// A tick is 100 ns, so ticks = Unix-epoch offset + milliseconds × 10000. The 125 ms part checks
// that sub-second precision survives the round trip.
void TestUaCodec::dateTimeConversion()
{
    const QDateTime time(QDate(2026, 12, 13), QTime(15, 30, 0, 125), Qt::UTC);
    const UaDateTime ticks = UaDateTime::fromDateTime(time);
    QCOMPARE(ticks.ticks, 116444736000000000LL + time.toMSecsSinceEpoch() * 10000);
    QCOMPARE(ticks.toDateTime(), time);
    // Tick 0 and the largest qint64 both give a null QDateTime rather than a date.
    QVERIFY(UaDateTime{0}.toDateTime().isNull());
    QVERIFY(UaDateTime{std::numeric_limits<qint64>::max()}.toDateTime().isNull());
}

// The canonical column is what toString must produce: "ns=0;" is dropped, and GUIDs come out in
// lowercase.
void TestUaCodec::nodeIdText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<UaNodeId>("id");
    QTest::addColumn<QString>("canonical");

    QTest::newRow("numeric ns 0") << "i=85" << node(0, 85u) << "i=85";
    QTest::newRow("numeric ns 0 spelt out") << "ns=0;i=85" << node(0, 85u) << "i=85";
    QTest::newRow("numeric") << "ns=3;i=1001" << node(3, 1001u) << "ns=3;i=1001";
    QTest::newRow("numeric largest") << "ns=65535;i=4294967295" << node(65535, 4294967295u)
                                     << "ns=65535;i=4294967295";
    QTest::newRow("string") << "ns=2;s=Boiler.Temperature" << node(2, QStringLiteral("Boiler.Temperature"))
                            << "ns=2;s=Boiler.Temperature";
    // Everything after "s=" is the identifier, so ';' and '=' inside it are kept and not taken as
    // separators.
    QTest::newRow("string with separators")
        << "ns=1;s=a;b=c" << node(1, QStringLiteral("a;b=c")) << "ns=1;s=a;b=c";
    QTest::newRow("string unicode") << "ns=1;s=Hot水" << node(1, QStringLiteral("Hot水")) << "ns=1;s=Hot水";
    QTest::newRow("guid") << "ns=1;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63" << node(1, kGuid)
                          << "ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63";
    // "AQI=" is the base64 of the bytes 01 02.
    QTest::newRow("opaque") << "ns=1;b=AQI=" << node(1, QByteArray("\x01\x02", 2)) << "ns=1;b=AQI=";
}

// Parsing must give the expected id, toString must give the canonical text, and that text must
// parse back to the same id.
void TestUaCodec::nodeIdText()
{
    QFETCH(QString, text);
    QFETCH(UaNodeId, id);
    QFETCH(QString, canonical);
    const auto parsed = UaNodeId::fromString(text);
    QVERIFY(parsed);
    QVERIFY(*parsed == id);
    QCOMPARE(id.toString(), canonical);
    QVERIFY(UaNodeId::fromString(canonical) == id);
}

// Each text must be refused: missing parts, signs, hex prefixes, stray spaces, trailing separators
// and out-of-range numbers. The empty text gets the row name "empty".
void TestUaCodec::nodeIdTextRefused_data()
{
    QTest::addColumn<QString>("text");
    for (const char* text :
         {"",         "85",           "i=",        "i=x",      "i=-1",      "i=4294967296", "ns=2",
          "ns=;i=1",  "ns=65536;i=1", "ns=-1;i=1", "ns=2;x=1", "ns=2;i=1;", "g=not-a-guid", "b=@@",
          "ns=1 i=2", "i=1 ",         "ns=1 ;i=2", "i=+1",     "ns=+1;i=2", "i=0x10"})
        QTest::newRow(*text ? text : "empty") << QString::fromUtf8(text);
}

void TestUaCodec::nodeIdTextRefused()
{
    QFETCH(QString, text);
    QVERIFY(!UaNodeId::fromString(text));
}

QTEST_GUILESS_MAIN(TestUaCodec)
#include "tst_uacodec.moc"
