#pragma once

#include "uatypes.h"

// Bounds every length and count read from the wire before anything is allocated for it.
struct UaDecodeLimits
{
    qint32 maxStringLength = 16 * 1024 * 1024;
    qint32 maxArrayLength = 1024 * 1024;
    int maxDepth = 32; // Variants and DataValues inside each other, nested DiagnosticInfos
};

// Writes built-in types in OPC UA Binary (little-endian) to the end of a byte array.
class UaEncoder
{
public:
    explicit UaEncoder(QByteArray* out) : m_out(out) {}

    void writeBoolean(bool value) { writeByte(value ? 1 : 0); }
    void writeSByte(qint8 value) { writeByte(quint8(value)); }
    void writeByte(quint8 value) { m_out->append(char(value)); }
    void writeInt16(qint16 value) { writeLE(quint16(value), 2); }
    void writeUInt16(quint16 value) { writeLE(value, 2); }
    void writeInt32(qint32 value) { writeLE(quint32(value), 4); }
    void writeUInt32(quint32 value) { writeLE(value, 4); }
    void writeInt64(qint64 value) { writeLE(quint64(value), 8); }
    void writeUInt64(quint64 value) { writeLE(value, 8); }
    void writeFloat(float value);
    void writeDouble(double value);
    void writeString(const QString& value);        // a null QString is the null string
    void writeByteString(const QByteArray& value); // a null QByteArray is the null ByteString
    void writeDateTime(UaDateTime value) { writeInt64(value.ticks); }
    void writeGuid(const QUuid& value);
    void writeXmlElement(const UaXmlElement& value) { writeByteString(value.xml); }
    void writeNodeId(const UaNodeId& value) { writeNodeId(value, 0); }
    void writeExpandedNodeId(const UaExpandedNodeId& value);
    void writeStatusCode(UaStatusCode value) { writeUInt32(value.code); }
    void writeQualifiedName(const UaQualifiedName& value);
    void writeLocalizedText(const UaLocalizedText& value);
    void writeExtensionObject(const UaExtensionObject& value);
    void writeDataValue(const UaDataValue& value);
    void writeVariant(const UaVariant& value);
    void writeDiagnosticInfo(const UaDiagnosticInfo&) { writeByte(0); }
    void writeScalar(UaBuiltin type, const UaScalar& value);

    // False once a value could not be written (a Variant whose values are not of its type).
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

private:
    void writeLE(quint64 value, int bytes);
    void writeNodeId(const UaNodeId& value, quint8 flags);

    QByteArray* m_out;
    QString m_error;
};

// Reads built-in types from a byte buffer. The first fault stops it: later reads return empty values
// and ok() stays false with the first error's text. Nothing is allocated before its size is checked
// against the bytes left and the limits.
class UaDecoder
{
public:
    explicit UaDecoder(QByteArrayView data, UaDecodeLimits limits = {}) : m_data(data), m_limits(limits) {}

    bool readBoolean() { return readByte() != 0; }
    qint8 readSByte() { return qint8(readByte()); }
    quint8 readByte() { return quint8(readLE(1)); }
    qint16 readInt16() { return qint16(readLE(2)); }
    quint16 readUInt16() { return quint16(readLE(2)); }
    qint32 readInt32() { return qint32(readLE(4)); }
    quint32 readUInt32() { return quint32(readLE(4)); }
    qint64 readInt64() { return qint64(readLE(8)); }
    quint64 readUInt64() { return readLE(8); }
    float readFloat();
    double readDouble();
    QString readString();
    QByteArray readByteString();
    UaDateTime readDateTime() { return {readInt64()}; }
    QUuid readGuid();
    UaXmlElement readXmlElement() { return {readByteString()}; }
    UaNodeId readNodeId();
    UaExpandedNodeId readExpandedNodeId();
    UaStatusCode readStatusCode() { return {readUInt32()}; }
    UaQualifiedName readQualifiedName();
    UaLocalizedText readLocalizedText();
    UaExtensionObject readExtensionObject();
    UaDataValue readDataValue();
    UaVariant readVariant();
    UaDiagnosticInfo readDiagnosticInfo();
    UaScalar readScalar(UaBuiltin type);

    // The element count of an array (-1, the null array, reads as 0), checked against the bytes
    // left for elements of at least minElementSize bytes each.
    qint32 readArrayLength(qsizetype minElementSize);
    QByteArrayView readRaw(qsizetype size);

    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    void fail(const QString& error);
    qsizetype position() const { return m_pos; }
    qsizetype remaining() const { return m_data.size() - m_pos; }
    bool atEnd() const { return m_pos == m_data.size(); }

private:
    quint64 readLE(int bytes);
    UaNodeId readNodeId(quint8* flags);
    bool enter();
    void leave() { --m_depth; }

    QByteArrayView m_data;
    UaDecodeLimits m_limits;
    qsizetype m_pos = 0;
    int m_depth = 0;
    QString m_error;
};

// The smallest number of bytes one value of the type takes on the wire.
qsizetype uaMinEncodedSize(UaBuiltin type);
