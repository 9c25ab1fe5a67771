/*
 * Holds the parts that service message decoding shares: checking the leading encoding id and the
 * response header, and reading and writing arrays with an Int32 count in front. The array readers
 * stop as soon as the decoder fails, so a truncated body yields a partial list. The error stays in
 * the decoder for uaFinishDecoding to report.
 */
#include "uamessagebody.h"

#include "uastatus.h"

// Accepts either the expected numeric id in namespace 0 or a ServiceFault. Any other namespace, or
// a string, GUID or opaque id, is refused before the header is read.
bool uaReadResponseHead(UaDecoder& decoder, quint32 expected, UaResponseHeader* header, QString* error)
{
    const UaNodeId id = decoder.readNodeId();
    if (!decoder.ok()) {
        *error = decoder.error();
        return false;
    }
    const auto* numeric = std::get_if<quint32>(&id.id);
    const bool fault = id.ns == 0 && numeric && *numeric == UaEncodingId::ServiceFault;
    if (!fault && (id.ns != 0 || !numeric || *numeric != expected)) {
        *error = QStringLiteral("expected the message %1, got %2").arg(expected).arg(id.toString());
        return false;
    }
    *header = uaReadResponseHeader(decoder);
    if (!decoder.ok()) {
        *error = decoder.error();
        return false;
    }
    // On a fault or a bad service result, *header is already filled in when false is returned, so
    // the caller can still look at it.
    if (fault || header->serviceResult.isBad()) {
        *error = QStringLiteral("the server refused the request: %1")
                     .arg(uaStatusText(header->serviceResult.code));
        return false;
    }
    return true;
}

void uaWriteStrings(UaEncoder& encoder, const QStringList& values)
{
    // An empty list is written with count 0.
    encoder.writeInt32(qint32(values.size()));
    for (const QString& value : values)
        encoder.writeString(value);
}

QStringList uaReadStrings(UaDecoder& decoder)
{
    QStringList values;
    // Passing the smallest encoded size of one element lets readArrayLength refuse a count that
    // the bytes left could not hold.
    const qint32 count = decoder.readArrayLength(uaMinEncodedSize(UaBuiltin::String));
    values.reserve(count);
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        values.append(decoder.readString());
    return values;
}

void uaWriteUInt32s(UaEncoder& encoder, const QList<quint32>& values)
{
    encoder.writeInt32(qint32(values.size()));
    for (quint32 value : values)
        encoder.writeUInt32(value);
}

QList<quint32> uaReadUInt32s(UaDecoder& decoder)
{
    QList<quint32> values;
    const qint32 count = decoder.readArrayLength(4);
    values.reserve(count);
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        values.append(decoder.readUInt32());
    return values;
}

QList<UaStatusCode> uaReadStatusCodes(UaDecoder& decoder)
{
    QList<UaStatusCode> values;
    const qint32 count = decoder.readArrayLength(4);
    values.reserve(count);
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        values.append(decoder.readStatusCode());
    return values;
}

// Diagnostic infos are read only to step past them; 1 byte is the smallest one can be.
void uaSkipDiagnosticInfos(UaDecoder& decoder)
{
    const qint32 count = decoder.readArrayLength(1);
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        decoder.readDiagnosticInfo();
}
