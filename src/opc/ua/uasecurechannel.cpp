/*
 * Runs the client end of an OPC UA secure channel on whole chunks, with no socket. hello() and
 * then acknowledge(), called directly or through an ACK handed to receive(), fix the limits; only
 * after that do openRequest(), request() and closeRequest() cut bodies into numbered chunks
 * through chunks() and the policy. receive() checks each incoming chunk's channel id, token and
 * sequence number, lets the policy open it, and gathers bodies per request id until the final
 * chunk. Any broken rule sets m_failed, after which both directions refuse.
 */
#include "uasecurechannel.h"

namespace {

// The smallest buffers a peer may offer.
constexpr quint32 kMinBufferSize = 8192;
// Sequence numbers wrap only above this, and start again below 1024.
constexpr quint32 kSequenceWrapAbove = 4294966271u;

} // namespace

// A null policy is replaced by UaSecurityPolicyNone, so m_policy is never null below. The send
// chunk size starts at our own send buffer, and the Acknowledge narrows it.
UaSecureChannel::UaSecureChannel(UaTransportLimits limits, std::unique_ptr<UaSecurityPolicy> policy)
    : m_ours(limits), m_policy(policy ? std::move(policy) : std::make_unique<UaSecurityPolicyNone>()),
      m_sendChunkSize(limits.sendBufferSize)
{
}

// Marks the channel failed for good, so later chunks() and receive() calls refuse at once. error
// must not be null. The false return lets callers write return fail(...).
bool UaSecureChannel::fail(QString* error, const QString& text)
{
    m_failed = true;
    *error = text;
    return false;
}

QByteArray UaSecureChannel::hello(const QString& endpointUrl) const
{
    UaHello hello;
    hello.receiveBufferSize = m_ours.receiveBufferSize;
    hello.sendBufferSize = m_ours.sendBufferSize;
    hello.maxMessageSize = m_ours.maxMessageSize;
    hello.maxChunkCount = m_ours.maxChunkCount;
    hello.endpointUrl = endpointUrl;
    return uaEncodeHello(hello);
}

// Refuses any peer buffer under 8192 bytes. It also refuses a server send buffer larger than our
// receive buffer, since receive() rejects any chunk above that. The send chunk size is the smaller
// of our send buffer and the server's receive buffer: ours at 65535 and theirs at 8192 give 8192.
// A zero message size or chunk count from the server is kept and means no check in chunks().
bool UaSecureChannel::acknowledge(const UaAcknowledge& ack, QString* error)
{
    if (ack.receiveBufferSize < kMinBufferSize || ack.sendBufferSize < kMinBufferSize)
        return fail(error, QStringLiteral("the server's buffers (%1 and %2 bytes) are below %3 bytes")
                               .arg(ack.receiveBufferSize)
                               .arg(ack.sendBufferSize)
                               .arg(kMinBufferSize));
    if (ack.sendBufferSize > m_ours.receiveBufferSize)
        return fail(error, QStringLiteral("the server sends chunks of %1 bytes, more than the %2 asked for")
                               .arg(ack.sendBufferSize)
                               .arg(m_ours.receiveBufferSize));
    m_sendChunkSize = std::min(m_ours.sendBufferSize, ack.receiveBufferSize);
    m_maxSendMessageSize = ack.maxMessageSize;
    m_maxSendChunkCount = ack.maxChunkCount;
    m_acknowledged = true;
    return true;
}

// Returns the current number and then advances. After any number above kSequenceWrapAbove the next
// is 1, so 4294966271 is followed by 4294966272, and that by 1.
quint32 UaSecureChannel::nextSequenceNumber()
{
    const quint32 number = m_sendSequence;
    m_sendSequence = number > kSequenceWrapAbove ? 1 : number + 1;
    return number;
}

QList<QByteArray> UaSecureChannel::chunks(UaMessageType type, QByteArrayView body, quint32 requestId,
                                          QString* error)
{
    if (m_failed) {
        *error = QStringLiteral("the channel has failed");
        return {};
    }
    if (!m_acknowledged) {
        *error = QStringLiteral("no Acknowledge yet");
        return {};
    }
    // Only OPN carries the asymmetric header; MSG and CLO carry just the token id, so the
    // symmetric header is those four bytes alone.
    const bool asymmetric = type == UaMessageType::OpenChannel;
    QByteArray securityHeader;
    UaEncoder encoder(&securityHeader);
    if (asymmetric) {
        encoder.writeString(m_policy->uri());
        encoder.writeByteString(m_policy->localCertificate());
        encoder.writeByteString(m_policy->remoteCertificateThumbprint());
    } else {
        encoder.writeUInt32(m_token.tokenId);
    }
    // securedFrom is where the sequence header starts. The room passed to the policy also leaves
    // out the 8-byte sequence header; the policy then subtracts its own padding and signature.
    const qsizetype securedFrom = UaChunkHeader::kSize + 4 + securityHeader.size();
    const qsizetype maxBody = m_policy->maxBodySize(asymmetric, qsizetype(m_sendChunkSize) - securedFrom - 8);
    if (maxBody <= 0) {
        *error = QStringLiteral("chunks of %1 bytes leave no room for a body").arg(m_sendChunkSize);
        return {};
    }
    if (m_maxSendMessageSize != 0 && body.size() > qsizetype(m_maxSendMessageSize)) {
        *error = QStringLiteral("a message of %1 bytes is over the negotiated limit of %2 bytes")
                     .arg(body.size())
                     .arg(m_maxSendMessageSize);
        return {};
    }
    // There is at least one chunk, so an empty body still goes out as a single final chunk.
    // Otherwise this is a ceiling division: a 20000-byte body with maxBody 8000 gives 3 chunks of
    // 8000, 8000 and 4000 bytes.
    const qsizetype count = std::max<qsizetype>(1, (body.size() + maxBody - 1) / maxBody);
    if (m_maxSendChunkCount != 0 && count > qsizetype(m_maxSendChunkCount)) {
        *error = QStringLiteral("a message of %1 chunks is over the negotiated limit of %2 chunks")
                     .arg(count)
                     .arg(m_maxSendChunkCount);
        return {};
    }
    QList<QByteArray> result;
    result.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const QByteArrayView part = body.sliced(i * maxBody, std::min(maxBody, body.size() - i * maxBody));
        QByteArray chunk;
        chunk.reserve(securedFrom + 8 + part.size());
        // The last chunk is marked 'F' and the others 'C'. The size is written as 0, and
        // uaPatchChunkSize runs once the body is in, before the policy secures the chunk.
        UaChunkHeader{type, i + 1 == count ? 'F' : 'C', 0}.write(&chunk);
        UaEncoder out(&chunk);
        out.writeUInt32(m_token.channelId);
        chunk.append(securityHeader);
        out.writeUInt32(nextSequenceNumber());
        out.writeUInt32(requestId);
        chunk.append(part);
        uaPatchChunkSize(&chunk);
        // On a policy failure the whole message is dropped, and the sequence numbers already taken
        // are not given back.
        if (!m_policy->secureChunk(asymmetric, &chunk, securedFrom, error)) return {};
        result.append(chunk);
    }
    return result;
}

QList<QByteArray> UaSecureChannel::openRequest(const UaOpenSecureChannelRequest& request, quint32 requestId,
                                               QString* error)
{
    // The policy sets the security mode and, when it derives keys, a fresh client nonce that it
    // keeps for setToken. A secured channel therefore needs openRequest before setToken.
    UaOpenSecureChannelRequest secured = request;
    secured.securityMode = m_policy->mode();
    if (const QByteArray nonce = m_policy->newLocalNonce(); !nonce.isEmpty()) secured.clientNonce = nonce;
    return chunks(UaMessageType::OpenChannel, uaEncodeOpenSecureChannelRequest(secured), requestId, error);
}

QList<QByteArray> UaSecureChannel::request(QByteArrayView body, quint32 requestId, QString* error)
{
    return chunks(UaMessageType::Message, body, requestId, error);
}

QList<QByteArray> UaSecureChannel::closeRequest(const UaCloseSecureChannelRequest& request, quint32 requestId,
                                                QString* error)
{
    return chunks(UaMessageType::CloseChannel, uaEncodeCloseSecureChannelRequest(request), requestId, error);
}

bool UaSecureChannel::setToken(const UaChannelSecurityToken& token, const QByteArray& serverNonce,
                               QString* error)
{
    // error may be null, since that is its default, so the policy writes into scratch then.
    QString scratch;
    if (!m_policy->newToken(token.tokenId, serverNonce, error ? error : &scratch)) {
        m_failed = true;
        return false;
    }
    // A token with a new id keeps the old id as previous, so receive() still accepts chunks sent
    // under it. An id of 0 means no token yet. Renewing with the same id keeps the earlier
    // previous id.
    if (m_token.tokenId != 0 && m_token.tokenId != token.tokenId) m_previousTokenId = m_token.tokenId;
    m_token = token;
    return true;
}

std::optional<UaReceivedMessage> UaSecureChannel::receive(const UaChunk& chunk, QString* error)
{
    if (m_failed) {
        *error = QStringLiteral("the channel has failed");
        return std::nullopt;
    }
    // An ERR ends the channel. Its status is kept for errorStatus() only when it decodes.
    if (chunk.header.type == UaMessageType::Error) {
        const auto transportError = uaDecodeError(chunk, error);
        if (transportError) m_errorStatus = transportError->error.code;
        fail(error, transportError
                        ? QStringLiteral("the server ended the connection: %1").arg(transportError->text())
                        : QStringLiteral("an unreadable ERR message: %1").arg(*error));
        return std::nullopt;
    }
    if (chunk.header.type == UaMessageType::Acknowledge) {
        const auto ack = uaDecodeAcknowledge(chunk, error);
        if (!ack) {
            fail(error, QStringLiteral("an unreadable ACK message: %1").arg(*error));
            return std::nullopt;
        }
        if (m_acknowledged) {
            fail(error, QStringLiteral("a second ACK message"));
            return std::nullopt;
        }
        if (!acknowledge(*ack, error)) return std::nullopt;
        // An empty Acknowledge message tells the caller that it may send the OPN now.
        return UaReceivedMessage{UaMessageType::Acknowledge, 0, {}, {}};
    }
    if (!chunk.header.isSecure()) {
        fail(error, QStringLiteral("a HEL or RHE message sent to a client"));
        return std::nullopt;
    }
    if (!m_acknowledged) {
        fail(error, QStringLiteral("a secure channel message before the ACK"));
        return std::nullopt;
    }
    if (chunk.header.size > m_ours.receiveBufferSize) {
        fail(error, QStringLiteral("a chunk of %1 bytes is over the negotiated limit of %2 bytes")
                        .arg(chunk.header.size)
                        .arg(m_ours.receiveBufferSize));
        return std::nullopt;
    }

    const bool asymmetric = chunk.header.type == UaMessageType::OpenChannel;
    // This is a copy, since the policy decrypts and trims in place and chunk is const.
    QByteArray bytes = chunk.bytes;
    UaDecoder head(QByteArrayView(bytes).sliced(UaChunkHeader::kSize));
    const quint32 channelId = head.readUInt32();
    if (asymmetric) {
        const QString uri = head.readString();
        const QByteArray senderCertificate = head.readByteString();
        const QByteArray receiverThumbprint = head.readByteString();
        // Fields are compared only when the header decoded; a truncated header falls through to
        // the broken-header error below.
        if (head.ok() && uri != m_policy->uri()) {
            fail(error, QStringLiteral("the server answered with the security policy \"%1\"").arg(uri));
            return std::nullopt;
        }
        if (head.ok() && !m_policy->checkSender(senderCertificate, receiverThumbprint, error)) {
            m_failed = true;
            return std::nullopt;
        }
    } else {
        const quint32 tokenId = head.readUInt32();
        // The token must be the current one, or the previous one set aside by setToken. A previous
        // id of 0 matches nothing.
        if (head.ok() && tokenId != m_token.tokenId && (tokenId != m_previousTokenId || tokenId == 0)) {
            fail(error, QStringLiteral("a message for the unknown token %1").arg(tokenId));
            return std::nullopt;
        }
    }
    if (!head.ok()) {
        fail(error, QStringLiteral("a broken security header: %1").arg(head.error()));
        return std::nullopt;
    }
    // The server picks the channel id in its OPN answer; everything after carries the same.
    if (m_token.channelId != 0 && channelId != m_token.channelId) {
        fail(error,
             QStringLiteral("a message for channel %1 on channel %2").arg(channelId).arg(m_token.channelId));
        return std::nullopt;
    }
    // head.position() counts from after the chunk header, so adding kSize gives the same offset
    // that chunks() computes when sending.
    const qsizetype securedFrom = UaChunkHeader::kSize + head.position();
    if (!m_policy->openChunk(asymmetric, &bytes, securedFrom, error)) {
        m_failed = true;
        return std::nullopt;
    }
    UaDecoder sequence(QByteArrayView(bytes).sliced(securedFrom));
    const quint32 sequenceNumber = sequence.readUInt32();
    const quint32 requestId = sequence.readUInt32();
    if (!sequence.ok()) {
        fail(error, QStringLiteral("a chunk without its sequence header"));
        return std::nullopt;
    }
    // The first chunk sets the baseline with any number. After it, each number must be exactly one
    // more, or any number below 1024 once the last one passed kSequenceWrapAbove: after
    // 4294966300, 5 is accepted but 2000 is not.
    if (m_lastReceivedSequence) {
        const quint32 last = *m_lastReceivedSequence;
        const bool next = sequenceNumber == last + 1 || (last > kSequenceWrapAbove && sequenceNumber < 1024);
        if (!next) {
            fail(error, QStringLiteral("sequence number %1 after %2").arg(sequenceNumber).arg(last));
            return std::nullopt;
        }
    }
    m_lastReceivedSequence = sequenceNumber;
    const QByteArrayView part = QByteArrayView(bytes).sliced(securedFrom + 8);

    // An abort chunk drops what was gathered for that request. value() yields an empty Partial
    // when nothing was gathered, so the shared count loses 0. The status code is kept even when
    // the reason text is unreadable.
    if (chunk.header.chunkType == 'A') {
        m_partialBytes -= m_partial.value(requestId).body.size();
        m_partial.remove(requestId);
        UaDecoder abort(part);
        const UaStatusCode code = abort.readStatusCode();
        const QString reason = abort.readString();
        UaReceivedMessage message{chunk.header.type, requestId, {}, {}};
        message.abortReason = UaTransportError{code, abort.ok() ? reason : QString()}.text();
        return message;
    }

    // The entry is created on the first chunk of a request id, so several requests can be gathered
    // at once.
    Partial& partial = m_partial[requestId];
    if (partial.chunks > 0 && partial.type != chunk.header.type) {
        fail(error, QStringLiteral("the chunks of request %1 change their message type").arg(requestId));
        return std::nullopt;
    }
    partial.type = chunk.header.type;
    ++partial.chunks;
    if (m_ours.maxChunkCount != 0 && partial.chunks > m_ours.maxChunkCount) {
        fail(error, QStringLiteral("a message of more than %1 chunks").arg(m_ours.maxChunkCount));
        return std::nullopt;
    }
    // Messages in flight share the limit, so many half-sent ones cannot pile up either.
    if (m_ours.maxMessageSize != 0 && m_partialBytes + part.size() > qsizetype(m_ours.maxMessageSize)) {
        fail(error, QStringLiteral("a message of more than %1 bytes, over the negotiated limit")
                        .arg(m_ours.maxMessageSize));
        return std::nullopt;
    }
    partial.body.append(part);
    m_partialBytes += part.size();
    if (chunk.header.chunkType == 'C') return std::nullopt;
    // The finished body leaves the shared count before it is moved out and its entry removed.
    m_partialBytes -= partial.body.size();
    UaReceivedMessage message{partial.type, requestId, std::move(partial.body), {}};
    m_partial.remove(requestId);
    return message;
}
