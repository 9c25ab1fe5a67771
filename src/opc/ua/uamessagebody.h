#pragma once

#include "uabinary.h"
#include "uachannelservices.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// What every service message body shares: its encoding id in front, and a decoding that must
// have used the body whole.

inline QByteArray uaWithEncodingId(quint32 id, const std::function<void(UaEncoder&)>& write)
{
    QByteArray out;
    UaEncoder encoder(&out);
    encoder.writeNodeId(UaNodeId{0, id});
    write(encoder);
    return out;
}

template <typename T> std::optional<T> uaFinishDecoding(const UaDecoder& decoder, T value, QString* error)
{
    if (!decoder.ok()) {
        *error = decoder.error();
        return std::nullopt;
    }
    if (!decoder.atEnd()) {
        *error = QStringLiteral("%1 bytes after the message").arg(decoder.remaining());
        return std::nullopt;
    }
    return value;
}

// Reads the encoding id and the response header. A ServiceFault, or a bad service result, ends the
// decoding with the status as the error.
bool uaReadResponseHead(UaDecoder& decoder, quint32 expected, UaResponseHeader* header, QString* error);

// Arrays of the services' common element types; counts are checked against the bytes left.
void uaWriteStrings(UaEncoder& encoder, const QStringList& values);
QStringList uaReadStrings(UaDecoder& decoder);
void uaWriteUInt32s(UaEncoder& encoder, const QList<quint32>& values);
QList<quint32> uaReadUInt32s(UaDecoder& decoder);
QList<UaStatusCode> uaReadStatusCodes(UaDecoder& decoder);
void uaSkipDiagnosticInfos(UaDecoder& decoder);
