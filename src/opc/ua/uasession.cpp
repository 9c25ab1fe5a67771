/*
 * Runs an OPC UA client session as a state machine with no socket of its own. receive() feeds
 * bytes to the chunk reader, the secure channel turns whole chunks into messages, and handle()
 * routes each message by the request handle that m_pending recorded when it was sent. Each
 * handshake step (OpenSecureChannel, GetEndpoints, CreateSession, ActivateSession) queues the next
 * request from inside the previous step's response handling, adding encoded chunks to m_outgoing,
 * which the caller drains with takeOutgoing(). Once the session is Ready, the public service
 * methods go through call(), and their decoded answers collect as UaSessionReply entries for
 * takeReplies(). fail() and failStatus() are the way into Failed, and choosing a secured endpoint
 * stores the policy that start() installs in Reconnecting.
 */
#include "uasession.h"

#include "uadiagnosis.h"
#include "uasecuritypolicies.h"
#include "uausertoken.h"

namespace {

// The status recorded in failureStatus() when the server's signature in the CreateSession response
// does not verify.
constexpr quint32 kBadApplicationSignatureInvalid = 0x80580000u;
// Byte length of the CreateSession client nonce: random bytes when a secured endpoint is in use,
// zero bytes otherwise.
constexpr qsizetype kSessionNonceLength = 32;

// True for Sign and SignAndEncrypt; connectionLost() uses it to treat a connection dropped right
// after a secured OpenSecureChannel as a failed security check.
bool secured(const UaSecurityPolicy& policy)
{
    return policy.mode() == UaSecurityMode::Sign || policy.mode() == UaSecurityMode::SignAndEncrypt;
}

} // namespace

UaSession::UaSession(UaSessionOptions options, std::function<UaDateTime()> clock)
    : m_options(std::move(options)), m_clock(std::move(clock)), m_reader(m_options.limits.receiveBufferSize),
      m_channel(m_options.limits)
{
    // When no clock is injected, request timestamps come from the current UTC time; a caller can
    // pass its own clock to control every header's timestamp.
    if (!m_clock) m_clock = [] { return UaDateTime::fromDateTime(QDateTime::currentDateTimeUtc()); };
}

// Gives the readable state names used in the error texts of call() and connectionLost().
QString UaSession::stateName(State state)
{
    switch (state) {
    case State::Idle:
        return QStringLiteral("idle");
    case State::Hello:
        return QStringLiteral("hello");
    case State::OpeningChannel:
        return QStringLiteral("opening the channel");
    case State::GettingEndpoints:
        return QStringLiteral("getting the endpoints");
    case State::Reconnecting:
        return QStringLiteral("reconnecting with security");
    case State::CreatingSession:
        return QStringLiteral("creating the session");
    case State::ActivatingSession:
        return QStringLiteral("activating the session");
    case State::FindingServers:
        return QStringLiteral("finding servers");
    case State::Ready:
        return QStringLiteral("ready");
    case State::Closing:
        return QStringLiteral("closing");
    case State::Closed:
        return QStringLiteral("closed");
    case State::Failed:
        return QStringLiteral("failed");
    }
    // Reached only for a value outside the listed enumerators, which then reads as an empty name.
    return {};
}

// Queues the Hello, either on the first connection or, in Reconnecting, after replacing everything
// tied to the old connection.
void UaSession::start()
{
    // The old connection's reader, channel, pending requests and unsent bytes are dropped, and the
    // new channel takes ownership of the policy chooseEndpoint() stored, so the next Hello and
    // OpenSecureChannel use the chosen security.
    if (m_state == State::Reconnecting) {
        m_reader = UaChunkReader(m_options.limits.receiveBufferSize);
        m_channel = UaSecureChannel(m_options.limits, std::move(m_nextPolicy));
        m_pending.clear();
        m_outgoing.clear();
    } else if (m_state != State::Idle) {
        return;
    }
    // The Hello gets no handle or m_pending entry; handle() recognises its Acknowledge by the
    // Hello state alone.
    m_outgoing += m_channel.hello(m_options.endpointUrl);
    m_state = State::Hello;
}

// Hands over everything queued so far and leaves the buffer empty, so a second call without new
// traffic returns nothing.
QByteArray UaSession::takeOutgoing()
{
    return std::exchange(m_outgoing, {});
}

// Hands over the collected replies and empties the list; each reply is returned once.
QList<UaSessionReply> UaSession::takeReplies()
{
    return std::exchange(m_replies, {});
}

// Carries the authentication token from the CreateSession response, which stays empty until then;
// channel requests clear it, and call() replaces the timeout hint with its own.
UaRequestHeader UaSession::header(quint32 handle) const
{
    UaRequestHeader value;
    value.authenticationToken = m_session.authenticationToken;
    value.timestamp = m_clock();
    value.requestHandle = handle;
    value.timeoutHint = m_options.requestTimeout;
    return value;
}

// Handles count up and wrap past 0xFFFFFFFF to 1, never 0, because 0 is what the service methods
// return on failure; for example 0xFFFFFFFF increments to 0, which becomes 1.
quint32 UaSession::nextHandle()
{
    if (++m_lastHandle == 0) m_lastHandle = 1;
    return m_lastHandle;
}

// The channel splits the body into chunks; an empty list means the request was refused (too large,
// for example), so the reason goes to m_error and nothing is queued.
bool UaSession::send(Pending kind, quint32 handle, const QByteArray& body)
{
    QString error;
    const QList<QByteArray> chunks = m_channel.request(body, handle, &error);
    if (chunks.isEmpty()) {
        m_error = error;
        return false;
    }
    for (const QByteArray& chunk : chunks)
        m_outgoing += chunk;
    // The handle is registered only after the chunks are queued, so a refused request leaves no
    // pending entry behind.
    m_pending.insert(handle, kind);
    return true;
}

// Used with Issue right after the Acknowledge and with Renew from renewChannel(); a refused
// request fails the whole session.
void UaSession::openChannel(UaTokenRequestType type)
{
    const quint32 handle = nextHandle();
    UaOpenSecureChannelRequest request;
    request.header = header(handle);
    // OpenSecureChannel lives below the session, so it carries no session token even on a renewal.
    request.header.authenticationToken = {};
    request.requestType = type;
    request.clientNonce = QByteArray("");
    request.requestedLifetime = m_options.channelLifetime;
    QString error;
    const QList<QByteArray> chunks = m_channel.openRequest(request, handle, &error);
    if (chunks.isEmpty()) return fail(error);
    for (const QByteArray& chunk : chunks)
        m_outgoing += chunk;
    // The server's answer comes back with this handle as its requestId, and handleResponse() then
    // reads it as an OpenChannel reply.
    m_pending.insert(handle, Pending::OpenChannel);
}

// A renewal needs an open channel, so it is refused (false, nothing sent) in Idle, Hello,
// OpeningChannel, Reconnecting and after the end; true means the request was queued.
bool UaSession::renewChannel()
{
    if (m_state != State::Ready && m_state != State::ActivatingSession && m_state != State::CreatingSession &&
        m_state != State::GettingEndpoints)
        return false;
    openChannel(UaTokenRequestType::Renew);
    return m_state != State::Failed;
}

void UaSession::receive(QByteArrayView bytes)
{
    // Once the session has ended, further bytes are dropped unread.
    if (m_state == State::Failed || m_state == State::Closed) return;
    m_reader.append(bytes);
    // Each next() yields one complete chunk; a partial chunk stays buffered until later calls
    // bring the rest.
    while (const auto chunk = m_reader.next()) {
        QString error;
        const auto message = m_channel.receive(*chunk, &error);
        if (!error.isEmpty()) {
            // When the channel has a status for its error, that status is recorded through
            // failStatus(); otherwise only the text is kept.
            if (const quint32 status = m_channel.errorStatus()) return failStatus(error, status);
            return fail(error);
        }
        // A chunk with no error and no message contributes to a message that is not complete yet.
        if (message) handle(*message);
        // A handler may have failed or closed the session; any chunks still buffered are then left
        // unprocessed.
        if (m_state == State::Failed || m_state == State::Closed) return;
    }
    // A reader failure is checked only after the chunks it did yield have been handled.
    if (m_reader.failed()) fail(m_reader.error());
}

void UaSession::handle(const UaReceivedMessage& message)
{
    // The Acknowledge answers the Hello, which has no handle, so only the Hello state makes it
    // valid.
    if (message.type == UaMessageType::Acknowledge) {
        if (m_state != State::Hello) return fail(QStringLiteral("an Acknowledge out of turn"));
        // The chunk size limit is reset to the receive buffer size from the options before any
        // further chunks are read.
        m_reader.setMaxChunkSize(m_options.limits.receiveBufferSize);
        m_state = State::OpeningChannel;
        return openChannel(UaTokenRequestType::Issue);
    }
    // Every other message must answer a request that is still pending; an unknown requestId, or a
    // second answer to the same one, ends the session.
    const auto pending = m_pending.constFind(message.requestId);
    if (pending == m_pending.cend())
        return fail(QStringLiteral("an answer to request %1, which was never sent").arg(message.requestId));
    const Pending kind = *pending;
    // The entry is removed before dispatch, so handlers that send the next request see a pending
    // map without it.
    m_pending.erase(pending);
    handleResponse(kind, message.requestId, message);
}

void UaSession::handleResponse(Pending kind, quint32 handle, const UaReceivedMessage& message)
{
    // A non-empty abort reason means the server gave up the message, so no decoding is tried and
    // that reason becomes the error.
    QString error = message.abortReason;
    switch (kind) {
    case Pending::OpenChannel: {
        // On an abort or a decode failure, the service result read from the body supplies the
        // status for failStatus().
        const auto response =
            error.isEmpty() ? uaDecodeOpenSecureChannelResponse(message.body, &error) : std::nullopt;
        if (!response)
            return failStatus(QStringLiteral("OpenSecureChannel failed: %1").arg(error),
                              uaResponseServiceResult(message.body));
        if (!m_channel.setToken(response->token, response->serverNonce, &error))
            return fail(QStringLiteral("OpenSecureChannel failed: %1").arg(error));
        // Kept for channelLifetime(), so a caller can call renewChannel() before the token runs
        // out.
        m_channelLifetime = response->token.revisedLifetime;
        // A renewal is answered in a later state; once the new token is set, nothing else follows.
        if (m_state != State::OpeningChannel) return; // a renewal
        // On the reconnected secured channel the endpoint is already known, so GetEndpoints is
        // skipped and the session is created.
        if (m_endpointChosen) return createSession();
        if (m_options.findServersOnly) {
            m_state = State::FindingServers;
            const quint32 next = nextHandle();
            // FindServers is sent with the endpoint URL and two empty lists; its answer ends the
            // session in finishFindServers().
            UaFindServersRequest request{header(next), m_options.endpointUrl, {}, {}};
            if (!send(Pending::FindServers, next, uaEncodeFindServersRequest(request))) fail(m_error);
            return;
        }
        m_state = State::GettingEndpoints;
        const quint32 next = nextHandle();
        UaGetEndpointsRequest request{header(next), m_options.endpointUrl, {}, {}};
        if (!send(Pending::GetEndpoints, next, uaEncodeGetEndpointsRequest(request))) fail(m_error);
        return;
    }
    case Pending::GetEndpoints: {
        const auto response =
            error.isEmpty() ? uaDecodeGetEndpointsResponse(message.body, &error) : std::nullopt;
        if (!response)
            return failStatus(QStringLiteral("GetEndpoints failed: %1").arg(error),
                              uaResponseServiceResult(message.body));
        // Kept for endpoints(), and compared later with the endpoints in the CreateSession
        // response.
        m_endpoints = response->endpoints;
        // In endpointsOnly mode the channel is closed straight away and no session is created.
        if (m_options.endpointsOnly) {
            UaCloseSecureChannelRequest request{header(nextHandle())};
            request.header.authenticationToken = {};
            for (const QByteArray& chunk :
                 m_channel.closeRequest(request, request.header.requestHandle, &error))
                m_outgoing += chunk;
            m_state = State::Closed;
            return;
        }
        // On false, chooseEndpoint() has already moved the session to Failed.
        if (!chooseEndpoint(response->endpoints)) return;
        // An unsecured chosen endpoint needs no new channel, so the session is created on this
        // one.
        if (!m_endpointChosen) return createSession();
        // The secured channel needs a connection of its own: this one ends with its channel.
        UaCloseSecureChannelRequest request{header(nextHandle())};
        request.header.authenticationToken = {};
        for (const QByteArray& chunk : m_channel.closeRequest(request, request.header.requestHandle, &error))
            m_outgoing += chunk;
        // The caller is expected to open a new connection and call start(), which opens the
        // channel under the chosen policy.
        m_state = State::Reconnecting;
        return;
    }
    case Pending::CreateSession: {
        const auto response =
            error.isEmpty() ? uaDecodeCreateSessionResponse(message.body, &error) : std::nullopt;
        if (!response)
            return failStatus(QStringLiteral("CreateSession failed: %1").arg(error),
                              uaResponseServiceResult(message.body));
        // Stored before the checks because checkCreateSession() and activate() read it, and from
        // here header() sends its authentication token.
        m_session = *response;
        if (!checkCreateSession()) return;
        m_state = State::ActivatingSession;
        return activate();
    }
    case Pending::ActivateSession: {
        const auto response =
            error.isEmpty() ? uaDecodeActivateSessionResponse(message.body, &error) : std::nullopt;
        if (!response) {
            const quint32 status = uaResponseServiceResult(message.body);
            // A refused login with a user name gets a message naming the user, while keeping the
            // status.
            if (!m_options.userName.isEmpty() && status == kUaBadUserAccessDenied) {
                m_failureStatus = status;
                return fail(QStringLiteral("the server refused user \"%1\": wrong user name or password (%2)")
                                .arg(m_options.userName, error));
            }
            return failStatus(QStringLiteral("ActivateSession failed: %1").arg(error), status);
        }
        // The password is not kept once the session is active.
        m_options.password.clear();
        m_state = State::Ready;
        return;
    }
    // The CloseSession answer is not decoded: failure or success, the channel is closed next.
    case Pending::CloseSession: {
        // Whatever the answer, the channel goes next.
        UaCloseSecureChannelRequest request{header(nextHandle())};
        request.header.authenticationToken = {};
        const QList<QByteArray> chunks =
            m_channel.closeRequest(request, request.header.requestHandle, &error);
        for (const QByteArray& chunk : chunks)
            m_outgoing += chunk;
        // Closed is set without waiting for anything further; the header notes that the server
        // then ends the connection.
        m_state = State::Closed;
        return;
    }
    case Pending::FindServers:
        return finishFindServers(message);
    // Service replies: each gets a reply under its handle; on a decode failure the decoder's
    // message goes to reply.error and the body's service result to serviceResult.
    default: {
        UaSessionReply reply{handle, {}, error};
        if (error.isEmpty()) {
            // The decoder writes its failure reason straight into reply.error.
            auto decode = [&](auto decoder) {
                if (auto response = decoder(message.body, &reply.error))
                    reply.response = std::move(*response);
                else
                    reply.serviceResult = uaResponseServiceResult(message.body);
            };
            switch (kind) {
            case Pending::Browse:
                decode(uaDecodeBrowseResponse);
                break;
            case Pending::BrowseNext:
                decode(uaDecodeBrowseNextResponse);
                break;
            case Pending::Read:
                decode(uaDecodeReadResponse);
                break;
            case Pending::Write:
                decode(uaDecodeWriteResponse);
                break;
            case Pending::CreateSubscription:
                decode(uaDecodeCreateSubscriptionResponse);
                break;
            case Pending::DeleteSubscriptions:
                decode(uaDecodeDeleteSubscriptionsResponse);
                break;
            case Pending::CreateMonitoredItems:
                decode(uaDecodeCreateMonitoredItemsResponse);
                break;
            case Pending::DeleteMonitoredItems:
                decode(uaDecodeDeleteMonitoredItemsResponse);
                break;
            case Pending::Publish:
                decode(uaDecodePublishResponse);
                break;
            default:
                break;
            }
        }
        // A failed reply is appended too, so every handle that was sent gets exactly one reply.
        m_replies.append(std::move(reply));
        return;
    }
    }
}

// Ends a findServersOnly session: delivers the decoded answer under its request id, then closes
// the channel and goes to Closed with no session.
void UaSession::finishFindServers(const UaReceivedMessage& message)
{
    UaSessionReply reply{m_lastHandle, {}, message.abortReason};
    if (reply.error.isEmpty()) {
        if (auto response = uaDecodeFindServersResponse(message.body, &reply.error))
            reply.response = std::move(*response);
    }
    // The reply carries the id the server answered, which replaces the last handle used to build
    // it.
    reply.handle = message.requestId;
    m_replies.append(std::move(reply));
    QString error;
    UaCloseSecureChannelRequest request{header(nextHandle())};
    const QList<QByteArray> chunks = m_channel.closeRequest(request, request.header.requestHandle, &error);
    for (const QByteArray& chunk : chunks)
        m_outgoing += chunk;
    m_state = State::Closed;
}

// Builds and sends ActivateSession with an optional client signature and the user identity token
// chosen in chooseEndpoint().
void UaSession::activate()
{
    const quint32 next = nextHandle();
    UaActivateSessionRequest request;
    request.header = header(next);
    // m_algorithms is set only once a secured endpoint has been chosen, so unsecured sessions send
    // no signature.
    if (m_algorithms) {
        // Proves to the server that the gateway holds the key of the certificate it sent.
        const QByteArray serverCertificate = m_session.serverCertificate.isEmpty()
                                                 ? m_endpoint.serverCertificate
                                                 : m_session.serverCertificate;
        request.clientSignature = {m_algorithms->asymmetricSignatureUri,
                                   uaRsaSign(m_ownKey, m_algorithms->asymmetricSignature,
                                             serverCertificate + m_session.serverNonce)};
        if (request.clientSignature.signature.isEmpty())
            return fail(QStringLiteral("the gateway's key could not sign ActivateSession"));
    }
    if (m_tokenPolicy.tokenType == UaUserTokenType::UserName) {
        UaEndpointDescription endpoint = m_endpoint;
        // The same preference applies to the certificate that a user-name token's password may be
        // encrypted with.
        if (!m_session.serverCertificate.isEmpty()) endpoint.serverCertificate = m_session.serverCertificate;
        QString error;
        const auto token = uaUserNameToken(m_tokenPolicy, endpoint, m_session.serverNonce, m_options.userName,
                                           m_options.password, &error,
                                           m_channel.policy().mode() == UaSecurityMode::SignAndEncrypt);
        if (!token) return fail(QStringLiteral("cannot log in as \"%1\": %2").arg(m_options.userName, error));
        request.userIdentityToken = uaIdentityToken(*token);
    } else {
        // Anonymous login only has to name the server's token policy.
        request.userIdentityToken = uaIdentityToken(UaAnonymousIdentityToken{m_tokenPolicy.policyId});
    }
    if (!send(Pending::ActivateSession, next, uaEncodeActivateSessionRequest(request))) fail(m_error);
}

// Picks the endpoint and user token policy; on a secured endpoint it also builds the next
// channel's policy. It returns false only after calling fail().
bool UaSession::chooseEndpoint(const QList<UaEndpointDescription>& endpoints)
{
    QString why;
    const bool userName = !m_options.userName.isEmpty();
    const auto chosen = uaChooseEndpoint(endpoints, m_options.security, userName, &why);
    if (!chosen) {
        fail(why);
        return false;
    }
    m_endpoint = *chosen;
    const UaUserTokenType wanted = userName ? UaUserTokenType::UserName : UaUserTokenType::Anonymous;
    // A password goes with a token policy that encrypts it where the server offers one.
    const auto encrypts = [this](const UaUserTokenPolicy& t) {
        return m_endpoint.securityMode == UaSecurityMode::SignAndEncrypt ||
               (t.securityPolicyUri.isEmpty() ? m_endpoint.securityPolicyUri : t.securityPolicyUri) !=
                   kUaSecurityPolicyNone;
    };
    // First pass: for a user name, prefer a token policy that encrypts the password; for
    // anonymous, any matching type.
    auto token = std::find_if(m_endpoint.userIdentityTokens.cbegin(), m_endpoint.userIdentityTokens.cend(),
                              [&](const UaUserTokenPolicy& t) {
                                  return t.tokenType == wanted && (!userName || encrypts(t));
                              });
    // Second pass: any token policy of the wanted type, encrypting or not.
    if (token == m_endpoint.userIdentityTokens.cend())
        token = std::find_if(m_endpoint.userIdentityTokens.cbegin(), m_endpoint.userIdentityTokens.cend(),
                             [wanted](const UaUserTokenPolicy& t) { return t.tokenType == wanted; });
    if (token == m_endpoint.userIdentityTokens.cend()) {
        fail(QStringLiteral("the server does not accept %1 on %2")
                 .arg(userName ? QStringLiteral("logins by user name") : QStringLiteral("anonymous users"),
                      m_endpoint.securityPolicyUri));
        return false;
    }
    m_tokenPolicy = *token;
    const bool secured = m_endpoint.securityPolicyUri != kUaSecurityPolicyNone;
    // Outside an encrypted channel the password is encrypted with the server's certificate alone.
    m_passwordToCertificate = userName && m_endpoint.securityMode != UaSecurityMode::SignAndEncrypt;
    // An anonymous login on a None endpoint never uses the server's certificate, so no check is
    // needed.
    if (!secured && !m_passwordToCertificate) return true;

    // The certificate is judged before it is used for anything: a signature or the password.
    if (m_options.checkServerCertificate) {
        const UaCertificateVerdict verdict =
            m_options.checkServerCertificate(m_endpoint.serverCertificate, m_endpoint);
        // A set top bit marks a Bad status, which refuses the certificate and ends the session
        // with that status.
        if (verdict.status & 0x80000000u) {
            m_failureStatus = verdict.status;
            fail(verdict.message.isEmpty() ? uaDiagnosis(verdict.status) : verdict.message);
            return false;
        }
    } else if (m_passwordToCertificate) {
        m_failureStatus = kUaBadCertificateUntrusted;
        fail(QStringLiteral("the password would go to a server whose certificate nobody checked; choose a "
                            "SignAndEncrypt endpoint or give the session a trust list"));
        return false;
    }
    // Reached on a None endpoint only when the password goes to the certificate, now that the
    // certificate has been judged.
    if (!secured) return true;
    auto policy =
        UaSecuredPolicy::make(m_endpoint.securityPolicyUri, m_endpoint.securityMode, m_options.ownCertificate,
                              m_options.ownPrivateKey, m_endpoint.serverCertificate, &why);
    if (!policy) {
        fail(QStringLiteral("cannot use %1: %2").arg(m_endpoint.securityPolicyUri, why));
        return false;
    }
    // The algorithms and both keys are taken out here, so the session can sign and verify after
    // start() moves the policy into the new channel.
    m_algorithms = &policy->algorithms();
    m_ownKey = policy->ownKey();
    m_serverKey = policy->serverKey();
    m_nextPolicy = std::move(policy);
    // This flag makes the GetEndpoints handler close the channel for a reconnect, and makes the
    // next OpenChannel answer go straight to createSession().
    m_endpointChosen = true;
    return true;
}

// Sends CreateSession on the current channel; its answer is checked by checkCreateSession() before
// activation.
void UaSession::createSession()
{
    m_state = State::CreatingSession;
    const quint32 next = nextHandle();
    UaCreateSessionRequest request;
    request.header = header(next);
    request.clientDescription.applicationUri = m_options.applicationUri;
    request.clientDescription.applicationName = {QString(), m_options.applicationName};
    request.clientDescription.applicationType = UaApplicationType::Client;
    // The server URI is taken from the chosen endpoint's server description.
    request.serverUri = m_endpoint.server.applicationUri;
    request.endpointUrl = m_options.endpointUrl;
    request.sessionName = m_options.sessionName;
    // The server's nonce check wants at least 32 bytes even when nothing is signed.
    m_clientNonce = m_algorithms ? uaRandomBytes(kSessionNonceLength) : QByteArray(kSessionNonceLength, '\0');
    // Kept in m_clientNonce because checkCreateSession() verifies the server's signature over it.
    request.clientNonce = m_clientNonce;
    // A client certificate is sent only with a secured policy, where the server signs it together
    // with the nonce.
    if (m_algorithms) request.clientCertificate = m_channel.policy().localCertificate();
    request.requestedSessionTimeout = m_options.sessionTimeout;
    request.maxResponseMessageSize = m_options.limits.maxMessageSize;
    if (!send(Pending::CreateSession, next, uaEncodeCreateSessionRequest(request))) fail(m_error);
}

// Checks the CreateSession answer in three steps, each ending the session with
// kUaBadSecurityChecksFailed or the signature status: endpoints first, then the certificate, then
// the signature.
bool UaSession::checkCreateSession()
{
    // Endpoints cut down on the unsecured channel of GetEndpoints show here, where the channel is the
    // chosen one.
    QString why;
    if (!uaSameEndpoints(m_endpoints, m_session.serverEndpoints, &why)) {
        m_failureStatus = kUaBadSecurityChecksFailed;
        fail(QStringLiteral("the server's endpoints in CreateSession differ from those it gave before (%1): "
                            "something between the gateway and the server may have changed them")
                 .arg(why));
        return false;
    }
    // An unsecured anonymous session needs only the endpoint comparison.
    if (!m_algorithms && !m_passwordToCertificate) return true;
    // An empty certificate in the response is accepted; otherwise its leaf must match the leaf of
    // the endpoint's certificate.
    if (!m_session.serverCertificate.isEmpty() &&
        !uaSameBytes(uaLeafCertificate(m_session.serverCertificate),
                     uaLeafCertificate(m_endpoint.serverCertificate))) {
        m_failureStatus = kUaBadSecurityChecksFailed;
        fail(QStringLiteral(
            "the server answered CreateSession with another certificate than its endpoint offers"));
        return false;
    }
    // When the certificate only encrypts a password, there is no signature to check.
    if (!m_algorithms) return true;
    // The server proves it holds its key by signing our certificate and nonce.
    const QByteArray signedData = m_channel.policy().localCertificate() + m_clientNonce;
    // Both the algorithm URI and the signature must match the chosen policy; a mismatch of either
    // fails the session.
    if (m_session.serverSignature.algorithm != m_algorithms->asymmetricSignatureUri ||
        !uaRsaVerify(m_serverKey, m_algorithms->asymmetricSignature, signedData,
                     m_session.serverSignature.signature)) {
        m_failureStatus = kBadApplicationSignatureInvalid;
        fail(QStringLiteral("the server's signature in CreateSession does not verify (algorithm \"%1\")")
                 .arg(m_session.serverSignature.algorithm));
        return false;
    }
    return true;
}

// Sends a service request only in Ready; otherwise it returns 0 with the state named in m_error.
// An empty encoding also gives 0, without sending.
template <typename Request, typename Encode>
quint32 UaSession::call(Pending kind, Request request, const Encode& encode, quint32 timeoutHint)
{
    if (m_state != State::Ready) {
        m_error = QStringLiteral("the session is not ready (%1)").arg(stateName(m_state));
        return 0;
    }
    const quint32 handle = nextHandle();
    request.header = header(handle);
    // The caller's hint overrides the header default, which is how publish() sends a hint of 0.
    request.header.timeoutHint = timeoutHint;
    const QByteArray body = encode(request);
    return !body.isEmpty() && send(kind, handle, body) ? handle : 0;
}

quint32 UaSession::browse(const QList<UaBrowseDescription>& nodes, quint32 maxReferencesPerNode)
{
    UaBrowseRequest request;
    request.requestedMaxReferencesPerNode = maxReferencesPerNode;
    request.nodesToBrowse = nodes;
    return call(Pending::Browse, std::move(request), uaEncodeBrowseRequest, m_options.requestTimeout);
}

quint32 UaSession::browseNext(const QList<QByteArray>& continuationPoints, bool release)
{
    // The empty header is filled in by call(); release and the continuation points follow in
    // declaration order.
    UaBrowseNextRequest request{{}, release, continuationPoints};
    return call(Pending::BrowseNext, std::move(request), uaEncodeBrowseNextRequest, m_options.requestTimeout);
}

quint32 UaSession::read(const QList<UaReadValueId>& nodes, UaTimestampsToReturn timestamps)
{
    UaReadRequest request;
    request.timestampsToReturn = timestamps;
    request.nodesToRead = nodes;
    return call(Pending::Read, std::move(request), uaEncodeReadRequest, m_options.requestTimeout);
}

// Goes through call() like the others, but with an encoder that reports why a value could not be
// encoded.
quint32 UaSession::write(const QList<UaWriteValue>& nodes)
{
    // Encoded once; a value that cannot be encoded is refused with the reason.
    QString error;
    // A failed encoding yields an empty body, so call() returns 0 without sending, and the reason
    // lands in error.
    const auto encode = [&error](const UaWriteRequest& r) { return uaEncodeWriteRequest(r, &error); };
    UaWriteRequest request;
    request.nodesToWrite = nodes;
    const quint32 handle = call(Pending::Write, std::move(request), encode, m_options.requestTimeout);
    // Replaces m_error only when the encoder gave a reason, so a not-ready message from call()
    // remains when it gave none.
    if (!error.isEmpty()) m_error = error;
    return handle;
}

quint32 UaSession::createSubscription(const UaCreateSubscriptionRequest& request)
{
    return call(Pending::CreateSubscription, request, uaEncodeCreateSubscriptionRequest,
                m_options.requestTimeout);
}

quint32 UaSession::deleteSubscriptions(const QList<quint32>& subscriptionIds)
{
    UaDeleteSubscriptionsRequest request;
    request.subscriptionIds = subscriptionIds;
    return call(Pending::DeleteSubscriptions, std::move(request), uaEncodeDeleteSubscriptionsRequest,
                m_options.requestTimeout);
}

quint32 UaSession::createMonitoredItems(const UaCreateMonitoredItemsRequest& request)
{
    return call(Pending::CreateMonitoredItems, request, uaEncodeCreateMonitoredItemsRequest,
                m_options.requestTimeout);
}

quint32 UaSession::deleteMonitoredItems(const UaDeleteMonitoredItemsRequest& request)
{
    return call(Pending::DeleteMonitoredItems, request, uaEncodeDeleteMonitoredItemsRequest,
                m_options.requestTimeout);
}

quint32 UaSession::publish(const QList<UaSubscriptionAcknowledgement>& acknowledgements)
{
    UaPublishRequest request;
    request.acknowledgements = acknowledgements;
    // A hint of 0 lets the Publish wait at the server as long as it needs.
    return call(Pending::Publish, std::move(request), uaEncodePublishRequest, 0);
}

// Outside Ready nothing is sent: Failed stays Failed and any other state becomes Closed at once.
void UaSession::close()
{
    if (m_state != State::Ready) {
        m_state = m_state == State::Failed ? State::Failed : State::Closed;
        return;
    }
    m_state = State::Closing;
    const quint32 handle = nextHandle();
    // A failure to queue CloseSession ends the session in Failed instead of Closing.
    if (!send(Pending::CloseSession, handle, uaEncodeCloseSessionRequest({header(handle), true})))
        fail(m_error);
}

// Turns the loss of the connection into a failure with a reason that fits the current state.
void UaSession::connectionLost(const QString& reason)
{
    // A session that has ended, or is waiting in Reconnecting for the connection to drop, ignores
    // the loss.
    if (m_state == State::Closed || m_state == State::Failed || m_state == State::Reconnecting) return;
    // A secured channel closed by the server right after OpenSecureChannel is recorded as a failed
    // security check.
    if (m_state == State::OpeningChannel && secured(m_channel.policy()))
        return failStatus(QStringLiteral("the server closed the connection right after OpenSecureChannel"),
                          kUaBadSecurityChecksFailed);
    // In Idle no Hello had been sent, so the connection never got going.
    if (m_state == State::Idle) return fail(QStringLiteral("no connection to the server: %1").arg(reason));
    fail(QStringLiteral("the connection ended while %1: %2").arg(stateName(m_state), reason));
}

// A status with the top bit clear (0, for example, when the body held no result) leaves
// failureStatus() untouched and uses the context text alone.
void UaSession::failStatus(const QString& context, quint32 status)
{
    if (!(status & 0x80000000u)) return fail(context);
    m_failureStatus = status;
    fail(QStringLiteral("%1. %2").arg(context, uaDiagnosis(status)));
}

// Pending requests are dropped because no further answer will be processed; queued bytes and
// replies stay available to the take methods.
void UaSession::fail(const QString& error)
{
    m_state = State::Failed;
    m_error = error;
    m_pending.clear();
}
