/*
 * Frames and unframes opc.tcp chunks. UaChunkHeader::parse checks the three-letter type, the
 * chunk-type byte and the size against each type's minimum. UaChunkReader buffers arriving bytes
 * and hands out whole chunks one at a time, and it stops for good on a bad header or an oversized
 * chunk. The HEL, ACK and ERR encoders write a header with size 0, append the body and then patch
 * the size. Their decoders check the type, read the fields with string lengths limited, and
 * require the body to be used whole.
 */
#include "uaframing.h"

#include "uabinary.h"
#include "uastatus.h"

namespace {

// The wire code of each message type; name keeps room for a terminating NUL, so only its first
// three bytes are compared or written.
constexpr struct
{
    char name[4];
    UaMessageType type;
} kTypes[] = {
    {"HEL", UaMessageType::Hello},        {"ACK", UaMessageType::Acknowledge},
    {"ERR", UaMessageType::Error},        {"RHE", UaMessageType::ReverseHello},
    {"OPN", UaMessageType::OpenChannel},  {"MSG", UaMessageType::Message},
    {"CLO", UaMessageType::CloseChannel},
};

// The endpoint URL and the error reason are at most this long.
constexpr qint32 kMaxUrlLength = 4096;

// The smallest chunk each message type can be: its header and its fixed fields.
quint32 minimumSize(UaMessageType type)
{
    // Each minimum is the 8-byte header plus the fixed fields after it. A Hello has five UInt32
    // values (20 bytes) and the 4-byte length of its URL, so one with an empty URL is 32 bytes. An
    // Error has its status code and the length of its reason.
    switch (type) {
    case UaMessageType::Hello:
        return 8 + 20 + 4;
    case UaMessageType::Acknowledge:
        return 8 + 20;
    case UaMessageType::Error:
        return 8 + 4 + 4;
    case UaMessageType::ReverseHello:
        return 8 + 4 + 4;
    default:
        return 8 + 4 + 8; // channel id, then at least the sequence header
    }
}

// Refuses a chunk of another type before reading anything, and limits strings to kMaxUrlLength for
// the URL and the reason.
std::optional<UaDecoder> bodyOf(const UaChunk& chunk, UaMessageType type, QString* error)
{
    if (chunk.header.type != type) {
        *error = QStringLiteral("unexpected message type");
        return std::nullopt;
    }
    UaDecodeLimits limits;
    limits.maxStringLength = kMaxUrlLength;
    // The chunk's bytes always include its header, because the reader only hands out chunks of at
    // least the type's minimum, which is never below 8.
    return UaDecoder(QByteArrayView(chunk.bytes).sliced(UaChunkHeader::kSize), limits);
}

// A value comes back only when every read succeeded and no byte is left over; leftover bytes are
// reported with their count.
template <typename T> std::optional<T> finish(const UaDecoder& decoder, T value, QString* error)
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

} // namespace

// Only the first 8 bytes are looked at; the size is not compared with the bytes given, since
// UaChunkReader::next does that.
std::optional<UaChunkHeader> UaChunkHeader::parse(QByteArrayView bytes, QString* error)
{
    if (bytes.size() < kSize) {
        *error = QStringLiteral("a chunk header needs 8 bytes");
        return std::nullopt;
    }
    UaChunkHeader header;
    bool known = false;
    // The loop does not stop at a match; the codes are distinct, so at most one entry sets the
    // type.
    for (const auto& entry : kTypes) {
        if (bytes.first(3) == QByteArrayView(entry.name, 3)) {
            header.type = entry.type;
            known = true;
        }
    }
    // An unknown code is percent-encoded so that binary bytes stay readable in the message.
    if (!known) {
        *error = QStringLiteral("unknown message type \"%1\"")
                     .arg(QString::fromLatin1(bytes.first(3).toByteArray().toPercentEncoding()));
        return std::nullopt;
    }
    header.chunkType = bytes[3];
    const bool secure = header.isSecure();
    // Only the secure types (OPN, MSG, CLO) may come as C continued or A aborted chunks; HEL, ACK,
    // ERR and RHE must be F, so "HELC" is refused.
    if (header.chunkType != 'F' && !(secure && (header.chunkType == 'C' || header.chunkType == 'A'))) {
        *error = QStringLiteral("chunk type 0x%1 on %2")
                     .arg(quint8(header.chunkType), 2, 16, QLatin1Char('0'))
                     .arg(QString::fromLatin1(bytes.first(3).toByteArray()));
        return std::nullopt;
    }
    UaDecoder decoder(bytes.sliced(4, 4));
    header.size = decoder.readUInt32();
    // Checking against the minimum also makes every accepted size at least 8, so the reader always
    // moves forward.
    if (header.size < minimumSize(header.type)) {
        *error = QStringLiteral("a %1 chunk of %2 bytes is too short")
                     .arg(QString::fromLatin1(bytes.first(3).toByteArray()))
                     .arg(header.size);
        return std::nullopt;
    }
    return header;
}

// Builders pass size 0 here and fix it with uaPatchChunkSize once the body has been appended.
void UaChunkHeader::write(QByteArray* out) const
{
    for (const auto& entry : kTypes)
        if (entry.type == type) out->append(entry.name, 3);
    out->append(chunkType);
    UaEncoder(out).writeUInt32(size);
}

// Writes the buffer's current length little-endian into bytes 4 to 7; e.g. a 32-byte Hello gets 20
// 00 00 00. Call it only after the whole chunk is in the buffer and it holds at least the header.
void uaPatchChunkSize(QByteArray* chunk)
{
    const quint32 size = quint32(chunk->size());
    for (int i = 0; i < 4; ++i)
        (*chunk)[4 + i] = char(size >> (8 * i));
}

// After a failure, arriving bytes are dropped. The compaction only runs once the handed-out prefix
// is at least half the buffer; e.g. with 100 bytes and m_start at 60, the first 60 go and 40
// remain. This keeps memory near twice the unread data without moving bytes on every call.
void UaChunkReader::append(QByteArrayView bytes)
{
    if (failed()) return;
    // Drop what has been handed out before the buffer grows again.
    if (m_start > 0 && m_start >= m_buffer.size() / 2) {
        m_buffer.remove(0, m_start);
        m_start = 0;
    }
    m_buffer.append(bytes);
}

// nullopt means either "wait for more bytes" or "stopped"; callers tell the two apart with
// failed().
std::optional<UaChunk> UaChunkReader::next()
{
    if (failed() || buffered() < UaChunkHeader::kSize) return std::nullopt;
    const QByteArrayView rest = QByteArrayView(m_buffer).sliced(m_start);
    QString error;
    const auto header = UaChunkHeader::parse(rest, &error);
    if (!header) {
        m_error = error;
        return std::nullopt;
    }
    // The limit is judged on the header alone, so a huge announced size is refused before its
    // bytes pile up.
    if (header->size > m_maxChunkSize) {
        m_error = QStringLiteral("a chunk of %1 bytes is over the negotiated limit of %2 bytes")
                      .arg(header->size)
                      .arg(m_maxChunkSize);
        return std::nullopt;
    }
    // The chunk is not complete yet: nothing changes, and the header is parsed again on the next
    // call.
    if (rest.size() < qsizetype(header->size)) return std::nullopt;
    UaChunk chunk{*header, rest.first(header->size).toByteArray()};
    m_start += header->size;
    // Once everything is consumed, clearing the buffer saves the remove that append would
    // otherwise do.
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    }
    return chunk;
}

QString UaTransportError::text() const
{
    const QString status = uaStatusText(error.code);
    return reason.isEmpty() ? status : QStringLiteral("%1: %2").arg(status, reason);
}

// The encoders all follow the same steps: a header with size 0, the fields in wire order, then the
// size patched.
QByteArray uaEncodeHello(const UaHello& hello)
{
    QByteArray out;
    UaChunkHeader{UaMessageType::Hello, 'F', 0}.write(&out);
    UaEncoder encoder(&out);
    encoder.writeUInt32(hello.protocolVersion);
    encoder.writeUInt32(hello.receiveBufferSize);
    encoder.writeUInt32(hello.sendBufferSize);
    encoder.writeUInt32(hello.maxMessageSize);
    encoder.writeUInt32(hello.maxChunkCount);
    encoder.writeString(hello.endpointUrl);
    uaPatchChunkSize(&out);
    return out;
}

QByteArray uaEncodeAcknowledge(const UaAcknowledge& ack)
{
    QByteArray out;
    UaChunkHeader{UaMessageType::Acknowledge, 'F', 0}.write(&out);
    UaEncoder encoder(&out);
    encoder.writeUInt32(ack.protocolVersion);
    encoder.writeUInt32(ack.receiveBufferSize);
    encoder.writeUInt32(ack.sendBufferSize);
    encoder.writeUInt32(ack.maxMessageSize);
    encoder.writeUInt32(ack.maxChunkCount);
    uaPatchChunkSize(&out);
    return out;
}

QByteArray uaEncodeError(const UaTransportError& error)
{
    QByteArray out;
    UaChunkHeader{UaMessageType::Error, 'F', 0}.write(&out);
    UaEncoder encoder(&out);
    encoder.writeStatusCode(error.error);
    encoder.writeString(error.reason);
    uaPatchChunkSize(&out);
    return out;
}

// Field order must match uaEncodeHello exactly; finish refuses any trailing bytes.
std::optional<UaHello> uaDecodeHello(const UaChunk& chunk, QString* error)
{
    auto decoder = bodyOf(chunk, UaMessageType::Hello, error);
    if (!decoder) return std::nullopt;
    UaHello hello;
    hello.protocolVersion = decoder->readUInt32();
    hello.receiveBufferSize = decoder->readUInt32();
    hello.sendBufferSize = decoder->readUInt32();
    hello.maxMessageSize = decoder->readUInt32();
    hello.maxChunkCount = decoder->readUInt32();
    hello.endpointUrl = decoder->readString();
    return finish(*decoder, hello, error);
}

std::optional<UaAcknowledge> uaDecodeAcknowledge(const UaChunk& chunk, QString* error)
{
    auto decoder = bodyOf(chunk, UaMessageType::Acknowledge, error);
    if (!decoder) return std::nullopt;
    UaAcknowledge ack;
    ack.protocolVersion = decoder->readUInt32();
    ack.receiveBufferSize = decoder->readUInt32();
    ack.sendBufferSize = decoder->readUInt32();
    ack.maxMessageSize = decoder->readUInt32();
    ack.maxChunkCount = decoder->readUInt32();
    return finish(*decoder, ack, error);
}

std::optional<UaTransportError> uaDecodeError(const UaChunk& chunk, QString* error)
{
    auto decoder = bodyOf(chunk, UaMessageType::Error, error);
    if (!decoder) return std::nullopt;
    UaTransportError result;
    result.error = decoder->readStatusCode();
    result.reason = decoder->readString();
    return finish(*decoder, result, error);
}
