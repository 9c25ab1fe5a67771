#pragma once

#include "uabinary.h"
#include "uasecurity.h"

#include <QStringList>

// The ids of the binary encodings of the structures this layer sends and receives.
namespace UaEncodingId {
constexpr quint32 ServiceFault = 397;
constexpr quint32 OpenSecureChannelRequest = 446;
constexpr quint32 OpenSecureChannelResponse = 449;
constexpr quint32 CloseSecureChannelRequest = 452;
constexpr quint32 CloseSecureChannelResponse = 455;
} // namespace UaEncodingId

// The common head of every service request.
struct UaRequestHeader
{
    UaNodeId authenticationToken;
    UaDateTime timestamp;
    quint32 requestHandle = 0;
    quint32 returnDiagnostics = 0;
    QString auditEntryId;
    quint32 timeoutHint = 0;
    UaExtensionObject additionalHeader;
    bool operator==(const UaRequestHeader&) const = default;
};

// The common head of every service response; its diagnostics are skipped.
struct UaResponseHeader
{
    UaDateTime timestamp;
    quint32 requestHandle = 0;
    UaStatusCode serviceResult;
    QStringList stringTable;
    UaExtensionObject additionalHeader;
    bool operator==(const UaResponseHeader&) const = default;
};

// Whether an OpenSecureChannel asks for the first token or a fresh one before the current expires.
enum class UaTokenRequestType : qint32 { Issue = 0, Renew = 1 };

// What a client asks for when it opens or renews a channel.
struct UaOpenSecureChannelRequest
{
    UaRequestHeader header;
    quint32 clientProtocolVersion = 0;
    UaTokenRequestType requestType = UaTokenRequestType::Issue;
    UaSecurityMode securityMode = UaSecurityMode::None;
    QByteArray clientNonce;
    quint32 requestedLifetime = 600000; // ms
    bool operator==(const UaOpenSecureChannelRequest&) const = default;
};

// The ids the server gives the channel, and how long the token lives.
struct UaChannelSecurityToken
{
    quint32 channelId = 0;
    quint32 tokenId = 0;
    UaDateTime createdAt;
    quint32 revisedLifetime = 0; // ms
    bool operator==(const UaChannelSecurityToken&) const = default;
};

// The server's answer to an OpenSecureChannel.
struct UaOpenSecureChannelResponse
{
    UaResponseHeader header;
    quint32 serverProtocolVersion = 0;
    UaChannelSecurityToken token;
    QByteArray serverNonce;
    bool operator==(const UaOpenSecureChannelResponse&) const = default;
};

// A client's last message on a channel; the server answers by closing the connection.
struct UaCloseSecureChannelRequest
{
    UaRequestHeader header;
    bool operator==(const UaCloseSecureChannelRequest&) const = default;
};

void uaWriteRequestHeader(UaEncoder& encoder, const UaRequestHeader& header);
UaRequestHeader uaReadRequestHeader(UaDecoder& decoder);
void uaWriteResponseHeader(UaEncoder& encoder, const UaResponseHeader& header);
UaResponseHeader uaReadResponseHeader(UaDecoder& decoder);

// Message bodies: the encoding id as a NodeId, then the structure.
QByteArray uaEncodeOpenSecureChannelRequest(const UaOpenSecureChannelRequest& request);
QByteArray uaEncodeOpenSecureChannelResponse(const UaOpenSecureChannelResponse& response);
QByteArray uaEncodeCloseSecureChannelRequest(const UaCloseSecureChannelRequest& request);
QByteArray uaEncodeServiceFault(const UaResponseHeader& header);
std::optional<UaOpenSecureChannelRequest> uaDecodeOpenSecureChannelRequest(QByteArrayView body,
                                                                           QString* error);
// A ServiceFault or a bad service result gives its status as the error.
std::optional<UaOpenSecureChannelResponse> uaDecodeOpenSecureChannelResponse(QByteArrayView body,
                                                                             QString* error);
std::optional<UaCloseSecureChannelRequest> uaDecodeCloseSecureChannelRequest(QByteArrayView body,
                                                                             QString* error);
