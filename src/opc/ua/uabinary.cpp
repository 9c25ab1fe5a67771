/*
 * Converts OPC UA built-in types to and from their binary wire form. UaEncoder appends
 * little-endian bytes to a caller's QByteArray and keeps the first type mismatch it meets as its
 * error. UaDecoder reads from a borrowed byte view and checks every length and count against the
 * bytes left and its UaDecodeLimits before reserving anything. On its first fault it moves to the
 * end of the data, so every later read returns an empty value. Variants pick their per-element
 * reader or writer from the UaScalar alternative index, which is taken as the UaBuiltin type id,
 * and nested DataValues, Variants and DiagnosticInfos pass through enter() and leave() to bound
 * the depth.
 */
#include "uabinary.h"

#include <bit>
#include <limits>

namespace {

// Ticks between 1601-01-01 and 1970-01-01 UTC.
constexpr qint64 kEpochOffsetTicks = 116444736000000000LL;

// NodeId encoding byte: the low six bits choose the form, and the two high bits mark the
// ExpandedNodeId extras that follow the NodeId.
enum : quint8 {
    kNodeTwoByte = 0,
    kNodeFourByte = 1,
    kNodeNumeric = 2,
    kNodeString = 3,
    kNodeGuid = 4,
    kNodeOpaque = 5,
    kExpandedServerIndex = 0x40,
    kExpandedNamespaceUri = 0x80,
};

// DataValue mask bits; each set bit means that optional field is present on the wire.
enum : quint8 {
    kValueValue = 0x01,
    kValueStatus = 0x02,
    kValueSourceTime = 0x04,
    kValueServerTime = 0x08,
    kValueSourcePico = 0x10,
    kValueServerPico = 0x20,
};

// High bits of the Variant encoding byte, whose low six bits hold the type id; dimensions, when
// flagged, follow the values.
enum : quint8 {
    kVariantArrayDimensions = 0x40,
    kVariantArray = 0x80,
};

// Gives only a numeric label, such as "type 6", for error texts.
QString typeName(UaBuiltin type)
{
    return QStringLiteral("type %1").arg(int(type));
}

} // namespace

// Milliseconds times 10000 gives 100-nanosecond ticks, shifted to start in 1601; the Unix epoch (0
// ms) becomes 116444736000000000 ticks. An invalid QDateTime becomes 0.
UaDateTime UaDateTime::fromDateTime(const QDateTime& time)
{
    if (!time.isValid()) return {0};
    return {time.toMSecsSinceEpoch() * 10000 + kEpochOffsetTicks};
}

QDateTime UaDateTime::toDateTime() const
{
    // Zero, negative and the largest qint64 tick values all give an invalid QDateTime. Integer
    // division drops sub-millisecond ticks: offset plus 15000 ticks reads as 1 ms.
    if (ticks <= 0 || ticks == std::numeric_limits<qint64>::max()) return {};
    return QDateTime::fromMSecsSinceEpoch((ticks - kEpochOffsetTicks) / 10000, Qt::UTC);
}

UaVariant UaVariant::scalar(UaScalar value)
{
    UaVariant variant;
    // The alternative index of the scalar is its type id; a monostate gives Null and no values,
    // which writeVariant writes as one zero byte.
    variant.type = UaBuiltin(value.index());
    if (variant.type != UaBuiltin::Null) variant.values.append(std::move(value));
    return variant;
}

// Values are not checked against the type here; writeScalar records any mismatch when the Variant
// is written.
UaVariant UaVariant::array(UaBuiltin type, QList<UaScalar> values)
{
    UaVariant variant;
    variant.type = type;
    variant.isArray = true;
    variant.values = std::move(values);
    return variant;
}

// Used by readArrayLength to reject counts that cannot fit in the bytes left. NodeId and
// ExpandedNodeId take 2 (the two-byte form), ExtensionObject 3 (two-byte NodeId and encoding
// byte), QualifiedName 6 (namespace and string length); every type not listed, including the
// mask-led ones, takes at least 1.
qsizetype uaMinEncodedSize(UaBuiltin type)
{
    switch (type) {
    case UaBuiltin::Int16:
    case UaBuiltin::UInt16:
    case UaBuiltin::NodeId:
    case UaBuiltin::ExpandedNodeId:
        return 2;
    case UaBuiltin::Int32:
    case UaBuiltin::UInt32:
    case UaBuiltin::Float:
    case UaBuiltin::String:
    case UaBuiltin::ByteString:
    case UaBuiltin::XmlElement:
    case UaBuiltin::StatusCode:
        return 4;
    case UaBuiltin::Int64:
    case UaBuiltin::UInt64:
    case UaBuiltin::Double:
    case UaBuiltin::DateTime:
        return 8;
    case UaBuiltin::Guid:
        return 16;
    case UaBuiltin::QualifiedName:
        return 6;
    case UaBuiltin::ExtensionObject:
        return 3;
    default:
        return 1;
    }
}

// ---- UaEncoder

void UaEncoder::writeLE(quint64 value, int bytes)
{
    // Least significant byte first: 0x1234 written with 2 bytes gives 0x34 0x12.
    char buffer[8];
    for (int i = 0; i < bytes; ++i)
        buffer[i] = char(value >> (8 * i));
    m_out->append(buffer, bytes);
}

void UaEncoder::writeFloat(float value)
{
    // The IEEE bit pattern goes out unchanged as an unsigned integer.
    writeUInt32(std::bit_cast<quint32>(value));
}

void UaEncoder::writeDouble(double value)
{
    writeUInt64(std::bit_cast<quint64>(value));
}

void UaEncoder::writeString(const QString& value)
{
    // A null string is written as length -1, while an empty non-null one gets length 0, so readers
    // can tell them apart.
    if (value.isNull()) {
        writeInt32(-1);
        return;
    }
    writeByteString(value.toUtf8());
}

void UaEncoder::writeByteString(const QByteArray& value)
{
    if (value.isNull()) {
        writeInt32(-1);
        return;
    }
    writeInt32(qint32(value.size()));
    m_out->append(value);
}

void UaEncoder::writeGuid(const QUuid& value)
{
    // The first three Guid fields go out little-endian; the last eight bytes keep their stored
    // order.
    writeUInt32(value.data1);
    writeUInt16(value.data2);
    writeUInt16(value.data3);
    m_out->append(reinterpret_cast<const char*>(value.data4), 8);
}

void UaEncoder::writeNodeId(const UaNodeId& value, quint8 flags)
{
    // Picks the shortest form. Namespace 0 with id up to 255 takes two bytes; namespace up to 255
    // with id up to 65535 takes four (namespace 2, id 1000 gives 01 02 E8 03); anything else takes
    // seven. The flags are ORed into the first byte so ExpandedNodeId can reuse this.
    if (const auto* numeric = std::get_if<quint32>(&value.id)) {
        if (value.ns == 0 && *numeric <= 0xFF) {
            writeByte(kNodeTwoByte | flags);
            writeByte(quint8(*numeric));
        } else if (value.ns <= 0xFF && *numeric <= 0xFFFF) {
            writeByte(kNodeFourByte | flags);
            writeByte(quint8(value.ns));
            writeUInt16(quint16(*numeric));
        } else {
            writeByte(kNodeNumeric | flags);
            writeUInt16(value.ns);
            writeUInt32(*numeric);
        }
    } else if (const auto* text = std::get_if<QString>(&value.id)) {
        writeByte(kNodeString | flags);
        writeUInt16(value.ns);
        writeString(*text);
    } else if (const auto* guid = std::get_if<QUuid>(&value.id)) {
        writeByte(kNodeGuid | flags);
        writeUInt16(value.ns);
        writeGuid(*guid);
    } else {
        writeByte(kNodeOpaque | flags);
        writeUInt16(value.ns);
        writeByteString(std::get<QByteArray>(value.id));
    }
}

void UaEncoder::writeExpandedNodeId(const UaExpandedNodeId& value)
{
    // A non-null namespace URI is flagged even when empty; server index 0 is left out. The URI
    // then the index follow the NodeId, the order readExpandedNodeId reads them in.
    quint8 flags = 0;
    if (!value.namespaceUri.isNull()) flags |= kExpandedNamespaceUri;
    if (value.serverIndex != 0) flags |= kExpandedServerIndex;
    writeNodeId(value.nodeId, flags);
    if (flags & kExpandedNamespaceUri) writeString(value.namespaceUri);
    if (flags & kExpandedServerIndex) writeUInt32(value.serverIndex);
}

void UaEncoder::writeQualifiedName(const UaQualifiedName& value)
{
    writeUInt16(value.ns);
    writeString(value.name);
}

void UaEncoder::writeLocalizedText(const UaLocalizedText& value)
{
    // Bit 0x01 marks a locale and 0x02 a text; null fields are omitted, empty ones are written.
    const quint8 mask = (value.locale.isNull() ? 0 : 0x01) | (value.text.isNull() ? 0 : 0x02);
    writeByte(mask);
    if (mask & 0x01) writeString(value.locale);
    if (mask & 0x02) writeString(value.text);
}

void UaEncoder::writeExtensionObject(const UaExtensionObject& value)
{
    // The body follows only when the encoding byte says there is one, matching
    // readExtensionObject.
    writeNodeId(value.typeId);
    writeByte(quint8(value.encoding));
    if (value.encoding != UaExtensionObject::Body::None) writeByteString(value.body);
}

void UaEncoder::writeDataValue(const UaDataValue& value)
{
    // Source picoseconds are written right after the source timestamp, not in mask bit order;
    // readDataValue reads in the same order.
    quint8 mask = 0;
    if (value.value) mask |= kValueValue;
    if (value.status) mask |= kValueStatus;
    if (value.sourceTimestamp) mask |= kValueSourceTime;
    if (value.serverTimestamp) mask |= kValueServerTime;
    if (value.sourcePicoseconds) mask |= kValueSourcePico;
    if (value.serverPicoseconds) mask |= kValueServerPico;
    writeByte(mask);
    if (value.value) writeVariant(*value.value);
    if (value.status) writeStatusCode(*value.status);
    if (value.sourceTimestamp) writeDateTime(*value.sourceTimestamp);
    if (value.sourcePicoseconds) writeUInt16(*value.sourcePicoseconds);
    if (value.serverTimestamp) writeDateTime(*value.serverTimestamp);
    if (value.serverPicoseconds) writeUInt16(*value.serverPicoseconds);
}

void UaEncoder::writeVariant(const UaVariant& value)
{
    // A Null Variant is just the zero encoding byte with no values.
    if (value.type == UaBuiltin::Null) {
        writeByte(0);
        return;
    }
    // A scalar Variant must hold exactly one value; otherwise the error is kept and a zero byte
    // goes out in its place.
    if (!value.isArray && value.values.size() != 1) {
        m_error = QStringLiteral("a scalar Variant holds %1 values").arg(value.values.size());
        writeByte(0);
        return;
    }
    quint8 mask = quint8(value.type);
    if (value.isArray) mask |= kVariantArray;
    // Dimensions are written only for arrays with a non-empty dimension list, after the values: a
    // 2 by 3 array writes count 6, six values, then rank 2, 2 and 3.
    if (value.isArray && !value.dimensions.isEmpty()) mask |= kVariantArrayDimensions;
    writeByte(mask);
    if (value.isArray) writeInt32(qint32(value.values.size()));
    for (const UaScalar& scalar : value.values)
        writeScalar(value.type, scalar);
    if (mask & kVariantArrayDimensions) {
        writeInt32(qint32(value.dimensions.size()));
        for (qint32 dimension : value.dimensions)
            writeInt32(dimension);
    }
}

void UaEncoder::writeScalar(UaBuiltin type, const UaScalar& value)
{
    // Each value must be of the Variant's type; on a mismatch nothing is written for that value
    // and the error is kept, so callers must check ok() before using the bytes.
    if (UaBuiltin(value.index()) != type) {
        m_error = QStringLiteral("a value of %1 in a Variant of %2")
                      .arg(typeName(UaBuiltin(value.index())), typeName(type));
        return;
    }
    std::visit(
        [this](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // A monostate writes nothing; the last branch writes DiagnosticInfo as an empty mask
            // byte.
            if constexpr (std::is_same_v<T, std::monostate>) {
            } else if constexpr (std::is_same_v<T, bool>)
                writeBoolean(v);
            else if constexpr (std::is_same_v<T, qint8>)
                writeSByte(v);
            else if constexpr (std::is_same_v<T, quint8>)
                writeByte(v);
            else if constexpr (std::is_same_v<T, qint16>)
                writeInt16(v);
            else if constexpr (std::is_same_v<T, quint16>)
                writeUInt16(v);
            else if constexpr (std::is_same_v<T, qint32>)
                writeInt32(v);
            else if constexpr (std::is_same_v<T, quint32>)
                writeUInt32(v);
            else if constexpr (std::is_same_v<T, qint64>)
                writeInt64(v);
            else if constexpr (std::is_same_v<T, quint64>)
                writeUInt64(v);
            else if constexpr (std::is_same_v<T, float>)
                writeFloat(v);
            else if constexpr (std::is_same_v<T, double>)
                writeDouble(v);
            else if constexpr (std::is_same_v<T, QString>)
                writeString(v);
            else if constexpr (std::is_same_v<T, UaDateTime>)
                writeDateTime(v);
            else if constexpr (std::is_same_v<T, QUuid>)
                writeGuid(v);
            else if constexpr (std::is_same_v<T, QByteArray>)
                writeByteString(v);
            else if constexpr (std::is_same_v<T, UaXmlElement>)
                writeXmlElement(v);
            else if constexpr (std::is_same_v<T, UaNodeId>)
                writeNodeId(v);
            else if constexpr (std::is_same_v<T, UaExpandedNodeId>)
                writeExpandedNodeId(v);
            else if constexpr (std::is_same_v<T, UaStatusCode>)
                writeStatusCode(v);
            else if constexpr (std::is_same_v<T, UaQualifiedName>)
                writeQualifiedName(v);
            else if constexpr (std::is_same_v<T, UaLocalizedText>)
                writeLocalizedText(v);
            else if constexpr (std::is_same_v<T, UaExtensionObject>)
                writeExtensionObject(v);
            else if constexpr (std::is_same_v<T, UaBox<UaDataValue>>)
                writeDataValue(*v);
            else if constexpr (std::is_same_v<T, UaBox<UaVariant>>)
                writeVariant(*v);
            else
                writeDiagnosticInfo(v);
        },
        value);
}

// ---- UaDecoder

void UaDecoder::fail(const QString& error)
{
    // Only the first error is kept, with the position where it happened. Moving to the end makes
    // remaining() zero and atEnd() true.
    if (m_error.isEmpty()) m_error = QStringLiteral("%1 (at byte %2)").arg(error).arg(m_pos);
    m_pos = m_data.size();
}

quint64 UaDecoder::readLE(int bytes)
{
    // After a fault, reads return 0 without touching the data.
    if (!ok()) return 0;
    if (remaining() < bytes) {
        fail(QStringLiteral("%1 bytes needed, %2 left").arg(bytes).arg(remaining()));
        return 0;
    }
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= quint64(quint8(m_data[m_pos + i])) << (8 * i);
    m_pos += bytes;
    return value;
}

QByteArrayView UaDecoder::readRaw(qsizetype size)
{
    if (!ok()) return {};
    // A negative size is rejected too. The returned view points into the decoder's data and is
    // valid only while that buffer lives.
    if (size < 0 || size > remaining()) {
        fail(QStringLiteral("%1 bytes needed, %2 left").arg(size).arg(remaining()));
        return {};
    }
    const QByteArrayView view = m_data.sliced(m_pos, size);
    m_pos += size;
    return view;
}

float UaDecoder::readFloat()
{
    return std::bit_cast<float>(quint32(readLE(4)));
}

double UaDecoder::readDouble()
{
    return std::bit_cast<double>(readLE(8));
}

QByteArray UaDecoder::readByteString()
{
    // Length -1 is the null ByteString and reads as a null QByteArray; lengths below -1 and above
    // maxStringLength fail before readRaw or any copy.
    const qint32 length = readInt32();
    if (!ok() || length == -1) return {};
    if (length < -1) {
        fail(QStringLiteral("negative length %1").arg(length));
        return {};
    }
    if (length > m_limits.maxStringLength) {
        fail(QStringLiteral("length %1 is over the limit of %2").arg(length).arg(m_limits.maxStringLength));
        return {};
    }
    const QByteArrayView bytes = readRaw(length);
    if (!ok()) return {};
    // A zero length gives a non-null empty array, so null and empty stay apart.
    return length == 0 ? QByteArray("") : bytes.toByteArray();
}

QString UaDecoder::readString()
{
    // A null ByteString gives a null QString and an empty one gives a non-null empty QString.
    const QByteArray bytes = readByteString();
    if (bytes.isNull()) return {};
    if (bytes.isEmpty()) return QStringLiteral("");
    return QString::fromUtf8(bytes);
}

QUuid UaDecoder::readGuid()
{
    const quint32 data1 = readUInt32();
    const quint16 data2 = readUInt16();
    const quint16 data3 = readUInt16();
    // The Guid fields are read in write order; rest is indexed only after ok() confirms all eight
    // bytes were there.
    const QByteArrayView rest = readRaw(8);
    if (!ok()) return {};
    return QUuid(data1, data2, data3, quint8(rest[0]), quint8(rest[1]), quint8(rest[2]), quint8(rest[3]),
                 quint8(rest[4]), quint8(rest[5]), quint8(rest[6]), quint8(rest[7]));
}

UaNodeId UaDecoder::readNodeId(quint8* flags)
{
    // The two high bits go back to the caller as ExpandedNodeId flags; the low six choose the
    // form, and an unknown form fails. Any fault gives a default NodeId.
    const quint8 encoding = readByte();
    *flags = encoding & 0xC0;
    UaNodeId id;
    switch (encoding & 0x3F) {
    case kNodeTwoByte:
        id.id = quint32(readByte());
        break;
    case kNodeFourByte:
        id.ns = readByte();
        id.id = quint32(readUInt16());
        break;
    case kNodeNumeric:
        id.ns = readUInt16();
        id.id = readUInt32();
        break;
    case kNodeString:
        id.ns = readUInt16();
        id.id = readString();
        break;
    case kNodeGuid:
        id.ns = readUInt16();
        id.id = readGuid();
        break;
    case kNodeOpaque:
        id.ns = readUInt16();
        id.id = readByteString();
        break;
    default:
        fail(QStringLiteral("unknown NodeId encoding 0x%1").arg(encoding, 2, 16, QLatin1Char('0')));
    }
    return ok() ? id : UaNodeId{};
}

UaNodeId UaDecoder::readNodeId()
{
    quint8 flags = 0;
    UaNodeId id = readNodeId(&flags);
    // A plain NodeId must carry no ExpandedNodeId flag bits.
    if (flags) fail(QStringLiteral("ExpandedNodeId flags in a NodeId"));
    return ok() ? id : UaNodeId{};
}

UaExpandedNodeId UaDecoder::readExpandedNodeId()
{
    quint8 flags = 0;
    UaExpandedNodeId id;
    id.nodeId = readNodeId(&flags);
    if (flags & kExpandedNamespaceUri) {
        id.namespaceUri = readString();
        // A flagged URI that reads as null becomes empty and non-null, so writing it again sets
        // the flag again.
        if (id.namespaceUri.isNull()) id.namespaceUri = QStringLiteral("");
    }
    if (flags & kExpandedServerIndex) id.serverIndex = readUInt32();
    return ok() ? id : UaExpandedNodeId{};
}

UaQualifiedName UaDecoder::readQualifiedName()
{
    UaQualifiedName name;
    // Faults here show only through ok(); the partly read name is still returned.
    name.ns = readUInt16();
    name.name = readString();
    return name;
}

UaLocalizedText UaDecoder::readLocalizedText()
{
    // Bits other than 0x01 and 0x02 are ignored.
    const quint8 mask = readByte();
    UaLocalizedText text;
    if (mask & 0x01) text.locale = readString();
    if (mask & 0x02) text.text = readString();
    return text;
}

UaExtensionObject UaDecoder::readExtensionObject()
{
    UaExtensionObject object;
    object.typeId = readNodeId();
    const quint8 encoding = readByte();
    // Encodings above 2 are rejected; any encoding but None carries a ByteString body.
    if (encoding > 2) {
        fail(QStringLiteral("unknown ExtensionObject encoding %1").arg(encoding));
        return {};
    }
    object.encoding = UaExtensionObject::Body(encoding);
    if (object.encoding != UaExtensionObject::Body::None) object.body = readByteString();
    return ok() ? object : UaExtensionObject{};
}

bool UaDecoder::enter()
{
    // The depth counts up before the check; with maxDepth 32 the 33rd nested call fails and undoes
    // its own increment, so only a successful enter() is paired with leave().
    if (++m_depth > m_limits.maxDepth) {
        fail(QStringLiteral("values nested deeper than %1").arg(m_limits.maxDepth));
        --m_depth;
        return false;
    }
    return true;
}

UaDataValue UaDecoder::readDataValue()
{
    UaDataValue value;
    if (!enter()) return value;
    // Fields are read in the order writeDataValue writes them, each only if its mask bit is set.
    const quint8 mask = readByte();
    if (mask & kValueValue) value.value = readVariant();
    if (mask & kValueStatus) value.status = readStatusCode();
    if (mask & kValueSourceTime) value.sourceTimestamp = readDateTime();
    if (mask & kValueSourcePico) value.sourcePicoseconds = readUInt16();
    if (mask & kValueServerTime) value.serverTimestamp = readDateTime();
    if (mask & kValueServerPico) value.serverPicoseconds = readUInt16();
    leave();
    return ok() ? value : UaDataValue{};
}

qint32 UaDecoder::readArrayLength(qsizetype minElementSize)
{
    // The null array (-1) reads as 0, so null and empty arrays come back alike.
    const qint32 length = readInt32();
    if (!ok() || length == -1) return 0;
    if (length < -1) {
        fail(QStringLiteral("negative array length %1").arg(length));
        return 0;
    }
    if (length > m_limits.maxArrayLength) {
        fail(QStringLiteral("array length %1 is over the limit of %2")
                 .arg(length)
                 .arg(m_limits.maxArrayLength));
        return 0;
    }
    // A count that cannot fit fails before anything is reserved: 1000 Doubles need 8000 bytes, so
    // with 500 bytes left the read fails.
    if (qsizetype(length) * minElementSize > remaining()) {
        fail(QStringLiteral("array of %1 elements in %2 bytes").arg(length).arg(remaining()));
        return 0;
    }
    return length;
}

UaVariant UaDecoder::readVariant()
{
    UaVariant variant;
    if (!enter()) return variant;
    const quint8 mask = readByte();
    const quint8 typeId = mask & 0x3F;
    // Rejected: type ids past DiagnosticInfo, a Null Variant with any flag bit, dimensions without
    // the array flag, and a Variant holding a single Variant.
    if (typeId > quint8(UaBuiltin::DiagnosticInfo)) {
        fail(QStringLiteral("unknown Variant type %1").arg(typeId));
    } else if (typeId == 0 && mask != 0) {
        fail(QStringLiteral("array flags on a Null Variant"));
    } else if ((mask & kVariantArrayDimensions) && !(mask & kVariantArray)) {
        fail(QStringLiteral("array dimensions on a scalar Variant"));
    } else if (typeId == quint8(UaBuiltin::Variant) && !(mask & kVariantArray)) {
        fail(QStringLiteral("a Variant holding a scalar Variant"));
    }
    // A Null Variant, or one rejected above, returns empty after leave() restores the depth.
    if (!ok() || typeId == 0) {
        leave();
        return {};
    }
    variant.type = UaBuiltin(typeId);
    variant.isArray = mask & kVariantArray;
    // A scalar reads one value; an array count is checked first, so reserve() stays within the
    // limits and the data size.
    const qint32 count = variant.isArray ? readArrayLength(uaMinEncodedSize(variant.type)) : 1;
    variant.values.reserve(count);
    for (qint32 i = 0; i < count && ok(); ++i)
        variant.values.append(readScalar(variant.type));
    if (mask & kVariantArrayDimensions) {
        const qint32 rank = readArrayLength(4);
        // The product starts at 1 for a non-empty rank and 0 for rank 0, and is clamped just above
        // maxArrayLength to stay in range. Dimensions 2 and 3 give 6, which must equal the element
        // count; a zero dimension gives 0.
        qint64 product = rank > 0 ? 1 : 0;
        variant.dimensions.reserve(rank);
        for (qint32 i = 0; i < rank && ok(); ++i) {
            const qint32 dimension = readInt32();
            if (dimension < 0) fail(QStringLiteral("negative array dimension %1").arg(dimension));
            product = std::min<qint64>(product * dimension, qint64(m_limits.maxArrayLength) + 1);
            variant.dimensions.append(dimension);
        }
        if (ok() && product != count)
            fail(QStringLiteral("array dimensions give %1 elements, the array has %2")
                     .arg(product)
                     .arg(count));
    }
    leave();
    return ok() ? variant : UaVariant{};
}

UaDiagnosticInfo UaDecoder::readDiagnosticInfo()
{
    // The DiagnosticInfo is only stepped over: four Int32 fields, a ByteString, a status code and
    // a nested info, each present if its mask bit is set. Its contents are dropped, and the
    // nesting is bounded by enter().
    if (!enter()) return {};
    const quint8 mask = readByte();
    for (quint8 bit : {0x01, 0x02, 0x04, 0x08})
        if (mask & bit) readInt32();
    if (mask & 0x10) readByteString();
    if (mask & 0x20) readStatusCode();
    if (mask & 0x40) readDiagnosticInfo();
    leave();
    return {};
}

UaScalar UaDecoder::readScalar(UaBuiltin type)
{
    // DataValue and Variant come back wrapped in UaBox; Null gives a monostate without reading.
    switch (type) {
    case UaBuiltin::Null:
        return std::monostate{};
    case UaBuiltin::Boolean:
        return readBoolean();
    case UaBuiltin::SByte:
        return readSByte();
    case UaBuiltin::Byte:
        return readByte();
    case UaBuiltin::Int16:
        return readInt16();
    case UaBuiltin::UInt16:
        return readUInt16();
    case UaBuiltin::Int32:
        return readInt32();
    case UaBuiltin::UInt32:
        return readUInt32();
    case UaBuiltin::Int64:
        return readInt64();
    case UaBuiltin::UInt64:
        return readUInt64();
    case UaBuiltin::Float:
        return readFloat();
    case UaBuiltin::Double:
        return readDouble();
    case UaBuiltin::String:
        return readString();
    case UaBuiltin::DateTime:
        return readDateTime();
    case UaBuiltin::Guid:
        return readGuid();
    case UaBuiltin::ByteString:
        return readByteString();
    case UaBuiltin::XmlElement:
        return readXmlElement();
    case UaBuiltin::NodeId:
        return readNodeId();
    case UaBuiltin::ExpandedNodeId:
        return readExpandedNodeId();
    case UaBuiltin::StatusCode:
        return readStatusCode();
    case UaBuiltin::QualifiedName:
        return readQualifiedName();
    case UaBuiltin::LocalizedText:
        return readLocalizedText();
    case UaBuiltin::ExtensionObject:
        return readExtensionObject();
    case UaBuiltin::DataValue:
        return UaBox<UaDataValue>(readDataValue());
    case UaBuiltin::Variant:
        return UaBox<UaVariant>(readVariant());
    case UaBuiltin::DiagnosticInfo:
        return readDiagnosticInfo();
    }
    // Reached only for a value outside the named built-in types.
    fail(QStringLiteral("unknown built-in type %1").arg(int(type)));
    return std::monostate{};
}
