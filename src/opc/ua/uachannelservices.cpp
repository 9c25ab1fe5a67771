/*
 * Encodes and decodes the binary bodies of the secure channel services: OpenSecureChannel request
 * and response, CloseSecureChannel, and ServiceFault. Each body is an encoding-id NodeId followed
 * by the structure's fields. Encoders wrap their fields with uaWithEncodingId. Decoders first
 * check the id with expectEncodingId, read the fields in exactly the order the encoder wrote them,
 * and hand the decoder to uaFinishDecoding. The request and response headers are shared by every
 * message, so they are kept as separate public helpers.
 */
#include "uachannelservices.h"

#include "uamessagebody.h"
#include "uastatus.h"

namespace {

// Reads the encoding id; a ServiceFault ends the decoding with its status.
bool expectEncodingId(UaDecoder& decoder, quint32 expected, QString* error)
{
    // Sets *error and returns false when the id can't be read, when it is a ServiceFault, or when
    // it differs from expected. The caller then returns nullopt without reading further.
    const UaNodeId id = decoder.readNodeId();
    if (!decoder.ok()) {
        *error = decoder.error();
        return false;
    }
    const auto* numeric = std::get_if<quint32>(&id.id);
    // A ServiceFault body is just a response header, so it is decoded here to report its
    // serviceResult instead of a bare "unexpected message".
    if (id.ns == 0 && numeric && *numeric == UaEncodingId::ServiceFault) {
        const UaResponseHeader header = uaReadResponseHeader(decoder);
        *error = decoder.ok() ? QStringLiteral("the server answered with a fault: %1")
                                    .arg(uaStatusText(header.serviceResult.code))
                              : decoder.error();
        return false;
    }
    // Only numeric ids in namespace 0 can match; string, GUID or other-namespace ids always fail.
    if (id.ns != 0 || !numeric || *numeric != expected) {
        *error = QStringLiteral("expected the message %1, got %2").arg(expected).arg(id.toString());
        return false;
    }
    return true;
}

} // namespace

// The field order is the wire layout; uaReadRequestHeader must read the same fields in the same
// order.
void uaWriteRequestHeader(UaEncoder& encoder, const UaRequestHeader& header)
{
    encoder.writeNodeId(header.authenticationToken);
    encoder.writeDateTime(header.timestamp);
    encoder.writeUInt32(header.requestHandle);
    encoder.writeUInt32(header.returnDiagnostics);
    encoder.writeString(header.auditEntryId);
    encoder.writeUInt32(header.timeoutHint);
    encoder.writeExtensionObject(header.additionalHeader);
}

UaRequestHeader uaReadRequestHeader(UaDecoder& decoder)
{
    UaRequestHeader header;
    header.authenticationToken = decoder.readNodeId();
    header.timestamp = decoder.readDateTime();
    header.requestHandle = decoder.readUInt32();
    header.returnDiagnostics = decoder.readUInt32();
    header.auditEntryId = decoder.readString();
    header.timeoutHint = decoder.readUInt32();
    header.additionalHeader = decoder.readExtensionObject();
    return header;
}

void uaWriteResponseHeader(UaEncoder& encoder, const UaResponseHeader& header)
{
    encoder.writeDateTime(header.timestamp);
    encoder.writeUInt32(header.requestHandle);
    encoder.writeStatusCode(header.serviceResult);
    // An empty DiagnosticInfo is always written; UaResponseHeader has no diagnostics field to
    // send.
    encoder.writeDiagnosticInfo({});
    encoder.writeInt32(qint32(header.stringTable.size()));
    for (const QString& text : header.stringTable)
        encoder.writeString(text);
    encoder.writeExtensionObject(header.additionalHeader);
}

UaResponseHeader uaReadResponseHeader(UaDecoder& decoder)
{
    UaResponseHeader header;
    header.timestamp = decoder.readDateTime();
    header.requestHandle = decoder.readUInt32();
    header.serviceResult = decoder.readStatusCode();
    // Read and thrown away, to move past the diagnostics before the string table.
    decoder.readDiagnosticInfo();
    const qint32 count = decoder.readArrayLength(uaMinEncodedSize(UaBuiltin::String));
    header.stringTable.reserve(count);
    // The loop also stops once the decoder fails, so a corrupt length does not keep reading
    // strings.
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        header.stringTable.append(decoder.readString());
    header.additionalHeader = decoder.readExtensionObject();
    return header;
}

QByteArray uaEncodeOpenSecureChannelRequest(const UaOpenSecureChannelRequest& request)
{
    return uaWithEncodingId(UaEncodingId::OpenSecureChannelRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeUInt32(request.clientProtocolVersion);
        // The two enums travel as Int32, the same type the decoder reads them back as.
        encoder.writeInt32(qint32(request.requestType));
        encoder.writeInt32(qint32(request.securityMode));
        encoder.writeByteString(request.clientNonce);
        encoder.writeUInt32(request.requestedLifetime);
    });
}

QByteArray uaEncodeOpenSecureChannelResponse(const UaOpenSecureChannelResponse& response)
{
    return uaWithEncodingId(UaEncodingId::OpenSecureChannelResponse, [&](UaEncoder& encoder) {
        uaWriteResponseHeader(encoder, response.header);
        encoder.writeUInt32(response.serverProtocolVersion);
        encoder.writeUInt32(response.token.channelId);
        encoder.writeUInt32(response.token.tokenId);
        encoder.writeDateTime(response.token.createdAt);
        encoder.writeUInt32(response.token.revisedLifetime);
        encoder.writeByteString(response.serverNonce);
    });
}

QByteArray uaEncodeCloseSecureChannelRequest(const UaCloseSecureChannelRequest& request)
{
    return uaWithEncodingId(UaEncodingId::CloseSecureChannelRequest,
                            [&](UaEncoder& encoder) { uaWriteRequestHeader(encoder, request.header); });
}

QByteArray uaEncodeServiceFault(const UaResponseHeader& header)
{
    return uaWithEncodingId(UaEncodingId::ServiceFault,
                            [&](UaEncoder& encoder) { uaWriteResponseHeader(encoder, header); });
}

std::optional<UaOpenSecureChannelRequest> uaDecodeOpenSecureChannelRequest(QByteArrayView body,
                                                                           QString* error)
{
    UaDecoder decoder(body);
    if (!expectEncodingId(decoder, UaEncodingId::OpenSecureChannelRequest, error)) return std::nullopt;
    UaOpenSecureChannelRequest request;
    request.header = uaReadRequestHeader(decoder);
    request.clientProtocolVersion = decoder.readUInt32();
    // The Int32 values become the enums directly.
    request.requestType = UaTokenRequestType(decoder.readInt32());
    request.securityMode = UaSecurityMode(decoder.readInt32());
    request.clientNonce = decoder.readByteString();
    request.requestedLifetime = decoder.readUInt32();
    return uaFinishDecoding(decoder, request, error);
}

std::optional<UaOpenSecureChannelResponse> uaDecodeOpenSecureChannelResponse(QByteArrayView body,
                                                                             QString* error)
{
    UaDecoder decoder(body);
    if (!expectEncodingId(decoder, UaEncodingId::OpenSecureChannelResponse, error)) return std::nullopt;
    UaOpenSecureChannelResponse response;
    response.header = uaReadResponseHeader(decoder);
    response.serverProtocolVersion = decoder.readUInt32();
    response.token.channelId = decoder.readUInt32();
    response.token.tokenId = decoder.readUInt32();
    response.token.createdAt = decoder.readDateTime();
    response.token.revisedLifetime = decoder.readUInt32();
    response.serverNonce = decoder.readByteString();
    auto result = uaFinishDecoding(decoder, response, error);
    // A body that decodes cleanly but carries a bad serviceResult is still a failure: the caller
    // gets nullopt and the status text in *error.
    if (result && result->header.serviceResult.isBad()) {
        *error = QStringLiteral("the server refused the channel: %1")
                     .arg(uaStatusText(result->header.serviceResult.code));
        return std::nullopt;
    }
    return result;
}

std::optional<UaCloseSecureChannelRequest> uaDecodeCloseSecureChannelRequest(QByteArrayView body,
                                                                             QString* error)
{
    UaDecoder decoder(body);
    if (!expectEncodingId(decoder, UaEncodingId::CloseSecureChannelRequest, error)) return std::nullopt;
    UaCloseSecureChannelRequest request;
    request.header = uaReadRequestHeader(decoder);
    return uaFinishDecoding(decoder, request, error);
}
