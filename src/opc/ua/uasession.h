#pragma once

#include "uacrypto.h"
#include "uaendpointchoice.h"
#include "uasecurechannel.h"
#include "uaservices.h"
#include "uasubscriptionservices.h"

#include <functional>
#include <variant>

struct UaPolicyAlgorithms;

// What a session asks for when it connects.
struct UaSessionOptions
{
    QString endpointUrl;
    QString applicationUri = QStringLiteral("urn:opcua-native-client");
    QString applicationName = QStringLiteral("OPC UA native client");
    QString sessionName = QStringLiteral("native client session");
    double sessionTimeout = 60000;    // ms
    quint32 channelLifetime = 600000; // ms
    quint32 requestTimeout = 10000;   // ms, the hint sent in each request header
    UaTransportLimits limits;
    // Empty: anonymous. Otherwise the user-name token, its password encrypted as the endpoint asks.
    QString userName;
    QString password;
    // Only ask the server which servers it knows (FindServers on the bare channel), then close.
    bool findServersOnly = false;
    // Only ask the server for its endpoints (GetEndpoints), then close; endpoints() holds them.
    bool endpointsOnly = false;
    // The security to connect with, and the gateway's own application instance certificate (DER) and
    // private key (PKCS#8 DER) that anything but None needs.
    UaSecurityChoice security;
    QByteArray ownCertificate;
    QByteArray ownPrivateKey;
    // Judges the server's certificate before it is used for anything (a secured channel, a password
    // encrypted with it); unset trusts it for a channel, and then a password goes only over SignAndEncrypt.
    std::function<UaCertificateVerdict(const QByteArray& certificate, const UaEndpointDescription& endpoint)>
        checkServerCertificate;
};

// The answer to one service request; error (and the service result, when the server gave one) is
// set, and response empty, when it failed.
struct UaSessionReply
{
    quint32 handle = 0;
    std::variant<std::monostate, UaBrowseResponse, UaReadResponse, UaCreateSubscriptionResponse,
                 UaDeleteSubscriptionsResponse, UaCreateMonitoredItemsResponse,
                 UaDeleteMonitoredItemsResponse, UaPublishResponse, UaWriteResponse, UaFindServersResponse>
        response;
    QString error;
    quint32 serviceResult = 0;
};

// An OPC UA client session without the socket: it writes the bytes to send and takes the bytes
// received, through Hello, OpenSecureChannel, GetEndpoints, CreateSession and ActivateSession
// (anonymous or with a user name) to Ready. When the endpoint it chooses is secured, it closes the
// unsecured channel after GetEndpoints and waits in Reconnecting for a new connection, on which
// start() opens the secured channel. Then it sends the attribute, view and subscription
// services, each under a request handle of its own, and hands back their replies. A broken rule or a
// refusal ends it in Failed with the reason.
class UaSession
{
public:
    enum class State {
        Idle,
        Hello,
        OpeningChannel,
        GettingEndpoints,
        Reconnecting,
        CreatingSession,
        ActivatingSession,
        FindingServers,
        Ready,
        Closing,
        Closed,
        Failed
    };

    explicit UaSession(UaSessionOptions options, std::function<UaDateTime()> clock = {});

    // Queues the Hello; in Reconnecting, on the new connection, with the chosen security.
    void start();
    // Takes bytes in any pieces; whole messages move the state and give replies.
    void receive(QByteArrayView bytes);
    QByteArray takeOutgoing();
    QList<UaSessionReply> takeReplies();

    // Each queues its request and returns its handle, or 0 (with error()) when the session is not
    // ready or the request does not fit the channel.
    quint32 browse(const QList<UaBrowseDescription>& nodes, quint32 maxReferencesPerNode = 0);
    quint32 browseNext(const QList<QByteArray>& continuationPoints, bool release = false);
    quint32 read(const QList<UaReadValueId>& nodes,
                 UaTimestampsToReturn timestamps = UaTimestampsToReturn::Both);
    quint32 write(const QList<UaWriteValue>& nodes);
    quint32 createSubscription(const UaCreateSubscriptionRequest& request);
    quint32 deleteSubscriptions(const QList<quint32>& subscriptionIds);
    quint32 createMonitoredItems(const UaCreateMonitoredItemsRequest& request);
    quint32 deleteMonitoredItems(const UaDeleteMonitoredItemsRequest& request);
    // A Publish waits at the server until there is something to report; its timeout hint is none.
    quint32 publish(const QList<UaSubscriptionAcknowledgement>& acknowledgements);
    // Requests sent and not answered yet.
    int pendingCount() const { return int(m_pending.size()); }
    // Asks for a fresh channel token; due before the current one's lifetime ends.
    bool renewChannel();
    // CloseSession, then CloseSecureChannel; the server then ends the connection.
    void close();
    // The connection ended under it.
    void connectionLost(const QString& reason);

    State state() const { return m_state; }
    QString error() const { return m_error; }
    const UaEndpointDescription& endpoint() const { return m_endpoint; }
    // What GetEndpoints returned.
    const QList<UaEndpointDescription>& endpoints() const { return m_endpoints; }
    // The Bad status that ended the session, where one did; 0 otherwise.
    quint32 failureStatus() const { return m_failureStatus; }
    const UaCreateSessionResponse& session() const { return m_session; }
    quint32 channelLifetime() const { return m_channelLifetime; }
    // The channel token in use; a renewal changes it.
    quint32 channelTokenId() const { return m_channel.tokenId(); }
    static QString stateName(State state);

private:
    enum class Pending {
        OpenChannel,
        GetEndpoints,
        CreateSession,
        ActivateSession,
        CloseSession,
        Browse,
        BrowseNext,
        Read,
        Write,
        CreateSubscription,
        DeleteSubscriptions,
        CreateMonitoredItems,
        DeleteMonitoredItems,
        Publish,
        FindServers
    };

    UaRequestHeader header(quint32 handle) const;
    quint32 nextHandle();
    bool send(Pending kind, quint32 handle, const QByteArray& body);
    template <typename Request, typename Encode>
    quint32 call(Pending kind, Request request, const Encode& encode, quint32 timeoutHint);
    void createSession();
    void activate();
    bool checkCreateSession();
    void failStatus(const QString& context, quint32 status);
    void finishFindServers(const UaReceivedMessage& message);
    void openChannel(UaTokenRequestType type);
    void handle(const UaReceivedMessage& message);
    void handleResponse(Pending kind, quint32 handle, const UaReceivedMessage& message);
    bool chooseEndpoint(const QList<UaEndpointDescription>& endpoints);
    void fail(const QString& error);

    UaSessionOptions m_options;
    std::function<UaDateTime()> m_clock;
    UaChunkReader m_reader;
    UaSecureChannel m_channel;
    State m_state = State::Idle;
    QString m_error;
    QByteArray m_outgoing;
    QList<UaSessionReply> m_replies;
    QHash<quint32, Pending> m_pending;
    quint32 m_lastHandle = 0;
    quint32 m_channelLifetime = 0;
    UaEndpointDescription m_endpoint;
    QList<UaEndpointDescription> m_endpoints;
    quint32 m_failureStatus = 0;
    UaUserTokenPolicy m_tokenPolicy;
    UaCreateSessionResponse m_session;
    // Set once a secured endpoint is chosen: the policy for the next channel, and what the session
    // signs with and checks.
    bool m_endpointChosen = false;
    // A user's password is to be encrypted with the server's certificate (checked) alone.
    bool m_passwordToCertificate = false;
    std::unique_ptr<UaSecurityPolicy> m_nextPolicy;
    const UaPolicyAlgorithms* m_algorithms = nullptr;
    UaRsaKey m_ownKey;
    UaRsaKey m_serverKey;
    QByteArray m_clientNonce;
};
