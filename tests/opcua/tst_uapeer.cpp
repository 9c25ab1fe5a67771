// Our framing and secure channel against a real OPC UA server that no one here wrote: the node-opcua
// server in tests/support/opcua-peer, over loopback TCP. HEL/ACK, OpenSecureChannel and
// CloseSecureChannel with SecurityPolicy None, a message over the negotiated size refused before it is
// sent, the server's ERR turned into its status name, and the peer killed and started again on its port.
#include "support/uapeer.h"
#include "uasecurechannel.h"

#include <QTcpSocket>
#include <QtTest>

namespace {

// One TCP connection with our chunk reader and channel on it.
class Connection
{
public:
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

    void send(const QList<QByteArray>& chunks)
    {
        for (const QByteArray& chunk : chunks)
            m_socket.write(chunk);
        m_socket.flush();
    }

    // The next whole message, or nothing with the error (the channel's, or the connection's end).
    std::optional<UaReceivedMessage> next(QString* error)
    {
        for (;;) {
            while (const auto chunk = m_reader.next()) {
                if (auto message = m_channel.receive(*chunk, error)) return message;
                if (!error->isEmpty()) return std::nullopt;
            }
            if (m_reader.failed()) {
                *error = m_reader.error();
                return std::nullopt;
            }
            if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(15000)) {
                *error = QStringLiteral("the connection ended: %1").arg(m_socket.errorString());
                return std::nullopt;
            }
            m_reader.append(m_socket.readAll());
        }
    }

    bool helloAcknowledge(QString* error)
    {
        m_socket.write(m_channel.hello(m_url));
        const auto message = next(error);
        return message && message->type == UaMessageType::Acknowledge;
    }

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
    UaChunkReader m_reader;
    UaSecureChannel m_channel;
    QString m_url;
    bool m_connected = false;
};

} // namespace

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
    Connection connection(m_peer.port(), {65535, 65535, 1 << 24, 0});
    QVERIFY(connection.connected());
    QString error;
    QVERIFY2(connection.helloAcknowledge(&error), qPrintable(error));
    UaSecureChannel& channel = connection.channel();
    QVERIFY(channel.isAcknowledged());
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
    QCOMPARE(connection.channel().channelId(), response->token.channelId);

    // The server answers CloseSecureChannel by closing the connection.
    UaCloseSecureChannelRequest close;
    close.header.requestHandle = 2;
    connection.send(connection.channel().closeRequest(close, 2, &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QTcpSocket& socket = connection.socket();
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
    connection.send(connection.channel().openRequest(renew, 2, &error));
    const auto message = connection.next(&error);
    QVERIFY2(message, qPrintable(error));
    QCOMPARE(message->type, UaMessageType::OpenChannel);
    QCOMPARE(message->requestId, 2u);
    const auto second = uaDecodeOpenSecureChannelResponse(message->body, &error);
    QVERIFY2(second, qPrintable(error));
    QCOMPARE(second->token.channelId, first->token.channelId);
    QVERIFY(second->token.tokenId != first->token.tokenId);
}

void TestUaPeer::messageOverTheNegotiatedSizeRefused()
{
    Connection connection(m_peer.port());
    QVERIFY(connection.connected());
    QString error;
    QVERIFY2(connection.helloAcknowledge(&error), qPrintable(error));
    QVERIFY2(connection.open(&error), qPrintable(error));
    const quint32 limit = connection.channel().maxSendMessageSize();
    QVERIFY(limit > 0);
    const QList<QByteArray> chunks =
        connection.channel().request(QByteArray(qsizetype(limit) + 1, 'x'), 2, &error);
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
    connection.channel().setToken({12345, 1, {}, 0});
    connection.send(connection.channel().request(QByteArray("\x01\x00\x01\x02", 4), 9, &error));
    QVERIFY(!connection.next(&error));
    QVERIFY2(error.startsWith(QStringLiteral("the server ended the connection: BadTcp")), qPrintable(error));
}

void TestUaPeer::killedAndStartedAgain()
{
    const quint16 port = m_peer.port();
    Connection before(port);
    QVERIFY(before.connected());
    QString error;
    QVERIFY2(before.helloAcknowledge(&error), qPrintable(error));

    m_peer.kill();
    QVERIFY(!m_peer.isRunning());
    QVERIFY(!before.next(&error));
    QVERIFY2(error.startsWith(QStringLiteral("the connection ended")), qPrintable(error));

    error.clear();
    QVERIFY2(m_peer.start(&error), qPrintable(error));
    QCOMPARE(m_peer.port(), port);
    Connection after(port);
    QVERIFY(after.connected());
    QVERIFY2(after.helloAcknowledge(&error), qPrintable(error));
    QVERIFY2(after.open(&error), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestUaPeer)
#include "tst_uapeer.moc"
