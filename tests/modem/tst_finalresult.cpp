/*
 * Checks findFinalResult, which decides from the bytes gathered after a write, given what was
 * written, whether the modem's answer is complete and how it ended; awaitFor and replyTimeout,
 * which pick what a write waits for and how long; the send-line builders; and AtDialogue's pump on
 * top of them. Pump slots read time from m_now through the clock lambda, so moving m_now drives
 * timeouts, and threePartSendWaitsForEachOk plays the modem itself, answering each write in
 * pieces.
 */
#include "modem/atdialogue.h"
#include "modem/modemreply.h"
#include "modem/pdu.h"

#include <QTest>

using namespace std::chrono_literals;

// Lets AtFinal be a QTest column type.
Q_DECLARE_METATYPE(AtFinal)

namespace {

// A PDU body as the pump sends it, and its "AT+CMGS" line.
struct PduPart
{
    QByteArray command;
    QByteArray body;
};

// Builds text of at least 150 characters by repeating a phrase, keeps the first 150 and encodes
// them for one number; each part pairs the send line built from its TPDU length with its hex body
// ended by Ctrl-Z, the byte that closes an SMS body. The slots using it expect three parts.
QList<PduPart> cyrillicParts()
{
    QString text;
    while (text.size() < 150)
        text += QStringLiteral("Авария насоса №3: давление выше нормы. ");
    QList<PduPart> parts;
    for (const SmsPdu& pdu : EncodeSmsSubmit(QStringLiteral("+79001234567"), text.left(150), 7))
        parts.append({pduSendCommand(pdu.tpduLength), pdu.hex + '\x1a'});
    return parts;
}

// Cuts bytes into pieces of the given size.
QList<QByteArray> pieces(const QByteArray& bytes, int size)
{
    QList<QByteArray> out;
    // The last piece may be shorter; empty input gives no pieces.
    for (qsizetype i = 0; i < bytes.size(); i += size)
        out.append(bytes.mid(i, size));
    return out;
}

} // namespace

// Final result detection on the bytes gathered after a transmission, and the pump that waits for
// it, tick by tick with a clock driven by the test.
class TstFinalResult : public QObject
{
    Q_OBJECT

private slots:
    void finalResult_data();
    void finalResult();
    void numbersOfReports();
    void awaitAndTimeout_data();
    void awaitAndTimeout();
    void pduSendCommandEndsInCrAlone();

    void pump_data();
    void pump();
    void threePartSendWaitsForEachOk_data();
    void threePartSendWaitsForEachOk();
    void timeoutMovesOn();
    void failedMessageSendsNothingMore();
    void boundedTo500Entries();
    void sendingStateBlocksOtherWrites();

private:
    // The time every pump's clock lambda returns; it outlives rows, so the timed slots set it back
    // to zero first.
    AtDialogue::Clock::time_point m_now{};
};

void TstFinalResult::finalResult_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<AtFinal>("kind");

    const QByteArray csq = "AT+CSQ\r\n";
    QTest::newRow("nothing yet") << csq << QByteArray() << AtFinal::None;
    QTest::newRow("half the echo") << csq << QByteArray("AT+C") << AtFinal::None;
    QTest::newRow("echo alone") << csq << QByteArray("AT+CSQ\r") << AtFinal::None;
    QTest::newRow("intermediate line") << csq << QByteArray("AT+CSQ\r\r\n+CSQ: 17,99\r\n") << AtFinal::None;
    QTest::newRow("half a result line")
        << csq << QByteArray("AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nO") << AtFinal::None;
    // OK without its line end is still None; a CR alone after it is enough.
    QTest::newRow("OK before its line end")
        << csq << QByteArray("AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK") << AtFinal::None;
    QTest::newRow("OK with CR") << csq << QByteArray("AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r") << AtFinal::Ok;
    QTest::newRow("OK whole") << csq << QByteArray("AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n") << AtFinal::Ok;
    // The first final result decides, so RING after it does not matter, while RING before any
    // answer is no result.
    QTest::newRow("OK then RING") << csq << QByteArray("AT+CSQ\r\r\nOK\r\n\r\nRING\r\n") << AtFinal::Ok;
    QTest::newRow("RING before the answer") << csq << QByteArray("\r\nRING\r\n") << AtFinal::None;
    // A LF left from the previous reply, or no echo at all, does not hide the result.
    QTest::newRow("line end left from the reply before")
        << csq << QByteArray("\nAT+CSQ\r\r\nOK\r\n") << AtFinal::Ok;
    QTest::newRow("echo off") << csq << QByteArray("\r\n+CSQ: 5,0\r\n\r\nOK\r\n") << AtFinal::Ok;
    QTest::newRow("ERROR") << QByteArray("AT+CPIN=1\r\n") << QByteArray("AT+CPIN=1\r\r\nERROR\r\n")
                           << AtFinal::Error;
    QTest::newRow("+CME ERROR") << QByteArray("AT+CPIN=1\r\n")
                                << QByteArray("AT+CPIN=1\r\r\n+CME ERROR: 16\r\n") << AtFinal::CmeError;
    QTest::newRow("+CME ERROR verbose")
        << QByteArray("AT+CPIN=1\r\n") << QByteArray("\r\n+CME ERROR: incorrect password\r\n")
        << AtFinal::CmeError;
    QTest::newRow("+CMS ERROR") << QByteArray("AT+CMGL=\"X\"\r\n") << QByteArray("\r\n+CMS ERROR: 302\r\n")
                                << AtFinal::CmsError;
    QTest::newRow("NO CARRIER") << QByteArray("ATDL\r\n") << QByteArray("ATDL\r\r\nNO CARRIER\r\n")
                                << AtFinal::NoCarrier;
    QTest::newRow("BUSY") << QByteArray("ATD+7900;\r\n") << QByteArray("\r\nBUSY\r\n") << AtFinal::Busy;
    QTest::newRow("NO ANSWER") << QByteArray("ATD+7900;\r\n") << QByteArray("\r\nNO ANSWER\r\n")
                               << AtFinal::NoAnswer;
    QTest::newRow("NO DIALTONE") << QByteArray("ATD+7900;\r\n") << QByteArray("\r\nNO DIALTONE\r\n")
                                 << AtFinal::NoDialtone;
    // The whole line must be a result word, so OK COMPUTER is not OK.
    QTest::newRow("a line that only begins like a result")
        << QByteArray("ATI\r\n") << QByteArray("ATI\r\r\nOK COMPUTER\r\n") << AtFinal::None;

    // A send line awaits the prompt, which needs its blank; OK there is not final, but an error
    // is.
    const QByteArray cmgs = "AT+CMGS=152\r";
    QTest::newRow("AT+CMGS: echo alone") << cmgs << QByteArray("AT+CMGS=152\r") << AtFinal::None;
    QTest::newRow("AT+CMGS: prompt without its blank")
        << cmgs << QByteArray("AT+CMGS=152\r\r\n>") << AtFinal::None;
    QTest::newRow("AT+CMGS: prompt") << cmgs << QByteArray("AT+CMGS=152\r\r\n> ") << AtFinal::Prompt;
    QTest::newRow("AT+CMGS: OK is no prompt")
        << cmgs << QByteArray("AT+CMGS=152\r\r\nOK\r\n") << AtFinal::None;
    QTest::newRow("AT+CMGS: error") << cmgs << QByteArray("AT+CMGS=152\r\r\n+CMS ERROR: 304\r\n")
                                    << AtFinal::CmsError;
    QTest::newRow("AT+CMGS in text mode: prompt")
        << QByteArray("AT+CMGS=\"+79001234567\"\r\n") << QByteArray("AT+CMGS=\"+79001234567\"\r\r\n> ")
        << AtFinal::Prompt;

    // A body ends in Ctrl-Z and is echoed without it; it succeeds only with a +CMGS report
    // followed by OK, so OK alone or a report alone stays None.
    const QByteArray body = "0011000B919700214365F70008A7044F0041\x1a";
    const QByteArray echo = body.chopped(1);
    QTest::newRow("body: half the echo") << body << echo.left(10) << AtFinal::None;
    QTest::newRow("body: echo alone") << body << echo << AtFinal::None;
    QTest::newRow("body: report without its OK") << body << echo + "\r\n+CMGS: 12\r\n" << AtFinal::None;
    QTest::newRow("body: OK without a report") << body << echo + "\r\nOK\r\n" << AtFinal::None;
    QTest::newRow("body: report and OK") << body << echo + "\r\n+CMGS: 12\r\n\r\nOK\r\n" << AtFinal::Ok;
    QTest::newRow("body: +CMS ERROR") << body << echo + "\r\n+CMS ERROR: 500\r\n" << AtFinal::CmsError;
    QTest::newRow("body: ERROR") << body << echo + "\r\nERROR\r\n" << AtFinal::Error;
    // A body whose text is ERROR: the echoed line matches what was sent, so it is read as echo,
    // not as an error result.
    QTest::newRow("text body saying ERROR is its echo")
        << QByteArray("ERROR\x1a") << QByteArray("ERROR\r\n+CMGS: 3\r\n") << AtFinal::None;
    QTest::newRow("text body saying ERROR, then its report")
        << QByteArray("ERROR\x1a") << QByteArray("ERROR\r\n+CMGS: 3\r\n\r\nOK\r\n") << AtFinal::Ok;
}

void TstFinalResult::finalResult()
{
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, reply);
    QFETCH(AtFinal, kind);
    QCOMPARE(findFinalResult(reply, sent).kind, kind);
}

void TstFinalResult::numbersOfReports()
{
    // errorCode is the number after the colon, -1 when the text there is not a number; line is the
    // result line without its line ends.
    const AtFinalResult cms = findFinalResult("\r\n+CMS ERROR: 500\r\n", "00AB\x1a");
    QCOMPARE(cms.errorCode, 500);
    QCOMPARE(cms.line, QByteArray("+CMS ERROR: 500"));
    QVERIFY(cms.isError());
    QCOMPARE(findFinalResult("\r\n+CME ERROR: SIM PIN required\r\n", "AT\r\n").errorCode, -1);
    // messageReference comes from the +CMGS report and is -1 without one.
    const AtFinalResult sent = findFinalResult("00AB\r\n+CMGS: 217\r\n\r\nOK\r\n", "00AB\x1a");
    QCOMPARE(sent.kind, AtFinal::Ok);
    QCOMPARE(sent.messageReference, 217);
    QCOMPARE(findFinalResult("AT\r\r\nOK\r\n", "AT\r\n").messageReference, -1);
    // Without the command: any final result, the prompt included.
    QCOMPARE(findFinalResult("\r\n> ").kind, AtFinal::Prompt);
    QCOMPARE(findFinalResult("\r\n+CSQ: 1,2\r\n").kind, AtFinal::None);
    QCOMPARE(findFinalResult("\r\nBUSY\r\n").kind, AtFinal::Busy);
}

void TstFinalResult::awaitAndTimeout_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("await");
    QTest::addColumn<int>("seconds");
    // Send lines with an argument, in any case, await the prompt, the =? test form a plain result,
    // and a Ctrl-Z body the SMS report; a body gets 60 seconds, everything else 10.
    QTest::newRow("command") << QByteArray("AT+CSQ\r\n") << int(AtAwait::Result) << 10;
    QTest::newRow("PDU send line") << pduSendCommand(90) << int(AtAwait::Prompt) << 10;
    QTest::newRow("text send line, lower case")
        << QByteArray("at+cmgs=\"1\"\r\n") << int(AtAwait::Prompt) << 10;
    QTest::newRow("send test command") << QByteArray("AT+CMGS=?\r\n") << int(AtAwait::Result) << 10;
    QTest::newRow("body") << QByteArray("0011\x1a") << int(AtAwait::SmsReport) << 60;
}

void TstFinalResult::awaitAndTimeout()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, await);
    QFETCH(int, seconds);
    QCOMPARE(int(awaitFor(sent)), await);
    QCOMPARE(replyTimeout(sent), std::chrono::milliseconds(std::chrono::seconds(seconds)));
}

void TstFinalResult::pduSendCommandEndsInCrAlone()
{
    // Both send lines end in CR alone, with no LF.
    QCOMPARE(pduSendCommand(152), QByteArray("AT+CMGS=152\r"));
    QCOMPARE(pduSendCommand(9), QByteArray("AT+CMGS=9\r"));
    QCOMPARE(textSendCommand(QStringLiteral("+79001234567")), QByteArray("AT+CMGS=\"+79001234567\"\r"));
}

// Each step is a tick with the chunk read on it ("" for nothing), "append:X" which queues X
// (with "\r\n" behind it), or "+Ns" which moves the clock on. Expected per tick: "end" (the tick
// ends before the rules), "go" (rules run on the reply, nothing written) or "go>X" (X written);
// a reply handed to the rules follows in brackets.
void TstFinalResult::pump_data()
{
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<int>("finalCount");

    // Append adds CR LF; the bracket shows s.reply, the gathered bytes with line ends trimmed from
    // both ends.
    QTest::newRow("idle and empty: nothing happens")
        << QList<QByteArray>{"", ""} << QList<QByteArray>{"end", "end"} << 0;
    QTest::newRow("first entry goes out on the next tick, the next after its OK")
        << QList<QByteArray>{"append:A", "append:B", "", "", "A\r\r\nOK\r\n", "", "B\r\r\nERROR\r\n"}
        << QList<QByteArray>{"go>A\r\n[]", "end", "go>B\r\n[A\r\r\nOK]", "end", "go[B\r\r\nERROR]"} << 0;
    // An echo or half a line does not release B, yet each chunk reaches the rules as it comes; B
    // goes out on the tick that completes the OK, with only that tick's chunk as its reply.
    QTest::newRow("echo and a half line do not move the pump; each piece reaches the rules")
        << QList<QByteArray>{"append:AT+CSQ",  "append:B",      "",     "AT+CS",
                             "Q\r\r\n+CSQ: 1", "7,99\r\n\r\nO", "K\r\n"}
        << QList<QByteArray>{"go>AT+CSQ\r\n[]", "go[AT+CS]", "go[Q\r\r\n+CSQ: 1]", "go[7,99\r\n\r\nO]",
                             "go>B\r\n[K]"}
        << 1;
    // RING is shown to the rules but does not count as A's answer.
    QTest::newRow("RING while waiting is not an answer")
        << QList<QByteArray>{"append:A", "append:B", "", "\r\nRING\r\n", "A\r\r\nOK\r\n"}
        << QList<QByteArray>{"go>A\r\n[]", "go[RING]", "go>B\r\n[A\r\r\nOK]"} << 1;
    // For a send line the echo tick ends without the rules; the echo is held and handed on
    // together with the prompt.
    QTest::newRow("an SMS send's reply is handed on whole, behind its echo")
        << QList<QByteArray>{"append:AT+CMGS=\"+1\"", "append:B", "", "AT+CMGS=\"+1\"\r", "\r\n> "}
        << QList<QByteArray>{"go>AT+CMGS=\"+1\"\r\n[]", "end", "go>B\r\n[AT+CMGS=\"+1\"\r\r\n>]"} << 1;
    QTest::newRow("unsolicited chunk while idle goes to the rules")
        << QList<QByteArray>{"\r\nRING\r\n", ""} << QList<QByteArray>{"go[RING]", "end"} << 0;
    QTest::newRow("a chunk while idle with entries waiting sends the first")
        << QList<QByteArray>{"append:A", "\r\nRING\r\n", "A\r\r\nOK\r\n"}
        << QList<QByteArray>{"go>A\r\n[RING]", "go[A\r\r\nOK]"} << 0;
    // A is written at zero: at nine seconds the tick still ends, at ten A times out and B goes out
    // on the same tick.
    QTest::newRow("a command without answer times out after 10 s")
        << QList<QByteArray>{"append:A", "append:B", "", "+9s", "", "+1s", ""}
        << QList<QByteArray>{"go>A\r\n[]", "end", "go>B\r\n[]"} << 1;
    // When the prompt never came, ESC is written in front of B in one write, or alone when nothing
    // follows.
    QTest::newRow("an SMS prompt that never came is cancelled before the next command")
        << QList<QByteArray>{"append:AT+CMGS=\"+1\"", "append:B", "", "+10s", ""}
        << QList<QByteArray>{"go>AT+CMGS=\"+1\"\r\n[]", "go>\x1b"
                                                        "B\r\n[]"}
        << 1;
    QTest::newRow("... and with nothing left to send")
        << QList<QByteArray>{"append:AT+CMGS=\"+1\"", "", "+10s", ""}
        << QList<QByteArray>{"go>AT+CMGS=\"+1\"\r\n[]", "go>\x1b[]"} << 0;
    // The LF completing the CR after OK arrives on its own tick and ends it without reaching the
    // rules.
    QTest::newRow("a line end left over from the last reply is no reply")
        << QList<QByteArray>{"append:A", "", "A\r\r\nOK\r", "\n", "append:B", ""}
        << QList<QByteArray>{"go>A\r\n[]", "go[A\r\r\nOK]", "end", "go>B\r\n[]"} << 1;
}

void TstFinalResult::pump()
{
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(int, finalCount);

    m_now = {};
    AtDialogue pump([this] { return m_now; });
    QList<QByteArray> got;
    for (const QByteArray& step : steps) {
        if (step.startsWith("append:")) {
            QVERIFY(pump.append(step.mid(7) + "\r\n"));
            continue;
        }
        if (step.startsWith('+') && step.endsWith('s')) {
            m_now += std::chrono::seconds(step.mid(1).chopped(1).toInt());
            continue;
        }
        const AtDialogue::Step s = pump.step(step);
        QByteArray shown = !s.proceed ? QByteArray("end") : s.write ? "go>" + *s.write : QByteArray("go");
        // The reply is shown only for ticks that proceed.
        if (s.proceed) shown += '[' + s.reply + ']';
        got << shown;
    }
    QCOMPARE(got, expected);
    QCOMPARE(pump.count(), finalCount);
}

void TstFinalResult::threePartSendWaitsForEachOk_data()
{
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("echoes in pieces of 7 bytes") << 7;
    QTest::newRow("echoes in pieces of 64 bytes") << 64;
    QTest::newRow("echoes cut at 255 bytes as the port reads") << 255;
}

// A modem played by the test: it answers what the pump wrote, in pieces, and the pump must not
// write while a reply is incomplete.
void TstFinalResult::threePartSendWaitsForEachOk()
{
    QFETCH(int, pieceSize);
    const QList<PduPart> parts = cyrillicParts();
    QCOMPARE(parts.size(), 3);

    m_now = {};
    AtDialogue pump([this] { return m_now; });
    for (int p = 0; p < parts.size(); ++p) {
        // Each part queues three entries under message m1 with its part number, the PDU switch,
        // the send line and the body, nine in all.
        QVERIFY(pump.append(AtEntry{"AT+CMGF=0\r\n", "m1", p + 1}));
        QVERIFY(pump.append(AtEntry{parts.at(p).command, "m1", p + 1}));
        QVERIFY(pump.append(AtEntry{parts.at(p).body, "m1", p + 1}));
    }

    QList<QByteArray> written;
    QList<int> confirmed;
    QList<QByteArray> toRead;
    // Echoes what was written and adds the answer: a body gets its echo without Ctrl-Z, a +CMGS
    // report and OK; a send line its echo and the prompt; anything else its echo minus the
    // trailing LF, then OK. The reply is queued in pieces, read one per tick.
    auto answer = [&](const QByteArray& sent) {
        QByteArray reply;
        // The report number is written.size(), which already counts this body because it is
        // appended before answer runs: 3, 6 and 9.
        if (sent.endsWith('\x1a'))
            reply = sent.chopped(1) + "\r\n+CMGS: " + QByteArray::number(written.size()) + "\r\n\r\nOK\r\n";
        else if (sent.startsWith("AT+CMGS="))
            reply = sent + "\r\n> ";
        else
            reply = sent.chopped(1) + "\r\nOK\r\n";
        toRead += pieces(reply, pieceSize);
    };

    // The 200-tick cap ends the loop if the pump stalls; otherwise it stops once the queue, the
    // entry in flight included, is empty.
    for (int tick = 0; tick < 200 && pump.count() > 0; ++tick) {
        m_now += 1s;
        const QByteArray chunk = toRead.isEmpty() ? QByteArray() : toRead.takeFirst();
        const AtDialogue::Step s = pump.step(chunk);
        // Only a successful body report confirms a part, so the part numbers arrive in order.
        if (s.answered && s.answered->confirmsPart()) confirmed.append(s.answered->entry.part);
        if (s.write) {
            // Nothing may go out while a reply is still arriving.
            QVERIFY2(toRead.isEmpty(), "written before the reply was complete");
            written.append(*s.write);
            answer(*s.write);
        }
    }
    QCOMPARE(written.size(), 9);
    for (int p = 0; p < 3; ++p) {
        QCOMPARE(written.at(3 * p), QByteArray("AT+CMGF=0\r\n"));
        QCOMPARE(written.at(3 * p + 1), parts.at(p).command);
        QCOMPARE(written.at(3 * p + 2), parts.at(p).body);
    }
    QCOMPARE(confirmed, (QList<int>{1, 2, 3}));
}

void TstFinalResult::timeoutMovesOn()
{
    m_now = {};
    AtDialogue pump([this] { return m_now; });
    const QByteArray body = cyrillicParts().first().body;
    QVERIFY(pump.append(AtEntry{body, "m", 1}));
    QVERIFY(pump.append("AT\r\n"));
    // The body goes out on the first tick, leaving the dialogue waiting for its report.
    QCOMPARE(pump.step({}).write, std::optional<QByteArray>(body));
    QVERIFY(pump.awaitingSmsReport());
    // A body's report may take a minute.
    m_now += 59s;
    // At 59 seconds a partial echo arrives and the tick still ends.
    QVERIFY(!pump.step(body.left(40)).proceed);
    m_now += 1s;
    const AtDialogue::Step s = pump.step({});
    QVERIFY(s.proceed);
    // At 60 seconds the body counts as timed out and failed; the bytes gathered so far come back
    // as the reply, and AT goes out on the same tick.
    QVERIFY(s.answered && s.answered->timedOut && s.answered->failed());
    QCOMPARE(s.reply, body.left(40));
    QCOMPARE(s.write, std::optional<QByteArray>("AT\r\n"));
}

void TstFinalResult::failedMessageSendsNothingMore()
{
    m_now = {};
    AtDialogue pump([this] { return m_now; });
    const QList<PduPart> parts = cyrillicParts();
    for (int p = 0; p < 2; ++p) {
        // Two parts of message m, three entries each, then an unrelated AT+CSQ.
        pump.append(AtEntry{"AT+CMGF=0\r\n", "m", p + 1});
        pump.append(AtEntry{parts.at(p).command, "m", p + 1});
        pump.append(AtEntry{parts.at(p).body, "m", p + 1});
    }
    pump.append("AT+CSQ\r\n");
    // The first tick writes part 1's switch; its OK releases the send line.
    pump.step({});
    QCOMPARE(pump.step("AT+CMGF=0\r\r\nOK\r\n").write, std::optional<QByteArray>(parts.at(0).command));
    // The prompt never comes: the body must not follow as a command, nor the other part.
    const AtDialogue::Step s = pump.step(parts.at(0).command + "\r\n+CMS ERROR: 304\r\n");
    QVERIFY(s.answered && s.answered->failed());
    // The four dropped are the rest of message m, part 1's body and all three entries of part 2;
    // the failed send line is reported as answered, not dropped, and AT+CSQ goes out on that tick
    // as the only entry left.
    QCOMPARE(s.dropped.size(), 4);
    QCOMPARE(s.write, std::optional<QByteArray>("AT+CSQ\r\n"));
    QCOMPARE(pump.count(), 1);
}

void TstFinalResult::boundedTo500Entries()
{
    // m_now is not reset here; no step in this slot depends on time.
    AtDialogue pump([this] { return m_now; });
    for (int i = 0; i < AtDialogue::kCapacity; ++i)
        QVERIFY(pump.append("AT\r\n"));
    QVERIFY(!pump.append("AT\r\n"));
    QCOMPARE(pump.count(), 500);
    pump.step({}); // one in flight still counts
    QVERIFY(!pump.append("AT\r\n"));
    // Answering the entry in flight frees its slot.
    pump.step("AT\r\r\nOK\r\n");
    QVERIFY(pump.append("AT\r\n"));
    pump.clear();
    QCOMPARE(pump.count(), 0);
    QVERIFY(pump.isIdle());
}

void TstFinalResult::sendingStateBlocksOtherWrites()
{
    m_now = {};
    AtDialogue pump([this] { return m_now; });
    const PduPart part = cyrillicParts().first();
    pump.append(AtEntry{"AT+CMGF=0\r\n", "m", 1});
    pump.append(AtEntry{part.command, "m", 1});
    pump.append(AtEntry{part.body, "m", 1});
    pump.step({});
    // isSending stays false while the switch is in flight and turns true with the send line;
    // awaitingSmsReport turns true once the prompt releases the body, and the report with OK ends
    // both, its number 4 becoming messageReference.
    QVERIFY(!pump.isSending());
    pump.step("AT+CMGF=0\r\r\nOK\r\n");
    QVERIFY(pump.isSending());
    QVERIFY(!pump.awaitingSmsReport());
    pump.step(part.command + "\r\n> ");
    QVERIFY(pump.isSending());
    QVERIFY(pump.awaitingSmsReport());
    const AtDialogue::Step s = pump.step(part.body.chopped(1) + "\r\n+CMGS: 4\r\n\r\nOK\r\n");
    QVERIFY(s.answered && s.answered->confirmsPart());
    QCOMPARE(s.answered->result.messageReference, 4);
    QVERIFY(!pump.isSending());
    QVERIFY(pump.isIdle());
}

QTEST_GUILESS_MAIN(TstFinalResult)
#include "tst_finalresult.moc"
