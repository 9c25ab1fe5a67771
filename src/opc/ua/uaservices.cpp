/*
 * Encodes the binary bodies of the GetEndpoints, session, Browse, BrowseNext and Read requests,
 * and decodes the matching responses. Every encoder passes a lambda to uaWithEncodingId, which
 * puts the encoding id in front of the fields the lambda writes. Every decoder first calls
 * uaReadResponseHead with the encoding id it expects and returns nullopt when that fails. It then
 * reads the fields in wire order and passes the decoder to uaFinishDecoding, which produces the
 * result or the error. The file-local helpers read and write nested structures in the same order
 * as their public counterparts, and the last three functions read single header fields without
 * decoding the whole body.
 */
#include "uaservices.h"

#include "uamessagebody.h"
#include "uastatus.h"

namespace {

// The algorithm string comes before the signature byte string; readSignature reads them back in
// this same order, so the two must change together.
void writeSignature(UaEncoder& encoder, const UaSignatureData& value)
{
    encoder.writeString(value.algorithm);
    encoder.writeByteString(value.signature);
}

UaSignatureData readSignature(UaDecoder& decoder)
{
    UaSignatureData value;
    value.algorithm = decoder.readString();
    value.signature = decoder.readByteString();
    return value;
}

// The token type goes on the wire as its qint32 enum value, and readUserTokenPolicy casts the
// Int32 straight back. The five fields must stay in the order that readUserTokenPolicy reads them.
void writeUserTokenPolicy(UaEncoder& encoder, const UaUserTokenPolicy& value)
{
    encoder.writeString(value.policyId);
    encoder.writeInt32(qint32(value.tokenType));
    encoder.writeString(value.issuedTokenType);
    encoder.writeString(value.issuerEndpointUrl);
    encoder.writeString(value.securityPolicyUri);
}

UaUserTokenPolicy readUserTokenPolicy(UaDecoder& decoder)
{
    UaUserTokenPolicy value;
    value.policyId = decoder.readString();
    value.tokenType = UaUserTokenType(decoder.readInt32());
    value.issuedTokenType = decoder.readString();
    value.issuerEndpointUrl = decoder.readString();
    value.securityPolicyUri = decoder.readString();
    return value;
}

// The element floor given to readArrayLength comes from the existing comment: 4 * 13 + 2 = 54
// bytes. The loop also tests decoder.ok(), so appending stops at the first endpoint that fails to
// decode.
QList<UaEndpointDescription> readEndpoints(UaDecoder& decoder)
{
    QList<UaEndpointDescription> values;
    // An endpoint takes at least its fixed fields: 11 lengths and counts, 2 enums, 1 byte, 1 locale mask.
    const qint32 count = decoder.readArrayLength(4 * 13 + 2);
    values.reserve(count);
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        values.append(uaReadEndpointDescription(decoder));
    return values;
}

UaBrowseResult readBrowseResult(UaDecoder& decoder)
{
    UaBrowseResult result;
    result.status = decoder.readStatusCode();
    result.continuationPoint = decoder.readByteString();
    // A reference takes at least: 2+1+2+(2+4)+1+4+2 bytes.
    const qint32 count = decoder.readArrayLength(18);
    result.references.reserve(count);
    // The fields are read in ReferenceDescription wire order. nodeClass is cast from a raw Int32,
    // so a value that combines several bits still ends up in the enum.
    for (qint32 i = 0; i < count && decoder.ok(); ++i) {
        UaReferenceDescription reference;
        reference.referenceTypeId = decoder.readNodeId();
        reference.isForward = decoder.readBoolean();
        reference.nodeId = decoder.readExpandedNodeId();
        reference.browseName = decoder.readQualifiedName();
        reference.displayName = decoder.readLocalizedText();
        reference.nodeClass = UaNodeClass(decoder.readInt32());
        reference.typeDefinition = decoder.readExpandedNodeId();
        result.references.append(std::move(reference));
    }
    return result;
}

// Shared by Browse and BrowseNext, whose response bodies have the same layout and differ only in
// the expected encoding id.
std::optional<UaBrowseResponse> decodeBrowse(QByteArrayView body, quint32 expected, QString* error)
{
    UaDecoder decoder(body);
    UaBrowseResponse response;
    if (!uaReadResponseHead(decoder, expected, &response.header, error)) return std::nullopt;
    // A BrowseResult takes at least 4 bytes for the status code, 4 for a null continuation point
    // and 4 for the reference array length, 12 in all.
    const qint32 count = decoder.readArrayLength(4 + 4 + 4);
    response.results.reserve(count);
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        response.results.append(readBrowseResult(decoder));
    // The diagnostic infos come after the results; they are read past and dropped so that
    // uaFinishDecoding sees the body's true end.
    uaSkipDiagnosticInfos(decoder);
    return uaFinishDecoding(decoder, response, error);
}

} // namespace

// The order must match uaReadApplicationDescription field for field. applicationType is written as
// its qint32 value, and discoveryUrls is written through uaWriteStrings.
void uaWriteApplicationDescription(UaEncoder& encoder, const UaApplicationDescription& value)
{
    encoder.writeString(value.applicationUri);
    encoder.writeString(value.productUri);
    encoder.writeLocalizedText(value.applicationName);
    encoder.writeInt32(qint32(value.applicationType));
    encoder.writeString(value.gatewayServerUri);
    encoder.writeString(value.discoveryProfileUri);
    uaWriteStrings(encoder, value.discoveryUrls);
}

UaApplicationDescription uaReadApplicationDescription(UaDecoder& decoder)
{
    UaApplicationDescription value;
    value.applicationUri = decoder.readString();
    value.productUri = decoder.readString();
    value.applicationName = decoder.readLocalizedText();
    value.applicationType = UaApplicationType(decoder.readInt32());
    value.gatewayServerUri = decoder.readString();
    value.discoveryProfileUri = decoder.readString();
    value.discoveryUrls = uaReadStrings(decoder);
    return value;
}

// The nested ApplicationDescription is written inline with no encoding id of its own. The token
// list is preceded by its size as an Int32, so an empty list writes 0.
void uaWriteEndpointDescription(UaEncoder& encoder, const UaEndpointDescription& value)
{
    encoder.writeString(value.endpointUrl);
    uaWriteApplicationDescription(encoder, value.server);
    encoder.writeByteString(value.serverCertificate);
    encoder.writeInt32(qint32(value.securityMode));
    encoder.writeString(value.securityPolicyUri);
    encoder.writeInt32(qint32(value.userIdentityTokens.size()));
    for (const UaUserTokenPolicy& policy : value.userIdentityTokens)
        writeUserTokenPolicy(encoder, policy);
    encoder.writeString(value.transportProfileUri);
    encoder.writeByte(value.securityLevel);
}

UaEndpointDescription uaReadEndpointDescription(UaDecoder& decoder)
{
    UaEndpointDescription value;
    value.endpointUrl = decoder.readString();
    value.server = uaReadApplicationDescription(decoder);
    value.serverCertificate = decoder.readByteString();
    value.securityMode = UaSecurityMode(decoder.readInt32());
    value.securityPolicyUri = decoder.readString();
    // A UserTokenPolicy takes at least four string lengths plus the Int32 token type: 4 * 4 + 4 =
    // 20 bytes.
    const qint32 count = decoder.readArrayLength(4 * 4 + 4);
    value.userIdentityTokens.reserve(count);
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        value.userIdentityTokens.append(readUserTokenPolicy(decoder));
    value.transportProfileUri = decoder.readString();
    value.securityLevel = decoder.readByte();
    return value;
}

// The token body is encoded straight into object.body under the namespace-0 AnonymousIdentityToken
// encoding id. The binary body then holds only the policyId string.
UaExtensionObject uaIdentityToken(const UaAnonymousIdentityToken& token)
{
    UaExtensionObject object{
        UaNodeId{0, UaEncodingId::AnonymousIdentityToken}, UaExtensionObject::Body::Binary, {}};
    UaEncoder encoder(&object.body);
    encoder.writeString(token.policyId);
    return object;
}

// The password is written exactly as given, so any encryption named by encryptionAlgorithm must
// already have been applied by the caller.
UaExtensionObject uaIdentityToken(const UaUserNameIdentityToken& token)
{
    UaExtensionObject object{
        UaNodeId{0, UaEncodingId::UserNameIdentityToken}, UaExtensionObject::Body::Binary, {}};
    UaEncoder encoder(&object.body);
    encoder.writeString(token.policyId);
    encoder.writeString(token.userName);
    encoder.writeByteString(token.password);
    encoder.writeString(token.encryptionAlgorithm);
    return object;
}

QByteArray uaEncodeGetEndpointsRequest(const UaGetEndpointsRequest& request)
{
    return uaWithEncodingId(UaEncodingId::GetEndpointsRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeString(request.endpointUrl);
        uaWriteStrings(encoder, request.localeIds);
        uaWriteStrings(encoder, request.profileUris);
    });
}

QByteArray uaEncodeCreateSessionRequest(const UaCreateSessionRequest& request)
{
    return uaWithEncodingId(UaEncodingId::CreateSessionRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        uaWriteApplicationDescription(encoder, request.clientDescription);
        encoder.writeString(request.serverUri);
        encoder.writeString(request.endpointUrl);
        encoder.writeString(request.sessionName);
        encoder.writeByteString(request.clientNonce);
        encoder.writeByteString(request.clientCertificate);
        encoder.writeDouble(request.requestedSessionTimeout);
        encoder.writeUInt32(request.maxResponseMessageSize);
    });
}

QByteArray uaEncodeActivateSessionRequest(const UaActivateSessionRequest& request)
{
    return uaWithEncodingId(UaEncodingId::ActivateSessionRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        // clientSignature sits before the software certificate array and userTokenSignature after
        // the identity token; swapping them would shift every later field.
        writeSignature(encoder, request.clientSignature);
        encoder.writeInt32(-1); // no software certificates
        uaWriteStrings(encoder, request.localeIds);
        encoder.writeExtensionObject(request.userIdentityToken);
        writeSignature(encoder, request.userTokenSignature);
    });
}

QByteArray uaEncodeCloseSessionRequest(const UaCloseSessionRequest& request)
{
    return uaWithEncodingId(UaEncodingId::CloseSessionRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeBoolean(request.deleteSubscriptions);
    });
}

QByteArray uaEncodeBrowseRequest(const UaBrowseRequest& request)
{
    return uaWithEncodingId(UaEncodingId::BrowseRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeNodeId(request.viewId);
        encoder.writeDateTime(request.viewTimestamp);
        encoder.writeUInt32(request.viewVersion);
        encoder.writeUInt32(request.requestedMaxReferencesPerNode);
        // The node count is written as a qint32 prefix taken from the list size, followed by each
        // BrowseDescription with its six fields in wire order.
        encoder.writeInt32(qint32(request.nodesToBrowse.size()));
        for (const UaBrowseDescription& node : request.nodesToBrowse) {
            encoder.writeNodeId(node.nodeId);
            encoder.writeInt32(qint32(node.browseDirection));
            encoder.writeNodeId(node.referenceTypeId);
            encoder.writeBoolean(node.includeSubtypes);
            encoder.writeUInt32(node.nodeClassMask);
            encoder.writeUInt32(node.resultMask);
        }
    });
}

QByteArray uaEncodeBrowseNextRequest(const UaBrowseNextRequest& request)
{
    return uaWithEncodingId(UaEncodingId::BrowseNextRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeBoolean(request.releaseContinuationPoints);
        // Each continuation point goes out as a byte string after the qint32 count;
        // releaseContinuationPoints comes first.
        encoder.writeInt32(qint32(request.continuationPoints.size()));
        for (const QByteArray& point : request.continuationPoints)
            encoder.writeByteString(point);
    });
}

QByteArray uaEncodeReadRequest(const UaReadRequest& request)
{
    return uaWithEncodingId(UaEncodingId::ReadRequest, [&](UaEncoder& encoder) {
        uaWriteRequestHeader(encoder, request.header);
        encoder.writeDouble(request.maxAge);
        // timestampsToReturn is sent as its enum value; the default Both is 2.
        encoder.writeInt32(qint32(request.timestampsToReturn));
        encoder.writeInt32(qint32(request.nodesToRead.size()));
        for (const UaReadValueId& node : request.nodesToRead) {
            encoder.writeNodeId(node.nodeId);
            encoder.writeUInt32(node.attributeId);
            encoder.writeString(node.indexRange);
            encoder.writeQualifiedName(node.dataEncoding);
        }
    });
}

std::optional<UaGetEndpointsResponse> uaDecodeGetEndpointsResponse(QByteArrayView body, QString* error)
{
    UaDecoder decoder(body);
    UaGetEndpointsResponse response;
    if (!uaReadResponseHead(decoder, UaEncodingId::GetEndpointsResponse, &response.header, error))
        return std::nullopt;
    // The endpoint array is the only field after the response header, so readEndpoints is followed
    // directly by the final check.
    response.endpoints = readEndpoints(decoder);
    return uaFinishDecoding(decoder, response, error);
}

std::optional<UaCreateSessionResponse> uaDecodeCreateSessionResponse(QByteArrayView body, QString* error)
{
    UaDecoder decoder(body);
    UaCreateSessionResponse response;
    if (!uaReadResponseHead(decoder, UaEncodingId::CreateSessionResponse, &response.header, error))
        return std::nullopt;
    response.sessionId = decoder.readNodeId();
    response.authenticationToken = decoder.readNodeId();
    response.revisedSessionTimeout = decoder.readDouble();
    response.serverNonce = decoder.readByteString();
    response.serverCertificate = decoder.readByteString();
    response.serverEndpoints = readEndpoints(decoder);
    // Each software certificate takes at least two null byte strings, 8 bytes. Both are read and
    // discarded so that serverSignature and maxRequestMessageSize line up.
    const qint32 certificates = decoder.readArrayLength(8);
    for (qint32 i = 0; i < certificates && decoder.ok(); ++i) {
        decoder.readByteString();
        decoder.readByteString();
    }
    response.serverSignature = readSignature(decoder);
    response.maxRequestMessageSize = decoder.readUInt32();
    return uaFinishDecoding(decoder, response, error);
}

std::optional<UaActivateSessionResponse> uaDecodeActivateSessionResponse(QByteArrayView body, QString* error)
{
    UaDecoder decoder(body);
    UaActivateSessionResponse response;
    if (!uaReadResponseHead(decoder, UaEncodingId::ActivateSessionResponse, &response.header, error))
        return std::nullopt;
    response.serverNonce = decoder.readByteString();
    // The floor is 4 because each result is a 4-byte status code.
    const qint32 count = decoder.readArrayLength(4);
    response.results.reserve(count);
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        response.results.append(decoder.readStatusCode());
    uaSkipDiagnosticInfos(decoder);
    return uaFinishDecoding(decoder, response, error);
}

std::optional<UaCloseSessionResponse> uaDecodeCloseSessionResponse(QByteArrayView body, QString* error)
{
    UaDecoder decoder(body);
    UaCloseSessionResponse response;
    if (!uaReadResponseHead(decoder, UaEncodingId::CloseSessionResponse, &response.header, error))
        return std::nullopt;
    return uaFinishDecoding(decoder, response, error);
}

std::optional<UaBrowseResponse> uaDecodeBrowseResponse(QByteArrayView body, QString* error)
{
    return decodeBrowse(body, UaEncodingId::BrowseResponse, error);
}

std::optional<UaBrowseResponse> uaDecodeBrowseNextResponse(QByteArrayView body, QString* error)
{
    return decodeBrowse(body, UaEncodingId::BrowseNextResponse, error);
}

std::optional<UaReadResponse> uaDecodeReadResponse(QByteArrayView body, QString* error)
{
    UaDecoder decoder(body);
    UaReadResponse response;
    if (!uaReadResponseHead(decoder, UaEncodingId::ReadResponse, &response.header, error))
        return std::nullopt;
    // The floor is 1 because the smallest DataValue is just its encoding mask byte.
    const qint32 count = decoder.readArrayLength(1);
    response.results.reserve(count);
    for (qint32 i = 0; i < count && decoder.ok(); ++i)
        response.results.append(decoder.readDataValue());
    uaSkipDiagnosticInfos(decoder);
    return uaFinishDecoding(decoder, response, error);
}

// Only a numeric NodeId in namespace 0 counts as an encoding id. For example, a string NodeId, or
// a numeric one in namespace 2, gives 0 even when it decoded without error.
quint32 uaBodyEncodingId(QByteArrayView body)
{
    UaDecoder decoder(body);
    const UaNodeId id = decoder.readNodeId();
    const auto* numeric = std::get_if<quint32>(&id.id);
    return decoder.ok() && id.ns == 0 && numeric ? *numeric : 0;
}

// A response header starts, after the encoding id NodeId, with the DateTime timestamp and then the
// requestHandle. The first two are read only to move past them.
quint32 uaResponseRequestHandle(QByteArrayView body)
{
    UaDecoder decoder(body);
    decoder.readNodeId();
    decoder.readDateTime();
    const quint32 handle = decoder.readUInt32();
    return decoder.ok() ? handle : 0;
}

// serviceResult comes right after requestHandle, so the three earlier fields are skipped. The raw
// UInt32 is returned without being turned into a UaStatusCode.
quint32 uaResponseServiceResult(QByteArrayView body)
{
    UaDecoder decoder(body);
    decoder.readNodeId();
    decoder.readDateTime();
    decoder.readUInt32();
    const quint32 result = decoder.readUInt32();
    return decoder.ok() ? result : 0;
}
