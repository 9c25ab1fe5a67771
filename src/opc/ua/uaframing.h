#pragma once

#include "uatypes.h"

#include <QByteArrayView>

#include <optional>

// The kinds of message on an opc.tcp connection (HEL, ACK, ERR, RHE, OPN, MSG, CLO).
enum class UaMessageType : quint8 {
    Hello,
    Acknowledge,
    Error,
    ReverseHello,
    OpenChannel,
    Message,
    CloseChannel
};

// The eight bytes that open every chunk on an opc.tcp connection.
struct UaChunkHeader
{
    static constexpr qsizetype kSize = 8;
    UaMessageType type = UaMessageType::Hello;
    char chunkType = 'F'; // F final, C continued, A aborted
    quint32 size = 0;     // the whole chunk, header included

    static std::optional<UaChunkHeader> parse(QByteArrayView bytes, QString* error);
    void write(QByteArray* out) const;
    bool isSecure() const
    {
        return type == UaMessageType::OpenChannel || type == UaMessageType::Message ||
               type == UaMessageType::CloseChannel;
    }
};

// One whole chunk as received: its header and all its bytes (header included).
struct UaChunk
{
    UaChunkHeader header;
    QByteArray bytes;
};

// Cuts a byte stream into whole chunks. Bytes arrive in any pieces; each call to next() gives one
// chunk or nothing. A chunk larger than the receive limit, or a header that is not one of ours, is
// an error that ends the stream: the limit is checked on the header, before the chunk is buffered.
class UaChunkReader
{
public:
    explicit UaChunkReader(quint32 maxChunkSize = 65535) : m_maxChunkSize(maxChunkSize) {}

    void setMaxChunkSize(quint32 size) { m_maxChunkSize = size; }
    void append(QByteArrayView bytes);
    std::optional<UaChunk> next();
    bool failed() const { return !m_error.isEmpty(); }
    QString error() const { return m_error; }
    qsizetype buffered() const { return m_buffer.size() - m_start; }

private:
    QByteArray m_buffer;
    qsizetype m_start = 0;
    quint32 m_maxChunkSize;
    QString m_error;
};

// What a client offers when it connects: its buffer and message sizes, and the endpoint it wants.
struct UaHello
{
    quint32 protocolVersion = 0;
    quint32 receiveBufferSize = 65535;
    quint32 sendBufferSize = 65535;
    quint32 maxMessageSize = 0; // 0: no limit
    quint32 maxChunkCount = 0;  // 0: no limit
    QString endpointUrl;
    bool operator==(const UaHello&) const = default;
};

// The server's answer to a Hello: the sizes it accepts and sends.
struct UaAcknowledge
{
    quint32 protocolVersion = 0;
    quint32 receiveBufferSize = 65535;
    quint32 sendBufferSize = 65535;
    quint32 maxMessageSize = 0;
    quint32 maxChunkCount = 0;
    bool operator==(const UaAcknowledge&) const = default;
};

// Why the server ends a connection (an ERR message).
struct UaTransportError
{
    UaStatusCode error;
    QString reason;
    // "BadTcpMessageTooLarge (0x80800000): the reason".
    QString text() const;
    bool operator==(const UaTransportError&) const = default;
};

// The whole HEL, ACK and ERR messages, header included, and back from a whole chunk.
QByteArray uaEncodeHello(const UaHello& hello);
QByteArray uaEncodeAcknowledge(const UaAcknowledge& ack);
QByteArray uaEncodeError(const UaTransportError& error);
std::optional<UaHello> uaDecodeHello(const UaChunk& chunk, QString* error);
std::optional<UaAcknowledge> uaDecodeAcknowledge(const UaChunk& chunk, QString* error);
std::optional<UaTransportError> uaDecodeError(const UaChunk& chunk, QString* error);

// Fills in the size field of a chunk written with a placeholder.
void uaPatchChunkSize(QByteArray* chunk);
