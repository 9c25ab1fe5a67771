#pragma once

#include "uabinary.h"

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
