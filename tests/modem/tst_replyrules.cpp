/*
 * Tests ApplyReplyRules and the readers it is built from: ReplyLine, SignalField with SignalImage,
 * and MaskPin. ApplyReplyRules turns each decoded chunk of a modem reply into changes on a
 * ModemDisplay. Chunks go through DecodeModemText first and are applied in order to one display. A
 * row can therefore check state that carries from one chunk to the next, such as a kept USSD text
 * or a poll that resumes. The display is compared as a list of "name=value" strings, so a failure
 * points at the field that differs.
 */
#include "modem/replyrules.h"

#include <QTest>

// The reply rules over the modem's reply chunks, and the small readers they are built from.
class TstReplyRules : public QObject
{
    Q_OBJECT

private slots:
    void rules_data();
    void rules();
    void replyLine_data();
    void replyLine();
    void signalBars_data();
    void signalBars();
    void maskPin_data();
    void maskPin();
};

namespace {

// Every shown field of the display as "name=value"; lb lines and prompts joined by "|".
QStringList fields(const ModemDisplay& d, const QStringList& lb, const QStringList& prompts)
{
    // The test compares fields in this order. lb and prompts are taken from lists gathered across
    // every chunk, not from the display alone.
    return {
        QStringLiteral("g1=") + d.g1,
        QStringLiteral("g4=") + d.g4,
        QStringLiteral("bss=") + d.bss,
        QStringLiteral("rss=") + d.rss,
        QStringLiteral("image=") + QString::number(d.signalImage),
        QStringLiteral("spin=") + d.spin,
        QStringLiteral("ast=") + d.ast,
        QStringLiteral("usd=") + d.usd,
        QStringLiteral("csq=") + QString::fromLatin1(d.csqEnabled ? "on" : "off"),
        QStringLiteral("lb=") + lb.join(u'|'),
        QStringLiteral("prompts=") + prompts.join(u'|'),
    };
}

// Writes each UTF-16 unit of the text as four upper-case hex digits, the form the UCS2 USSD rows
// put between the quotes.
QString ucs2(const QString& text)
{
    QString hex;
    for (QChar c : text)
        hex += QStringLiteral("%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
    return hex;
}

} // namespace

// Replies are the modem's raw bytes after trimming, applied in order to a fresh display.
// "changes" lists only the fields that differ from a fresh display after the last reply.
void TstReplyRules::rules_data()
{
    QTest::addColumn<QList<QByteArray>>("replies");
    QTest::addColumn<QStringList>("changes");

    using L = QList<QByteArray>;
    using S = QStringList;
    // g1 is built from both replies, with the model added after the manufacturer already shown.
    QTest::newRow("manufacturer then model")
        << L{"AT+CGMI\r\r\nM1\r\n\r\nOK", "AT+CGMM\r\r\nT2\r\n\r\nOK"} << S{u"g1= Тип модема: M1   T2"_qs};
    QTest::newRow("IMEI") << L{"AT+CGSN\r\r\n351234567890123\r\n\r\nOK"} << S{"g4= 351234567890123"};
    // Level 17 gives the top image, 6. The rate field is shown whole after a line break, padded
    // with spaces.
    QTest::newRow("signal 17,99: whole rate field, four bars")
        << L{"AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK"} << S{"rss=17 dB\n99     ", "image=6"};
    // Level 99 shows the lowest image, 2, while both numbers are still printed.
    QTest::newRow("signal 99,99: unknown, no bar")
        << L{"AT+CSQ\r\r\n+CSQ: 99,99\r\n\r\nOK"} << S{"rss=99 dB\n99     ", "image=2"};
    QTest::newRow("signal 5,0: two bars")
        << L{"AT+CSQ\r\r\n+CSQ: 5,0\r\n\r\nOK"} << S{"rss=5 dB\n0     ", "image=4"};
    // A query that fails with ERROR shows both numbers as 0.
    QTest::newRow("signal ERROR") << L{"AT+CSQ\r\r\nERROR"} << S{"rss=0 dB\n0     ", "image=2"};
    QTest::newRow("signal level not a number")
        << L{"AT+CSQ\r\r\n+CSQ: x,1\r\n\r\nOK"} << S{"rss=x dB\n1     ", "image=2"};
    // The operator name keeps the quotes it arrived with.
    QTest::newRow("operator with its quotes")
        << L{"AT+COPS?\r\r\n+COPS: 0,0,\"NET\"\r\n\r\nOK"} << S{"bss=\"NET\""};
    // RING only counts when it is the whole chunk. In the next row, a RING followed by a caller
    // line changes nothing.
    QTest::newRow("RING alone") << L{"RING"} << S{u"ast=входящий..."_qs, "prompts=ring"};
    QTest::newRow("RING with further lines") << L{"RING\r\n\r\n+CLIP: \"+79001234567\",145"} << S{};
    QTest::newRow("NO CARRIER alone") << L{"NO CARRIER"} << S{u"ast=не берут..."_qs};
    // The echo of ATDL turns the signal poll off, and NO CARRIER then sets the status text.
    QTest::newRow("NO CARRIER after an echoed redial")
        << L{"ATDL\r\r\nNO CARRIER"} << S{u"ast=не берут..."_qs, "csq=off"};
    // The echo of a dial with + asks for the wait prompt and pauses the poll, but NO CARRIER still
    // decides the status text.
    QTest::newRow("NO CARRIER overrides the dial with +")
        << L{"ATD+79001234567;\r\r\nNO CARRIER"} << S{u"ast=не берут..."_qs, "csq=off", "prompts=wait"};
    QTest::newRow("NO DIALTONE") << L{"ATD123;\r\r\nNO DIALTONE"} << S{u"ast=нет содинения..."_qs, "csq=off"};
    QTest::newRow("BUSY") << L{"BUSY"} << S{u"ast=не отвечает..."_qs, "prompts=busy"};
    // After a dial with + and ERROR, the status stays on calling rather than showing the error
    // text used for ATA and national dials below.
    QTest::newRow("dial with + and ERROR still says calling")
        << L{"ATD+7900;\r\r\nERROR"} << S{u"ast=звоним..."_qs, "csq=off", "prompts=wait"};
    // A dial of *111# counts as a balance request whether the result line is ERROR or OK.
    QTest::newRow("balance request with ERROR")
        << L{"ATD*111#;\r\r\nERROR"} << S{u"ast=запрос баланса..."_qs, "csq=off"};
    QTest::newRow("balance request echo")
        << L{"ATD*111#;\r\r\nOK"} << S{u"ast=запрос баланса..."_qs, "csq=off"};
    QTest::newRow("answer with ERROR") << L{"ATA\r\r\nERROR"} << S{u"ast=ошибка..."_qs, "csq=off"};
    QTest::newRow("national dial with ERROR") << L{"ATD123;\r\r\nERROR"} << S{u"ast=ошибка..."_qs, "csq=off"};
    // When a chunk holds two USSD replies, only the last is shown, taken from after "+CUSD: ".
    QTest::newRow("USSD twice in a chunk: the last wins")
        << L{"+CUSD: 0,\"A\",15\r\n\r\n+CUSD: 0,\"B\",15"} << S{"usd=0,\"B\",15"};
    // A USSD text stays on the display through later chunks that carry none.
    QTest::newRow("USSD kept when a chunk has none")
        << L{"+CUSD: 0,\"Balance 5\",15", "AT+CSQ\r\r\n+CSQ: 12,0\r\n\r\nOK"}
        << S{"usd=0,\"Balance 5\",15", "rss=12 dB\n0     ", "image=6"};
    // Everything after the USSD prefix is kept, further lines included.
    QTest::newRow("USSD further lines kept")
        << L{"+CUSD: 1,\"Menu\",15\r\nOK"} << S{"usd=1,\"Menu\",15\r\nOK"};
    // Valid hex between the quotes, with 72 after them, is turned from UCS2 into readable text.
    // The mode, quotes and trailing number stay as they were.
    QTest::newRow("USSD in UCS2 is shown as text")
        << L{"+CUSD: 0,\"" + ucs2(u"Баланс: 12,34 р"_qs).toLatin1() + "\",72"}
        << S{u"usd=0,\"Баланс: 12,34 р\",72"_qs};
    QTest::newRow("USSD in UCS2 with further lines")
        << L{"+CUSD: 2,\"" + ucs2(u"Ок"_qs).toLatin1() + "\",72\r\n\r\nOK"}
        << S{u"usd=2,\"Ок\",72\r\n\r\nOK"_qs};
    // When the quoted part does not read as UCS2 hex, it is shown exactly as sent.
    QTest::newRow("USSD claiming UCS2 but not hex stays as sent")
        << L{"+CUSD: 0,\"041\",72"} << S{"usd=0,\"041\",72"};
    // DecodeModemText must turn these bytes above 0x7F into the Cyrillic text expected here.
    QTest::newRow("USSD in the modem's code page")
        << L{"+CUSD: 0,\"\xc1\xe0\xeb\xe0\xed\xf1 7\",15"} << S{u"usd=0,\"Баланс 7\",15"_qs};
    // Each message-list command puts a folder heading before the reply's second line and pauses
    // the poll. An empty list shows just OK, followed by an empty line.
    QTest::newRow("list ALL, empty") << L{"AT+CMGL=\"ALL\"\r\r\nOK"} << S{u"lb=Все: OK|"_qs, "csq=off"};
    // Only the first header line of the listing is shown, not the message body after it.
    QTest::newRow("list unread: the first header line")
        << L{"AT+CMGL=\"REC UNREAD\"\r\r\n+CMGL: 1,\"REC "
             "UNREAD\",\"+7900\",,\"24/12/11,09:05:03+12\"\r\nHi\r\n\r\nOK"}
        << S{u"lb=Непрочитанные: +CMGL: 1,\"REC UNREAD\",\"+7900\",,\"24/12/11,09:05:03+12\"|"_qs, "csq=off"};
    QTest::newRow("list read") << L{"AT+CMGL=\"REC READ\"\r\r\nOK"}
                               << S{u"lb=Прочитанные: OK|"_qs, "csq=off"};
    QTest::newRow("list sent") << L{"AT+CMGL=\"STO SENT\"\r\r\nOK"}
                               << S{u"lb=Отправленные: OK|"_qs, "csq=off"};
    QTest::newRow("list unsent") << L{"AT+CMGL=\"STO UNSENT\"\r\r\nOK"}
                                 << S{u"lb=Исходящие: OK|"_qs, "csq=off"};
    // A +CMGS report at the start of a line adds one confirmation line.
    QTest::newRow("SMS submitted") << L{"+CMGS: 12\r\n\r\nOK"} << S{u"lb=Cообщение отправлено."_qs};
    // The report is still found after the echoed body and its Ctrl-Z.
    QTest::newRow("report behind the body's echo")
        << L{"Test\x1a\r\n+CMGS: 12\r\n\r\nOK"} << S{u"lb=Cообщение отправлено."_qs};
    // Two reports in one chunk add only one line.
    QTest::newRow("report once per reply") << L{"+CMGS: 12\r\n+CMGS: 13\r\n\r\nOK"}
                                           << S{u"lb=Cообщение отправлено."_qs};
    // +CMGS in the middle of a line is not taken as a report.
    QTest::newRow("a report quoted inside a line is none") << L{"Test +CMGS: 12\r\n\r\nOK"} << S{};
    // A plain ERROR after AT+CPIN= marks the PIN as wrong. The +CME ERROR form in the next row
    // changes nothing.
    QTest::newRow("wrong PIN") << L{"AT+CPIN=0000\r\r\nERROR"} << S{"spin=incorrect..."};
    QTest::newRow("wrong PIN, extended report") << L{"AT+CPIN=0000\r\r\n+CME ERROR: 16"} << S{};
    // AT+CMGF=1 pauses the poll only until the next reply turns it back on, as the row below
    // shows.
    QTest::newRow("text mode pauses the poll") << L{"AT+CMGF=1\r\r\nOK"} << S{"csq=off"};
    QTest::newRow("the next reply resumes it") << L{"AT+CMGF=1\r\r\nOK", "OK"} << S{};
    QTest::newRow("empty chunk") << L{""} << S{};
    // Even an empty chunk resumes the poll after the pause set by the ATA echo.
    QTest::newRow("empty chunk after a pause") << L{"ATA\r\r\nOK", ""} << S{};
}

void TstReplyRules::rules()
{
    QFETCH(QList<QByteArray>, replies);
    QFETCH(QStringList, changes);

    // The expected list starts from a default-built display. Each change replaces the entry with
    // the same name, and a change naming no known field fails with that name.
    const ModemDisplay fresh;
    QStringList expected = fields(fresh, {}, {});
    for (const QString& change : changes) {
        const QString name = change.section(u'=', 0, 0);
        const auto it = std::find_if(expected.begin(), expected.end(),
                                     [&](const QString& f) { return f.section(u'=', 0, 0) == name; });
        QVERIFY2(it != expected.end(), qPrintable(name));
        *it = change;
    }

    ModemDisplay display;
    QStringList lb;
    QStringList prompts;
    // Chunks are applied in order to one display. lbLines and prompts are read after each chunk
    // and gathered, so output from every chunk is compared, not just the last.
    for (const QByteArray& reply : replies) {
        ApplyReplyRules(DecodeModemText(reply), display);
        lb += display.lbLines;
        prompts += display.prompts;
    }
    QCOMPARE(fields(display, lb, prompts), expected);
}

void TstReplyRules::replyLine_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("echo");
    QTest::addColumn<QString>("answer");
    QTest::newRow("signal reply") << "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK"
                                  << "AT+CSQ"
                                  << "+CSQ: 17,99";
    QTest::newRow("no second LF") << "ATDL\r\r\nNO CARRIER"
                                  << "ATDL"
                                  << "NO CARRIER";
    QTest::newRow("no LF") << "RING"
                           << ""
                           << "RING";
    QTest::newRow("LF at position 3") << "K\r\nX"
                                      << ""
                                      << "X";
    QTest::newRow("LF at position 4") << "OK\r\nX"
                                      << "O"
                                      << "X";
    QTest::newRow("empty answer line") << "AT\r\r\n\r\nOK"
                                       << "AT"
                                       << "";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
}

void TstReplyRules::replyLine()
{
    QFETCH(QString, reply);
    QFETCH(QString, echo);
    QFETCH(QString, answer);
    QCOMPARE(ReplyLine(reply, 1), echo);
    QCOMPARE(ReplyLine(reply, 2), answer);
}

// Rows give a +CSQ line, the level and rate SignalField picks from it, and the image SignalImage
// returns for that level. The level is the text after "+CSQ: " up to the last comma, and the rate
// is the text after that comma. With no comma, or a line too short, both are "0". Images by level:
// 0–2 give 2, 3–4 give 3, 5–7 give 4, 8–11 give 5, 12–31 give 6, and 32 or 99 give 2.
void TstReplyRules::signalBars_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<int>("image");
    QTest::newRow("0") << "+CSQ: 0,0"
                       << "0"
                       << "0" << 2;
    QTest::newRow("2") << "+CSQ: 2,1"
                       << "2"
                       << "1" << 2;
    QTest::newRow("3") << "+CSQ: 3,7"
                       << "3"
                       << "7" << 3;
    QTest::newRow("4") << "+CSQ: 4,99"
                       << "4"
                       << "99" << 3;
    QTest::newRow("5") << "+CSQ: 5,0"
                       << "5"
                       << "0" << 4;
    QTest::newRow("7") << "+CSQ: 7,0"
                       << "7"
                       << "0" << 4;
    QTest::newRow("8") << "+CSQ: 8,0"
                       << "8"
                       << "0" << 5;
    QTest::newRow("11") << "+CSQ: 11,0"
                        << "11"
                        << "0" << 5;
    QTest::newRow("12") << "+CSQ: 12,0"
                        << "12"
                        << "0" << 6;
    QTest::newRow("31") << "+CSQ: 31,0"
                        << "31"
                        << "0" << 6;
    QTest::newRow("out of range") << "+CSQ: 32,0"
                                  << "32"
                                  << "0" << 2;
    QTest::newRow("99 unknown") << "+CSQ: 99,99"
                                << "99"
                                << "99" << 2;
    QTest::newRow("no comma") << "+CSQ: 17"
                              << "0"
                              << "0" << 2;
    QTest::newRow("too short") << "+CSQ:"
                               << "0"
                               << "0" << 2;
    QTest::newRow("comma last") << "+CSQ: 17,"
                                << "17"
                                << "" << 6;
    // Only the last comma splits, so the level is "1,2". That is not a number, which leads to
    // image 2.
    QTest::newRow("later comma wins") << "+CSQ: 1,2,3"
                                      << "1,2"
                                      << "3" << 2;
}

void TstReplyRules::signalBars()
{
    QFETCH(QString, answer);
    QFETCH(QString, level);
    QFETCH(QString, rate);
    QFETCH(int, image);
    QCOMPARE(SignalField(answer, SignalPart::Level), level);
    QCOMPARE(SignalField(answer, SignalPart::Rate), rate);
    bool ok = false;
    const int n = level.toInt(&ok);
    // A level that does not parse as a number is passed to SignalImage as 0.
    QCOMPARE(SignalImage(ok ? n : 0), image);
}

// Every character from "AT+CPIN=" to the end of its line becomes '*', quotes and commas included,
// and the command is matched in any case. Every occurrence is masked. Other commands and the
// "AT+CPIN?" query stay unchanged.
void TstReplyRules::maskPin_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("masked");
    QTest::newRow("echo of the PIN") << "AT+CPIN=1234\r\r\nOK"
                                     << "AT+CPIN=****\r\r\nOK";
    QTest::newRow("command as queued") << "AT+CPIN=98765\r\n"
                                       << "AT+CPIN=*****\r\n";
    QTest::newRow("empty PIN") << "AT+CPIN=\r\n"
                               << "AT+CPIN=\r\n";
    QTest::newRow("typed in lower case, quoted") << "at+cpin=\"12\""
                                                 << "at+cpin=****";
    QTest::newRow("PUK and new PIN") << "AT+CPIN=12345678,4321\r"
                                     << "AT+CPIN=*************\r";
    QTest::newRow("twice") << "AT+CPIN=1\r\nAT+CPIN=22"
                           << "AT+CPIN=*\r\nAT+CPIN=**";
    QTest::newRow("query is not a PIN") << "AT+CPIN?\r\r\n+CPIN: READY"
                                        << "AT+CPIN?\r\r\n+CPIN: READY";
    QTest::newRow("other commands") << "AT+CSQ"
                                    << "AT+CSQ";
}

void TstReplyRules::maskPin()
{
    QFETCH(QString, text);
    QFETCH(QString, masked);
    QCOMPARE(MaskPin(text), masked);
}

QTEST_GUILESS_MAIN(TstReplyRules)
#include "tst_replyrules.moc"
