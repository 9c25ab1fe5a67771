/*
 * Tests the SMS-SUBMIT PDU encoder and decoder, the joining of split messages, and the helpers
 * that measure text and choose between GSM 7-bit and UCS2. Known vectors fix the encoder's hex
 * byte for byte. Round trips feed each encoded part back through DecodeSmsSubmit and JoinSmsParts,
 * so encoding and decoding are checked against each other. MeasureSms, FitsGsm7, NeedsPduMode and
 * SmsCounterText are held to the same limits the encoder uses: 160 septets or 70 UTF-16 units in
 * one part, and fewer per part once a message is split. SmsReassembler is fed decoded parts out of
 * order to show that it gathers them by reference.
 */
#include "modem/pdu.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>

// Known vectors were produced independently with Gammu 1.42.0 (Debian package gammu), using a
// configuration with `model = dummy`, `connection = none` and
//   gammu displaysms TEXT <number> -validity DAY [-unicode] [-len N] -textutf8 "<text>"
// Gammu writes the empty SMSC part as "0181" where this encoder writes "00"; everything after it
// is compared byte for byte. Gammu chose the concatenation references CA and CB below.
//   "Hello" to +79161234567
//   "Alarm: pump 3 stopped" to 89161234567
//   "Price 5€ [ok] {x}" to +79161234567 (extension table)
//   "Привет" to 89161234567, "Авария" to +79161234567 (-unicode)
//   'A'x100 + 'b'x100 to +79161234567 (-len 200): 2 parts
//   the 150-character Cyrillic text below to +79161234567 (-unicode -len 150): 3 parts
class TstPdu : public QObject
{
    Q_OBJECT

private:
    // Builds a 150-character Cyrillic alarm text. The 39-character sentence repeated five times
    // gives 195 characters, which are cut to 150. As UCS2 this needs three parts, and the known
    // vectors, the counter and the reassembler all rely on that.
    static QString cyrillic150()
    {
        const QString s = QStringLiteral("Авария насоса №3: давление выше нормы. ");
        return (s + s + s + s + s).left(150);
    }

private slots:
    // Each row gives the destination, the text, the concatenation reference passed to the encoder,
    // and the expected hex of every part in order. The reference only appears in the multi-part
    // rows.
    void knownVectors_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("reference");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("latin, international")
            << "+79161234567"
            << "Hello" << 0 << QStringList{"0011000B919761214365F70000A705C8329BFD06"};
        QTest::newRow("latin, national")
            << "89161234567"
            << "Alarm: pump 3 stopped" << 0
            << QStringList{"0011000B819861214365F70000A715417658DED681E0F5361C3403CDE96F38BC4C06"};
        QTest::newRow("extension table")
            << "+79161234567" << QStringLiteral("Price 5€ [ok] {x}") << 0
            << QStringList{"0011000B919761214365F70000A71650797A5C06D53665D086F75E6F7CA00D0ABF4901"};
        QTest::newRow("cyrillic, national")
            << "89161234567" << QStringLiteral("Привет") << 0
            << QStringList{"0011000B819861214365F70008A70C041F04400438043204350442"};
        QTest::newRow("cyrillic, international")
            << "+79161234567" << QStringLiteral("Авария") << 0
            << QStringList{"0011000B919761214365F70008A70C04100432043004400438044F"};

        // 100 'A' and 100 'b' make 200 septets, more than one part holds, so the message is split
        // in two.
        const QString a = QString(100, u'A') + QString(100, u'b');
        QTest::newRow("200 latin characters, 2 parts")
            << "+79161234567" << a << 0xCA
            << QStringList{"0051000B919761214365F70000A7A0050003CA020182C16030180C0683C16030180C0683C160"
                           "30180C0683C16030180C0683C16030180C0683C16030180C0683C16030180C0683C16030180C"
                           "0683C16030180C0683C16030180C0683C16030180C0683C16030180C0683C160502C168BC562"
                           "B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C168BC562B1582C"
                           "168BC5",
                           "0051000B919761214365F70000A736050003CA0202C462B1582C168BC562B1582C168BC562B1"
                           "582C168BC562B1582C168BC562B1582C168BC562B1582C1603"};
        QTest::newRow("150 cyrillic characters, 3 parts")
            << "+79161234567" << cyrillic150() << 0xCB
            << QStringList{"0051000B919761214365F70008A78C050003CB030104100432043004400438044F0020043D04"
                           "300441043E04410430002021160033003A0020043404300432043B0435043D04380435002004"
                           "32044B044804350020043D043E0440043C044B002E002004100432043004400438044F002004"
                           "3D04300441043E04410430002021160033003A0020043404300432043B0435043D0438043500"
                           "200432",
                           "0051000B919761214365F70008A78C050003CB0302044B044804350020043D043E0440043C04"
                           "4B002E002004100432043004400438044F0020043D04300441043E0441043000202116003300"
                           "3A0020043404300432043B0435043D0438043500200432044B044804350020043D043E044004"
                           "3C044B002E002004100432043004400438044F0020043D04300441043E044104300020211600"
                           "33003A",
                           "0051000B919761214365F70008A726050003CB03030020043404300432043B0435043D043804"
                           "3500200432044B044804350020043D"};
    }

    void knownVectors()
    {
        QFETCH(QString, number);
        QFETCH(QString, text);
        QFETCH(int, reference);
        QFETCH(QStringList, expected);

        // The reference is passed as quint8, so row values must stay within 0..255.
        const QList<SmsPdu> pdus = EncodeSmsSubmit(number, text, quint8(reference));
        QCOMPARE(pdus.size(), expected.size());
        for (int i = 0; i < pdus.size(); ++i) {
            QCOMPARE(QString::fromLatin1(pdus[i].hex), expected[i]);
            // tpduLength counts the bytes after the service centre field. With the one-byte empty
            // field, that is the hex length halved, minus one: 40 hex digits give 19.
            QCOMPARE(pdus[i].tpduLength, pdus[i].hex.size() / 2 - 1);

            // Every part must decode back to the number it was addressed to, in the same form it
            // was given.
            const auto decoded = DecodeSmsSubmit(pdus[i].hex);
            QVERIFY(decoded);
            QCOMPARE(decoded->number, number);
            // Multi-part texts are not compared per part, since each part carries only its slice.
            // The header fields are checked instead: the reference, the 1-based part number and
            // the total.
            if (pdus.size() > 1) {
                QCOMPARE(decoded->reference, reference);
                QCOMPARE(decoded->part, i + 1);
                QCOMPARE(decoded->total, int(pdus.size()));
            } else {
                // A single part has no concatenation header, which DecodeSmsSubmit reports as
                // reference -1. That part's text must come back whole.
                QCOMPARE(decoded->reference, -1);
                QCOMPARE(decoded->text, text);
            }
        }
    }

    // Each row gives the number, the text, the expected part count and whether UCS2 must be
    // chosen. The encoder, MeasureSms and the decoder must all agree on both.
    void roundTrip_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("parts");
        QTest::addColumn<bool>("ucs2");

        // An empty text still yields one part.
        QTest::newRow("empty") << "+7" << QString() << 1 << false;
        QTest::newRow("160 septets") << "112" << QString(160, u'x') << 1 << false;
        QTest::newRow("161 septets") << "112" << QString(161, u'x') << 2 << false;
        // Each euro sign goes through the extension table and costs two septets, so 80 of them
        // exactly fill the 160 septets of one part.
        QTest::newRow("80 euro signs fill one") << "112" << QString(80, QChar(0x20AC)) << 1 << false;
        // 152 plain septets leave one septet in part 1: the escape sequence moves whole to part 2.
        QTest::newRow("escape at the part boundary")
            << "112" << QString(152, u'y') + QStringLiteral("€") + QString(10, u'z') << 2 << false;
        // Every character of the basic table in one message must survive the round trip unchanged
        // and stay in 7-bit encoding.
        QTest::newRow("whole basic table")
            << "+4412"
            << QStringLiteral("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
                              "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà")
            << 1 << false;
        QTest::newRow("whole extension table") << "1" << QStringLiteral("\f^{}\\[~]|€") << 1 << false;
        QTest::newRow("70 ucs2") << "1" << QString(70, QChar(0x0416)) << 1 << true;
        // 71 UCS2 units overflow the 70 of one part and force a split.
        QTest::newRow("71 ucs2") << "1" << QString(71, QChar(0x0416)) << 2 << true;
        // A surrogate pair at units 67/68 is not split: part 1 carries 66 units.
        QTest::newRow("surrogate pair at the part boundary")
            << "1" << QString(66, QChar(0x0416)) + QStringLiteral("\U0001F600") + QString(10, u'a') << 2
            << true;
        // FitsGsm7 does not accept 0x1A, so even this two-character text is sent as UCS2.
        QTest::newRow("control character forces ucs2") << "1" << QStringLiteral("a\x1a") << 1 << true;
        // Three copies of the mixed Cyrillic and Latin alarm text must split into six UCS2 parts.
        QTest::newRow("long mixed alarm text")
            << "+79161234567"
            << QStringLiteral("11.12.2024 9:05:03 Давление в котле выше нормы, проверьте насос "
                              "и задвижку. Pressure above limit, check pump and valve!")
                   .repeated(3)
            << 6 << true;
        // The encoder drops spaces, parentheses and dashes from the number, so the decoded number
        // is compared with its digits-only form.
        QTest::newRow("formatted number") << "+7 (916) 123-45-67" << QStringLiteral("ok") << 1 << false;
    }

    void roundTrip()
    {
        QFETCH(QString, number);
        QFETCH(QString, text);
        QFETCH(int, parts);
        QFETCH(bool, ucs2);

        // A fixed reference of 0x42 lets every part of a multi-part row be checked against one
        // value.
        const QList<SmsPdu> pdus = EncodeSmsSubmit(number, text, 0x42);
        QCOMPARE(pdus.size(), parts);
        QCOMPARE(MeasureSms(text).parts, parts);
        QCOMPARE(MeasureSms(text).ucs2, ucs2);

        QString digitsOnly = number;
        // Strips the same characters the formatted-number row adds, so the decoded number can be
        // compared directly.
        digitsOnly.remove(QRegularExpression(QStringLiteral("[ ()-]")));
        QList<DecodedSms> decoded;
        for (const SmsPdu& pdu : pdus) {
            // Each part must stay within 164 bytes of TPDU and within 70 units of text for UCS2,
            // or 160 characters for 7-bit.
            QVERIFY(pdu.tpduLength <= 164);
            const auto d = DecodeSmsSubmit(pdu.hex);
            QVERIFY(d);
            QCOMPARE(d->number, digitsOnly);
            QCOMPARE(d->ucs2, ucs2);
            QVERIFY(d->text.size() <= (ucs2 ? 70 : 160));
            if (parts > 1) QCOMPARE(d->reference, 0x42);
            decoded.append(*d);
        }
        // Reversing the parts shows that JoinSmsParts orders them by part number rather than by
        // arrival.
        std::reverse(decoded.begin(), decoded.end());
        QCOMPARE(JoinSmsParts(decoded), std::optional<QString>(text));
    }

    // Rows give a text, whether FitsGsm7 accepts it, and whether NeedsPduMode asks for PDU mode.
    // In these rows, PDU mode is needed when the text does not fit the 7-bit tables or when it
    // takes more than one part.
    void needsPduMode_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("fits");
        QTest::addColumn<bool>("pdu");

        QTest::newRow("plain") << "Test" << true << false;
        QTest::newRow("160 septets") << QString(160, u'a') << true << false;
        QTest::newRow("161 septets") << QString(161, u'a') << true << true;
        // '[' is in the extension table and costs two septets, so 80 of them fill one part and 81
        // spill into a second.
        QTest::newRow("80 extension characters") << QString(80, u'[') << true << false;
        QTest::newRow("81 extension characters") << QString(81, u'[') << true << true;
        QTest::newRow("cyrillic") << QStringLiteral("Отредактируй меня...") << false << true;
        // The 'е' here is Cyrillic, so the text fails FitsGsm7 even though it looks Latin.
        QTest::newRow("cyrillic look-alike") << QStringLiteral("Tеst") << false << true;
        // FitsGsm7 rejects a backquote, so even a single one needs PDU mode.
        QTest::newRow("backquote") << "`" << false << true;
    }

    void needsPduMode()
    {
        QFETCH(QString, text);
        QFETCH(bool, fits);
        QFETCH(bool, pdu);
        QCOMPARE(FitsGsm7(text), fits);
        QCOMPARE(NeedsPduMode(text), pdu);
    }

    // Rows pair a text with what SmsCounterText shows. For one part, that is the number of
    // characters left. Once the text needs more than one part, it is "N SMS".
    void counter_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");

        QTest::newRow("empty") << QString() << "160";
        // 160 septets minus the 5 used leaves 155.
        QTest::newRow("latin") << "Hello"
                               << "155";
        // The euro sign costs two septets, so "5€" uses 3 and leaves 157.
        QTest::newRow("extension counts 2") << QStringLiteral("5€") << "157";
        // Cyrillic switches to the 70-unit UCS2 limit, so 70 minus 6 leaves 64.
        QTest::newRow("cyrillic") << QStringLiteral("Привет") << "64";
        QTest::newRow("160 latin") << QString(160, u'a') << "0";
        QTest::newRow("161 latin") << QString(161, u'a') << "2 SMS";
        // Split parts hold 153 septets each, so 306 still fits in two parts and 307 needs three.
        QTest::newRow("306 latin") << QString(306, u'a') << "2 SMS";
        QTest::newRow("307 latin") << QString(307, u'a') << "3 SMS";
        QTest::newRow("70 cyrillic") << QString(70, QChar(0x0416)) << "0";
        QTest::newRow("71 cyrillic") << QString(71, QChar(0x0416)) << "2 SMS";
        // At 67 UCS2 units per split part, 150 units take three parts: 67 + 67 + 16.
        QTest::newRow("150 cyrillic") << cyrillic150() << "3 SMS";
    }

    void counter()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(SmsCounterText(text), shown);
    }

    // Every row must make DecodeSmsSubmit return no value rather than read past the end or accept
    // a broken structure. The rows cut the hex inside each field in turn, or give hex that is not
    // a well-formed SMS-SUBMIT.
    void malformedPdus_data()
    {
        QTest::addColumn<QByteArray>("hex");

        QTest::newRow("empty") << QByteArray();
        QTest::newRow("odd length") << QByteArray("0011000");
        QTest::newRow("not hex") << QByteArray("0011000B9197612143XX");
        QTest::newRow("truncated user data") << QByteArray("0011000B919761214365F70000A705C8329B");
        QTest::newRow("truncated address") << QByteArray("0011000B91976121");
        QTest::newRow("sms-deliver") << QByteArray("0004000B919761214365F70000A705C8329BFD06");
        QTest::newRow("header longer than data") << QByteArray("0051000B919761214365F70008A704090003E3");
        QTest::newRow("address type missing") << QByteArray("00110005");
        QTest::newRow("address digits missing") << QByteArray("0011000591");
        QTest::newRow("service centre past the end") << QByteArray("0A11");
        QTest::newRow("validity period missing") << QByteArray("00110000910000");
        QTest::newRow("user data length missing") << QByteArray("00010000910000");
    }

    void malformedPdus()
    {
        QFETCH(QByteArray, hex);
        QVERIFY(!DecodeSmsSubmit(hex));
    }

    // Two messages, with references 7 and 8, are encoded so that their parts can be fed to one
    // reassembler in mixed order.
    void reassembler()
    {
        const QString text = cyrillic150();
        const QList<SmsPdu> first = EncodeSmsSubmit("+79161234567", text, 7);
        const QList<SmsPdu> other = EncodeSmsSubmit("+79161234567", QString(200, u'q'), 8);
        QCOMPARE(first.size(), 3);
        QCOMPARE(other.size(), 2);

        SmsReassembler r;
        // Parts are added out of order and interleaved with a part of the other message. add
        // returns nothing until every part of one message is in.
        QVERIFY(!r.add(*DecodeSmsSubmit(first[2].hex)));
        QVERIFY(!r.add(*DecodeSmsSubmit(other[0].hex)));
        QVERIFY(!r.add(*DecodeSmsSubmit(first[0].hex)));
        // A repeated part must not count twice; otherwise parts 3, 1 and 1 would look like a full
        // set of three.
        QVERIFY(!r.add(*DecodeSmsSubmit(first[0].hex))); // repeated part
        // The last missing part completes the message. The joined text and the number, with its
        // plus sign, come back.
        const auto whole = r.add(*DecodeSmsSubmit(first[1].hex));
        QVERIFY(whole);
        QCOMPARE(whole->text, text);
        QCOMPARE(whole->number, QStringLiteral("+79161234567"));
        // The first part of the 200-character message is still held, unmatched.
        QCOMPARE(r.pendingParts(), 1);

        // A single-part message is returned at once rather than held.
        const auto single = r.add(*DecodeSmsSubmit(EncodeSmsSubmit("1", "hi", 0)[0].hex));
        QVERIFY(single);
        QCOMPARE(single->text, QStringLiteral("hi"));

        // JoinSmsParts refuses an incomplete set and an empty list.
        QVERIFY(!JoinSmsParts({*DecodeSmsSubmit(first[0].hex), *DecodeSmsSubmit(first[1].hex)}));
        QVERIFY(!JoinSmsParts({}));
    }
};

QTEST_GUILESS_MAIN(TstPdu)
#include "tst_pdu.moc"
