// The service encodings against byte strings written out by hand: requests as we send them, responses
// as a server sends them, ServiceFaults and bad results as their status names, and hostile counts.
#include "uaservices.h"

#include <QtTest>

namespace {

// Hex with spaces for reading; the spaces are dropped.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

UaRequestHeader header(quint32 handle)
{
    UaRequestHeader value;
    value.requestHandle = handle;
    return value;
}

// A request header with only its handle set, as the bytes after the encoding id.
const char* kHeader7 = "0000 0000000000000000 07000000 00000000 ffffffff 00000000 000000";
// A response header with handle 5 and a Good result.
const char* kResponse5 = "0000000000000000 05000000 00000000 00 00000000 000000";

} // namespace

class TestUaServices : public QObject
{
    Q_OBJECT
private slots:
    void requests_data();
    void requests();
    void readResponse();
    void browseResponse();
    void endpointsRoundTrip();
    void refusals_data();
    void refusals();
    void requestHandle();
};

void TestUaServices::requests_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("expected");

    UaGetEndpointsRequest endpoints{header(7), QStringLiteral("opc.tcp://h"), {}, {}};
    QTest::newRow("GetEndpoints") << uaEncodeGetEndpointsRequest(endpoints)
                                  << hex(QByteArray("0100ac01")
                                             .append(kHeader7)
                                             .append("0b000000 6f70632e7463703a2f2f68 00000000 00000000"));

    UaCreateSessionRequest create;
    create.header = header(7);
    create.clientDescription.applicationUri = QStringLiteral("a");
    create.sessionName = QStringLiteral("s");
    create.requestedSessionTimeout = 1.0;
    QTest::newRow("CreateSession")
        << uaEncodeCreateSessionRequest(create)
        << hex(QByteArray("0100cd01")
                   .append(kHeader7)
                   .append("01000000 61 ffffffff 00 01000000 ffffffff ffffffff 00000000" // client
                           "ffffffff ffffffff 01000000 73 ffffffff ffffffff" // uris, name, nonce, cert
                           "000000000000f03f 00000000"));

    UaActivateSessionRequest activate;
    activate.header = header(7);
    activate.userIdentityToken = uaIdentityToken(UaAnonymousIdentityToken{QStringLiteral("anon")});
    QTest::newRow("ActivateSession anonymous")
        << uaEncodeActivateSessionRequest(activate)
        << hex(QByteArray("0100d301")
                   .append(kHeader7)
                   .append("ffffffff ffffffff ffffffff 00000000"
                           "01004101 01 08000000 04000000 616e6f6e ffffffff ffffffff"));

    UaActivateSessionRequest user;
    user.header = header(7);
    user.userIdentityToken =
        uaIdentityToken(UaUserNameIdentityToken{QStringLiteral("u"), QStringLiteral("bob"), "pw", {}});
    QTest::newRow("ActivateSession user name")
        << uaEncodeActivateSessionRequest(user)
        << hex(QByteArray("0100d301")
                   .append(kHeader7)
                   .append("ffffffff ffffffff ffffffff 00000000"
                           "01004401 01 16000000 01000000 75 03000000 626f62 02000000 7077 ffffffff"
                           "ffffffff ffffffff"));

    QTest::newRow("CloseSession") << uaEncodeCloseSessionRequest({header(7), true})
                                  << hex(QByteArray("0100d901").append(kHeader7).append("01"));

    UaBrowseRequest browse;
    browse.header = header(7);
    browse.nodesToBrowse.append({UaNodeId{0, UaIds::ObjectsFolder}});
    QTest::newRow("Browse Objects") << uaEncodeBrowseRequest(browse)
                                    << hex(QByteArray("01000f02")
                                               .append(kHeader7)
                                               .append("0000 0000000000000000 00000000 00000000 01000000"
                                                       "0055 00000000 0021 01 00000000 3f000000"));

    UaBrowseNextRequest next{header(7), false, {QByteArray("\xab\xcd", 2)}};
    QTest::newRow("BrowseNext")
        << uaEncodeBrowseNextRequest(next)
        << hex(QByteArray("01001502").append(kHeader7).append("00 01000000 02000000 abcd"));

    UaReadRequest read;
    read.header = header(7);
    read.nodesToRead.append({UaNodeId{2, QStringLiteral("A")}});
    QTest::newRow("Read value") << uaEncodeReadRequest(read)
                                << hex(QByteArray("01007702")
                                           .append(kHeader7)
                                           .append("0000000000000000 02000000 01000000"
                                                   "03 0200 01000000 41 0d000000 ffffffff 0000 ffffffff"));
}

void TestUaServices::requests()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, expected);
    QCOMPARE(encoded.toHex(' '), expected.toHex(' '));
}

void TestUaServices::readResponse()
{
    const QByteArray body = hex(QByteArray("01007a02")
                                    .append(kResponse5)
                                    .append("02000000 01 0b 0000000000803440 02 00003480 ffffffff"));
    QString error;
    const auto response = uaDecodeReadResponse(body, &error);
    QVERIFY2(response, qPrintable(error));
    QCOMPARE(response->header.requestHandle, 5u);
    QCOMPARE(response->results.size(), 2);
    QCOMPARE(response->results[0].value, UaVariant::scalar(20.5));
    QVERIFY(!response->results[0].status);
    QVERIFY(!response->results[1].value);
    QCOMPARE(response->results[1].status, UaStatusCode{0x80340000});

    // Every shorter body is refused, never read past its end.
    for (qsizetype size = 0; size < body.size(); ++size)
        QVERIFY(!uaDecodeReadResponse(body.left(size), &error));
}

void TestUaServices::browseResponse()
{
    const QByteArray body =
        hex(QByteArray("01001202")
                .append(kResponse5)
                .append("01000000 00000000 02000000 abcd 01000000"
                        "002f 01 0102d107 0200 07000000 52756e6e696e67 02 07000000 52756e6e696e67"
                        "02000000 003f 00000000"));
    QString error;
    const auto response = uaDecodeBrowseResponse(body, &error);
    QVERIFY2(response, qPrintable(error));
    QCOMPARE(response->results.size(), 1);
    const UaBrowseResult& result = response->results[0];
    QCOMPARE(result.continuationPoint, QByteArray("\xab\xcd", 2));
    QCOMPARE(result.references.size(), 1);
    const UaReferenceDescription& reference = result.references[0];
    QCOMPARE(reference.referenceTypeId, (UaNodeId{0, 47u}));
    QVERIFY(reference.isForward);
    QCOMPARE(reference.nodeId.nodeId.toString(), QStringLiteral("ns=2;i=2001"));
    QCOMPARE(reference.browseName, (UaQualifiedName{2, QStringLiteral("Running")}));
    QCOMPARE(reference.displayName.text, QStringLiteral("Running"));
    QCOMPARE(reference.nodeClass, UaNodeClass::Variable);
    QCOMPARE(reference.typeDefinition.nodeId, (UaNodeId{0, 63u}));

    // The same bytes under BrowseNext's id are a BrowseNext answer, and not a Browse answer.
    QByteArray next = body;
    next[2] = char(0x18);
    QVERIFY2(uaDecodeBrowseNextResponse(next, &error), qPrintable(error));
    QVERIFY(!uaDecodeBrowseResponse(next, &error));
    QCOMPARE(error, QStringLiteral("expected the message 530, got i=536"));
}

void TestUaServices::endpointsRoundTrip()
{
    UaEndpointDescription endpoint;
    endpoint.endpointUrl = QStringLiteral("opc.tcp://localhost:4840");
    endpoint.server.applicationUri = QStringLiteral("urn:peer");
    endpoint.server.applicationName = {QStringLiteral("en"), QStringLiteral("Peer")};
    endpoint.server.applicationType = UaApplicationType::Server;
    endpoint.server.discoveryUrls = {QStringLiteral("opc.tcp://localhost:4840")};
    endpoint.securityMode = UaSecurityMode::None;
    endpoint.securityPolicyUri = kUaSecurityPolicyNone;
    endpoint.userIdentityTokens = {{QStringLiteral("anonymous"), UaUserTokenType::Anonymous, {}, {}, {}},
                                   {QStringLiteral("user"),
                                    UaUserTokenType::UserName,
                                    {},
                                    {},
                                    QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#Basic256")}};
    endpoint.securityLevel = 1;

    QByteArray body;
    UaEncoder encoder(&body);
    encoder.writeNodeId(UaNodeId{0, UaEncodingId::GetEndpointsResponse});
    uaWriteResponseHeader(encoder, {});
    encoder.writeInt32(2);
    uaWriteEndpointDescription(encoder, endpoint);
    uaWriteEndpointDescription(encoder, endpoint);
    QString error;
    const auto response = uaDecodeGetEndpointsResponse(body, &error);
    QVERIFY2(response, qPrintable(error));
    QCOMPARE(response->endpoints, (QList<UaEndpointDescription>{endpoint, endpoint}));
}

void TestUaServices::refusals_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::newRow("ServiceFault") << hex("01008d01 0000000000000000 05000000 00003480 00 ffffffff 000000")
                                  << QStringLiteral("the server refused the request: BadNodeIdUnknown");
    QTest::newRow("bad service result")
        << hex("01007a02 0000000000000000 05000000 00003480 00 ffffffff 000000 00000000 00000000")
        << QStringLiteral("the server refused the request: BadNodeIdUnknown");
    QTest::newRow("count past the end")
        << hex(QByteArray("01007a02").append(kResponse5).append("ffffff7f 00")) << QStringLiteral("array");
    QTest::newRow("bytes after the message")
        << hex(QByteArray("01007a02").append(kResponse5).append("00000000 00000000 00"))
        << QStringLiteral("1 bytes after the message");
    QTest::newRow("another message") << hex(QByteArray("0100d502").append(kResponse5))
                                     << QStringLiteral("expected the message 634, got i=725");
}

void TestUaServices::refusals()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QString actual;
    QVERIFY(!uaDecodeReadResponse(body, &actual));
    QVERIFY2(actual.contains(error, Qt::CaseInsensitive), qPrintable(actual));
}

void TestUaServices::requestHandle()
{
    QCOMPARE(uaResponseRequestHandle(hex(QByteArray("01007a02").append(kResponse5))), 5u);
    QCOMPARE(uaBodyEncodingId(hex("01007a02")), UaEncodingId::ReadResponse);
    QCOMPARE(uaResponseRequestHandle(hex("0100")), 0u);
}

QTEST_GUILESS_MAIN(TestUaServices)
#include "tst_uaservices.moc"
