/*
 * Tests the decoding of received SMS PDUs given as hex text: DecodeSmsDeliver for ordinary
 * messages in 7-bit, extension-table, UCS2 and 8-bit form with their sender and time stamp,
 * DecodeSmsStatusReport for delivery reports, and SmsReassembler for joining concatenated parts.
 * Each decoder is also fed input of the wrong kind, cut short or malformed, and must then return
 * an empty optional. The reassembler tests pass explicit times to add and takeIncomplete, so the
 * age of waiting parts is set by the test rather than by the clock.
 */
#include "modem/pdu.h"

#include <QTest>
#include <QTimeZone>

// The vectors were written by a separate small encoder following 3GPP TS 23.040 field by field;
// the first one is the long-known "hellohello" example (two-digit years are read as 20YY).
class TstSmsDeliver : public QObject
{
    Q_OBJECT

private slots:
    void deliver_data()
    {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("sent");

        // Shared expected time for the rows below, with a fixed offset of three hours east of UTC.
        const QDateTime stamp(QDate(2026, 12, 14), QTime(9, 30, 5), QTimeZone(3 * 3600));
        QTest::newRow("with service centre, national type")
            << QByteArray("07917283010010F5040BC87238880900F10000993092516195800AE8329BFD4697D9EC37")
            << "27838890001"
            << "hellohello" << QDateTime(QDate(2099, 3, 29), QTime(15, 16, 59), QTimeZone(2 * 3600));
        QTest::newRow("7-bit, international")
            << QByteArray("00040B919761214365F700006221419003502108C1E1121493CD68") << "+79161234567"
            << "ACK 1234" << stamp;
        QTest::newRow("7-bit extension table")
            << QByteArray("00040B919761214365F70000622141900350210AB54D19B4E1BDD71B1F") << "+79161234567"
            << QStringLiteral("5€ [ok]") << stamp;
        QTest::newRow("UCS2") << QByteArray(
                                     "00040B819861214365F70008622141900350210C04100432043004400438044F")
                              << "89161234567" << QStringLiteral("Авария") << stamp;
        QTest::newRow("8-bit") << QByteArray("00040791942143F500046221419003502103616263") << "+4912345"
                               << "abc" << stamp;
        // The expected offset is negative, five hours west of UTC, so the sign of the time zone
        // must be honoured.
        QTest::newRow("west of Greenwich")
            << QByteArray("000408915155214300006210203040500A0178") << "+15551234"
            << "x" << QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), QTimeZone(-5 * 3600));
        // A time stamp that is no real date yields an invalid QDateTime while the message itself
        // still decodes with its number and text.
        QTest::newRow("impossible time stamp")
            << QByteArray("00040B919761214365F70000629941900350210178") << "+79161234567"
            << "x" << QDateTime();
        // An alphanumeric sender comes out as its text, not as digits.
        QTest::newRow("alphanumeric sender")
            << QByteArray("00040AD0D422B328030000622141900350210141") << "TELE2"
            << "A" << stamp;
    }
    void deliver()
    {
        QFETCH(QByteArray, hex);
        QFETCH(QString, number);
        QFETCH(QString, text);
        QFETCH(QDateTime, sent);
        const auto sms = DecodeSmsDeliver(hex);
        QVERIFY(sms);
        QCOMPARE(sms->number, number);
        QCOMPARE(sms->text, text);
        QCOMPARE(sms->sent, sent);
        // Every vector here is a single message, so the total of parts is 1.
        QCOMPARE(sms->total, 1);
        // A deliver PDU must not be accepted by the submit decoder, so the two decoders tell the
        // message kinds apart.
        QVERIFY(!DecodeSmsSubmit(hex));
    }

    void cutShort()
    {
        const QByteArray hex("00040B819861214365F70008622141900350210C04100432043004400438044F");
        // Every even-length prefix, including the empty one, is refused; the prefix length is
        // printed when one is wrongly accepted.
        for (int n = 0; n < hex.size(); n += 2)
            QVERIFY2(!DecodeSmsDeliver(hex.left(n)), qPrintable(QString::number(n)));
        // An odd number of hex digits is refused.
        QVERIFY(!DecodeSmsDeliver(hex + "0"));
        // Characters that are not hex digits are refused.
        QVERIFY(!DecodeSmsDeliver("00040B819861214365F7000862214190035021XX"));
        QVERIFY(!DecodeSmsDeliver("FF04"));
    }

    void concatenated()
    {
        const auto one =
            DecodeSmsDeliver("00440B919761214365F70000622141900350210E06080412340201C8329BFD0601");
        const auto two = DecodeSmsDeliver("00440B919761214365F70000622141900350210D06080412340202F7B79C4D06");
        QVERIFY(one && two);
        QCOMPARE(one->reference, 0x1234);
        QCOMPARE(one->part, 1);
        QCOMPARE(two->part, 2);
        QCOMPARE(one->total, 2);

        SmsReassembler r;
        const QDateTime t0(QDate(2026, 12, 14), QTime(9, 0), QTimeZone::utc());
        // Parts may arrive out of order: the second part alone gives nothing, and the whole text
        // comes out once the first arrives.
        QVERIFY(!r.add(*two, t0));
        const auto whole = r.add(*one, t0);
        QVERIFY(whole);
        QCOMPARE(whole->text, QStringLiteral("Hello world"));
        // After completion nothing from the message is left waiting.
        QCOMPARE(r.pendingParts(), 0);
    }

    // Parts still waiting after a day are handed out with their gaps marked, never dropped; a
    // reference clash (same number and reference, other total) is another message.
    void incomplete()
    {
        auto part = [](int reference, int no, int total, const QString& text) {
            DecodedSms p;
            p.number = QStringLiteral("+79161234567");
            p.reference = reference;
            p.part = no;
            p.total = total;
            p.text = text;
            return p;
        };
        const QDateTime t0(QDate(2026, 12, 14), QTime(9, 0), QTimeZone::utc());
        SmsReassembler r;
        QVERIFY(!r.add(part(5, 1, 3, "a"), t0));
        QVERIFY(!r.add(part(5, 3, 3, "c"), t0.addSecs(60)));
        // Same number and reference but a total of 2 instead of 3, so this starts a separate
        // message rather than joining the three-part one.
        QVERIFY(!r.add(part(5, 1, 2, "x"), t0.addSecs(3600)));
        // At the time the first part arrived nothing is old enough to hand out.
        QVERIFY(r.takeIncomplete(t0).isEmpty());
        // Two minutes later only the three-part message is handed out, while the part added an
        // hour after t0 stays.
        const QList<DecodedSms> stale = r.takeIncomplete(t0.addSecs(120));
        QCOMPARE(stale.size(), 1);
        // The missing part 2 is marked with [...] between the texts of parts 1 and 3.
        QCOMPARE(stale[0].text, QStringLiteral("a[...]c"));
        QCOMPARE(r.pendingParts(), 1);
        // The second part of the two-part message completes it, which shows it was kept apart from
        // the stale one.
        QVERIFY(r.add(part(5, 2, 2, "y"), t0.addSecs(7200)));
    }

    void statusReport_data()
    {
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<int>("reference");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("delivered");
        QTest::addColumn<bool>("final");
        QTest::newRow("delivered") << QByteArray("00062A0B919761214365F7622141900350216221419003902100")
                                   << 0x2A << 0 << true << true;
        // Expected status 0x46 counts as final but not delivered, and 0x30 in the next row as
        // neither.
        QTest::newRow("permanent failure")
            << QByteArray("00062B0B919761214365F7622141900350216221419013002146") << 0x2B << 0x46 << false
            << true;
        QTest::newRow("still trying") << QByteArray("00062C0B919761214365F7622141900350216221419013002130")
                                      << 0x2C << 0x30 << false << false;
    }
    void statusReport()
    {
        QFETCH(QByteArray, hex);
        QFETCH(int, reference);
        QFETCH(int, status);
        QFETCH(bool, delivered);
        QFETCH(bool, final);
        const auto report = DecodeSmsStatusReport(hex);
        QVERIFY(report);
        QCOMPARE(report->reference, reference);
        QCOMPARE(report->recipient, QStringLiteral("+79161234567"));
        QCOMPARE(report->status, status);
        QCOMPARE(report->delivered(), delivered);
        QCOMPARE(report->final(), final);
        // A status report must not be accepted as a deliver PDU.
        QVERIFY(!DecodeSmsDeliver(hex));
        // Every even-length prefix of each report is refused as well.
        for (int n = 0; n < hex.size(); n += 2)
            QVERIFY(!DecodeSmsStatusReport(hex.left(n)));
    }
};

QTEST_GUILESS_MAIN(TstSmsDeliver)
#include "tst_smsdeliver.moc"
