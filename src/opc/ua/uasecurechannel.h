#pragma once

#include "uachannelservices.h"
#include "uaframing.h"

#include <QHash>

#include <memory>

// The sizes one side of a connection offers in its Hello.
struct UaTransportLimits
{
    quint32 receiveBufferSize = 65535;
    quint32 sendBufferSize = 65535;
    quint32 maxMessageSize = 16 * 1024 * 1024; // bodies of whole messages; 0: no limit
    quint32 maxChunkCount = 0;                 // 0: as many as maxMessageSize allows
};

// One whole message taken out of its chunks.
struct UaReceivedMessage
{
    UaMessageType type = UaMessageType::Message;
    quint32 requestId = 0;
    QByteArray body;     // the encoding id and the structure
    QString abortReason; // set when the sender aborted the message ('A' chunk); body is empty
};

// The client end of a secure channel, without the socket: it writes the Hello, takes the limits from
// the Acknowledge, cuts requests into chunks (sequence numbers, request ids, the token) and joins the
// received chunks back into messages, checking every size against the negotiated limits. Signing and
// encryption belong to the UaSecurityPolicy it is given; SecurityPolicy None is the default.
class UaSecureChannel
{
public:
    explicit UaSecureChannel(UaTransportLimits limits = {},
                             std::unique_ptr<UaSecurityPolicy> policy = nullptr);

    QByteArray hello(const QString& endpointUrl) const;
    bool acknowledge(const UaAcknowledge& ack, QString* error);
    bool isAcknowledged() const { return m_acknowledged; }

    // Each returns the chunks ready to send, or an empty list with the error.
    QList<QByteArray> openRequest(const UaOpenSecureChannelRequest& request, quint32 requestId,
                                  QString* error);
    QList<QByteArray> request(QByteArrayView body, quint32 requestId, QString* error);
    QList<QByteArray> closeRequest(const UaCloseSecureChannelRequest& request, quint32 requestId,
                                   QString* error);

    // Takes one whole chunk from the UaChunkReader. Gives a message once its final chunk is in,
    // nothing while chunks are missing; a broken rule sets error and ends the channel.
    std::optional<UaReceivedMessage> receive(const UaChunk& chunk, QString* error);
    // The token and the server nonce from the OpenSecureChannel response; MSG and CLO carry its ids,
    // and go under the keys derived for it, from now on. False (and the channel ends) when the policy
    // cannot derive keys from the nonce.
    bool setToken(const UaChannelSecurityToken& token, const QByteArray& serverNonce = {},
                  QString* error = nullptr);

    quint32 channelId() const { return m_token.channelId; }
    quint32 tokenId() const { return m_token.tokenId; }
    const UaSecurityPolicy& policy() const { return *m_policy; }
    // The status of the server's ERR message, once one came; 0 otherwise.
    quint32 errorStatus() const { return m_errorStatus; }
    const UaTransportLimits& ours() const { return m_ours; }
    // What the peer accepts, after the Acknowledge.
    quint32 sendChunkSize() const { return m_sendChunkSize; }
    quint32 maxSendMessageSize() const { return m_maxSendMessageSize; }
    quint32 maxSendChunkCount() const { return m_maxSendChunkCount; }
    void setNextSequenceNumber(quint32 number) { m_sendSequence = number; }

private:
    struct Partial
    {
        UaMessageType type = UaMessageType::Message;
        QByteArray body;
        quint32 chunks = 0;
    };

    QList<QByteArray> chunks(UaMessageType type, QByteArrayView body, quint32 requestId, QString* error);
    quint32 nextSequenceNumber();
    bool fail(QString* error, const QString& text);

    UaTransportLimits m_ours;
    std::unique_ptr<UaSecurityPolicy> m_policy;
    bool m_acknowledged = false;
    bool m_failed = false;
    quint32 m_errorStatus = 0;
    quint32 m_sendChunkSize;
    quint32 m_maxSendMessageSize = 0;
    quint32 m_maxSendChunkCount = 0;
    UaChannelSecurityToken m_token;
    quint32 m_previousTokenId = 0;
    quint32 m_sendSequence = 1;
    std::optional<quint32> m_lastReceivedSequence;
    QHash<quint32, Partial> m_partial;
    qsizetype m_partialBytes = 0;
};
