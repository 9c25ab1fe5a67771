// OPC UA input from the wire: the first byte picks what the rest is read as. Any built-in type is
// decoded, and what decodes is written again and must read back to the same bytes; a byte stream is
// cut into chunks in pieces and joined into messages by a secure channel; message bodies and NodeId
// texts are parsed.
#include "uasecurechannel.h"
#include "uasubscriptionservices.h"

#include <cstdlib>

namespace {

void decodeType(quint8 type, QByteArrayView bytes)
{
    UaDecoder decoder(bytes);
    const UaScalar value = decoder.readScalar(UaBuiltin(type % 26));
    if (!decoder.ok()) {
        if (decoder.error().isEmpty()) std::abort();
        return;
    }
    QByteArray first;
    UaEncoder encoder(&first);
    encoder.writeScalar(UaBuiltin(value.index()), value);
    if (!encoder.ok()) std::abort();
    UaDecoder again(first);
    const UaScalar reread = again.readScalar(UaBuiltin(value.index()));
    if (!again.ok() || !again.atEnd()) std::abort();
    QByteArray second;
    UaEncoder(&second).writeScalar(UaBuiltin(reread.index()), reread);
    if (second != first) std::abort();
}

void cutAndJoin(quint8 piece, QByteArrayView bytes)
{
    UaChunkReader reader(65535);
    UaSecureChannel channel({65535, 65535, 1 << 20, 64});
    QString error;
    if (!channel.acknowledge({0, 65535, 65535, 0, 0}, &error)) std::abort();
    const qsizetype step = piece % 64 + 1;
    for (qsizetype at = 0; at < bytes.size() && !reader.failed(); at += step) {
        reader.append(bytes.sliced(at, std::min(step, bytes.size() - at)));
        while (const auto chunk = reader.next()) {
            if (chunk->bytes.size() != qsizetype(chunk->header.size)) std::abort();
            error.clear();
            const auto message = channel.receive(*chunk, &error);
            if (message && message->type == UaMessageType::OpenChannel) {
                const auto response = uaDecodeOpenSecureChannelResponse(message->body, &error);
                if (response) channel.setToken(response->token);
            }
        }
    }
}

void parseBodies(QByteArrayView bytes)
{
    QString error;
    uaDecodeOpenSecureChannelResponse(bytes, &error);
    uaDecodeOpenSecureChannelRequest(bytes, &error);
    uaDecodeCloseSecureChannelRequest(bytes, &error);
    uaDecodeCreateSubscriptionResponse(bytes, &error);
    uaDecodeDeleteSubscriptionsResponse(bytes, &error);
    uaDecodeCreateMonitoredItemsResponse(bytes, &error);
    uaDecodeDeleteMonitoredItemsResponse(bytes, &error);
    uaDecodeWriteResponse(bytes, &error);
    uaDecodeFindServersResponse(bytes, &error);
    // What a whole Publish decoding finds in the header, the quick readers the session uses find too.
    if (const auto publish = uaDecodePublishResponse(bytes, &error)) {
        if (uaResponseRequestHandle(bytes) != publish->header.requestHandle) std::abort();
        if (uaResponseServiceResult(bytes) != publish->header.serviceResult.code) std::abort();
    }
}

void parseNodeIdText(QByteArrayView bytes)
{
    const auto id = UaNodeId::fromString(QString::fromUtf8(bytes));
    if (!id) return;
    const auto again = UaNodeId::fromString(id->toString());
    if (!again || !(*again == *id)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const QByteArrayView rest(reinterpret_cast<const char*>(data) + 2, qsizetype(size) - 2);
    switch (data[0] % 4) {
    case 0:
        decodeType(data[1], rest);
        break;
    case 1:
        cutAndJoin(data[1], rest);
        break;
    case 2:
        parseBodies(rest);
        break;
    default:
        parseNodeIdText(rest);
        break;
    }
    return 0;
}
