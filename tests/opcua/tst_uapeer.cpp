// Our framing and secure channel against a real OPC UA server that no one here wrote: the node-opcua
// server in tests/support/opcua-peer, over loopback TCP. HEL/ACK, OpenSecureChannel and
// CloseSecureChannel with SecurityPolicy None, a message over the negotiated size refused before it is
// sent, the server's ERR turned into its status name, a user logging in with the password encrypted for
// the server's certificate, and the peer killed and started again on its port.
#include "support/uapeer.h"
#include "uasecurechannel.h"
#include "uausertoken.h"

#include <QTcpSocket>
#include <QUuid>
#include <QtTest>

namespace {

// One TCP connection with our chunk reader and channel on it.
class Connection
{
public:
    // Connects at construction and blocks for up to 10 s, so connected() is final once the object
    // exists. The reader takes only the receive buffer size from limits; the channel gets all of
    // the limits. The socket dials the IPv4 loopback address, while m_url says localhost, and that
    // URL is what HEL, GetEndpoints and CreateSession carry.
    explicit Connection(quint16 port, UaTransportLimits limits = {})
        : m_reader(limits.receiveBufferSize), m_channel(limits)
    {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        m_connected = m_socket.waitForConnected(10000);
        m_url = QStringLiteral("opc.tcp://localhost:%1").arg(port);
    }

    bool connected() const { return m_connected; }
    UaSecureChannel& channel() { return m_channel; }
    QTcpSocket& socket() { return m_socket; }
    const QString& url() const { return m_url; }

    // Writes every chunk in order, then flushes so the bytes are handed to the socket at once. No
    // event loop runs between a send and the blocking reads in next().
    void send(const QList<QByteArray>& chunks)
    {
        for (const QByteArray& chunk : chunks)
            m_socket.write(chunk);
        m_socket.flush();
    }

    // The next whole message, or nothing with the error (the channel's, or the connection's end).
    std::optional<UaReceivedMessage> next(QString* error)
    {
        // Each pass first drains every whole chunk the reader already holds, then checks for a
        // reader failure, and only then blocks for more bytes. A message spread over several
        // chunks is therefore assembled from bytes that may come from several reads.
        for (;;) {
            while (const auto chunk = m_reader.next()) {
                // A chunk that completes nothing leaves error empty. This relies on error being
                // empty on entry; otherwise the first partial chunk would be taken for a failure.
                if (auto message = m_channel.receive(*chunk, error)) return message;
                if (!error->isEmpty()) return std::nullopt;
            }
            if (m_reader.failed()) {
                *error = m_reader.error();
                return std::nullopt;
            }
            // The wait happens only when the socket holds no unread bytes. A remote close or 15 s
            // of silence both end up here, reported with the socket's own error text.
            if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(15000)) {
                *error = QStringLiteral("the connection ended: %1").arg(m_socket.errorString());
                return std::nullopt;
            }
            // Everything read is appended. The reader keeps any partial chunk until the rest
            // arrives on a later pass.
            m_reader.append(m_socket.readAll());
        }
    }

    // One request on the open channel and the body of its answer.
    std::optional<QByteArray> call(const QByteArray& body, quint32 requestId, QString* error)
    {
        // An empty list means the channel refused to encode the body and has already set error,
        // for example for a body over the negotiated size.
        const QList<QByteArray> chunks = m_channel.request(body, requestId, error);
        if (chunks.isEmpty()) return std::nullopt;
        send(chunks);
        const auto message = next(error);
        if (!message) return std::nullopt;
        // Calls are made one at a time, so an answer to any other request id counts as an error
        // rather than something to hold for later.
        if (message->requestId != requestId) {
            *error = QStringLiteral("an answer to request %1 instead of %2")
                         .arg(message->requestId)
                         .arg(requestId);
            return std::nullopt;
        }
        return message->body;
    }

    // The ACK goes through m_channel.receive inside next(). That is what leaves the channel
    // acknowledged, with the server's limits, as the helloAcknowledge test checks afterwards.
    bool helloAcknowledge(QString* error)
    {
        m_socket.write(m_channel.hello(m_url));
        const auto message = next(error);
        return message && message->type == UaMessageType::Acknowledge;
    }

    // Must follow helloAcknowledge. Request id and request handle are both fixed at 1, so later
    // calls on this connection start from 2. On success the server's token is installed, and later
    // MSG chunks are built with its channel and token ids.
    std::optional<UaOpenSecureChannelResponse> open(QString* error)
    {
        UaOpenSecureChannelRequest request;
        request.header.timestamp = UaDateTime::fromDateTime(QDateTime::currentDateTimeUtc());
        request.header.requestHandle = 1;
        request.header.timeoutHint = 10000;
        request.clientNonce = QByteArray("");
        request.requestedLifetime = 60000;
        send(m_channel.openRequest(request, 1, error));
        const auto message = next(error);
        if (!message) return std::nullopt;
        // Any message other than an OPN answer to request 1 is refused here, before its body is
        // decoded.
        if (message->type != UaMessageType::OpenChannel || message->requestId != 1) {
            *error = QStringLiteral("no OPN answer to request 1");
            return std::nullopt;
        }
        const auto response = uaDecodeOpenSecureChannelResponse(message->body, error);
        if (response) m_channel.setToken(response->token);
        return response;
    }

private:
    QTcpSocket m_socket;
    // Lives as long as the connection, so bytes of a following message that arrive in the same
    // read as an earlier one are kept for the next call.
    UaChunkReader m_reader;
    UaSecureChannel m_channel;
    QString m_url;
    bool m_connected = false;
};

} // namespace

// One peer serves every test function. Each test opens its own Connection to the peer's port, so
// no channel state carries over between tests.
class TestUaPeer : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void helloAcknowledge();
    void openAndCloseChannel();
    void renewChannel();
    void messageOverTheNegotiatedSizeRefused();
    void serverErrorNamed();
    void userNameLogin_data();
    void userNameLogin();
    void killedAndStartedAgain();

private:
    UaPeer m_peer;
};

void TestUaPeer::initTestCase()
{
    UAPEER_START(m_peer);
}

void TestUaPeer::cleanupTestCase()
{
    m_peer.stop();
}

void TestUaPeer::helloAcknowledge()
{
    // Only the first value, the receive buffer size, is used by Connection itself. The whole set
    // goes to the channel and from there into the HEL.
    Connection connection(m_peer.port(), {65535, 65535, 1 << 24, 0});
    QVERIFY(connection.connected());
    QString error;
    QVERIFY2(connection.helloAcknowledge(&error), qPrintable(error));
    UaSecureChannel& channel = connection.channel();
    QVERIFY(channel.isAcknowledged());
    // The server may lower the sizes the client offered. The chunk size it settles on must stay
    // between 8192, the smallest buffer OPC UA TCP allows, and the 65535 offered.
    QVERIFY(channel.sendChunkSize() >= 8192 && channel.sendChunkSize() <= 65535);
    QVERIFY(channel.maxSendMessageSize() > 0);
}

void TestUaPeer::openAndCloseChannel()
{
    Connection connection(m_peer.port());
    QVERIFY(connection.connected());
    QString error;
    QVERIFY2(connection.helloAcknowledge(&error), qPrintable(error));
    const auto response = connection.open(&error);
    QVERIFY2(response, qPrintable(error));
    QVERIFY(response->token.channelId != 0);
    QVERIFY(response->token.tokenId != 0);
    QVERIFY(response->token.revisedLifetime > 0);
    QCOMPARE(response->header.requestHandle, 1u);
    // setToken in open() must have taken the server's channel id.
    QCOMPARE(connection.channel().channelId(), response->token.channelId);

    // The server answers CloseSecureChannel by closing the connection.
    UaCloseSecureChannelRequest close;
    close.header.requestHandle = 2;
    // Request id 2, since open() used 1. An empty error shows that closeRequest encoded the
    // message; no answer is read.
    connection.send(connection.channel().closeRequest(close, 2, &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTcpSocket& socket = connection.socket();
    // The server may have closed the connection already. Calling waitForDisconnected on an
    // unconnected socket returns false with a warning, hence the state check.
    if (socket.state() != QAbstractSocket::UnconnectedState) QVERIFY(socket.waitForDisconnected(15000));
}

void TestUaPeer::renewChannel()
{
    Connection connection(m_peer.port());
    QVERIFY(connection.connected());
    QString error;
    QVERIFY2(connection.helloAcknowledge(&error), qPrintable(error));
    const auto first = connection.open(&error);
    QVERIFY2(first, qPrintable(error));

    UaOpenSecureChannelRequest renew;
    renew.header.timestamp = UaDateTime::fromDateTime(QDateTime::currentDateTimeUtc());
    renew.header.requestHandle = 2;
    renew.requestType = UaTokenRequestType::Renew;
    renew.clientNonce = QByteArray("");
    renew.requestedLifetime = 60000;
    // A Renew on the same channel, request id 2. The channel goes on with the first token because
    // setToken is not called with the second.
    connection.send(connection.channel().openRequest(renew, 2, &error));
    const auto message = connection.next(&error);
    QVERIFY2(message, qPrintable(error));
    QCOMPARE(message->type, UaMessageType::OpenChannel);
    QCOMPARE(message->requestId, 2u);
    const auto second = uaDecodeOpenSecureChannelResponse(message->body, &error);
    QVERIFY2(second, qPrintable(error));
    QCOMPARE(second->token.channelId, first->token.channelId);
    // A renewal keeps the channel id but must issue a different token id.
    QVERIFY(second->token.tokenId != first->token.tokenId);
}

void TestUaPeer::messageOverTheNegotiatedSizeRefused()
{
    Connection connection(m_peer.port());
    QVERIFY(connection.connected());
    QString error;
    QVERIFY2(connection.helloAcknowledge(&error), qPrintable(error));
    QVERIFY2(connection.open(&error), qPrintable(error));
    // The maximum message size comes from the server's ACK. A body of exactly limit + 1 bytes is
    // the smallest one that must be refused.
    const quint32 limit = connection.channel().maxSendMessageSize();
    QVERIFY(limit > 0);
    const QList<QByteArray> chunks =
        connection.channel().request(QByteArray(qsizetype(limit) + 1, 'x'), 2, &error);
    // The refusal happens inside request(), so nothing reaches the socket and no server answer is
    // involved.
    QVERIFY(chunks.isEmpty());
    QVERIFY2(error.contains(QStringLiteral("over the negotiated limit of %1 bytes").arg(limit)),
             qPrintable(error));
}

void TestUaPeer::serverErrorNamed()
{
    // A MSG on a channel the server never opened.
    Connection connection(m_peer.port());
    QVERIFY(connection.connected());
    QString error;
    QVERIFY2(connection.helloAcknowledge(&error), qPrintable(error));
    // A channel id the server never issued, with no OPN sent. The server answers the MSG with ERR
    // and closes; next() turns that ERR into its status name.
    connection.channel().setToken({12345, 1, {}, 0});
    // The body bytes are arbitrary; only the channel id matters to the server's refusal.
    connection.send(connection.channel().request(QByteArray("\x01\x00\x01\x02", 4), 9, &error));
    QVERIFY(!connection.next(&error));
    QVERIFY2(error.startsWith(QStringLiteral("the server ended the connection: BadTcp")), qPrintable(error));
}

void TestUaPeer::userNameLogin_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("right password") << QStringLiteral("opc-secret") << QString();
    // Differs from the right password only by a trailing space, so the row checks that the
    // password reaches the server unaltered.
    QTest::newRow("wrong password") << QStringLiteral("opc-secret ") << QStringLiteral("BadUserAccessDenied");
}

void TestUaPeer::userNameLogin()
{
    QFETCH(QString, password);
    QFETCH(QString, refusal);
    Connection connection(m_peer.port());
    QVERIFY(connection.connected());
    QString error;
    QVERIFY2(connection.helloAcknowledge(&error), qPrintable(error));
    QVERIFY2(connection.open(&error), qPrintable(error));

    // The endpoint without security asks for the password encrypted under Basic256Sha256.
    UaGetEndpointsRequest endpointsRequest;
    endpointsRequest.header.requestHandle = 2;
    endpointsRequest.endpointUrl = connection.url();
    // Request ids and handles go 2, 3, 4 on this channel after the OPN's 1, and call() insists on
    // each answer carrying the id it sent.
    auto body = connection.call(uaEncodeGetEndpointsRequest(endpointsRequest), 2, &error);
    QVERIFY2(body, qPrintable(error));
    const auto endpoints = uaDecodeGetEndpointsResponse(*body, &error);
    QVERIFY2(endpoints, qPrintable(error));
    // The peer offers only the unsecured endpoint. It still carries the server certificate,
    // because the user name policy encrypts the password under it.
    QCOMPARE(endpoints->endpoints.size(), 1);
    const UaEndpointDescription& endpoint = endpoints->endpoints[0];
    QCOMPARE(endpoint.securityPolicyUri, kUaSecurityPolicyNone);
    QVERIFY(!endpoint.serverCertificate.isEmpty());
    // The token policy's own security policy URI, not the channel's None, decides how the password
    // is protected.
    const auto userName = std::find_if(
        endpoint.userIdentityTokens.begin(), endpoint.userIdentityTokens.end(),
        [](const UaUserTokenPolicy& policy) { return policy.tokenType == UaUserTokenType::UserName; });
    QVERIFY(userName != endpoint.userIdentityTokens.end());
    QCOMPARE(userName->securityPolicyUri,
             QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"));

    UaCreateSessionRequest create;
    create.header.requestHandle = 3;
    create.clientDescription.applicationUri = QStringLiteral("urn:gateway:tst_uapeer");
    create.endpointUrl = connection.url();
    create.sessionName = QStringLiteral("user name login");
    // The server refuses a nonce it has seen before.
    create.clientNonce = QUuid::createUuid().toRfc4122() + QUuid::createUuid().toRfc4122();
    body = connection.call(uaEncodeCreateSessionRequest(create), 3, &error);
    QVERIFY2(body, qPrintable(error));
    const auto session = uaDecodeCreateSessionResponse(*body, &error);
    QVERIFY2(session, qPrintable(error));

    // Needs the serverNonce from CreateSession and the endpoint's server certificate; the password
    // is encrypted for that certificate.
    const auto token = uaUserNameToken(*userName, endpoint, session->serverNonce, QStringLiteral("operator"),
                                       password, &error);
    QVERIFY2(token, qPrintable(error));
    UaActivateSessionRequest activate;
    activate.header.authenticationToken = session->authenticationToken;
    activate.header.requestHandle = 4;
    activate.userIdentityToken = uaIdentityToken(*token);
    // A refused login still brings an answer, so call() succeeds in both rows. The refusal shows
    // up only when the response is decoded, with the status name in error.
    body = connection.call(uaEncodeActivateSessionRequest(activate), 4, &error);
    QVERIFY2(body, qPrintable(error));
    const auto activated = uaDecodeActivateSessionResponse(*body, &error);
    if (refusal.isEmpty()) {
        QVERIFY2(activated, qPrintable(error));
    } else {
        QVERIFY(!activated);
        QVERIFY2(error.contains(refusal), qPrintable(error));
    }
}

void TestUaPeer::killedAndStartedAgain()
{
    const quint16 port = m_peer.port();
    Connection before(port);
    QVERIFY(before.connected());
    QString error;
    QVERIFY2(before.helloAcknowledge(&error), qPrintable(error));

    // The peer dies while the HEL/ACK connection is still open, so the next read sees the
    // connection end.
    m_peer.kill();
    QVERIFY(!m_peer.isRunning());
    // waitForReadyRead fails on the remote close or after 15 s, and next() reports it as the
    // connection's end.
    QVERIFY(!before.next(&error));
    QVERIFY2(error.startsWith(QStringLiteral("the connection ended")), qPrintable(error));

    // start() writes its own reason into error. A fresh string keeps the earlier message out of
    // it, and next() on the new connection needs it empty.
    error.clear();
    QVERIFY2(m_peer.start(&error), qPrintable(error));
    // The restarted peer must reuse the port, so a client with a stored URL reaches it again.
    QCOMPARE(m_peer.port(), port);
    Connection after(port);
    QVERIFY(after.connected());
    QVERIFY2(after.helloAcknowledge(&error), qPrintable(error));
    QVERIFY2(after.open(&error), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestUaPeer)
#include "tst_uapeer.moc"
