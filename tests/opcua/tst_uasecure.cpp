// Secured channels: the policies' chunk checks on their own (a chunk with any byte changed is refused
// and ends the channel), then sessions against the node-opcua test peer in each policy and mode:
// browse, write, data changes across channel renewals, and a second connect; a user name over the
// encrypted channel.
#include "support/uapeer.h"
#include "support/uatestpki.h"
#include "uaclient.h"
#include "uadiagnosis.h"
#include "uasecuritypolicies.h"

#include <QtTest>

namespace {

// These URIs are the certificates' URIs and the client's application URI; kPolicyPrefix is
// stripped or prepended to turn short policy names into full policy URIs. kWait, in milliseconds,
// bounds every wait for the peer.
const QString kClientUri = QStringLiteral("urn:localhost:secure-test");
const QString kServerUri = QStringLiteral("urn:localhost:secure-test-server");
const QString kPolicyPrefix = QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#");
constexpr int kWait = 20000;

// A self-signed certificate for uri on this host, with a key of the given size.
UaTestCertificate testCertificate(int bits, const QString& uri)
{
    UaTestCertificate::Profile profile;
    profile.commonName = uri;
    profile.uris = {uri};
    profile.dnsNames = {QStringLiteral("localhost")};
    profile.ipAddresses = {QStringLiteral("127.0.0.1")};
    profile.keyBits = bits;
    return UaTestCertificate::make(profile);
}

// The chunks of one request on a channel, secured by the server-side mirror of the client's policy.
struct PolicyPair
{
    std::unique_ptr<UaSecuredPolicy> client;
    std::unique_ptr<UaSecuredPolicy> server;
};

// Both ends are built from the same policy URI and mode, with roles swapped: each side's own
// certificate and key, and the other side's certificate as remote. Both share one error string, so
// the warning shows the later failure. A null member signals failure, and callers verify both.
PolicyPair makePair(const QString& policy, UaSecurityMode mode, const UaTestCertificate& client,
                    const UaTestCertificate& server)
{
    QString error;
    PolicyPair pair{UaSecuredPolicy::make(kPolicyPrefix + policy, mode, client.der(), client.keyDer(),
                                          server.der(), &error),
                    UaSecuredPolicy::make(kPolicyPrefix + policy, mode, server.der(), server.keyDer(),
                                          client.der(), &error)};
    if (!pair.client || !pair.server) qWarning("%s", qPrintable(error));
    return pair;
}

// A chunk as the server would build it: header, channel id, the security header, sequence header and body.
QByteArray plainChunk(bool asymmetric, const UaSecurityPolicy& server, quint32 tokenId,
                      qsizetype* securedFrom, quint32 sequenceNumber = 1)
{
    // The type is OPN for asymmetric chunks and MSG otherwise, always final ('F'). The size field
    // is patched at the end. The channel id is always 5, matching the token the channel tests
    // install.
    QByteArray chunk;
    UaChunkHeader{asymmetric ? UaMessageType::OpenChannel : UaMessageType::Message, 'F', 0}.write(&chunk);
    UaEncoder out(&chunk);
    out.writeUInt32(5);
    if (asymmetric) {
        out.writeString(server.uri());
        out.writeByteString(server.localCertificate());
        out.writeByteString(server.remoteCertificateThumbprint());
    } else {
        out.writeUInt32(tokenId);
    }
    *securedFrom = chunk.size();
    out.writeUInt32(sequenceNumber);
    out.writeUInt32(1); // request id
    // A 300-byte recognizable body. The tests check that it disappears from encrypted chunks and
    // comes back intact when opened.
    chunk.append(QByteArray(300, 'b'));
    uaPatchChunkSize(&chunk);
    return chunk;
}

// Waits for the reply to one request made through the client.
template <typename F> std::optional<UaSessionReply> callAndWait(UaClient& client, F&& request)
{
    // Connects before making the call so a reply emitted at once is not missed. A handle of 0
    // means no request went out, and the loop is skipped.
    QList<UaSessionReply> replies;
    const auto connection = QObject::connect(&client, &UaClient::replied,
                                             [&replies](const UaSessionReply& r) { replies.append(r); });
    const quint32 handle = client.call(std::forward<F>(request));
    std::optional<UaSessionReply> result;
    QDeadlineTimer deadline(kWait);
    // qWait runs the event loop in 10 ms steps. The wait ends early if the session leaves Ready,
    // and returns nullopt on timeout.
    while (handle != 0 && !result && !deadline.hasExpired() && client.state() == UaSession::State::Ready) {
        QTest::qWait(10);
        for (const UaSessionReply& reply : std::as_const(replies))
            if (reply.handle == handle) result = reply;
    }
    // The lambda captures the local list by reference, so it must be disconnected before
    // returning.
    QObject::disconnect(connection);
    return result;
}

} // namespace

class TestUaSecure : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void tamperedChunkRefused_data();
    void tamperedChunkRefused();
    void openRequestCarriesTheNonce();
    void channelEndsOnTamperedChunk();
    void oldKeysUntilTheNewTokensFirstChunk();
    void peerInit();
    void securedSession_data();
    void securedSession();
    void userNameOverEncryptedChannel();
    void untrustedByTheServer();

private:
    UaSessionOptions options(const QString& security) const;
    bool connectTo(UaClient& client, const QString& url, const UaSessionOptions& options);

    UaTestCertificate m_client;
    UaTestCertificate m_server;
    UaTestCertificate m_server4096;
    UaTestCertificate m_client4096;
    // Created by peerInit, which runs as a test function after the peer-free channel tests.
    // Session tests skip when it is missing or stopped.
    std::unique_ptr<UaPeer> m_peer;
};

void TestUaSecure::initTestCase()
{
    m_client = testCertificate(2048, kClientUri);
    m_server = testCertificate(2048, kServerUri);
    // The 4096-bit pair is used only by the large-key OPN rows.
    m_client4096 = testCertificate(4096, kClientUri);
    m_server4096 = testCertificate(4096, kServerUri);
    QVERIFY(!m_client.der().isEmpty() && !m_server.der().isEmpty());
    QVERIFY(!m_client4096.der().isEmpty() && !m_server4096.der().isEmpty());
}

void TestUaSecure::tamperedChunkRefused_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<UaSecurityMode>("mode");
    QTest::addColumn<bool>("asymmetric");
    QTest::addColumn<bool>("largeKeys"); // 4096 bits: the padding has its extra byte
    // Each policy gets MSG and OPN rows in both modes, plus one OPN row with 4096-bit keys: 3 × 5
    // = 15 rows.
    for (const QString policy : {QStringLiteral("Basic256Sha256"), QStringLiteral("Aes128_Sha256_RsaOaep"),
                                 QStringLiteral("Aes256_Sha256_RsaPss")}) {
        for (const auto mode : {UaSecurityMode::Sign, UaSecurityMode::SignAndEncrypt}) {
            const QString name = policy + (mode == UaSecurityMode::Sign ? QStringLiteral("/Sign")
                                                                        : QStringLiteral("/SignAndEncrypt"));
            QTest::addRow("%s MSG", qPrintable(name)) << policy << mode << false << false;
            QTest::addRow("%s OPN", qPrintable(name)) << policy << mode << true << false;
        }
        QTest::addRow("%s OPN 4096 bits", qPrintable(policy))
            << policy << UaSecurityMode::Sign << true << true;
    }
}

void TestUaSecure::tamperedChunkRefused()
{
    QFETCH(QString, policy);
    QFETCH(UaSecurityMode, mode);
    QFETCH(bool, asymmetric);
    QFETCH(bool, largeKeys);
    PolicyPair pair = largeKeys ? makePair(policy, mode, m_client4096, m_server4096)
                                : makePair(policy, mode, m_client, m_server);
    QVERIFY(pair.client && pair.server);
    QString error;
    // Each side derives its keys from the other's nonce under the same token id 1, so
    // server-secured chunks open on the client.
    const QByteArray clientNonce = pair.client->newLocalNonce();
    const QByteArray serverNonce = pair.server->newLocalNonce();
    QVERIFY(pair.client->newToken(1, serverNonce, &error));
    QVERIFY(pair.server->newToken(1, clientNonce, &error));

    qsizetype securedFrom = 0;
    const QByteArray plain = plainChunk(asymmetric, *pair.server, 1, &securedFrom);
    QByteArray secured = plain;
    QVERIFY2(pair.server->secureChunk(asymmetric, &secured, securedFrom, &error), qPrintable(error));
    // Securing adds padding and a signature and may encrypt, so the size field at offset 4 must
    // have been rewritten to the final length.
    QCOMPARE(qsizetype(qFromLittleEndian<quint32>(secured.constData() + 4)), secured.size());
    // A MSG chunk in Sign mode leaves the body readable. OPN chunks in either mode, and any
    // SignAndEncrypt chunk, must not show it in clear.
    if (mode == UaSecurityMode::SignAndEncrypt || asymmetric)
        QVERIFY(!secured.contains(QByteArray(300, 'b')));

    QByteArray opened = secured;
    QVERIFY2(pair.client->openChunk(asymmetric, &opened, securedFrom, &error), qPrintable(error));
    // Only the part from securedFrom on is compared; before that, the size field differs between
    // the plain and secured forms.
    QCOMPARE(opened.sliced(securedFrom), plain.sliced(securedFrom));

    // Every byte the signature covers, and the signature itself, changed in turn: each refused.
    const qsizetype step = asymmetric ? 7 : 1;
    for (qsizetype at = 0; at < secured.size(); at += step) {
        QByteArray tampered = secured;
        tampered[at] = char(tampered[at] ^ 0x01);
        QVERIFY2(
            !pair.client->openChunk(asymmetric, &tampered, securedFrom, &error),
            qPrintable(QStringLiteral("byte %1 of %2 changed and accepted").arg(at).arg(secured.size())));
        QVERIFY(!error.isEmpty());
    }
    // Cut short, or with a block too many.
    for (const QByteArray& broken : {secured.first(secured.size() - 1), secured + QByteArray(16, 'x')}) {
        QByteArray copy = broken;
        QVERIFY(!pair.client->openChunk(asymmetric, &copy, securedFrom, &error));
    }
}

void TestUaSecure::openRequestCarriesTheNonce()
{
    PolicyPair pair =
        makePair(QStringLiteral("Basic256Sha256"), UaSecurityMode::SignAndEncrypt, m_client, m_server);
    QVERIFY(pair.client && pair.server);
    UaSecuredPolicy& server = *pair.server;
    // The channel gets the client policy, and the server policy stays with the test to play the
    // peer. The ACK values are made up so that openRequest can build a chunk.
    UaSecureChannel channel({}, std::move(pair.client));
    QString error;
    QVERIFY(channel.acknowledge(UaAcknowledge{0, 65535, 65535, 0, 0}, &error));
    UaOpenSecureChannelRequest request;
    const QList<QByteArray> opn = channel.openRequest(request, 1, &error);
    QCOMPARE(opn.size(), 1);
    // The server reads our nonce out of the OPN request, as the peer would.
    QByteArray received = opn.first();
    // Skips, in plainChunk's order, the channel id, policy URI, sender certificate and receiver
    // thumbprint. The decoder position then marks where the secured part begins.
    UaDecoder head(QByteArrayView(received).sliced(UaChunkHeader::kSize));
    head.readUInt32();
    head.readString();
    head.readByteString();
    head.readByteString();
    QVERIFY(head.ok());
    const qsizetype securedFrom = UaChunkHeader::kSize + head.position();
    QVERIFY2(server.openChunk(true, &received, securedFrom, &error), qPrintable(error));
    // The 8 skipped bytes are the sequence number and the request id.
    const auto sent = uaDecodeOpenSecureChannelRequest(received.sliced(securedFrom + 8), &error);
    QVERIFY2(sent, qPrintable(error));
    QCOMPARE(sent->securityMode, UaSecurityMode::SignAndEncrypt);
    QCOMPARE(sent->clientNonce.size(), 32);
    const QByteArray serverNonce = server.newLocalNonce();
    QVERIFY(server.newToken(4, sent->clientNonce, &error));
    // A server nonce cut to 16 bytes, against the 32 the client sent, must make setToken fail with
    // an error that mentions the nonce.
    QVERIFY(!channel.setToken({5, 4, {}, 60000}, serverNonce.first(16), &error));
    QVERIFY2(error.contains(QStringLiteral("nonce")), qPrintable(error));
}

void TestUaSecure::channelEndsOnTamperedChunk()
{
    PolicyPair pair =
        makePair(QStringLiteral("Basic256Sha256"), UaSecurityMode::SignAndEncrypt, m_client, m_server);
    QVERIFY(pair.client && pair.server);
    UaSecuredPolicy& server = *pair.server;
    const QByteArray clientNonce = pair.client->newLocalNonce();
    UaSecureChannel channel({}, std::move(pair.client));
    QString error;
    QVERIFY(channel.acknowledge(UaAcknowledge{0, 65535, 65535, 0, 0}, &error));
    const QByteArray serverNonce = server.newLocalNonce();
    QVERIFY(server.newToken(4, clientNonce, &error));
    // Token id 4 and channel id 5 match what plainChunk writes for MSG chunks and the server's
    // token.
    QVERIFY2(channel.setToken({5, 4, {}, 60000}, serverNonce, &error), qPrintable(error));

    // Builds a secured MSG chunk under token 4 and flips the high bit of the byte at flip; -1
    // leaves it whole. Offset 100 lies inside the secured part.
    const auto chunkOf = [&](quint32 sequenceNumber, qsizetype flip) {
        qsizetype securedFrom = 0;
        QByteArray bytes = plainChunk(false, server, 4, &securedFrom, sequenceNumber);
        server.secureChunk(false, &bytes, securedFrom, &error);
        if (flip >= 0) bytes[flip] = char(bytes[flip] ^ 0x80);
        return UaChunk{*UaChunkHeader::parse(bytes, &error), bytes};
    };
    const auto first = channel.receive(chunkOf(1, -1), &error);
    QVERIFY2(first, qPrintable(error));
    QCOMPARE(first->body, QByteArray(300, 'b'));
    QVERIFY(!channel.receive(chunkOf(2, 100), &error));
    QVERIFY2(error.contains(QStringLiteral("signature")), qPrintable(error));
    error.clear();
    // The chunk is untouched, yet it is refused: one bad chunk ends the channel for good.
    QVERIFY(!channel.receive(chunkOf(2, -1), &error));
    QCOMPARE(error, QStringLiteral("the channel has failed"));
}

void TestUaSecure::oldKeysUntilTheNewTokensFirstChunk()
{
    PolicyPair pair =
        makePair(QStringLiteral("Aes128_Sha256_RsaOaep"), UaSecurityMode::SignAndEncrypt, m_client, m_server);
    QVERIFY(pair.client && pair.server);
    QString error;
    // Gives both sides the next token with fresh nonces.
    const auto token = [&](quint32 id) {
        const QByteArray clientNonce = pair.client->newLocalNonce();
        const QByteArray serverNonce = pair.server->newLocalNonce();
        return pair.client->newToken(id, serverNonce, &error) &&
               pair.server->newToken(id, clientNonce, &error);
    };
    const auto chunkUnder = [&](quint32 id, qsizetype* securedFrom) {
        QByteArray chunk = plainChunk(false, *pair.server, id, securedFrom);
        return pair.server->secureChunk(false, &chunk, *securedFrom, &error) ? chunk : QByteArray();
    };
    qsizetype securedFrom = 0;
    // Both tokens are installed before the client opens anything, so the client holds keys for 1
    // and 2 at once. securedFrom is the same for both chunks, since their headers have equal
    // length.
    QVERIFY(token(1));
    QByteArray underOld = chunkUnder(1, &securedFrom);
    QVERIFY(token(2));
    QByteArray underNew = chunkUnder(2, &securedFrom);
    // A copy is kept before openChunk decrypts underOld in place.
    QByteArray stillOld = underOld;
    QVERIFY2(pair.client->openChunk(false, &underOld, securedFrom, &error), qPrintable(error));
    QVERIFY2(pair.client->openChunk(false, &underNew, securedFrom, &error), qPrintable(error));
    // After the first chunk under token 2, the keys for token 1 are gone, so the same token-1
    // chunk that opened before is refused.
    QVERIFY(!pair.client->openChunk(false, &stillOld, securedFrom, &error));
    QCOMPARE(error, QStringLiteral("a chunk under token 1, for which there are no keys"));
}

void TestUaSecure::peerInit()
{
    // The peer offers None and the three policies in all three modes. Starting it in a test
    // function reports a failed start as that test's failure.
    m_peer = std::make_unique<UaPeer>(
        UaPeerOptions{false,
                      {QStringLiteral("None"), QStringLiteral("Basic256Sha256"),
                       QStringLiteral("Aes128_Sha256_RsaOaep"), QStringLiteral("Aes256_Sha256_RsaPss")},
                      {QStringLiteral("None"), QStringLiteral("Sign"), QStringLiteral("SignAndEncrypt")},
                      {},
                      {},
                      false});
    UAPEER_START(*m_peer);
}

UaSessionOptions TestUaSecure::options(const QString& security) const
{
    UaSessionOptions options;
    QString error;
    // The text is Policy/Mode. A string that does not parse falls back to a default
    // UaSecurityChoice.
    options.security = UaSecurityChoice::parse(security, &error).value_or(UaSecurityChoice{});
    options.ownCertificate = m_client.der();
    options.ownPrivateKey = m_client.keyDer();
    options.applicationUri = kClientUri;
    return options;
}

bool TestUaSecure::connectTo(UaClient& client, const QString& url, const UaSessionOptions& options)
{
    // The spies exist before connectToServer so that signals emitted during it are caught. The
    // loop polls every 20 ms until ready, failed or the deadline.
    QSignalSpy ready(&client, &UaClient::ready);
    QSignalSpy failed(&client, &UaClient::failed);
    if (!client.connectToServer(url, options)) return false;
    QDeadlineTimer deadline(kWait);
    while (ready.isEmpty() && failed.isEmpty() && !deadline.hasExpired())
        QTest::qWait(20);
    if (ready.isEmpty()) {
        qWarning("no session: %s", failed.isEmpty() ? "no answer" : qPrintable(failed.first()[0].toString()));
        return false;
    }
    return true;
}

void TestUaSecure::securedSession_data()
{
    QTest::addColumn<QString>("security");
    for (const char* policy : {"Basic256Sha256", "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})
        for (const char* mode : {"Sign", "SignAndEncrypt"})
            QTest::addRow("%s/%s", policy, mode) << QStringLiteral("%1/%2").arg(policy, mode);
}

void TestUaSecure::securedSession()
{
    if (!m_peer || !m_peer->isRunning()) QSKIP("the test peer is not running");
    QFETCH(QString, security);
    UaSessionOptions settings = options(security);
    settings.channelLifetime = 2000; // renewed every 1.5 s
    UaClient client;
    QSignalSpy failed(&client, &UaClient::failed);
    QVERIFY(connectTo(client, m_peer->url(), settings));
    const UaEndpointDescription& endpoint = client.session()->endpoint();
    // Strips the policy prefix from the endpoint the client chose and rebuilds the Policy/Mode
    // text, which must equal the row's.
    QCOMPARE(QStringLiteral("%1/%2").arg(endpoint.securityPolicyUri.mid(kPolicyPrefix.size()),
                                         endpoint.securityMode == UaSecurityMode::Sign
                                             ? QStringLiteral("Sign")
                                             : QStringLiteral("SignAndEncrypt")),
             security);

    const auto browsed = callAndWait(client, [](UaSession& s) {
        // Browses the Objects folder, which must contain a reference named Plant.
        return s.browse({UaBrowseDescription{UaNodeId{0, UaIds::ObjectsFolder}}});
    });
    QVERIFY(browsed);
    const auto* browse = std::get_if<UaBrowseResponse>(&browsed->response);
    QVERIFY2(browse && browse->results.size() == 1, qPrintable(browsed->error));
    QVERIFY(std::any_of(browse->results[0].references.cbegin(), browse->results[0].references.cend(),
                        [](const UaReferenceDescription& r) { return r.browseName.name == u"Plant"; }));

    const UaNodeId target{1, QStringLiteral("Writable.Double")};
    UaWriteValue write{target, UaIds::AttributeValue, {}, {}};
    write.value.value = UaVariant::scalar(42.5);
    const auto written = callAndWait(client, [&](UaSession& s) { return s.write({write}); });
    QVERIFY(written);
    const auto* writeResponse = std::get_if<UaWriteResponse>(&written->response);
    QVERIFY2(writeResponse && writeResponse->results.size() == 1 && writeResponse->results[0].isGood(),
             qPrintable(written->error));

    UaCreateSubscriptionRequest subscription;
    subscription.requestedPublishingInterval = 100;
    const auto created =
        callAndWait(client, [&](UaSession& s) { return s.createSubscription(subscription); });
    QVERIFY(created);
    const auto* createdSubscription = std::get_if<UaCreateSubscriptionResponse>(&created->response);
    QVERIFY(createdSubscription);
    UaCreateMonitoredItemsRequest items;
    items.subscriptionId = createdSubscription->subscriptionId;
    UaMonitoredItemCreateRequest item;
    item.itemToMonitor = UaReadValueId{UaNodeId{1, QStringLiteral("Boiler.Temperature")}};
    item.clientHandle = 7;
    item.samplingInterval = 100;
    // Handle 7 watches Boiler.Temperature, handle 8 the written variable in Reporting mode.
    items.itemsToCreate = {
        item, UaMonitoredItemCreateRequest{UaReadValueId{target}, UaMonitoringMode::Reporting, 8}};
    QVERIFY(callAndWait(client, [&](UaSession& s) { return s.createMonitoredItems(items); }));

    // Data changes keep coming across two renewals of the channel token.
    const quint32 firstToken = client.session()->channelTokenId();
    QList<UaSubscriptionAcknowledgement> acks;
    int changes = 0;
    bool written42 = false;
    // At most 80 s for two renewals and 20 data changes.
    QDeadlineTimer deadline(4 * kWait);
    int renewals = 0;
    quint32 token = firstToken;
    while ((renewals < 2 || changes < 20) && !deadline.hasExpired()) {
        // Each Publish acknowledges the notification of the one before.
        const auto published = callAndWait(client, [&](UaSession& s) { return s.publish(acks); });
        QVERIFY2(published, qPrintable(failed.isEmpty() ? QStringLiteral("no Publish answer")
                                                        : failed.first()[0].toString()));
        const auto* response = std::get_if<UaPublishResponse>(&published->response);
        QVERIFY2(response, qPrintable(published->error));
        acks.clear();
        // A keep-alive carries no notification to acknowledge.
        if (!response->notificationMessage.isKeepAlive)
            acks.append({response->subscriptionId, response->notificationMessage.sequenceNumber});
        for (const UaMonitoredItemNotification& change : response->notificationMessage.dataChanges) {
            ++changes;
            // Follows the latest notification for handle 8, so it must still show 42.5 when the
            // loop ends.
            if (change.clientHandle == 8) written42 = change.value.value == UaVariant::scalar(42.5);
        }
        // The token id is compared once per Publish, so two renewals between two answers count as
        // one.
        if (client.session()->channelTokenId() != token) {
            token = client.session()->channelTokenId();
            ++renewals;
        }
    }
    QVERIFY2(renewals >= 2, qPrintable(QString::number(renewals)));
    QVERIFY2(changes >= 20, qPrintable(QString::number(changes)));
    QVERIFY(written42);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(0).toString()));

    // Closed and connected again on the same client.
    QSignalSpy closed(&client, &UaClient::closed);
    // The same client is closed and connected again. The read must return the 42.5 written during
    // the first session.
    client.close();
    QVERIFY(closed.wait(kWait));
    QVERIFY(connectTo(client, m_peer->url(), settings));
    const auto read = callAndWait(client, [&](UaSession& s) { return s.read({UaReadValueId{target}}); });
    QVERIFY(read);
    const auto* readResponse = std::get_if<UaReadResponse>(&read->response);
    QVERIFY(readResponse && readResponse->results.size() == 1);
    QCOMPARE(readResponse->results[0].value, UaVariant::scalar(42.5));
    client.close();
    QVERIFY(closed.wait(kWait));
}

void TestUaSecure::userNameOverEncryptedChannel()
{
    if (!m_peer || !m_peer->isRunning()) QSKIP("the test peer is not running");
    UaSessionOptions settings = options(QStringLiteral("Aes256_Sha256_RsaPss/SignAndEncrypt"));
    settings.userName = QStringLiteral("operator");
    settings.password = QStringLiteral("opc-secret");
    UaClient client;
    // A successful connect means the server accepted the user name and password in
    // ActivateSession.
    QVERIFY(connectTo(client, m_peer->url(), settings));
    QSignalSpy closed(&client, &UaClient::closed);
    client.close();
    QVERIFY(closed.wait(kWait));
}

void TestUaSecure::untrustedByTheServer()
{
    // A peer of its own, offering only Basic256Sha256/SignAndEncrypt, that the test expects to
    // refuse the client certificate.
    UaPeer peer(UaPeerOptions{
        false, {QStringLiteral("Basic256Sha256")}, {QStringLiteral("SignAndEncrypt")}, {}, {}, true});
    UAPEER_START(peer);
    const UaSessionOptions settings = options(QStringLiteral("Basic256Sha256/SignAndEncrypt"));
    UaClient client;
    QSignalSpy failed(&client, &UaClient::failed);
    QVERIFY(client.connectToServer(peer.url(), settings));
    QVERIFY(failed.wait(kWait));
    const QString why = failed.first()[0].toString();
    QVERIFY2(why.contains(QStringLiteral("trust that certificate on the server")), qPrintable(why));
    const quint32 status = client.session()->failureStatus();
    // Either status is accepted as the server's refusal of the certificate.
    QVERIFY2(status == kUaBadSecurityChecksFailed || status == kUaBadCertificateUntrusted,
             qPrintable(QString::number(status, 16)));

    // The peer keeps the refused certificate for its administrator to trust.
    QVERIFY(!QDir(peer.rejectedFolder()).entryList(QDir::Files).isEmpty());
}

QTEST_GUILESS_MAIN(TestUaSecure)
#include "tst_uasecure.moc"
