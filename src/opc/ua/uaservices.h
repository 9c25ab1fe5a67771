#pragma once

#include "uachannelservices.h"

// The ids of the binary encodings of the session, browse and read services.
namespace UaEncodingId {
constexpr quint32 UserTokenPolicy = 306;
constexpr quint32 ApplicationDescription = 310;
constexpr quint32 EndpointDescription = 314;
constexpr quint32 AnonymousIdentityToken = 321;
constexpr quint32 UserNameIdentityToken = 324;
constexpr quint32 GetEndpointsRequest = 428;
constexpr quint32 GetEndpointsResponse = 431;
constexpr quint32 CreateSessionRequest = 461;
constexpr quint32 CreateSessionResponse = 464;
constexpr quint32 ActivateSessionRequest = 467;
constexpr quint32 ActivateSessionResponse = 470;
constexpr quint32 CloseSessionRequest = 473;
constexpr quint32 CloseSessionResponse = 476;
constexpr quint32 BrowseRequest = 527;
constexpr quint32 BrowseResponse = 530;
constexpr quint32 BrowseNextRequest = 533;
constexpr quint32 BrowseNextResponse = 536;
constexpr quint32 ReadRequest = 631;
constexpr quint32 ReadResponse = 634;
} // namespace UaEncodingId

// Well-known nodes and attributes the client starts from.
namespace UaIds {
constexpr quint32 HierarchicalReferences = 33;
constexpr quint32 ObjectsFolder = 85;
constexpr quint32 AttributeNodeClass = 2;
constexpr quint32 AttributeBrowseName = 3;
constexpr quint32 AttributeDisplayName = 4;
constexpr quint32 AttributeValue = 13;
constexpr quint32 AttributeDataType = 14;
constexpr quint32 AttributeAccessLevel = 17;
} // namespace UaIds

enum class UaApplicationType : qint32 { Server = 0, Client = 1, ClientAndServer = 2, DiscoveryServer = 3 };
enum class UaUserTokenType : qint32 { Anonymous = 0, UserName = 1, Certificate = 2, IssuedToken = 3 };
enum class UaBrowseDirection : qint32 { Forward = 0, Inverse = 1, Both = 2 };
enum class UaTimestampsToReturn : qint32 { Source = 0, Server = 1, Both = 2, Neither = 3 };

// The kind of a node; the values are bits so that a browse can filter on several.
enum class UaNodeClass : qint32 {
    Unspecified = 0,
    Object = 1,
    Variable = 2,
    Method = 4,
    ObjectType = 8,
    VariableType = 16,
    ReferenceType = 32,
    DataType = 64,
    View = 128,
};

// Who a client or server is.
struct UaApplicationDescription
{
    QString applicationUri;
    QString productUri;
    UaLocalizedText applicationName;
    UaApplicationType applicationType = UaApplicationType::Client;
    QString gatewayServerUri;
    QString discoveryProfileUri;
    QStringList discoveryUrls;
    bool operator==(const UaApplicationDescription&) const = default;
};

// One way a user may identify itself on an endpoint.
struct UaUserTokenPolicy
{
    QString policyId;
    UaUserTokenType tokenType = UaUserTokenType::Anonymous;
    QString issuedTokenType;
    QString issuerEndpointUrl;
    QString securityPolicyUri; // null or empty: the endpoint's own policy
    bool operator==(const UaUserTokenPolicy&) const = default;
};

// One endpoint a server offers: its address, security and the identities it accepts.
struct UaEndpointDescription
{
    QString endpointUrl;
    UaApplicationDescription server;
    QByteArray serverCertificate;
    UaSecurityMode securityMode = UaSecurityMode::None;
    QString securityPolicyUri;
    QList<UaUserTokenPolicy> userIdentityTokens;
    QString transportProfileUri;
    quint8 securityLevel = 0;
    bool operator==(const UaEndpointDescription&) const = default;
};

// An algorithm and a signature made with it; both null under SecurityPolicy None.
struct UaSignatureData
{
    QString algorithm;
    QByteArray signature;
    bool operator==(const UaSignatureData&) const = default;
};

struct UaGetEndpointsRequest
{
    UaRequestHeader header;
    QString endpointUrl;
    QStringList localeIds;
    QStringList profileUris;
    bool operator==(const UaGetEndpointsRequest&) const = default;
};

struct UaGetEndpointsResponse
{
    UaResponseHeader header;
    QList<UaEndpointDescription> endpoints;
    bool operator==(const UaGetEndpointsResponse&) const = default;
};

struct UaCreateSessionRequest
{
    UaRequestHeader header;
    UaApplicationDescription clientDescription;
    QString serverUri;
    QString endpointUrl;
    QString sessionName;
    QByteArray clientNonce;
    QByteArray clientCertificate;
    double requestedSessionTimeout = 60000; // ms
    quint32 maxResponseMessageSize = 0;     // 0: no limit
    bool operator==(const UaCreateSessionRequest&) const = default;
};

// The server's answer to CreateSession; its software certificates are skipped.
struct UaCreateSessionResponse
{
    UaResponseHeader header;
    UaNodeId sessionId;
    UaNodeId authenticationToken;
    double revisedSessionTimeout = 0;
    QByteArray serverNonce;
    QByteArray serverCertificate;
    QList<UaEndpointDescription> serverEndpoints;
    UaSignatureData serverSignature;
    quint32 maxRequestMessageSize = 0;
    bool operator==(const UaCreateSessionResponse&) const = default;
};

// A user identified by nothing.
struct UaAnonymousIdentityToken
{
    QString policyId;
    bool operator==(const UaAnonymousIdentityToken&) const = default;
};

// A user name and its password, the password as the token policy's security policy encrypts it.
struct UaUserNameIdentityToken
{
    QString policyId;
    QString userName;
    QByteArray password;
    QString encryptionAlgorithm; // null when the password travels in clear
    bool operator==(const UaUserNameIdentityToken&) const = default;
};

UaExtensionObject uaIdentityToken(const UaAnonymousIdentityToken& token);
UaExtensionObject uaIdentityToken(const UaUserNameIdentityToken& token);

struct UaActivateSessionRequest
{
    UaRequestHeader header;
    UaSignatureData clientSignature;
    QStringList localeIds;
    UaExtensionObject userIdentityToken;
    UaSignatureData userTokenSignature;
    bool operator==(const UaActivateSessionRequest&) const = default;
};

struct UaActivateSessionResponse
{
    UaResponseHeader header;
    QByteArray serverNonce;
    QList<UaStatusCode> results;
    bool operator==(const UaActivateSessionResponse&) const = default;
};

struct UaCloseSessionRequest
{
    UaRequestHeader header;
    bool deleteSubscriptions = true;
    bool operator==(const UaCloseSessionRequest&) const = default;
};

struct UaCloseSessionResponse
{
    UaResponseHeader header;
    bool operator==(const UaCloseSessionResponse&) const = default;
};

// Which references of one node a Browse follows.
struct UaBrowseDescription
{
    UaNodeId nodeId;
    UaBrowseDirection browseDirection = UaBrowseDirection::Forward;
    UaNodeId referenceTypeId = UaNodeId{0, UaIds::HierarchicalReferences};
    bool includeSubtypes = true;
    quint32 nodeClassMask = 0; // 0: every class
    quint32 resultMask = 0x3F; // every field of the ReferenceDescription
    bool operator==(const UaBrowseDescription&) const = default;
};

// One reference found by a Browse: where it leads and what is there.
struct UaReferenceDescription
{
    UaNodeId referenceTypeId;
    bool isForward = true;
    UaExpandedNodeId nodeId;
    UaQualifiedName browseName;
    UaLocalizedText displayName;
    UaNodeClass nodeClass = UaNodeClass::Unspecified;
    UaExpandedNodeId typeDefinition;
    bool operator==(const UaReferenceDescription&) const = default;
};

// The references of one browsed node; a non-empty continuation point means there are more.
struct UaBrowseResult
{
    UaStatusCode status;
    QByteArray continuationPoint;
    QList<UaReferenceDescription> references;
    bool operator==(const UaBrowseResult&) const = default;
};

struct UaBrowseRequest
{
    UaRequestHeader header;
    UaNodeId viewId;
    UaDateTime viewTimestamp;
    quint32 viewVersion = 0;
    quint32 requestedMaxReferencesPerNode = 0; // 0: the server decides
    QList<UaBrowseDescription> nodesToBrowse;
    bool operator==(const UaBrowseRequest&) const = default;
};

struct UaBrowseNextRequest
{
    UaRequestHeader header;
    bool releaseContinuationPoints = false;
    QList<QByteArray> continuationPoints;
    bool operator==(const UaBrowseNextRequest&) const = default;
};

// The answer to Browse and BrowseNext alike; diagnostics are skipped.
struct UaBrowseResponse
{
    UaResponseHeader header;
    QList<UaBrowseResult> results;
    bool operator==(const UaBrowseResponse&) const = default;
};

// One attribute of one node to read.
struct UaReadValueId
{
    UaNodeId nodeId;
    quint32 attributeId = UaIds::AttributeValue;
    QString indexRange;
    UaQualifiedName dataEncoding;
    bool operator==(const UaReadValueId&) const = default;
};

struct UaReadRequest
{
    UaRequestHeader header;
    double maxAge = 0;
    UaTimestampsToReturn timestampsToReturn = UaTimestampsToReturn::Both;
    QList<UaReadValueId> nodesToRead;
    bool operator==(const UaReadRequest&) const = default;
};

struct UaReadResponse
{
    UaResponseHeader header;
    QList<UaDataValue> results;
    bool operator==(const UaReadResponse&) const = default;
};

void uaWriteApplicationDescription(UaEncoder& encoder, const UaApplicationDescription& value);
UaApplicationDescription uaReadApplicationDescription(UaDecoder& decoder);
void uaWriteEndpointDescription(UaEncoder& encoder, const UaEndpointDescription& value);
UaEndpointDescription uaReadEndpointDescription(UaDecoder& decoder);

// Request bodies: the encoding id as a NodeId, then the structure.
QByteArray uaEncodeGetEndpointsRequest(const UaGetEndpointsRequest& request);
QByteArray uaEncodeCreateSessionRequest(const UaCreateSessionRequest& request);
QByteArray uaEncodeActivateSessionRequest(const UaActivateSessionRequest& request);
QByteArray uaEncodeCloseSessionRequest(const UaCloseSessionRequest& request);
QByteArray uaEncodeBrowseRequest(const UaBrowseRequest& request);
QByteArray uaEncodeBrowseNextRequest(const UaBrowseNextRequest& request);
QByteArray uaEncodeReadRequest(const UaReadRequest& request);

// Response bodies. A ServiceFault, or a response whose service result is Bad, gives nothing and the
// status as the error; so does a malformed body, with the decoder's reason.
std::optional<UaGetEndpointsResponse> uaDecodeGetEndpointsResponse(QByteArrayView body, QString* error);
std::optional<UaCreateSessionResponse> uaDecodeCreateSessionResponse(QByteArrayView body, QString* error);
std::optional<UaActivateSessionResponse> uaDecodeActivateSessionResponse(QByteArrayView body, QString* error);
std::optional<UaCloseSessionResponse> uaDecodeCloseSessionResponse(QByteArrayView body, QString* error);
std::optional<UaBrowseResponse> uaDecodeBrowseResponse(QByteArrayView body, QString* error);
std::optional<UaBrowseResponse> uaDecodeBrowseNextResponse(QByteArrayView body, QString* error);
std::optional<UaReadResponse> uaDecodeReadResponse(QByteArrayView body, QString* error);

// The encoding id at the start of a body, 0 when it is not a numeric id of namespace 0.
quint32 uaBodyEncodingId(QByteArrayView body);
// The request handle of a response body (ServiceFault included), 0 when it cannot be read.
quint32 uaResponseRequestHandle(QByteArrayView body);
// The service result of a response body (ServiceFault included), 0 when it cannot be read.
quint32 uaResponseServiceResult(QByteArrayView body);
