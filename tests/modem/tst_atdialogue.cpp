/*
 * Drives the AT command queue and AtDialogue through scripted steps, one call per tick with the
 * bytes read since the previous tick, and checks what each call wants written, whether it lets the
 * caller's rules run, and the counters left at the end. Appending never writes by itself; writes
 * come only out of pumpStep or step, at most one per tick. Later slots cover the recovery sequence
 * and the order between commands, SMS parts, housekeeping, format switches and entries sent ahead.
 */
#include "modem/atdialogue.h"

#include <QTest>

// The AT command queue's pump, tick by tick, and the trimming of reply chunks.
class TstAtDialogue : public QObject
{
    Q_OBJECT

private slots:
    void trimChunk_data();
    void trimChunk();
    void pump_data();
    void pump();
    void resynchronise_data();
    void resynchronise();
    void scheduling_data();
    void scheduling();
};

void TstAtDialogue::trimChunk_data()
{
    // TrimChunk strips every byte up to and including the space from both ends, NUL and other
    // controls among them, keeps such bytes inside, and leaves bytes from 0x80 up alone; the blank
    // after a prompt goes too.
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QByteArray>("trimmed");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("only line ends") << QByteArray("\r\n\r\n") << QByteArray();
    QTest::newRow("reply") << QByteArray("AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n")
                           << QByteArray("AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK");
    // Literals holding NUL bytes pass their length, because the char pointer constructor stops at
    // the first NUL.
    QTest::newRow("NUL, blanks, controls at both ends")
        << QByteArray("\0 \x1a\tOK \x1f\0", 9) << QByteArray("OK");
    QTest::newRow("NUL inside kept") << QByteArray("\r\nA\0B\r\n", 7) << QByteArray("A\0B", 3);
    QTest::newRow("prompt") << QByteArray("AT+CMGS=\"1\"\r\r\n> ") << QByteArray("AT+CMGS=\"1\"\r\r\n>");
    QTest::newRow("8-bit bytes are not blanks") << QByteArray("\xa0\xff") << QByteArray("\xa0\xff");
}

void TstAtDialogue::trimChunk()
{
    QFETCH(QByteArray, chunk);
    QFETCH(QByteArray, trimmed);
    QCOMPARE(TrimChunk(chunk), trimmed);
}

// Each step is a tick with the chunk read on it ("" for nothing), or "append:X" which queues X.
// Expected per tick: "end" (the tick ends before the rules), "go" (rules run, nothing written) or
// "go>X" (X written, then the rules run).
void TstAtDialogue::pump_data()
{
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<int>("finalIndex");
    QTest::addColumn<int>("finalCount");

    QTest::newRow("idle and empty: nothing happens")
        << QList<QByteArray>{"", ""} << QList<QByteArray>{"end", "end"} << -1 << 0;
    // A waits for the tick after it was queued; OK and ERROR alike count as replies, and the reply
    // to the last entry ends the walk and empties the queue, leaving index -1 and count 0.
    QTest::newRow("first entry goes out on the next tick, one per reply, end clears")
        << QList<QByteArray>{"append:A", "append:B", "", "", "OK", "", "ERROR"}
        << QList<QByteArray>{"go>A", "end", "go>B", "end", "go"} << -1 << 0;
    // An empty chunk never moves the walk and nothing times out here, so the index stays 0 on A
    // with both entries still counted.
    QTest::newRow("silent modem: only the first entry goes out")
        << QList<QByteArray>{"append:A", "append:B", "", "", "", ""}
        << QList<QByteArray>{"go>A", "end", "end", "end"} << 0 << 2;
    // Echo, RING and half a reply each count as an answer, since this queue does not read results;
    // entries stay counted until the walk ends, so the count is 4 with D, index 3, in flight.
    QTest::newRow("any chunk moves the pump: echo, RING, partial reply")
        << QList<QByteArray>{"append:A", "append:B", "append:C", "append:D", "", "AT", "RING", "+CS"}
        << QList<QByteArray>{"go>A", "go>B", "go>C", "go>D"} << 3 << 4;
    QTest::newRow("entries appended while running go after the others")
        << QList<QByteArray>{"append:A", "", "append:B", "OK", "append:C", "OK", "OK"}
        << QList<QByteArray>{"go>A", "go>B", "go>C", "go"} << -1 << 0;
    QTest::newRow("unsolicited chunk while idle and empty: nothing written, rules run")
        << QList<QByteArray>{"RING", ""} << QList<QByteArray>{"go", "end"} << -1 << 0;
    QTest::newRow("a reply while idle with entries waiting sends the first")
        << QList<QByteArray>{"append:A", "RING", "OK"} << QList<QByteArray>{"go>A", "go"} << -1 << 0;
    QTest::newRow("appended after the walk ended starts afresh")
        << QList<QByteArray>{"append:A", "", "OK", "append:B", ""} << QList<QByteArray>{"go>A", "go", "go>B"}
        << 0 << 1;
}

void TstAtDialogue::pump()
{
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(int, finalIndex);
    QFETCH(int, finalCount);

    AtCommandQueue queue;
    QList<QByteArray> got;
    for (const QByteArray& step : steps) {
        if (step.startsWith("append:")) {
            queue.append(step.mid(7));
            continue;
        }
        const AtCommandQueue::Step s = queue.pumpStep(step);
        // Encodes each Step as the expected lists spell it: no proceed gives end, a write gives
        // go> followed by the bytes, otherwise go.
        got << (!s.proceed ? QByteArray("end") : s.write ? "go>" + *s.write : QByteArray("go"));
    }
    QCOMPARE(got, expected);
    QCOMPARE(queue.pumpIndex(), finalIndex);
    QCOMPARE(queue.count(), finalCount);
}

// As pump_data, on the waiting pump; also "msg:X" queues X as an outbox message's entry, "sync"
// resynchronises (counting the entries it takes out) and "+Ns" moves the clock on.
void TstAtDialogue::resynchronise_data()
{
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<QList<QByteArray>>("expected");
    QTest::addColumn<int>("dropped");
    QTest::addColumn<int>("finalCount");

    // After resynchronise the next tick writes ESC and CR, the tick after that writes AT with CR
    // LF whatever was read, and queued entries resume only once the AT's own OK comes back.
    QTest::newRow("ESC and CR, then AT, then the queue after its OK")
        << QList<QByteArray>{"append:A\r\n", "sync", "", "\x1b\r", "AT\r\r\nOK\r\n", "A\r\r\nOK\r\n"}
        << QList<QByteArray>{"go>\x1b\r", "go>AT\r\n", "go>A\r\n", "go"} << 0 << 0;
    // The OK read right after ESC belongs to the aborted body, not to the AT, so the empty tick
    // after it ends and A waits for the AT's echo and OK.
    QTest::newRow("modem at the prompt: the aborted body's OK is not the AT's")
        << QList<QByteArray>{"append:A\r\n", "sync", "", "\r\nOK\r\n", "", "AT\r\r\nOK\r\n"}
        << QList<QByteArray>{"go>\x1b\r", "go>AT\r\n", "end", "go>A\r\n"} << 0 << 1;
    // The AT's echo alone lets the rules run without writing; its OK on the next tick releases A.
    QTest::newRow("the AT's answer in pieces")
        << QList<QByteArray>{"sync", "append:A\r\n", "", "", "AT\r\r\n", "OK\r\n"}
        << QList<QByteArray>{"go>\x1b\r", "go>AT\r\n", "go", "go>A\r\n"} << 0 << 1;
    QTest::newRow("an error starts over")
        << QList<QByteArray>{"sync", "append:A\r\n", "", "", "AT\r\r\nERROR\r\n", "", "AT\r\r\nOK\r\n"}
        << QList<QByteArray>{"go>\x1b\r", "go>AT\r\n", "go>\x1b\r", "go>AT\r\n", "go>A\r\n"} << 0 << 1;
    // AT is written at zero: at nine seconds the tick still ends, at eleven the sequence restarts
    // from ESC.
    QTest::newRow("no answer within its time starts over")
        << QList<QByteArray>{"append:A\r\n", "sync", "", "", "", "+9s", "", "+2s", ""}
        << QList<QByteArray>{"go>\x1b\r", "go>AT\r\n", "end", "end", "go>\x1b\r"} << 0 << 1;
    // A is in flight when resynchronise runs: it is written again after the AT's OK, while both
    // entries of message m1 leave the queue and are counted as dropped.
    QTest::newRow("the entry in flight goes again; a message's part is taken out")
        << QList<QByteArray>{"append:A\r\n",  "msg:AT+CMGF=0\r\n", "msg:AT+CMGS=20\r", "", "sync", "", "",
                             "AT\r\r\nOK\r\n"}
        << QList<QByteArray>{"go>A\r\n", "go>\x1b\r", "go>AT\r\n", "go>A\r\n"} << 2 << 1;
}

void TstAtDialogue::resynchronise()
{
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QList<QByteArray>, expected);
    QFETCH(int, dropped);
    QFETCH(int, finalCount);

    // The clock lambda captures now by reference, so the +Ns steps change the time the dialogue
    // reads.
    AtDialogue::Clock::time_point now{};
    AtDialogue dialogue([&now] { return now; });
    QList<QByteArray> got;
    int droppedCount = 0;
    for (const QByteArray& step : steps) {
        if (step.startsWith("append:")) {
            dialogue.append(step.mid(7));
        } else if (step.startsWith("msg:")) {
            dialogue.append(AtEntry{step.mid(4), QStringLiteral("m1"), 1});
        } else if (step == "sync") {
            droppedCount += int(dialogue.resynchronise().size());
            QVERIFY(dialogue.isSynchronising());
        } else if (step.startsWith('+') && step.endsWith('s')) {
            // For +9s: mid(1) gives 9s and chopped(1) gives 9.
            now += std::chrono::seconds(step.mid(1).chopped(1).toInt());
        } else {
            const AtDialogue::Step s = dialogue.step(step);
            got << (!s.proceed ? QByteArray("end") : s.write ? "go>" + *s.write : QByteArray("go"));
        }
    }
    QCOMPARE(got, expected);
    QCOMPARE(droppedCount, dropped);
    QCOMPARE(dialogue.count(), finalCount);
}

// What goes out in which order, on the waiting pump. Steps: "fg:X" queues X, "text:X" queues X
// for text mode, "bg:X" and "bgpdu:X" queue X as housekeeping (the latter for PDU mode), "msg:X"
// queues X as a part of message m1 for PDU mode, "ahead:X" sends X ahead, "rest:text" and
// "rest:pdu" set the resting format; anything else is a tick with that chunk read.
void TstAtDialogue::scheduling_data()
{
    using L = QList<QByteArray>;
    QTest::addColumn<L>("steps");
    QTest::addColumn<L>("written");
    QTest::addColumn<int>("dropped");

    // R1 goes out first because nothing else waited on that tick; C and the message both come
    // before R2, the message's PDU parts get an AT+CMGF=0 switch ahead of them, and the body
    // follows only the prompt.
    QTest::newRow("housekeeping waits behind commands and SMS")
        << L{"bg:R1\r\n", "bg:R2\r\n", "", "fg:C\r\n", "msg:AT+CMGS=9\r", "msg:P\x1a", "OK\r\n", "OK\r\n",
             "OK\r\n", "> ", "+CMGS: 1\r\n\r\nOK\r\n", "OK\r\n"}
        << L{"R1\r\n", "C\r\n", "AT+CMGF=0\r\n", "AT+CMGS=9\r", "P\x1a", "R2\r\n"} << 0;
    // The format is remembered after a successful switch, so R2 and R3 need none.
    QTest::newRow("one switch for a run of reads in PDU mode")
        << L{"bgpdu:R1\r\n", "bgpdu:R2\r\n", "bgpdu:R3\r\n", "", "OK\r\n", "OK\r\n", "OK\r\n", "OK\r\n"}
        << L{"AT+CMGF=0\r\n", "R1\r\n", "R2\r\n", "R3\r\n"} << 0;
    // The format is also taken from an AT+CMGF=0 written as a plain command; when the queue
    // empties in a format other than the resting one, the switch back is written.
    QTest::newRow("back to text mode once nothing waits")
        << L{"rest:text", "fg:AT+CMGF=0\r\n", "fg:X\r\n", "", "OK\r\n", "OK\r\n", "OK\r\n"}
        << L{"AT+CMGF=0\r\n", "X\r\n", "AT+CMGF=1\r\n"} << 0;
    // ERROR to the switch leaves the format unknown, and then no switch back is written.
    QTest::newRow("no switch back from a format not known")
        << L{"rest:text", "fg:AT+CMGF=0\r\n", "", "ERROR\r\n"} << L{"AT+CMGF=0\r\n"} << 0;
    // The switch written for R1 does not commit R1: T, queued meanwhile, needs text mode and goes
    // first with its own switch, after which R1 needs PDU mode again.
    QTest::newRow("a console line gets text mode, the reads PDU mode again")
        << L{"rest:pdu", "bgpdu:R1\r\n", "", "text:T\r\n", "OK\r\n", "OK\r\n", "OK\r\n", "OK\r\n", "OK\r\n",
             "OK\r\n"}
        << L{"AT+CMGF=0\r\n", "AT+CMGF=1\r\n", "T\r\n", "AT+CMGF=0\r\n", "R1\r\n"} << 0;
    // C answers OK, the switch for R1 answers ERROR, and R1 is dropped instead of being sent in
    // the wrong format.
    QTest::newRow("a failed switch gives up the read that needed it")
        << L{"bgpdu:R1\r\n", "fg:C\r\n", "", "OK\r\n", "ERROR\r\n"} << L{"C\r\n", "AT+CMGF=0\r\n"} << 1;
    // sendAhead returns H to write at once; the first OK answers H and releases C.
    QTest::newRow("ahead with nothing awaited: at once, before what waits")
        << L{"fg:C\r\n", "ahead:H\r\n", "OK\r\n", "OK\r\n"} << L{"H\r\n", "C\r\n"} << 0;
    // While C1's reply is awaited sendAhead returns nothing, and H comes out of a later step ahead
    // of C2.
    QTest::newRow("ahead during a reply: right after it")
        << L{"fg:C1\r\n", "fg:C2\r\n", "", "ahead:H\r\n", "OK\r\n", "OK\r\n", "OK\r\n"}
        << L{"C1\r\n", "H\r\n", "C2\r\n"} << 0;
    // Neither H nor H2 cuts into the SMS part: both wait for its report, H2, queued last, goes
    // before H, and C comes last.
    QTest::newRow("ahead during an SMS part: after its report")
        << L{"msg:AT+CMGS=9\r", "msg:P\x1a", "fg:C\r\n", "", "OK\r\n", "ahead:H\r\n", "> ", "ahead:H2\r\n",
             "+CMGS: 1\r\n\r\nOK\r\n", "OK\r\n", "OK\r\n", "OK\r\n"}
        << L{"AT+CMGF=0\r\n", "AT+CMGS=9\r", "P\x1a", "H2\r\n", "H\r\n", "C\r\n"} << 0;
}

void TstAtDialogue::scheduling()
{
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QList<QByteArray>, written);
    QFETCH(int, dropped);

    AtDialogue dialogue([] { return AtDialogue::Clock::time_point{}; });
    QList<QByteArray> got;
    int droppedCount = 0;
    for (const QByteArray& step : steps) {
        // Text after the first colon; tick chunks such as +CMGS: 1 contain one too, but for them
        // this value is unused since step gets the whole step.
        const QByteArray what = step.mid(step.indexOf(':') + 1);
        if (step.startsWith("fg:")) {
            QVERIFY(dialogue.append(what));
        } else if (step.startsWith("text:")) {
            QVERIFY(dialogue.append(AtEntry{what, {}, 0, AtFormat::Text}));
        } else if (step.startsWith("bg:")) {
            QVERIFY(dialogue.append(AtEntry{what, {}, 0, AtFormat::Any, true}));
        } else if (step.startsWith("bgpdu:")) {
            QVERIFY(dialogue.append(AtEntry{what, {}, 0, AtFormat::Pdu, true}));
        } else if (step.startsWith("msg:")) {
            QVERIFY(dialogue.append(AtEntry{what, QStringLiteral("m1"), 1, AtFormat::Pdu}));
        } else if (step.startsWith("ahead:")) {
            // Bytes come back only when they are to be written at once; otherwise the entry
            // appears later through step.
            if (const std::optional<QByteArray> now = dialogue.sendAhead(AtEntry{what}, true)) got << *now;
        } else if (step.startsWith("rest:")) {
            dialogue.setRestFormat(what == "pdu" ? AtFormat::Pdu : AtFormat::Text);
        } else {
            const AtDialogue::Step s = dialogue.step(step);
            if (s.write) got << *s.write;
            droppedCount += int(s.dropped.size());
        }
    }
    QCOMPARE(got, written);
    QCOMPARE(droppedCount, dropped);
    QCOMPARE(dialogue.count(), 0);
}

QTEST_GUILESS_MAIN(TstAtDialogue)
#include "tst_atdialogue.moc"
