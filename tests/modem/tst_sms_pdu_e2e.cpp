#include "control/ttsms.h"
#include "modem/atdialogue.h"
#include "modem/outbox.h"
#include "modem/pdu.h"
#include "support/modemfixture.h"
#include "support/smstexts.h"

#include <QTest>

namespace {

const QString kNumber = QStringLiteral("+79001234567");
const QString kAlarmText = QStringLiteral("13.12.26*08:15:00 Отредактируй меня...");
const QString kSent = QStringLiteral("Cообщение отправлено.");

} // namespace

// SMS that do not fit text mode, end to end: the form's SendSms against the modem simulator on a
// pseudo-terminal, the PDUs it received decoded back, and the character counter of the console.
class TstSmsPduE2e : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void alarmTextGoesAsOneUcs2Pdu();
    void pduMessagesReachTheModem_data();
    void pduMessagesReachTheModem();
    void textModeKept_data();
    void textModeKept();
    void referenceChangesPerMessage();
    void backToTextMode_data();
    void backToTextMode();
    void tooManyPartsRefused();
    void counter_data();
    void counter();

private:
    void switchOn();
    void settle();
    // One tick; the network's report of a submission is let through once the whole echo of the
    // PDU has been read, as a real modem's report comes after its echo.
    void step();
    // Steps until the queue is empty, nothing is held back and nothing is left to read.
    void drain();
    QList<QByteArray> sentSince(int first) const { return m_modem->sentSince(first); }

    std::unique_ptr<ModemFixture> m_modem;
    ModemSim* m_sim = nullptr;
    TTSMS* m_form = nullptr;
};

void TstSmsPduE2e::init()
{
    m_modem = std::make_unique<ModemFixture>();
    m_sim = m_modem->sim();
    QVERIFY(m_sim->isOpen());
    m_form = m_modem->form();
}

void TstSmsPduE2e::cleanup()
{
    m_form = nullptr;
    m_sim = nullptr;
    m_modem.reset();
}

void TstSmsPduE2e::switchOn()
{
    m_modem->switchOn();
}

void TstSmsPduE2e::settle()
{
    m_modem->settle();
}

void TstSmsPduE2e::step()
{
    m_modem->step();
}

void TstSmsPduE2e::drain()
{
    if (!m_modem->drain(80, false)) QFAIL("the queue did not drain");
}

void TstSmsPduE2e::alarmTextGoesAsOneUcs2Pdu()
{
    // The same PDU as Gammu 1.42.0 (Debian package gammu) writes with
    //   gammu displaysms TEXT +79001234567 -validity DAY -unicode -textutf8 "<the alarm text>"
    // except for its SMSC part "0181", which is "00" here.
    const QByteArray pdu =
        "0011000B919700214365F70008A74C00310033002E00310032002E00320036002A00300038003A0031"
        "0035003A003000300020041E04420440043504340430043A044204380440044304390020043C0435"
        "043D044F002E002E002E";
    switchOn();
    drain();
    const int before = int(m_sim->transmissions().size());

    m_form->SendSms(kNumber, kAlarmText);
    const QList<QByteArray> entries{"AT+CMGF=0\r\n", "AT+CMGS=90\r", pdu + '\x1a'};
    QCOMPARE(m_form->modem().atQueue()->entries(), entries);
    QCOMPARE(m_form->lb->toPlainText(), QStringLiteral("\n") + kAlarmText + u"\nОтправляем..."_qs);

    drain();
    // Text mode comes back after the send, for the console.
    QCOMPARE(sentSince(before), entries + QList<QByteArray>{"AT+CMGF=1\r\n"});
    QCOMPARE(m_sim->pdus(), QList<QByteArray>{pdu});
    QVERIFY(m_sim->textMessages().isEmpty());
    QCOMPARE(m_form->lb->toPlainText(), QStringLiteral("\n") + kAlarmText + u"\nОтправляем...\n"_qs + kSent);
}

void TstSmsPduE2e::pduMessagesReachTheModem_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ucs2");
    QTest::addColumn<int>("parts");
    QTest::newRow("alarm text, national number") << "89001234567" << kAlarmText << true << 1;
    QTest::newRow("Cyrillic, 150 characters") << kNumber << cyrillicText(150) << true << 3;
    QTest::newRow("Cyrillic alarm from a long template")
        << kNumber << kAlarmText + u' ' + cyrillicText(400) << true << 7;
    QTest::newRow("Latin, 161 characters") << kNumber << latinText(161) << false << 2;
    QTest::newRow("Latin, 200 characters") << "89001234567" << latinText(200) << false << 2;
    QTest::newRow("extension characters past 160 septets") << kNumber << QString(81, u'{') << false << 2;
    QTest::newRow("GSM letters outside the modem's code page") << kNumber << u"Δ=5 Ωm, Øre"_qs << false << 1;
    // Modems whose default set is "GSM" change these when they come as raw bytes in text mode.
    QTest::newRow("characters the modems' sets disagree on")
        << kNumber << u"Pump_3 @ {x} $5 [a] ~\\^|"_qs << false << 1;
    QTest::newRow("euro sign") << kNumber << u"Cost 5€"_qs << false << 1;
}

void TstSmsPduE2e::pduMessagesReachTheModem()
{
    QFETCH(QString, number);
    QFETCH(QString, text);
    QFETCH(bool, ucs2);
    QFETCH(int, parts);
    switchOn();
    drain();
    const int before = int(m_sim->transmissions().size());

    m_form->SendSms(number, text);
    drain();
    // Each part goes out on its own, after the modem took the one before, and text mode comes back
    // after each.
    const QList<QByteArray> entries = sentSince(before);
    QCOMPARE(entries.size(), 4 * parts);
    for (int p = 0; p < parts; ++p) {
        const QByteArray& body = entries.at(4 * p + 2);
        QVERIFY(body.startsWith("00"));
        QVERIFY(body.endsWith('\x1a'));
        QCOMPARE(entries.at(4 * p), QByteArray("AT+CMGF=0\r\n"));
        QCOMPARE(entries.at(4 * p + 1), "AT+CMGS=" + QByteArray::number((body.size() - 3) / 2) + "\r");
        QCOMPARE(entries.at(4 * p + 3), QByteArray("AT+CMGF=1\r\n"));
    }
    QCOMPARE(m_form->modem().outbox()->waitingCount(), 0);
    const QList<QByteArray> received = m_sim->pdus();
    QCOMPARE(received.size(), parts);
    SmsReassembler reassembler;
    std::optional<DecodedSms> whole;
    for (int p = 0; p < parts; ++p) {
        QCOMPARE(received.at(p) + '\x1a', entries.at(4 * p + 2));
        const std::optional<DecodedSms> part = DecodeSmsSubmit(received.at(p));
        QVERIFY(part);
        QCOMPARE(part->ucs2, ucs2);
        QCOMPARE(part->number, number);
        QCOMPARE(part->total, parts);
        QCOMPARE(part->part, p + 1);
        QVERIFY(!whole);
        whole = reassembler.add(*part);
    }
    QVERIFY(whole);
    QCOMPARE(whole->text, text);
    QCOMPARE(reassembler.pendingParts(), 0);

    // The console shows the message once and one report per part.
    const QString log = m_form->lb->toPlainText();
    QVERIFY(log.startsWith(QStringLiteral("\n") + text + u"\nОтправляем...\n"_qs));
    QCOMPARE(log.count(kSent), parts);
}

void TstSmsPduE2e::textModeKept_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("short Latin") << "Pump 3 stopped" << QByteArray("Pump 3 stopped\x1a");
    QTest::newRow("160 characters") << latinText(160) << latinText(160).toLatin1() + '\x1a';
}

void TstSmsPduE2e::textModeKept()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, body);
    switchOn();
    drain();
    const int before = int(m_sim->transmissions().size());

    m_form->SendSms(kNumber, text);
    const QList<QByteArray> entries{"AT+CMGF=1\r\n", "AT+CMGS=\"+79001234567\"\r", body};
    QCOMPARE(m_form->modem().atQueue()->entries(), entries);
    drain();
    QCOMPARE(sentSince(before), entries);
    QVERIFY(m_sim->pdus().isEmpty());
    QCOMPARE(m_sim->textMessages().size(), 1);
    QCOMPARE(m_sim->textMessages().last().first, kNumber.toLatin1());
    QCOMPARE(m_sim->textMessages().last().second, body.chopped(1));
    QCOMPARE(m_form->lb->toPlainText(), QStringLiteral("\n") + text + u"\nОтправляем...\n"_qs + kSent);
}

void TstSmsPduE2e::referenceChangesPerMessage()
{
    // With the modem off the messages wait in the outbox.
    m_form->SendSms(kNumber, latinText(300));
    m_form->SendSms(kNumber, latinText(300));
    const QList<OutboxMessage> waiting = m_form->modem().outbox()->waiting();
    QCOMPARE(waiting.size(), 2);
    QList<DecodedSms> parts;
    for (const OutboxMessage& message : waiting) {
        QCOMPARE(message.parts, 2);
        for (int p = 1; p <= message.parts; ++p) {
            const std::optional<DecodedSms> part =
                DecodeSmsSubmit(smsPartEntries(message, p).at(2).bytes.chopped(1));
            QVERIFY(part);
            parts.append(*part);
        }
    }
    QCOMPARE(parts.at(0).reference, parts.at(1).reference);
    QCOMPARE(parts.at(2).reference, parts.at(3).reference);
    QVERIFY(parts.at(0).reference != parts.at(2).reference);
    SmsReassembler reassembler;
    int complete = 0;
    for (const DecodedSms& part : parts)
        complete += reassembler.add(part) ? 1 : 0;
    QCOMPARE(complete, 2);
}

void TstSmsPduE2e::backToTextMode_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("all messages") << "z3" << QByteArray("AT+CMGL=\"ALL\"\r\n");
    QTest::newRow("unread") << "z1" << QByteArray("AT+CMGL=\"REC UNREAD\"\r\n");
    QTest::newRow("reset") << "z8" << QByteArray("ATH\r\n");
    QTest::newRow("redial") << "z10" << QByteArray("ATDL\r\n");
}

void TstSmsPduE2e::backToTextMode()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, command);
    const QMap<QString, void (TTSMS::*)()> clicks{
        {"z1", &TTSMS::z1Click}, {"z3", &TTSMS::z3Click}, {"z8", &TTSMS::z8Click}, {"z10", &TTSMS::z10Click}};
    switchOn();
    drain();
    m_form->SendSms(kNumber, kAlarmText);
    drain();
    QVERIFY(!m_sim->pduMode()); // back after the send already; the buttons still ask for it

    const int before = int(m_sim->transmissions().size());
    (m_form->*clicks.value(button))();
    settle();
    drain();
    QCOMPARE(sentSince(before), (QList<QByteArray>{"AT+CMGF=1\r\n", command}));
    QVERIFY(!m_sim->pduMode());
}

void TstSmsPduE2e::tooManyPartsRefused()
{
    // The concatenation header counts the parts in one octet: 255 parts of 67 characters at most.
    m_form->SendSms(kNumber, cyrillicText(255 * 67 + 1));
    QCOMPARE(m_form->modem().outbox()->waitingCount(), 0);
    QCOMPARE(m_form->lb->toPlainText(), u"Текст длиннее 255 SMS: SMS не отправлено."_qs);

    m_form->SendSms(kNumber, cyrillicText(255 * 67));
    QCOMPARE(m_form->modem().outbox()->waitingCount(), 1);
    QCOMPARE(m_form->modem().outbox()->waiting().first().parts, 255);
}

void TstSmsPduE2e::counter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << ""
                           << "160";
    QTest::newRow("Latin") << "abcde"
                           << "155";
    QTest::newRow("Latin, 140 typed") << latinText(140) << "20";
    QTest::newRow("extension characters count two") << u"5€ {x}"_qs << "151";
    QTest::newRow("Cyrillic") << u"Привет"_qs << "64";
    QTest::newRow("Latin with one Cyrillic letter") << u"Pump Ж"_qs << "64";
    QTest::newRow("Cyrillic, one full SMS") << cyrillicText(70) << "0";
    QTest::newRow("Cyrillic, 71 characters") << cyrillicText(71) << "2 SMS";
    QTest::newRow("Cyrillic, 140 typed") << cyrillicText(140) << "3 SMS";
    QTest::newRow("extension characters past 160 septets") << QString(81, u'{') << "2 SMS";
    QTest::newRow("typing stops at 140") << cyrillicText(200) << "3 SMS";
}

void TstSmsPduE2e::counter()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    m_form->tsms->setText(QStringLiteral("?"));
    m_form->tsms->setText(text); // the form runs tsmsChange on every change
    QCOMPARE(m_form->tsms->text(), text.left(140));
    QCOMPARE(m_form->csms->text(), shown);
}

QTEST_MAIN(TstSmsPduE2e)
#include "tst_sms_pdu_e2e.moc"
