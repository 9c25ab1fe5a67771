// opc.tcp framing and the secure channel with SecurityPolicy None: the handshake messages against known
// bytes, the chunk reader fed in arbitrary pieces, chunking within the negotiated limits, and every
// broken rule on receipt ending the channel with a clear error.
#include "uasecurechannel.h"
#include "uastatus.h"

#include <QtTest>

namespace {

// Spaces only group the digits for reading and are removed before fromHex.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Wraps raw bytes as a UaChunk for functions that take a parsed chunk; when the header does not
// parse, a default header is used and the error dropped, so the bytes still reach the code under
// test, as the broken security header row needs.
UaChunk chunkOf(const QByteArray& bytes)
{
    QString error;
    const auto header = UaChunkHeader::parse(bytes, &error);
    return UaChunk{header.value_or(UaChunkHeader{}), bytes};
}

// The server's ACK with the same size for both buffers; maxMessage and maxChunks default to 0, and
// negotiation shows they become the channel's send limits unchanged.
UaAcknowledge serverAck(quint32 buffers = 65535, quint32 maxMessage = 0, quint32 maxChunks = 0)
{
    return UaAcknowledge{0, buffers, buffers, maxMessage, maxChunks};
}

// A chunk as the server writes it: the symmetric header unless a policy URI is given.
QByteArray serverChunk(const char* type, char chunkType, quint32 channelId, quint32 tokenId, quint32 sequence,
                       quint32 requestId, const QByteArray& body, const QString& policyUri = QString())
{
    // The size field is written as 0 and filled in by uaPatchChunkSize once the body is appended.
    // With a policy URI the header is the asymmetric one, the URI followed by two empty
    // ByteStrings, otherwise only the token id; the sequence number and request id follow in both
    // cases.
    QByteArray out(type, 3);
    out.append(chunkType);
    UaEncoder encoder(&out);
    encoder.writeUInt32(0);
    encoder.writeUInt32(channelId);
    if (!policyUri.isNull()) {
        encoder.writeString(policyUri);
        encoder.writeByteString({});
        encoder.writeByteString({});
    } else {
        encoder.writeUInt32(tokenId);
    }
    encoder.writeUInt32(sequence);
    encoder.writeUInt32(requestId);
    out.append(body);
    uaPatchChunkSize(&out);
    return out;
}

// The token carries the given channel and token ids, a UaDateTime of 1 and a lifetime of 600000;
// tests renew by calling this again with a new token id.
UaOpenSecureChannelResponse openResponse(quint32 channelId, quint32 tokenId)
{
    UaOpenSecureChannelResponse response;
    response.header.requestHandle = 1;
    response.token = UaChannelSecurityToken{channelId, tokenId, UaDateTime{1}, 600000};
    response.serverNonce = QByteArray("");
    return response;
}

// A channel past HEL/ACK and OPN, on channel 7 with token 3; the server's next sequence number is 2.
std::unique_ptr<UaSecureChannel> openChannel(UaTransportLimits limits = {}, UaAcknowledge ack = serverAck())
{
    // The steps run in order: acknowledge, receive the server's OPN final chunk (sequence 1,
    // request 1), decode its body, then setToken. Any failure returns nullptr, so callers QVERIFY
    // the pointer before use.
    auto channel = std::make_unique<UaSecureChannel>(limits);
    QString error;
    if (!channel->acknowledge(ack, &error)) return nullptr;
    const auto message = channel->receive(
        chunkOf(serverChunk("OPN", 'F', 7, 0, 1, 1, uaEncodeOpenSecureChannelResponse(openResponse(7, 3)),
                            kUaSecurityPolicyNone)),
        &error);
    if (!message) return nullptr;
    const auto response = uaDecodeOpenSecureChannelResponse(message->body, &error);
    if (!response) return nullptr;
    channel->setToken(response->token);
    return channel;
}

} // namespace

class TestUaChannel : public QObject
{
    Q_OBJECT
private slots:
    void helloBytes();
    void acknowledgeAndErrorDecoded();
    void errorTextNamesTheStatus_data();
    void errorTextNamesTheStatus();
    void readerCutsAnySplit_data();
    void readerCutsAnySplit();
    void readerRefuses_data();
    void readerRefuses();
    void negotiation_data();
    void negotiation();
    void openRequestBytes();
    void openResponseSetsTheChannel();
    void openRefusedByTheServer_data();
    void openRefusedByTheServer();
    void closeRequestCarriesTheToken();
    void multiChunkRoundTrip_data();
    void multiChunkRoundTrip();
    void sendLimits_data();
    void sendLimits();
    void receiveRulesEndTheChannel_data();
    void receiveRulesEndTheChannel();
    void abortedMessage();
    void sequenceNumbersWrap();
    void renewedTokenOverlapsTheOldOne();
};

void TestUaChannel::helloBytes()
{
    // OPC 10000-6 7.1.2.3: five UInt32 and the endpoint URL, after the eight-byte header.
    UaSecureChannel channel;
    // Compared as spaced hex so a mismatch shows the bytes; the same output is then decoded back,
    // which also shows the default maximum message size of 16 MiB.
    QCOMPARE(channel.hello(QStringLiteral("opc.tcp://h:4840")).toHex(' '),
             hex("48454c46 30000000 00000000 ffff0000 ffff0000 00000001 00000000 10000000"
                 "6f70632e7463703a2f2f683a34383430")
                 .toHex(' '));
    QString error;
    const auto hello = uaDecodeHello(chunkOf(channel.hello(QStringLiteral("opc.tcp://h:4840"))), &error);
    QVERIFY2(hello, qPrintable(error));
    QCOMPARE(hello->endpointUrl, QStringLiteral("opc.tcp://h:4840"));
    QCOMPARE(hello->maxMessageSize, 16u * 1024 * 1024);
}

void TestUaChannel::acknowledgeAndErrorDecoded()
{
    // 7.1.2.4 and 7.1.2.5.
    QString error;
    // Decoding and then encoding again must give the identical bytes, for the ACK and the ERR
    // alike.
    const QByteArray ack = hex("41434b46 1c000000 00000000 00000100 00200000 00004000 05000000");
    const auto decoded = uaDecodeAcknowledge(chunkOf(ack), &error);
    QVERIFY2(decoded, qPrintable(error));
    QVERIFY(*decoded == (UaAcknowledge{0, 65536, 8192, 4194304, 5}));
    QCOMPARE(uaEncodeAcknowledge(*decoded), ack);

    const QByteArray err = hex("45525246 17000000 00008080 07000000 746f6f20626967");
    const auto transportError = uaDecodeError(chunkOf(err), &error);
    QVERIFY2(transportError, qPrintable(error));
    // The text is the status name, its code in hex, then the reason after a colon.
    QCOMPARE(transportError->text(), QStringLiteral("BadTcpMessageTooLarge (0x80800000): too big"));
    QCOMPARE(uaEncodeError(*transportError), err);

    // A field too many or too few is refused.
    QVERIFY(!uaDecodeAcknowledge(chunkOf(ack + hex("00")), &error));
    QVERIFY(error.contains(QStringLiteral("after the message")));
}

void TestUaChannel::errorTextNamesTheStatus_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("good") << 0u << "Good (0x00000000)";
    QTest::newRow("decoding") << 0x80070000u << "BadDecodingError (0x80070000)";
    QTest::newRow("channel unknown") << 0x807F0000u << "BadTcpSecureChannelUnknown (0x807F0000)";
    QTest::newRow("closed") << 0x80860000u << "BadSecureChannelClosed (0x80860000)";
    QTest::newRow("policy") << 0x80550000u << "BadSecurityPolicyRejected (0x80550000)";
    // Bits in the low word stay in the printed number while the name is still found; a code with
    // no name prints only its hex value.
    QTest::newRow("info bits kept in the number") << 0x80340400u << "BadNodeIdUnknown (0x80340400)";
    QTest::newRow("unnamed") << 0x81FF0000u << "0x81FF0000";
}

void TestUaChannel::errorTextNamesTheStatus()
{
    QFETCH(quint32, code);
    QFETCH(QString, text);
    QCOMPARE(uaStatusText(code), text);
    // With an empty reason, a transport error's text is just the status text.
    QCOMPARE((UaTransportError{{code}, QString()}.text()), text);
}

void TestUaChannel::readerCutsAnySplit_data()
{
    // The list of sizes is cycled with piece % pieces.size(); 1 << 20 is larger than the whole
    // stream, so that row feeds it in one piece.
    QTest::addColumn<QList<int>>("pieces"); // sizes, repeated until the stream is used up
    QTest::newRow("all at once") << QList<int>{1 << 20};
    QTest::newRow("byte by byte") << QList<int>{1};
    QTest::newRow("threes") << QList<int>{3};
    QTest::newRow("sevens") << QList<int>{7};
    QTest::newRow("header split") << QList<int>{5, 11, 2};
    QTest::newRow("irregular") << QList<int>{13, 1, 64, 2, 200, 9};
    QTest::newRow("chunk and a half") << QList<int>{50, 25};
}

void TestUaChannel::readerCutsAnySplit()
{
    QFETCH(QList<int>, pieces);
    UaSecureChannel channel;
    QString error;
    // The 8192 ACK comes first so the 20000-byte request is split; sent holds HEL, ACK and ERR,
    // one OPN chunk and three MSG chunks, which the QCOMPARE below pins down.
    QVERIFY(channel.acknowledge(serverAck(8192), &error));
    QList<QByteArray> sent = {channel.hello(QStringLiteral("opc.tcp://localhost:4840")),
                              uaEncodeAcknowledge(serverAck()),
                              uaEncodeError({{0x80820000}, QStringLiteral("boom")})};
    sent += channel.openRequest({}, 1, &error);
    sent += channel.request(QByteArray(20000, 'x'), 2, &error);
    QCOMPARE(sent.size(), 3 + 1 + 3);
    const QByteArray stream = sent.join();

    // A limit of 65535 admits every chunk. After each piece the loop takes every complete chunk,
    // checks that its header size equals its byte count, and requires the reader not to have
    // failed; at the end the chunks equal what was sent and nothing is left buffered.
    UaChunkReader reader(65535);
    QList<QByteArray> received;
    for (qsizetype at = 0, piece = 0; at < stream.size(); ++piece) {
        const qsizetype size = std::min<qsizetype>(pieces[piece % pieces.size()], stream.size() - at);
        reader.append(QByteArrayView(stream).sliced(at, size));
        at += size;
        while (const auto chunk = reader.next()) {
            QCOMPARE(chunk->header.size, quint32(chunk->bytes.size()));
            received.append(chunk->bytes);
        }
        QVERIFY2(!reader.failed(), qPrintable(reader.error()));
    }
    QCOMPARE(received, sent);
    QCOMPARE(reader.buffered(), 0);
}

void TestUaChannel::readerRefuses_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error");
    QTest::newRow("unknown type") << hex("58595a46 20000000") << "unknown message type";
    QTest::newRow("HEL in chunks") << hex("48454c43 30000000") << "chunk type 0x43 on HEL";
    QTest::newRow("unknown chunk type") << hex("4d534758 30000000") << "chunk type 0x58 on MSG";
    QTest::newRow("shorter than its fields") << hex("4d534746 0c000000") << "too short";
    QTest::newRow("size below the header") << hex("41434b46 04000000") << "too short";
    // Refused on the header alone, before the rest is waited for or buffered.
    QTest::newRow("over the limit") << hex("4d534746 01000100")
                                    << "65537 bytes is over the negotiated limit of 65535";
    QTest::newRow("huge") << hex("4d534746 ffffffff") << "over the negotiated limit";
}

void TestUaChannel::readerRefuses()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    UaChunkReader reader(65535);
    reader.append(bytes);
    // Only eight header bytes are given, so next must fail rather than wait for the rest;
    // afterwards even a valid ACK is refused.
    QVERIFY(!reader.next());
    QVERIFY(reader.failed());
    QVERIFY2(reader.error().contains(error), qPrintable(reader.error()));
    // A failed stream stays failed.
    reader.append(uaEncodeAcknowledge(serverAck()));
    QVERIFY(!reader.next());
}

void TestUaChannel::negotiation_data()
{
    QTest::addColumn<UaAcknowledge>("ack");
    QTest::addColumn<quint32>("sendChunkSize");
    QTest::addColumn<QString>("error");
    // Going by the rows, the ACK's second field is the server's receive buffer and the third its
    // send buffer. The send chunk size is the smaller of our 65535 and the server's receive size:
    // 8192 gives 8192, 1 << 20 gives 65535. A receive size under 8192, or a send size over our
    // 65535, fails.
    QTest::newRow("same sizes") << serverAck(65535, 1000000, 10) << 65535u << QString();
    QTest::newRow("server receives less") << UaAcknowledge{0, 8192, 8192, 0, 0} << 8192u << QString();
    QTest::newRow("server receives more") << UaAcknowledge{0, 1 << 20, 65535, 0, 0} << 65535u << QString();
    QTest::newRow("server buffer too small") << UaAcknowledge{0, 4096, 8192, 0, 0} << 0u << "below 8192";
    QTest::newRow("server sends more than asked")
        << UaAcknowledge{0, 65535, 65536, 0, 0} << 0u << "more than the 65535 asked for";
}

void TestUaChannel::negotiation()
{
    QFETCH(UaAcknowledge, ack);
    QFETCH(quint32, sendChunkSize);
    QFETCH(QString, error);
    UaSecureChannel channel;
    QString actual;
    // acknowledge must succeed exactly when no error is expected; contains with an empty fragment
    // is always true, so the message check also holds on success rows.
    QCOMPARE(channel.acknowledge(ack, &actual), error.isEmpty());
    QVERIFY2(actual.contains(error), qPrintable(actual));
    if (!error.isEmpty()) return;
    QCOMPARE(channel.sendChunkSize(), sendChunkSize);
    QCOMPARE(channel.maxSendMessageSize(), ack.maxMessageSize);
    QCOMPARE(channel.maxSendChunkCount(), ack.maxChunkCount);
}

void TestUaChannel::openRequestBytes()
{
    // 6.7.2 and 6.7.4: the asymmetric header with the None policy URI and no certificates, the sequence
    // header, then OpenSecureChannelRequest (encoding id 446) as OPC 10000-4 5.5.2 lists its fields.
    UaSecureChannel channel;
    QString error;
    QVERIFY(channel.acknowledge(serverAck(), &error));
    UaOpenSecureChannelRequest request;
    request.header.timestamp = UaDateTime{116444736000000000LL};
    request.header.requestHandle = 1;
    request.header.timeoutHint = 10000;
    request.clientNonce = QByteArray("");
    const QList<QByteArray> chunks = channel.openRequest(request, 7, &error);
    QCOMPARE(chunks.size(), 1);
    const QByteArray expected =
        hex("4f504e46 84000000 00000000"
            "2f000000 "
            "687474703a2f2f6f7063666f756e646174696f6e2e6f72672f55412f5365637572697479506f6c696379234e6f6e65"
            "ffffffff ffffffff 01000000 07000000"
            "0100be01"
            "0000 00803ed5deb19d01 01000000 00000000 ffffffff 10270000 000000"
            "00000000 00000000 01000000 00000000 c0270900");
    QCOMPARE(chunks[0].toHex(' '), expected.toHex(' '));

    UaChunkReader reader;
    reader.append(chunks[0]);
    const auto chunk = reader.next();
    QVERIFY(chunk);
    // The body offset is the 8-byte header, the channel id, the URI length, the 47 bytes of the
    // None policy URI, two empty certificate lengths and the 8-byte sequence header; the decoded
    // request must equal the one sent.
    const qsizetype bodyAt = 8 + 4 + 4 + 47 + 4 + 4 + 8;
    const auto decoded =
        uaDecodeOpenSecureChannelRequest(QByteArrayView(chunk->bytes).sliced(bodyAt), &error);
    QVERIFY2(decoded, qPrintable(error));
    QVERIFY(*decoded == request);
}

void TestUaChannel::openResponseSetsTheChannel()
{
    const auto channel = openChannel();
    QVERIFY(channel);
    QCOMPARE(channel->channelId(), 7u);
    QCOMPARE(channel->tokenId(), 3u);
    QString error;
    // A short body fits in one chunk sent on the channel, token and request id that openChannel
    // and this call set.
    const QList<QByteArray> chunks = channel->request(QByteArray("body"), 9, &error);
    QCOMPARE(chunks.size(), 1);
    // MSG F, size, channel 7, token 3, sequence 1 (the first the client sends after none), request 9.
    QCOMPARE(chunks[0].toHex(' '),
             hex("4d534746 1c000000 07000000 03000000 01000000 09000000 626f6479").toHex(' '));
}

void TestUaChannel::openRefusedByTheServer_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    UaResponseHeader fault;
    fault.serviceResult = UaStatusCode{0x80550000};
    QTest::newRow("service fault") << uaEncodeServiceFault(fault)
                                   << "a fault: BadSecurityPolicyRejected (0x80550000)";
    UaOpenSecureChannelResponse bad = openResponse(7, 3);
    bad.header.serviceResult = UaStatusCode{0x80530000};
    QTest::newRow("bad result") << uaEncodeOpenSecureChannelResponse(bad)
                                << "refused the channel: BadRequestTypeInvalid (0x80530000)";
    // A CloseSecureChannelRequest body where the response is expected; the error names both
    // encoding ids.
    QTest::newRow("other message") << uaEncodeCloseSecureChannelRequest({})
                                   << "expected the message 449, got i=452";
    // One byte short of a valid response, so the decoder runs out of input.
    QTest::newRow("truncated") << uaEncodeOpenSecureChannelResponse(openResponse(7, 3)).chopped(1)
                               << "bytes needed";
    QTest::newRow("hostile string table")
        << hex("0100c101 0000000000000000 01000000 00000000 00 ffffff0f") << "over the limit";
}

void TestUaChannel::openRefusedByTheServer()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QString actual;
    // Every row must fail to decode, with the error containing the row's fragment.
    QVERIFY(!uaDecodeOpenSecureChannelResponse(body, &actual));
    QVERIFY2(actual.contains(error), qPrintable(actual));
}

void TestUaChannel::closeRequestCarriesTheToken()
{
    const auto channel = openChannel();
    QVERIFY(channel);
    QString error;
    UaCloseSecureChannelRequest request;
    request.header.requestHandle = 5;
    // Request id 4; bytes 8 to 23 hold the channel, token, sequence number and request id, and the
    // body starts at 24.
    const QList<QByteArray> chunks = channel->closeRequest(request, 4, &error);
    QCOMPARE(chunks.size(), 1);
    QVERIFY(chunks[0].startsWith(hex("434c4f46")));
    QCOMPARE(chunks[0].mid(8, 16), hex("07000000 03000000 01000000 04000000"));
    const auto decoded = uaDecodeCloseSecureChannelRequest(chunks[0].mid(24), &error);
    QVERIFY2(decoded, qPrintable(error));
    QCOMPARE(decoded->header.requestHandle, 5u);
    // 0100c401: encoding id 452 in the four-byte form.
    QCOMPARE(chunks[0].mid(24, 4), hex("0100c401"));
}

void TestUaChannel::multiChunkRoundTrip_data()
{
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<int>("chunks");
    // 8192-byte chunks carry 8192 - 24 = 8168 body bytes each.
    QTest::newRow("empty") << 0 << 1;
    QTest::newRow("one byte") << 1 << 1;
    QTest::newRow("exactly one chunk") << 8168 << 1;
    QTest::newRow("one byte more") << 8169 << 2;
    QTest::newRow("three chunks") << 20000 << 3;
    QTest::newRow("many chunks") << 100000 << 13;
}

void TestUaChannel::multiChunkRoundTrip()
{
    QFETCH(int, bodySize);
    QFETCH(int, chunks);
    // Both ends are opened the same way, on channel 7 with token 3, so the server side accepts the
    // client's chunks. Filling the body with i * 7 makes chunks joined in the wrong order show up
    // as a mismatch.
    const auto client = openChannel({8192, 8192, 1 << 20, 0}, serverAck(8192));
    // The server side reads what the client sends: the same chunk rules in the other direction.
    const auto server = openChannel({8192, 8192, 1 << 20, 0}, serverAck(8192));
    QVERIFY(client && server);
    QByteArray body(bodySize, Qt::Uninitialized);
    for (int i = 0; i < bodySize; ++i)
        body[i] = char(i * 7);
    // The receiving side last saw sequence number 1, in the OPN answer.
    client->setNextSequenceNumber(2);
    QString error;
    const QList<QByteArray> sent = client->request(body, 42, &error);
    QCOMPARE(sent.size(), chunks);
    UaChunkReader reader(8192);
    reader.append(sent.join());
    std::optional<UaReceivedMessage> message;
    // Each chunk must fit in 8192 bytes, only the last is 'F', and receive returns nothing without
    // an error until that last chunk.
    for (int i = 0; i < sent.size(); ++i) {
        QVERIFY(sent[i].size() <= 8192);
        QCOMPARE(sent[i].at(3), i + 1 == chunks ? 'F' : 'C');
        QCOMPARE(UaDecoder(QByteArrayView(sent[i]).sliced(16, 4)).readUInt32(), quint32(i + 2));
        const auto chunk = reader.next();
        QVERIFY(chunk);
        QVERIFY(!message);
        message = server->receive(*chunk, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    QVERIFY(message);
    QCOMPARE(message->requestId, 42u);
    QCOMPARE(message->type, UaMessageType::Message);
    QCOMPARE(message->body, body);
}

void TestUaChannel::sendLimits_data()
{
    QTest::addColumn<UaAcknowledge>("ack");
    QTest::addColumn<int>("bodySize");
    QTest::addColumn<QString>("error");
    // Message limit 10000: a body of exactly 10000 bytes goes out, 10001 is refused. Chunk limit
    // 2: 2 × 8168 fits in two chunks, one byte more needs a third and is refused.
    QTest::newRow("at the message limit") << serverAck(8192, 10000, 0) << 10000 << QString();
    QTest::newRow("over the message limit")
        << serverAck(8192, 10000, 0) << 10001
        << "a message of 10001 bytes is over the negotiated limit of 10000";
    QTest::newRow("at the chunk limit") << serverAck(8192, 0, 2) << 2 * 8168 << QString();
    QTest::newRow("over the chunk limit")
        << serverAck(8192, 0, 2) << 2 * 8168 + 1 << "3 chunks is over the negotiated limit of 2";
}

void TestUaChannel::sendLimits()
{
    QFETCH(UaAcknowledge, ack);
    QFETCH(int, bodySize);
    QFETCH(QString, error);
    const auto channel = openChannel({}, ack);
    QVERIFY(channel);
    QString actual;
    const QList<QByteArray> chunks = channel->request(QByteArray(bodySize, 'b'), 1, &actual);
    // A refusal returns an empty list along with the error text.
    QCOMPARE(chunks.isEmpty(), !error.isEmpty());
    QVERIFY2(actual.contains(error), qPrintable(actual));
}

void TestUaChannel::receiveRulesEndTheChannel_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QString>("error");
    // Sequence 2 is the one expected after the OPN answer's 1; sending this chunk twice makes the
    // repeat row.
    const QByteArray ok = serverChunk("MSG", 'F', 7, 3, 2, 1, "x");
    QTest::newRow("server error")
        << QList<QByteArray>{uaEncodeError({{0x807F0000}, QStringLiteral("gone")})}
        << "the server ended the connection: BadTcpSecureChannelUnknown (0x807F0000): gone";
    QTest::newRow("sequence gap") << QList<QByteArray>{serverChunk("MSG", 'F', 7, 3, 3, 1, "x")}
                                  << "sequence number 3 after 1";
    QTest::newRow("sequence repeated") << QList<QByteArray>{ok, ok} << "sequence number 2 after 2";
    QTest::newRow("other channel") << QList<QByteArray>{serverChunk("MSG", 'F', 8, 3, 2, 1, "x")}
                                   << "for channel 8 on channel 7";
    QTest::newRow("unknown token") << QList<QByteArray>{serverChunk("MSG", 'F', 7, 4, 2, 1, "x")}
                                   << "unknown token 4";
    QTest::newRow("other policy") << QList<QByteArray>{serverChunk("OPN", 'F', 7, 0, 2, 1, "x",
                                                                   QStringLiteral("http://x#Basic256"))}
                                  << "security policy \"http://x#Basic256\"";
    // Judging by these rows, the channel opened below allows at most 10000 bytes and 3 chunks per
    // received message. Two 6000-byte chunks exceed it, and so do two halves with request ids 1
    // and 2, so all unfinished messages count together.
    QTest::newRow("message over our limit")
        << QList<QByteArray>{serverChunk("MSG", 'C', 7, 3, 2, 1, QByteArray(6000, 'a')),
                             serverChunk("MSG", 'F', 7, 3, 3, 1, QByteArray(6000, 'a'))}
        << "more than 10000 bytes";
    QTest::newRow("half messages over our limit together")
        << QList<QByteArray>{serverChunk("MSG", 'C', 7, 3, 2, 1, QByteArray(6000, 'a')),
                             serverChunk("MSG", 'C', 7, 3, 3, 2, QByteArray(6000, 'a'))}
        << "more than 10000 bytes";
    QTest::newRow("too many chunks") << QList<QByteArray>{serverChunk("MSG", 'C', 7, 3, 2, 1, "a"),
                                                          serverChunk("MSG", 'C', 7, 3, 3, 1, "a"),
                                                          serverChunk("MSG", 'C', 7, 3, 4, 1, "a"),
                                                          serverChunk("MSG", 'F', 7, 3, 5, 1, "a")}
                                     << "more than 3 chunks";
    QTest::newRow("type changes mid-message") << QList<QByteArray>{serverChunk("MSG", 'C', 7, 3, 2, 1, "a"),
                                                                   serverChunk("CLO", 'F', 7, 3, 3, 1, "a")}
                                              << "change their message type";
    QTest::newRow("second ACK") << QList<QByteArray>{uaEncodeAcknowledge(serverAck())} << "a second ACK";
    // chunkOf keeps these bytes even though the header fields are cut short, so the channel itself
    // has to report the broken security header.
    QTest::newRow("truncated security header")
        << QList<QByteArray>{hex("4d534746 14000000 07000000 030000")} << "broken security header";
}

void TestUaChannel::receiveRulesEndTheChannel()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QString, error);
    const auto channel = openChannel({65535, 65535, 10000, 3});
    QVERIFY(channel);
    QString actual;
    for (const QByteArray& bytes : chunks) {
        // A returned message must come with an empty error; the loop stops at the first error.
        // After a failure a good chunk is refused as "the channel has failed" and request returns
        // no chunks.
        if (channel->receive(chunkOf(bytes), &actual)) QVERIFY2(actual.isEmpty(), qPrintable(actual));
        if (!actual.isEmpty()) break;
    }
    QVERIFY2(actual.contains(error), qPrintable(actual));
    // The channel stays closed: even a good chunk is refused now.
    actual.clear();
    QVERIFY(!channel->receive(chunkOf(serverChunk("MSG", 'F', 7, 3, 9, 1, "x")), &actual));
    QCOMPARE(actual, QStringLiteral("the channel has failed"));
    QVERIFY(channel->request("x", 1, &actual).isEmpty());
}

void TestUaChannel::abortedMessage()
{
    const auto channel = openChannel();
    QVERIFY(channel);
    QString error;
    // The 'C' chunk for request 5 only buffers, so nothing is returned and no error is set.
    QVERIFY(!channel->receive(chunkOf(serverChunk("MSG", 'C', 7, 3, 2, 5, "part")), &error));
    QVERIFY(error.isEmpty());
    QByteArray abortBody;
    // Two encoders append to the same array in turn: the status code, then the reason string.
    UaEncoder(&abortBody).writeStatusCode({0x80B90000});
    UaEncoder(&abortBody).writeString(QStringLiteral("too long"));
    // The 'A' chunk for the same request id returns a message whose abortReason joins status and
    // reason; the next chunk, sequence 4 for request 6, shows the partial message was dropped
    // without failing the channel.
    const auto aborted = channel->receive(chunkOf(serverChunk("MSG", 'A', 7, 3, 3, 5, abortBody)), &error);
    QVERIFY(aborted);
    QCOMPARE(aborted->requestId, 5u);
    QCOMPARE(aborted->abortReason, QStringLiteral("BadResponseTooLarge (0x80B90000): too long"));
    // The channel goes on.
    const auto next = channel->receive(chunkOf(serverChunk("MSG", 'F', 7, 3, 4, 6, "whole")), &error);
    QVERIFY2(next, qPrintable(error));
    QCOMPARE(next->body, QByteArray("whole"));
}

void TestUaChannel::sequenceNumbersWrap()
{
    const auto channel = openChannel();
    QVERIFY(channel);
    QString error;
    // 4294966272 is 2^32 − 1024. The body is three chunks of 65511 bytes (65535 − 24) plus one
    // byte, so four chunks; the first keeps that number and the next three run 1, 2, 3.
    channel->setNextSequenceNumber(4294966272u);
    const QList<QByteArray> chunks = channel->request(QByteArray(3 * 65511 + 1, 'w'), 1, &error);
    QCOMPARE(chunks.size(), 4);
    QList<quint32> numbers;
    for (const QByteArray& bytes : chunks)
        numbers.append(UaDecoder(QByteArrayView(bytes).sliced(16, 4)).readUInt32());
    QCOMPARE(numbers, (QList<quint32>{4294966272u, 1, 2, 3}));
}

void TestUaChannel::renewedTokenOverlapsTheOldOne()
{
    const auto channel = openChannel();
    QVERIFY(channel);
    QString error;
    UaOpenSecureChannelRequest renew;
    renew.requestType = UaTokenRequestType::Renew;
    // The renewal is request 2 and goes out on channel 7; the server answers on the OPN with
    // sequence 2 and token 4.
    const QList<QByteArray> request = channel->openRequest(renew, 2, &error);
    QCOMPARE(request.size(), 1);
    // The renewal goes out on the open channel.
    QCOMPARE(request[0].mid(8, 4), hex("07000000"));
    const auto message = channel->receive(
        chunkOf(serverChunk("OPN", 'F', 7, 0, 2, 2, uaEncodeOpenSecureChannelResponse(openResponse(7, 4)),
                            kUaSecurityPolicyNone)),
        &error);
    QVERIFY2(message, qPrintable(error));
    const auto response = uaDecodeOpenSecureChannelResponse(message->body, &error);
    QVERIFY2(response, qPrintable(error));
    channel->setToken(response->token);
    QCOMPARE(channel->tokenId(), 4u);
    // Answers still under the old token are taken until it expires; our messages carry the new one.
    QVERIFY2(channel->receive(chunkOf(serverChunk("MSG", 'F', 7, 3, 3, 1, "old")), &error),
             qPrintable(error));
    QVERIFY2(channel->receive(chunkOf(serverChunk("MSG", 'F', 7, 4, 4, 1, "new")), &error),
             qPrintable(error));
    QCOMPARE(channel->request("x", 3, &error).value(0).mid(12, 4), hex("04000000"));
    QVERIFY(!channel->receive(chunkOf(serverChunk("MSG", 'F', 7, 5, 5, 1, "x")), &error));
    QVERIFY2(error.contains(QStringLiteral("unknown token 5")), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestUaChannel)
#include "tst_uachannel.moc"
