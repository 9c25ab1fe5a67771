// The session: first against a server played by the test, message by message, then against the
// node-opcua server in tests/support/opcua-peer over loopback TCP through UaClient.
#include "support/uapeer.h"
#include "support/uatestpki.h"
#include "uaclient.h"
#include "uadiagnosis.h"
#include "uasession.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

namespace {

const QString kUrl = QStringLiteral("opc.tcp://localhost:4840");
constexpr quint32 kChannelId = 7;
constexpr quint32 kTokenId = 3;

// Plays the server's side of one connection: answers built with our encoder, in whole chunks.
class ScriptedServer
{
public:
    QByteArray acknowledge() const { return uaEncodeAcknowledge(UaAcknowledge{0, 65535, 65535, 0, 0}); }

    QByteArray openResponse(quint32 requestId, quint32 tokenId = kTokenId)
    {
        UaOpenSecureChannelResponse response;
        response.header.requestHandle = requestId;
        response.token = {kChannelId, tokenId, {}, 600000};
        m_tokenId = tokenId;
        QByteArray chunk("OPNF\0\0\0\0", 8);
        UaEncoder encoder(&chunk);
        encoder.writeUInt32(kChannelId);
        encoder.writeString(kUaSecurityPolicyNone);
        encoder.writeByteString({});
        encoder.writeByteString({});
        encoder.writeUInt32(m_sequence++);
        encoder.writeUInt32(requestId);
        chunk += uaEncodeOpenSecureChannelResponse(response);
        uaPatchChunkSize(&chunk);
        return chunk;
    }

    // A response: the encoding id, the header with the handle and status, then the rest.
    QByteArray message(quint32 requestId, quint32 encodingId, const std::function<void(UaEncoder&)>& rest,
                       quint32 status = 0)
    {
        QByteArray chunk("MSGF\0\0\0\0", 8);
        UaEncoder encoder(&chunk);
        encoder.writeUInt32(kChannelId);
        encoder.writeUInt32(m_tokenId);
        encoder.writeUInt32(m_sequence++);
        encoder.writeUInt32(requestId);
        encoder.writeNodeId(UaNodeId{0, encodingId});
        UaResponseHeader header;
        header.requestHandle = requestId;
        header.serviceResult = {status};
        uaWriteResponseHeader(encoder, header);
        if (rest) rest(encoder);
        uaPatchChunkSize(&chunk);
        return chunk;
    }

    QByteArray endpoints(quint32 requestId, QList<UaEndpointDescription> endpoints)
    {
        m_endpoints = endpoints;
        return message(requestId, UaEncodingId::GetEndpointsResponse, [&](UaEncoder& encoder) {
            encoder.writeInt32(qint32(endpoints.size()));
            for (const UaEndpointDescription& endpoint : endpoints)
                uaWriteEndpointDescription(encoder, endpoint);
        });
    }

    // Lists the endpoints GetEndpoints gave, unless others are given.
    QByteArray createSession(quint32 requestId, std::optional<QList<UaEndpointDescription>> endpoints = {},
                             const QByteArray& certificate = {})
    {
        const QList<UaEndpointDescription> listed = endpoints.value_or(m_endpoints);
        return message(requestId, UaEncodingId::CreateSessionResponse, [&](UaEncoder& encoder) {
            encoder.writeNodeId(UaNodeId{1, 100u});
            encoder.writeNodeId(UaNodeId{1, QByteArray("token")});
            encoder.writeDouble(30000);
            encoder.writeByteString(QByteArray(32, 'n'));
            encoder.writeByteString(certificate);
            encoder.writeInt32(qint32(listed.size()));
            for (const UaEndpointDescription& endpoint : listed)
                uaWriteEndpointDescription(encoder, endpoint);
            encoder.writeInt32(-1);
            encoder.writeString({});
            encoder.writeByteString({});
            encoder.writeUInt32(0);
        });
    }

    QByteArray activateSession(quint32 requestId)
    {
        return message(requestId, UaEncodingId::ActivateSessionResponse, [](UaEncoder& encoder) {
            encoder.writeByteString({});
            encoder.writeInt32(0);
            encoder.writeInt32(0);
        });
    }

private:
    quint32 m_sequence = 1;
    quint32 m_tokenId = kTokenId;
    QList<UaEndpointDescription> m_endpoints;
};

UaEndpointDescription endpoint(const QString& policy, UaUserTokenType token)
{
    UaEndpointDescription value;
    value.endpointUrl = kUrl;
    value.server.applicationUri = QStringLiteral("urn:scripted");
    value.securityMode =
        policy == kUaSecurityPolicyNone ? UaSecurityMode::None : UaSecurityMode::SignAndEncrypt;
    value.securityPolicyUri = policy;
    value.userIdentityTokens = {{QStringLiteral("token-1"), token, {}, {}, {}}};
    return value;
}

// The encoding id and request id of each message in the bytes a session wrote.
QList<QPair<quint32, quint32>> sent(const QByteArray& bytes)
{
    QList<QPair<quint32, quint32>> messages;
    UaChunkReader reader;
    reader.append(bytes);
    while (const auto chunk = reader.next()) {
        if (chunk->header.type != UaMessageType::Message) continue;
        UaDecoder decoder(QByteArrayView(chunk->bytes).sliced(16));
        decoder.readUInt32();
        const quint32 requestId = decoder.readUInt32();
        messages.append({uaBodyEncodingId(QByteArrayView(chunk->bytes).sliced(24)), requestId});
    }
    return messages;
}

// Drives a session through the scripted server to Ready; the handles are 1 (OPN) to 4 (Activate).
void toReady(UaSession& session, ScriptedServer& server)
{
    session.start();
    QVERIFY(session.takeOutgoing().startsWith("HELF"));
    session.receive(server.acknowledge());
    QVERIFY(session.takeOutgoing().startsWith("OPNF"));
    session.receive(server.openResponse(1));
    QCOMPARE(sent(session.takeOutgoing()),
             (QList<QPair<quint32, quint32>>{{UaEncodingId::GetEndpointsRequest, 2}}));
    session.receive(server.endpoints(2, {endpoint(kUaSecurityPolicyNone, UaUserTokenType::Anonymous)}));
    QCOMPARE(sent(session.takeOutgoing()),
             (QList<QPair<quint32, quint32>>{{UaEncodingId::CreateSessionRequest, 3}}));
    session.receive(server.createSession(3));
    QCOMPARE(sent(session.takeOutgoing()),
             (QList<QPair<quint32, quint32>>{{UaEncodingId::ActivateSessionRequest, 4}}));
    session.receive(server.activateSession(4));
    QCOMPARE(session.state(), UaSession::State::Ready);
}

} // namespace

class TestUaSession : public QObject
{
    Q_OBJECT
private slots:
    void readyAndReplies();
    void refusals_data();
    void refusals();
    void passwordInClearRefused_data();
    void passwordInClearRefused();
    void endpointsComparedAgainstADowngrade_data();
    void endpointsComparedAgainstADowngrade();
    void passwordOnlyToACheckedCertificate_data();
    void passwordOnlyToACheckedCertificate();
    void renewedToken();
    void answerNeverAsked();
    void notReady();
    void clientRefusals();
    void peerInit();
    void peerBrowseAndRead();
    void cleanupTestCase();

private:
    UaPeer m_peer;
};

void TestUaSession::readyAndReplies()
{
    UaSession session({kUrl});
    ScriptedServer server;
    toReady(session, server);
    QCOMPARE(session.session().authenticationToken, (UaNodeId{1, QByteArray("token")}));

    const quint32 browse = session.browse({UaBrowseDescription{UaNodeId{0, UaIds::ObjectsFolder}}});
    const quint32 read = session.read({UaReadValueId{UaNodeId{2, QStringLiteral("A")}}});
    QCOMPARE(browse, 5u);
    QCOMPARE(read, 6u);
    QCOMPARE(sent(session.takeOutgoing()), (QList<QPair<quint32, quint32>>{{UaEncodingId::BrowseRequest, 5},
                                                                           {UaEncodingId::ReadRequest, 6}}));

    // Answers in any order, each to its own handle; a refused one carries its status.
    session.receive(server.message(6, UaEncodingId::ReadResponse, [](UaEncoder& encoder) {
        encoder.writeInt32(1);
        encoder.writeDataValue({UaVariant::scalar(qint32(42))});
        encoder.writeInt32(0);
    }));
    session.receive(server.message(5, UaEncodingId::BrowseResponse, {}, 0x80340000));
    const QList<UaSessionReply> replies = session.takeReplies();
    QCOMPARE(replies.size(), 2);
    QCOMPARE(replies[0].handle, 6u);
    QVERIFY2(replies[0].error.isEmpty(), qPrintable(replies[0].error));
    QCOMPARE(std::get<UaReadResponse>(replies[0].response).results[0].value, UaVariant::scalar(qint32(42)));
    QCOMPARE(replies[1].handle, 5u);
    QVERIFY(std::holds_alternative<std::monostate>(replies[1].response));
    QCOMPARE(replies[1].error,
             QStringLiteral("the server refused the request: BadNodeIdUnknown (0x80340000)"));
    QCOMPARE(session.state(), UaSession::State::Ready);

    // CloseSession, then CloseSecureChannel.
    session.close();
    QCOMPARE(sent(session.takeOutgoing()),
             (QList<QPair<quint32, quint32>>{{UaEncodingId::CloseSessionRequest, 7}}));
    session.receive(server.message(7, UaEncodingId::CloseSessionResponse, {}));
    QVERIFY(session.takeOutgoing().startsWith("CLOF"));
    QCOMPARE(session.state(), UaSession::State::Closed);
}

void TestUaSession::refusals_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<QList<UaEndpointDescription>>("endpoints");
    QTest::addColumn<QString>("error");
    const auto none =
        QList<UaEndpointDescription>{endpoint(kUaSecurityPolicyNone, UaUserTokenType::Anonymous)};
    QTest::newRow("a secured endpoint without a certificate of ours")
        << 2
        << QList<UaEndpointDescription>{endpoint(
               QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"),
               UaUserTokenType::Anonymous)}
        << QStringLiteral(
               "cannot use http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256: the gateway's "
               "own certificate or private key is unusable");
    QTest::newRow("no anonymous users")
        << 2 << QList<UaEndpointDescription>{endpoint(kUaSecurityPolicyNone, UaUserTokenType::UserName)}
        << QStringLiteral("the server does not accept anonymous users on ");
    QTest::newRow("CreateSession refused")
        << 3 << none
        << QStringLiteral(
               "CreateSession failed: the server refused the request: BadTooManySessions (0x80560000)");
    QTest::newRow("CreateSession answer cut short") << 5 << none << QStringLiteral("CreateSession failed: ");
    QTest::newRow("ActivateSession refused")
        << 4 << none
        << QStringLiteral("ActivateSession failed: the server refused the request: BadIdentityTokenRejected "
                          "(0x80210000)");
}

void TestUaSession::refusals()
{
    QFETCH(int, step);
    QFETCH(QList<UaEndpointDescription>, endpoints);
    QFETCH(QString, error);
    UaSession session({kUrl});
    ScriptedServer server;
    session.start();
    session.receive(server.acknowledge());
    session.receive(server.openResponse(1));
    session.receive(server.endpoints(2, endpoints));
    if (step == 3) session.receive(server.message(3, UaEncodingId::ServiceFault, {}, 0x80560000));
    if (step == 5) session.receive(server.message(3, UaEncodingId::CreateSessionResponse, {}));
    if (step == 4) {
        session.receive(server.createSession(3));
        session.receive(server.message(4, UaEncodingId::ActivateSessionResponse, {}, 0x80210000));
    }
    QCOMPARE(session.state(), UaSession::State::Failed);
    QVERIFY2(session.error().startsWith(error), qPrintable(session.error()));
    QVERIFY(session.error().size() > error.size() || step != 5);
}

void TestUaSession::passwordInClearRefused_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<UaSecurityMode>("mode");
    QTest::newRow("None") << kUaSecurityPolicyNone << UaSecurityMode::None;
    QTest::newRow("Sign") << QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256")
                          << UaSecurityMode::Sign;
}

void TestUaSession::passwordInClearRefused()
{
    QFETCH(QString, policy);
    QFETCH(UaSecurityMode, mode);
    UaSessionOptions options{kUrl};
    options.userName = QStringLiteral("operator");
    options.password = QStringLiteral("secret");
    UaSession session(options);
    ScriptedServer server;
    session.start();
    session.receive(server.acknowledge());
    session.receive(server.openResponse(1));
    session.takeOutgoing();
    // The channel does not encrypt, and the token policy does not encrypt the password either.
    UaEndpointDescription clear = endpoint(policy, UaUserTokenType::UserName);
    clear.securityMode = mode;
    clear.userIdentityTokens[0].securityPolicyUri = kUaSecurityPolicyNone;
    session.receive(server.endpoints(2, {clear}));
    QCOMPARE(session.state(), UaSession::State::Failed);
    QVERIFY2(session.error().contains(QStringLiteral("password would go unencrypted")),
             qPrintable(session.error()));
    QVERIFY(session.takeOutgoing().isEmpty());
}

void TestUaSession::endpointsComparedAgainstADowngrade_data()
{
    QTest::addColumn<QList<UaEndpointDescription>>("listed"); // by CreateSession
    QTest::addColumn<bool>("refused");
    const UaEndpointDescription none = endpoint(kUaSecurityPolicyNone, UaUserTokenType::Anonymous);
    UaEndpointDescription secured =
        endpoint(QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"),
                 UaUserTokenType::Anonymous);
    UaEndpointDescription signedOnly = secured;
    signedOnly.securityMode = UaSecurityMode::Sign;
    QTest::newRow("the same") << QList<UaEndpointDescription>{none, signedOnly} << false;
    QTest::newRow("GetEndpoints lacked an encrypted endpoint")
        << QList<UaEndpointDescription>{none, signedOnly, secured} << true;
    QTest::newRow("a mode changed") << QList<UaEndpointDescription>{none, secured} << true;
    QTest::newRow("none listed") << QList<UaEndpointDescription>{} << true;
}

void TestUaSession::endpointsComparedAgainstADowngrade()
{
    QFETCH(QList<UaEndpointDescription>, listed);
    QFETCH(bool, refused);
    UaSessionOptions options{kUrl};
    options.security = *UaSecurityChoice::parse(QStringLiteral("none"), nullptr);
    UaSession session(options);
    ScriptedServer server;
    session.start();
    session.receive(server.acknowledge());
    session.receive(server.openResponse(1));
    UaEndpointDescription signedOnly =
        endpoint(QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"),
                 UaUserTokenType::Anonymous);
    signedOnly.securityMode = UaSecurityMode::Sign;
    session.receive(
        server.endpoints(2, {endpoint(kUaSecurityPolicyNone, UaUserTokenType::Anonymous), signedOnly}));
    session.takeOutgoing();
    session.receive(server.createSession(3, listed));
    if (!refused) {
        QCOMPARE(sent(session.takeOutgoing()),
                 (QList<QPair<quint32, quint32>>{{UaEncodingId::ActivateSessionRequest, 4}}));
        return;
    }
    QCOMPARE(session.state(), UaSession::State::Failed);
    QCOMPARE(session.failureStatus(), kUaBadSecurityChecksFailed);
    QVERIFY2(session.error().startsWith(
                 QStringLiteral("the server's endpoints in CreateSession differ from those it gave before")),
             qPrintable(session.error()));
    QVERIFY(session.takeOutgoing().isEmpty());
}

void TestUaSession::passwordOnlyToACheckedCertificate_data()
{
    QTest::addColumn<bool>("checked");   // the session has a check of the certificate
    QTest::addColumn<quint32>("verdict"); // the check's status
    QTest::addColumn<bool>("sameCertificate");
    QTest::addColumn<QString>("error"); // empty: ActivateSession goes out
    QTest::newRow("no trust list") << false << 0u << true
                                   << "the password would go to a server whose certificate nobody checked";
    QTest::newRow("untrusted") << true << kUaBadCertificateUntrusted << true << "not trusted here";
    QTest::newRow("trusted") << true << 0u << true << "";
    QTest::newRow("trusted, another one in CreateSession")
        << true << 0u << false
        << "the server answered CreateSession with another certificate than its endpoint offers";
}

// A None endpoint whose user token policy encrypts the password with the server's certificate: that
// certificate is judged like a secured channel's before the password is encrypted for it.
void TestUaSession::passwordOnlyToACheckedCertificate()
{
    QFETCH(bool, checked);
    QFETCH(quint32, verdict);
    QFETCH(bool, sameCertificate);
    QFETCH(QString, error);
    UaTestCertificate::Profile profile;
    profile.uris = {QStringLiteral("urn:scripted")};
    const UaTestCertificate certificate = UaTestCertificate::make(profile);
    const UaTestCertificate other = UaTestCertificate::make(profile);

    UaSessionOptions options{kUrl};
    options.userName = QStringLiteral("operator");
    options.password = QStringLiteral("plant-secret-42");
    QList<QByteArray> judged;
    if (checked)
        options.checkServerCertificate = [&](const QByteArray& der, const UaEndpointDescription&) {
            judged << der;
            return UaCertificateVerdict{verdict,
                                        verdict ? QStringLiteral("the certificate is not trusted here") : QString()};
        };
    UaSession session(options);
    ScriptedServer server;
    session.start();
    session.receive(server.acknowledge());
    session.receive(server.openResponse(1));
    session.takeOutgoing();
    UaEndpointDescription offered = endpoint(kUaSecurityPolicyNone, UaUserTokenType::UserName);
    offered.serverCertificate = certificate.der();
    offered.userIdentityTokens[0].securityPolicyUri =
        QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    session.receive(server.endpoints(2, {offered}));
    if (checked) QCOMPARE(judged, QList<QByteArray>{certificate.der()});
    if (!checked || verdict != 0) {
        QCOMPARE(session.state(), UaSession::State::Failed);
        QCOMPARE(session.failureStatus(), kUaBadCertificateUntrusted);
        QVERIFY2(session.error().contains(error), qPrintable(session.error()));
        QVERIFY(session.takeOutgoing().isEmpty());
        return;
    }
    QCOMPARE(sent(session.takeOutgoing()),
             (QList<QPair<quint32, quint32>>{{UaEncodingId::CreateSessionRequest, 3}}));
    session.receive(server.createSession(3, {}, sameCertificate ? certificate.der() : other.der()));
    const QByteArray out = session.takeOutgoing();
    if (!error.isEmpty()) {
        QCOMPARE(session.state(), UaSession::State::Failed);
        QCOMPARE(session.failureStatus(), kUaBadSecurityChecksFailed);
        QVERIFY2(session.error().contains(error), qPrintable(session.error()));
        QVERIFY(out.isEmpty());
        return;
    }
    QCOMPARE(sent(out), (QList<QPair<quint32, quint32>>{{UaEncodingId::ActivateSessionRequest, 4}}));
    QVERIFY(!out.contains("plant-secret-42"));
}

void TestUaSession::renewedToken()
{
    UaSession session({kUrl});
    ScriptedServer server;
    toReady(session, server);
    QVERIFY(session.renewChannel());
    const QByteArray renew = session.takeOutgoing();
    QVERIFY(renew.startsWith("OPNF"));
    session.receive(server.openResponse(5, kTokenId + 1));
    QCOMPARE(session.state(), UaSession::State::Ready);

    // Requests go out under the new token, and answers under it are taken.
    const quint32 read = session.read({UaReadValueId{UaNodeId{0, 2258u}}});
    const QByteArray request = session.takeOutgoing();
    UaDecoder head(QByteArrayView(request).sliced(8));
    QCOMPARE(head.readUInt32(), kChannelId);
    QCOMPARE(head.readUInt32(), kTokenId + 1);
    session.receive(server.message(read, UaEncodingId::ReadResponse, [](UaEncoder& encoder) {
        encoder.writeInt32(0);
        encoder.writeInt32(0);
    }));
    const QList<UaSessionReply> replies = session.takeReplies();
    QCOMPARE(replies.size(), 1);
    QVERIFY2(replies[0].error.isEmpty(), qPrintable(replies[0].error));
}

void TestUaSession::answerNeverAsked()
{
    UaSession session({kUrl});
    ScriptedServer server;
    toReady(session, server);
    session.receive(server.message(99, UaEncodingId::ReadResponse, {}));
    QCOMPARE(session.state(), UaSession::State::Failed);
    QCOMPARE(session.error(), QStringLiteral("an answer to request 99, which was never sent"));
}

void TestUaSession::notReady()
{
    UaSession session({kUrl});
    QCOMPARE(session.browse({UaBrowseDescription{}}), 0u);
    QCOMPARE(session.error(), QStringLiteral("the session is not ready (idle)"));
    session.start();
    session.connectionLost(QStringLiteral("refused"));
    QCOMPARE(session.state(), UaSession::State::Failed);
    QCOMPARE(session.error(), QStringLiteral("the connection ended while hello: refused"));
}

void TestUaSession::clientRefusals()
{
    UaClient client;
    QSignalSpy failed(&client, &UaClient::failed);
    QVERIFY(!client.connectToServer(QStringLiteral("http://localhost:4840")));
    QCOMPARE(failed.takeFirst()[0].toString(),
             QStringLiteral("\"http://localhost:4840\" is not an opc.tcp:// address"));

    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    QVERIFY(client.connectToServer(QStringLiteral("opc.tcp://127.0.0.1:%1").arg(port)));
    QVERIFY(failed.wait(15000));
    QVERIFY2(failed.first()[0].toString().startsWith(QStringLiteral("no connection to the server: ")),
             qPrintable(failed.first()[0].toString()));
    QCOMPARE(client.state(), UaSession::State::Failed);
}

void TestUaSession::peerInit()
{
    UAPEER_START(m_peer);
}

namespace {

// Every forward hierarchical reference of a node, one per answer so that BrowseNext carries on.
QList<UaReferenceDescription> browseAll(UaClient& client, const UaNodeId& node, int* nexts)
{
    QList<UaReferenceDescription> references;
    QSignalSpy browsed(&client, &UaClient::browsed);
    quint32 handle = client.browse({UaBrowseDescription{node}}, 1);
    while (handle != 0) {
        if (browsed.isEmpty() && !browsed.wait(15000)) break;
        const QList<QVariant> answer = browsed.takeFirst();
        if (answer[0].toUInt() != handle) break;
        const auto response = answer[1].value<UaBrowseResponse>();
        if (response.results.size() != 1) break;
        references += response.results[0].references;
        const QByteArray point = response.results[0].continuationPoint;
        handle = point.isEmpty() ? 0 : client.browseNext({point});
        *nexts += point.isEmpty() ? 0 : 1;
    }
    return references;
}

const UaReferenceDescription* find(const QList<UaReferenceDescription>& references, const QString& name)
{
    for (const UaReferenceDescription& reference : references)
        if (reference.browseName.name == name) return &reference;
    return nullptr;
}

} // namespace

void TestUaSession::peerBrowseAndRead()
{
    if (!m_peer.isRunning()) QSKIP("the test peer is not running");
    UaClient client;
    QSignalSpy ready(&client, &UaClient::ready);
    QSignalSpy failed(&client, &UaClient::failed);
    QSignalSpy refused(&client, &UaClient::requestFailed);
    QVERIFY(client.connectToServer(m_peer.url()));
    QVERIFY2(ready.wait(20000), failed.isEmpty() ? "no answer" : qPrintable(failed.first()[0].toString()));
    QCOMPARE(client.state(), UaSession::State::Ready);

    int nexts = 0;
    const auto objects = browseAll(client, UaNodeId{0, UaIds::ObjectsFolder}, &nexts);
    QVERIFY2(refused.isEmpty(), qPrintable(refused.value(0).value(1).toString()));
    QVERIFY(find(objects, QStringLiteral("Server")));
    const UaReferenceDescription* plant = find(objects, QStringLiteral("Plant"));
    QVERIFY(plant);
    QCOMPARE(plant->nodeClass, UaNodeClass::Object);
    QCOMPARE(plant->nodeId.nodeId.toString(), QStringLiteral("ns=1;s=Plant"));
    QVERIFY(nexts >= objects.size() - 1);

    const auto plantChildren = browseAll(client, plant->nodeId.nodeId, &nexts);
    QCOMPARE(plantChildren.size(), 2); // Boiler and the Quality folder
    const UaReferenceDescription* boiler = find(plantChildren, QStringLiteral("Boiler"));
    QVERIFY(boiler);
    QCOMPARE(boiler->nodeId.nodeId.toString(), QStringLiteral("ns=1;s=Boiler"));

    const auto variables = browseAll(client, boiler->nodeId.nodeId, &nexts);
    QStringList ids;
    for (const UaReferenceDescription& reference : variables) {
        QCOMPARE(reference.nodeClass, UaNodeClass::Variable);
        ids.append(reference.nodeId.nodeId.toString());
    }
    ids.sort();
    QCOMPARE(ids, (QStringList{QStringLiteral("ns=1;i=2001"), QStringLiteral("ns=1;s=Boiler.Name"),
                               QStringLiteral("ns=1;s=Boiler.Temperature")}));

    QSignalSpy readDone(&client, &UaClient::readDone);
    const UaNodeId temperatureId{1, QStringLiteral("Boiler.Temperature")};
    const quint32 handle = client.read({UaReadValueId{temperatureId}, UaReadValueId{UaNodeId{1, 2001u}},
                                        UaReadValueId{UaNodeId{1, QStringLiteral("Boiler.Name")}},
                                        UaReadValueId{temperatureId, UaIds::AttributeDataType},
                                        UaReadValueId{UaNodeId{1, QStringLiteral("Boiler.Missing")}}});
    QVERIFY(handle != 0);
    QVERIFY(readDone.wait(15000));
    QCOMPARE(readDone.first()[0].toUInt(), handle);
    const auto values = readDone.first()[1].value<UaReadResponse>().results;
    QCOMPARE(values.size(), 5);
    QVERIFY(values[0].value && values[0].value->type == UaBuiltin::Double);
    const double temperature = std::get<double>(values[0].value->values[0]);
    QVERIFY2(temperature >= 20 && temperature < 30, qPrintable(QString::number(temperature)));
    QVERIFY(values[0].sourceTimestamp || values[0].serverTimestamp);
    QCOMPARE(values[1].value, UaVariant::scalar(true));
    QCOMPARE(values[2].value, UaVariant::scalar(QStringLiteral("Boiler 1")));
    QCOMPARE(values[3].value, UaVariant::scalar(UaNodeId{0, 11u})); // the Double data type
    QVERIFY(values[4].status && values[4].status->isBad());

    QSignalSpy closed(&client, &UaClient::closed);
    client.close();
    QVERIFY(closed.wait(15000));
    QCOMPARE(client.state(), UaSession::State::Closed);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));
}

void TestUaSession::cleanupTestCase()
{
    m_peer.stop();
}

QTEST_GUILESS_MAIN(TestUaSession)
#include "tst_uasession.moc"
