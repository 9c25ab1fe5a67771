// The service encodings against byte strings written out by hand: requests as we send them, responses
// as a server sends them, ServiceFaults and bad results as their status names, and hostile counts.
#include "uastatus.h"
#include "uasubscriptionservices.h"

#include <QtTest>

namespace {

// Hex with spaces for reading; the spaces are dropped.
QByteArray hex(const char* text)
{
    // Spaces are stripped before parsing so the byte strings can be grouped by field; the result
    // holds only the raw bytes.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Builds a request header with only the handle set, so every other field keeps its default
// encoding, which is what kHeader7 spells out after the handle.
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

// A Publish answer of subscription 7, message 4: a data change of handles 1 and 2, an event list to
// pass over, a data change of handle 3, and the subscription's timeout; one acknowledgement result.
const char* kPublish = "01003d03 0000000000000000 05000000 00000000 00 00000000 000000"
                       "07000000 02000000 03000000 04000000 01"
                       "04000000 000000000000d901 04000000"
                       "01002b03 01 27000000 02000000"
                       "01000000 05 0b 0000000000803440 0a00000000000000"
                       "02000000 02 00000040 00000000"
                       "01009403 01 04000000 00000000"
                       "01002b03 01 12000000 01000000 03000000 01 06 ffffffff ffffffff"
                       "01003403 01 05000000 00000a80 00"
                       "01000000 00000000 00000000";

// A keep-alive: no notifications, nothing acknowledged.
const char* kKeepAlive = "01003d03 0000000000000000 05000000 00000000 00 00000000 000000"
                         "07000000 00000000 00 05000000 000000000000d901 00000000 00000000 00000000";

// After the Good response header come the fields that subscriptionResponses expects back:
// subscription 7 followed by the three numbers 100, 30 and 5.
const char* kCreateSubscription = "01001603 0000000000000000 05000000 00000000 00 00000000 000000"
                                  "07000000 0000000000005940 1e000000 05000000";
// Two results, a Good one and 0x80280000, then a diagnostics count of -1. The decoder must accept
// that absent list.
const char* kDeleteSubscriptions = "01005203 0000000000000000 05000000 00000000 00 00000000 000000"
                                   "02000000 00000000 00002880 ffffffff";
// The first item's filter result has a body to pass over.
const char* kCreateMonitoredItems = "0100f202 0000000000000000 05000000 00000000 00 00000000 000000"
                                    "02000000 00000000 01000000 0000000000005940 01000000"
                                    "0100e002 01 04000000 00000000"
                                    "00003480 00000000 0000000000000000 00000000 0000 00 00000000";
// A single Good result and an empty diagnostics list. This is the smallest well-formed body that
// cutShort truncates.
const char* kDeleteMonitoredItems = "01001003 0000000000000000 05000000 00000000 00 00000000 000000"
                                    "01000000 00000000 00000000";
// Two results, Good and 0x80740000. The test expects this order to survive decoding.
const char* kWrite = "0100a402 0000000000000000 05000000 00000000 00 00000000 000000"
                     "02000000 00000000 00007480 00000000";
// One server description in which some strings are null (ffffffff) and one is empty.
// subscriptionResponses checks that the product URI decodes as a null QString.
const char* kFindServers = "0100a901 0000000000000000 05000000 00000000 00 00000000 000000"
                           "01000000 05000000 75726e3a70 ffffffff 02 04000000 50656572 00000000"
                           "ffffffff ffffffff 01000000 0b000000 6f70632e7463703a2f2f68";

// Whether the decoder of the named response takes the body.
bool decodes(const QByteArray& message, QByteArrayView body, QString* error)
{
    // Dispatches on the row name from cutShort_data, so each decoder is driven through the same
    // truncation loop; the optional result is reduced to whether decoding succeeded.
    if (message == "CreateSubscription") return bool(uaDecodeCreateSubscriptionResponse(body, error));
    if (message == "DeleteSubscriptions") return bool(uaDecodeDeleteSubscriptionsResponse(body, error));
    if (message == "CreateMonitoredItems") return bool(uaDecodeCreateMonitoredItemsResponse(body, error));
    if (message == "DeleteMonitoredItems") return bool(uaDecodeDeleteMonitoredItemsResponse(body, error));
    if (message == "Publish") return bool(uaDecodePublishResponse(body, error));
    if (message == "Write") return bool(uaDecodeWriteResponse(body, error));
    if (message == "FindServers") return bool(uaDecodeFindServersResponse(body, error));
    // An unknown name stops the whole test run instead of failing one row, so every name added to
    // cutShort_data needs a branch here.
    qFatal("no decoder for %s", message.constData());
}

// A Publish answer with one data change notification of the given number of Double values.
QByteArray publishOf(int changes)
{
    // The DataChangeNotification body is encoded on its own first, because the extension object
    // written below needs it as a finished byte array to prefix its length.
    QByteArray notification;
    UaEncoder inner(&notification);
    inner.writeInt32(changes);
    for (int i = 0; i < changes; ++i) {
        // Each item gets client handle i, the Double value i, a Good status and source timestamp
        // i. For example, item 3 carries handle 3, value 3.0 and timestamp 3.
        inner.writeUInt32(quint32(i));
        UaDataValue value;
        value.value = UaVariant::scalar(double(i));
        value.status = UaStatusCode{};
        value.sourceTimestamp = UaDateTime{i};
        inner.writeDataValue(value);
    }
    // A count of -1 marks the notification's diagnostics array as absent rather than empty.
    inner.writeInt32(-1);

    QByteArray body;
    UaEncoder encoder(&body);
    encoder.writeNodeId(UaNodeId{0, UaEncodingId::PublishResponse});
    // An empty header encodes a Good service result, so the decoder reaches the body instead of
    // reporting a refusal.
    uaWriteResponseHeader(encoder, {});
    // Writes, in order, subscription 1, no available sequence numbers, moreNotifications false,
    // sequence number 1 and a zero publish time. This follows the layout that publishResponse
    // reads from kPublish.
    encoder.writeUInt32(1);
    encoder.writeInt32(0);
    encoder.writeBoolean(false);
    encoder.writeUInt32(1);
    encoder.writeDateTime({});
    // Exactly one notification, so all `changes` values arrive in a single DataChangeNotification.
    encoder.writeInt32(1);
    encoder.writeExtensionObject(
        {UaNodeId{0, UaEncodingId::DataChangeNotification}, UaExtensionObject::Body::Binary, notification});
    // No acknowledgement results, followed by an absent diagnostics array. Without these trailing
    // fields the decoder would report the body as cut short.
    encoder.writeInt32(0);
    encoder.writeInt32(-1);
    return body;
}

} // namespace

// Each slot checks one direction of the service encodings. Encoders are compared byte for byte
// against hand-written hex, and decoders are fed hand-written server answers, broken answers and
// every truncated prefix.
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
    void writeRequestRefusesAWrongValue();
    void subscriptionResponses();
    void publishResponse();
    void keepAlive();
    void publishRefusals_data();
    void publishRefusals();
    void cutShort_data();
    void cutShort();
    void publishSpeed();
};

// Each row pairs what an encoder produces with the bytes expected. Every expected string starts
// with the four-byte encoding id and the shared kHeader7 request header.
void TestUaServices::requests_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QByteArray>("expected");

    // An empty locale list and an empty profile list encode as two zero counts, not as -1, which
    // shows the encoder writes empty lists with length zero.
    UaGetEndpointsRequest endpoints{header(7), QStringLiteral("opc.tcp://h"), {}, {}};
    QTest::newRow("GetEndpoints") << uaEncodeGetEndpointsRequest(endpoints)
                                  << hex(QByteArray("0100ac01")
                                             .append(kHeader7)
                                             .append("0b000000 6f70632e7463703a2f2f68 00000000 00000000"));

    // Only the application URI, session name and timeout are set. Every other string and byte
    // string must come out as a null length ffffffff, and the timeout as a little-endian Double.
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

    // The identity token is wrapped in an extension object with its own length prefix, so the
    // token's policy id and null fields sit inside that counted body.
    UaActivateSessionRequest activate;
    activate.header = header(7);
    activate.userIdentityToken = uaIdentityToken(UaAnonymousIdentityToken{QStringLiteral("anon")});
    QTest::newRow("ActivateSession anonymous")
        << uaEncodeActivateSessionRequest(activate)
        << hex(QByteArray("0100d301")
                   .append(kHeader7)
                   .append("ffffffff ffffffff ffffffff 00000000"
                           "01004101 01 08000000 04000000 616e6f6e ffffffff ffffffff"));

    // The password goes out as a byte string of two bytes, and the unset encryption algorithm
    // becomes a null string.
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

    // The trailing 01 is the `true` that follows the header in the aggregate.
    QTest::newRow("CloseSession") << uaEncodeCloseSessionRequest({header(7), true})
                                  << hex(QByteArray("0100d901").append(kHeader7).append("01"));

    // Only the node id is given, so the expected bytes fix the defaults the encoder fills in for
    // the rest of the browse description.
    UaBrowseRequest browse;
    browse.header = header(7);
    browse.nodesToBrowse.append({UaNodeId{0, UaIds::ObjectsFolder}});
    QTest::newRow("Browse Objects") << uaEncodeBrowseRequest(browse)
                                    << hex(QByteArray("01000f02")
                                               .append(kHeader7)
                                               .append("0000 0000000000000000 00000000 00000000 01000000"
                                                       "0055 00000000 0021 01 00000000 3f000000"));

    // A two-byte continuation point is sent with its length prefix of 2, after the `false` flag
    // byte.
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

    // The request's numbers follow the header in aggregate order. The 1000 becomes e8030000, which
    // shows that unsigned integers are written little-endian.
    UaCreateSubscriptionRequest subscription{header(7), 100, 30, 5, 1000, true, 7};
    QTest::newRow("CreateSubscription")
        << uaEncodeCreateSubscriptionRequest(subscription)
        << hex(QByteArray("01001303")
                   .append(kHeader7)
                   .append("0000000000005940 1e000000 05000000 e8030000 01 07"));

    // The id 0x01020304 encodes as 04030201, which makes any byte-order slip visible in the hex
    // comparison.
    QTest::newRow("DeleteSubscriptions")
        << uaEncodeDeleteSubscriptionsRequest({header(7), {3, 0x01020304}})
        << hex(QByteArray("01004f03").append(kHeader7).append("02000000 03000000 04030201"));

    // Two items: one left mostly at defaults, and one with every optional field set. The defaults
    // must encode identically to the explicit values the second item overrides.
    UaCreateMonitoredItemsRequest items;
    items.header = header(7);
    items.subscriptionId = 9;
    UaMonitoredItemCreateRequest reported;
    reported.itemToMonitor.nodeId = UaNodeId{2, QStringLiteral("A")};
    reported.clientHandle = 42;
    reported.samplingInterval = 250;
    UaMonitoredItemCreateRequest sampled;
    sampled.itemToMonitor.nodeId = UaNodeId{2, 1001u};
    sampled.monitoringMode = UaMonitoringMode::Sampling;
    sampled.clientHandle = 43;
    // A negative sampling interval must pass through unchanged as a Double, giving
    // 000000000000f0bf.
    sampled.samplingInterval = -1;
    // Filter type 724 encodes as d402, and its 16-byte binary body is copied verbatim behind the
    // length 10000000. The first item, which has no filter, yields the null extension object 0000
    // 00.
    sampled.filter = {UaNodeId{0, 724u}, UaExtensionObject::Body::Binary,
                      hex("01000000 00000000 0000000000000000")};
    sampled.queueSize = 5;
    sampled.discardOldest = false;
    items.itemsToCreate = {reported, sampled};
    QTest::newRow("CreateMonitoredItems")
        << uaEncodeCreateMonitoredItemsRequest(items)
        << hex(QByteArray("0100ef02")
                   .append(kHeader7)
                   .append("09000000 02000000 02000000"
                           "03 0200 01000000 41 0d000000 ffffffff 0000 ffffffff" // reported item
                           "02000000 2a000000 0000000000406f40 0000 00 01000000 01"
                           "01 02 e903 0d000000 ffffffff 0000 ffffffff" // sampled item
                           "01000000 2b000000 000000000000f0bf"
                           "0100d402 01 10000000 01000000 00000000 0000000000000000 05000000 00"));

    QTest::newRow("DeleteMonitoredItems")
        << uaEncodeDeleteMonitoredItemsRequest({header(7), 9, {1, 2}})
        << hex(QByteArray("01000d03").append(kHeader7).append("09000000 02000000 01000000 02000000"));

    // Each acknowledgement is a pair of subscription id and sequence number, so two of them take a
    // count plus four UInt32 fields.
    QTest::newRow("Publish acknowledging two")
        << uaEncodePublishRequest({header(7), {{9, 5}, {9, 6}}})
        << hex(QByteArray("01003a03")
                   .append(kHeader7)
                   .append("02000000 09000000 05000000 09000000 06000000"));
    // An empty acknowledgement list still needs its zero count, not -1.
    QTest::newRow("Publish acknowledging none")
        << uaEncodePublishRequest({header(7), {}})
        << hex(QByteArray("01003a03").append(kHeader7).append("00000000"));

    // Both values go inside DataValues. The first item has no index range, so the range encodes as
    // null; the second carries the range "1".
    UaWriteRequest write;
    write.header = header(7);
    UaDataValue number;
    number.value = UaVariant::scalar(20.5);
    UaDataValue flag;
    flag.value = UaVariant::scalar(true);
    write.nodesToWrite = {
        {UaNodeId{2, 1001u}, UaIds::AttributeValue, {}, number},
        {UaNodeId{2, QStringLiteral("A")}, UaIds::AttributeValue, QStringLiteral("1"), flag}};
    QTest::newRow("Write") << uaEncodeWriteRequest(write)
                           << hex(QByteArray("0100a102")
                                      .append(kHeader7)
                                      .append("02000000"
                                              "01 02 e903 0d000000 ffffffff 01 0b 0000000000803440"
                                              "03 0200 01000000 41 0d000000 01000000 31 01 01 01"));

    // The empty locale list is written as a count of zero, and the single server URI as a
    // one-element list.
    QTest::newRow("FindServers")
        << uaEncodeFindServersRequest({header(7), QStringLiteral("opc.tcp://h"), {}, {QStringLiteral("u")}})
        << hex(QByteArray("0100a601")
                   .append(kHeader7)
                   .append("0b000000 6f70632e7463703a2f2f68 00000000 01000000 01000000 75"));
}

void TestUaServices::requests()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QByteArray, expected);
    // Both sides are rendered as spaced hex, so a mismatch is printed as readable field groups
    // instead of raw bytes.
    QCOMPARE(encoded.toHex(' '), expected.toHex(' '));
}

void TestUaServices::readResponse()
{
    // Two results: a DataValue holding the Double 20.5, and one that carries only the status
    // 0x80340000 and no value.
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
    // The second result's value field is absent, so its variant must test false.
    QVERIFY(!response->results[1].value);
    QCOMPARE(response->results[1].status, UaStatusCode{0x80340000});

    // Every shorter body is refused, never read past its end.
    for (qsizetype size = 0; size < body.size(); ++size)
        QVERIFY(!uaDecodeReadResponse(body.left(size), &error));
}

// One result with the continuation point abcd and one reference to ns=2;i=2001. The browse name
// and display name are both "Running".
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
    // Byte 2 is the low byte of the little-endian encoding id, so it turns 0x0212 (530) into
    // 0x0218 (536). The decoder must reject that body by its id.
    next[2] = char(0x18);
    QVERIFY2(uaDecodeBrowseNextResponse(next, &error), qPrintable(error));
    QVERIFY(!uaDecodeBrowseResponse(next, &error));
    QCOMPARE(error, QStringLiteral("expected the message 530, got i=536"));
}

// Writes a response with the same helper the program uses for endpoints, then decodes it. The
// writer and reader must agree on every field, including the token list with a per-token policy
// URI.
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
    // The count of 2 must match the two descriptions written after it; otherwise the decoder
    // reports either a short body or trailing bytes.
    encoder.writeInt32(2);
    uaWriteEndpointDescription(encoder, endpoint);
    uaWriteEndpointDescription(encoder, endpoint);
    QString error;
    const auto response = uaDecodeGetEndpointsResponse(body, &error);
    QVERIFY2(response, qPrintable(error));
    QCOMPARE(response->endpoints, (QList<UaEndpointDescription>{endpoint, endpoint}));
}

// Each row is a Read answer the decoder must refuse, together with a fragment of the expected
// reason.
void TestUaServices::refusals_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    // A ServiceFault is only a response header. Its 0x80340000 result must be reported by name,
    // even though the Read decoder asked for a different message.
    QTest::newRow("ServiceFault") << hex("01008d01 0000000000000000 05000000 00003480 00 ffffffff 000000")
                                  << QStringLiteral("the server refused the request: BadNodeIdUnknown");
    // A bad service result in an otherwise well-formed Read answer is refused with the same
    // wording as a ServiceFault.
    QTest::newRow("bad service result")
        << hex("01007a02 0000000000000000 05000000 00003480 00 ffffffff 000000 00000000 00000000")
        << QStringLiteral("the server refused the request: BadNodeIdUnknown");
    // A count of 0x7fffffff with one byte left must be refused from the remaining size before
    // anything is read or allocated.
    QTest::newRow("count past the end")
        << hex(QByteArray("01007a02").append(kResponse5).append("ffffff7f 00")) << QStringLiteral("array");
    // Empty results and diagnostics are both complete, so the single extra byte is the only
    // problem left.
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
    // The match ignores case and needs only a fragment, so "array" matches the decoder's longer
    // wording about element counts.
    QVERIFY2(actual.contains(error, Qt::CaseInsensitive), qPrintable(actual));
}

void TestUaServices::requestHandle()
{
    // The handle is read from the header alone, without decoding the rest of the body.
    QCOMPARE(uaResponseRequestHandle(hex(QByteArray("01007a02").append(kResponse5))), 5u);
    QCOMPARE(uaBodyEncodingId(hex("01007a02")), UaEncodingId::ReadResponse);
    // A body too short to hold a header gives handle 0 instead of an error.
    QCOMPARE(uaResponseRequestHandle(hex("0100")), 0u);
}

void TestUaServices::writeRequestRefusesAWrongValue()
{
    UaDataValue wrong;
    // The variant declares Double but holds a string. The encoder must refuse the value rather
    // than write bytes that do not match the declared type.
    wrong.value = UaVariant{UaBuiltin::Double, false, {QStringLiteral("20.5")}, {}};
    QString error;
    QVERIFY(
        uaEncodeWriteRequest({header(7), {{UaNodeId{2, 1001u}, UaIds::AttributeValue, {}, wrong}}}, &error)
            .isEmpty());
    QVERIFY2(error.contains(QStringLiteral("in a Variant of")), qPrintable(error));
}

void TestUaServices::subscriptionResponses()
{
    QString error;
    UaResponseHeader head;
    head.requestHandle = 5;

    // Each decoder is checked against the hand-written body of the same name, and every response
    // is compared whole with the expected value.
    const auto subscription = uaDecodeCreateSubscriptionResponse(hex(kCreateSubscription), &error);
    QVERIFY2(subscription, qPrintable(error));
    QCOMPARE(*subscription, (UaCreateSubscriptionResponse{head, 7, 100, 30, 5}));

    const auto deleted = uaDecodeDeleteSubscriptionsResponse(hex(kDeleteSubscriptions), &error);
    QVERIFY2(deleted, qPrintable(error));
    QCOMPARE(deleted->results, (QList<UaStatusCode>{{0}, {0x80280000}}));

    const auto items = uaDecodeCreateMonitoredItemsResponse(hex(kCreateMonitoredItems), &error);
    QVERIFY2(items, qPrintable(error));
    QCOMPARE(items->results, (QList<UaMonitoredItemCreateResult>{{{0}, 1, 100, 1}, {{0x80340000}, 0, 0, 0}}));

    const auto removed = uaDecodeDeleteMonitoredItemsResponse(hex(kDeleteMonitoredItems), &error);
    QVERIFY2(removed, qPrintable(error));
    QCOMPARE(removed->results, QList<UaStatusCode>{{0}});

    const auto written = uaDecodeWriteResponse(hex(kWrite), &error);
    QVERIFY2(written, qPrintable(error));
    QCOMPARE(written->results, (QList<UaStatusCode>{{0}, {0x80740000}}));

    const auto servers = uaDecodeFindServersResponse(hex(kFindServers), &error);
    QVERIFY2(servers, qPrintable(error));
    QCOMPARE(servers->servers.size(), 1);
    const UaApplicationDescription& server = servers->servers[0];
    QCOMPARE(server.applicationUri, QStringLiteral("urn:p"));
    // productUri was written as null, so it must stay null, not become an empty string.
    QVERIFY(server.productUri.isNull());
    QCOMPARE(server.applicationName.text, QStringLiteral("Peer"));
    QCOMPARE(server.applicationType, UaApplicationType::Server);
    QCOMPARE(server.discoveryUrls, QStringList{QStringLiteral("opc.tcp://h")});
}

// kPublish mixes three kinds of notification and one unknown to the test. Only data changes and
// the status change are expected to come through.
void TestUaServices::publishResponse()
{
    QString error;
    const auto response = uaDecodePublishResponse(hex(kPublish), &error);
    QVERIFY2(response, qPrintable(error));
    QCOMPARE(response->header.requestHandle, 5u);
    QCOMPARE(response->subscriptionId, 7u);
    // The available sequence numbers are copied in their wire order.
    QCOMPARE(response->availableSequenceNumbers, (QList<quint32>{3, 4}));
    QVERIFY(response->moreNotifications);
    QCOMPARE(response->results, QList<UaStatusCode>{{0}});

    const UaNotificationMessage& message = response->notificationMessage;
    QCOMPARE(message.sequenceNumber, 4u);
    QCOMPARE(message.publishTime, UaDateTime{0x01D9000000000000});
    QVERIFY(!message.isKeepAlive);
    QCOMPARE(message.statusChange, UaStatusCode{0x800A0000});

    UaDataValue first;
    first.value = UaVariant::scalar(20.5);
    first.sourceTimestamp = UaDateTime{10};
    UaDataValue second;
    second.status = UaStatusCode{0x40000000};
    UaDataValue third;
    third.value = UaVariant::scalar(qint32(-1));
    // The data changes of both DataChangeNotifications are joined in wire order, and the event
    // list in between adds nothing. Fields absent on the wire keep their defaults, as with
    // `third`'s missing timestamp.
    QCOMPARE(message.dataChanges, (QList<UaMonitoredItemNotification>{{1, first}, {2, second}, {3, third}}));
}

// A message without notifications is flagged as a keep-alive, yet its sequence number 5 is still
// reported.
void TestUaServices::keepAlive()
{
    QString error;
    const auto response = uaDecodePublishResponse(hex(kKeepAlive), &error);
    QVERIFY2(response, qPrintable(error));
    QVERIFY(response->notificationMessage.isKeepAlive);
    QCOMPARE(response->notificationMessage.sequenceNumber, 5u);
    QVERIFY(response->notificationMessage.dataChanges.isEmpty());
    QVERIFY(!response->notificationMessage.statusChange);
    QVERIFY(!response->moreNotifications);
}

// Rows with a nonzero serviceResult are answers the server refused. Rows with 0 have a Good header
// but a broken body, so the decoder fails while the header stays readable.
void TestUaServices::publishRefusals_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::addColumn<quint32>("serviceResult");

    const QByteArray head = QByteArray("01003d03").append(kResponse5);
    // Header plus subscription 7, no available sequence numbers, moreNotifications false, sequence
    // number 4 and a publish time. Each row appends its own notification list.
    const QByteArray message = QByteArray(head).append("07000000 00000000 00 04000000 000000000000d901");
    // Builds a complete Publish answer with the given service result, and expects the error to
    // name that status through uaStatusName.
    const auto refused = [&](const char* name, quint32 status) {
        // For example, 0x80780000 becomes "80780000". The loop below takes the pairs at offsets 6,
        // 4, 2 and 0, giving "00007880", the little-endian form written into the header.
        const QByteArray bytes = QByteArray::number(status, 16).rightJustified(8, '0');
        QByteArray code; // little-endian
        for (int i = 6; i >= 0; i -= 2)
            code.append(bytes.mid(i, 2));
        QTest::newRow(name) << hex(QByteArray("01003d03 0000000000000000 05000000")
                                       .append(code)
                                       .append("00 00000000 000000"
                                               "00000000 00000000 00 00000000 0000000000000000 00000000"
                                               "00000000 00000000"))
                            << QStringLiteral("the server refused the request: %1").arg(uaStatusName(status))
                            << status;
    };
    refused("BadTooManyPublishRequests", 0x80780000);
    refused("BadNoSubscription", 0x80790000);
    refused("BadTimeout", 0x800A0000);
    // A ServiceFault instead of a PublishResponse must still yield the status name and the service
    // result.
    QTest::newRow("ServiceFault") << hex("01008d01 0000000000000000 05000000 00007880 00 00000000 000000")
                                  << QStringLiteral(
                                         "the server refused the request: BadTooManyPublishRequests")
                                  << 0x80780000u;

    // The extension body claims 39 bytes, but only the 4 bytes of the count that follows are left.
    QTest::newRow("notification cut short")
        << hex(QByteArray(message).append("01000000 01002b03 01 27000000 02000000"))
        << QStringLiteral("39 bytes needed, 4 left") << 0u;
    // The body is 8 bytes long but claims 1000 data changes with only 4 bytes left, so the check
    // runs against the notification's own body, not the whole message.
    QTest::newRow("data change count past its bytes")
        << hex(QByteArray(message).append(
               "01000000 01002b03 01 08000000 e8030000 00000000 00000000 00000000"))
        << QStringLiteral("in a DataChangeNotification: array of 1000 elements in 4 bytes") << 0u;
    // A count of 65535 notifications is refused against the 8 bytes that remain.
    QTest::newRow("notification count past the end")
        << hex(QByteArray(message).append("ffff0000 00000000 00000000"))
        << QStringLiteral("array of 65535 elements in 8 bytes") << 0u;
    // The status change body is 6 bytes long, but its status and diagnostics use only 5 of them.
    QTest::newRow("bytes after a notification")
        << hex(QByteArray(message).append("01000000 01003403 01 06000000 00000a80 00 00 00000000 00000000"))
        << QStringLiteral("in a StatusChangeNotification: 1 bytes after the notification") << 0u;
    // Encoding byte 3 is neither of the body encodings the decoder knows, so it is refused instead
    // of skipped.
    QTest::newRow("unknown body encoding")
        << hex(QByteArray(message).append("01000000 01002b03 03 00000000 00000000"))
        << QStringLiteral("unknown ExtensionObject encoding 3") << 0u;
    // This is the Publish request's id (826) in place of the response's (829).
    QTest::newRow("another message") << hex(QByteArray("01003a03").append(kResponse5))
                                     << QStringLiteral("expected the message 829, got i=826") << 0u;
}

void TestUaServices::publishRefusals()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(quint32, serviceResult);
    QString actual;
    QVERIFY(!uaDecodePublishResponse(body, &actual));
    QVERIFY2(actual.contains(error), qPrintable(actual));
    // The session still learns which request was answered, and how.
    QCOMPARE(uaResponseRequestHandle(body), 5u);
    // Refused answers report their status, while broken bodies under a Good header report 0.
    QCOMPARE(uaResponseServiceResult(body), serviceResult);
}

// Each row names the decoder to drive through decodes() and the well-formed body it must accept.
void TestUaServices::cutShort_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("CreateSubscription") << QByteArray("CreateSubscription") << hex(kCreateSubscription);
    QTest::newRow("DeleteSubscriptions") << QByteArray("DeleteSubscriptions") << hex(kDeleteSubscriptions);
    QTest::newRow("CreateMonitoredItems") << QByteArray("CreateMonitoredItems") << hex(kCreateMonitoredItems);
    QTest::newRow("DeleteMonitoredItems") << QByteArray("DeleteMonitoredItems") << hex(kDeleteMonitoredItems);
    QTest::newRow("Publish") << QByteArray("Publish") << hex(kPublish);
    QTest::newRow("keep-alive") << QByteArray("Publish") << hex(kKeepAlive);
    QTest::newRow("Write") << QByteArray("Write") << hex(kWrite);
    QTest::newRow("FindServers") << QByteArray("FindServers") << hex(kFindServers);
}

void TestUaServices::cutShort()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, body);
    QString error;
    QVERIFY2(decodes(message, body, &error), qPrintable(error));
    // Every shorter body is refused with a reason, and so is one with a byte too many.
    for (qsizetype size = 0; size < body.size(); ++size) {
        // Cleared first so a reason left over from the previous size cannot satisfy the check
        // below.
        error.clear();
        QVERIFY2(!decodes(message, body.left(size), &error), qPrintable(QString::number(size)));
        QVERIFY(!error.isEmpty());
    }
    // One trailing zero byte must be refused with an exact message. This shows the decoder checks
    // that the whole body was used.
    QVERIFY(!decodes(message, QByteArray(body).append('\0'), &error));
    QCOMPARE(error, QStringLiteral("1 bytes after the message"));
}

// One Publish answer with 1000 Double data changes, decoded repeatedly to time the decoder.
void TestUaServices::publishSpeed()
{
    const QByteArray body = publishOf(1000);
    QString error;
    qsizetype changes = 0;
    // The benchmark body may run several times. `changes` keeps the count from the last run, so
    // the check after the loop confirms the timed decodes succeeded.
    QBENCHMARK
    {
        const auto response = uaDecodePublishResponse(body, &error);
        changes = response ? response->notificationMessage.dataChanges.size() : 0;
    }
    QCOMPARE(changes, 1000);
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestUaServices)
#include "tst_uaservices.moc"
