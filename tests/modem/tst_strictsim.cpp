#include "modem/atdialogue.h"
#include "modem/serialport.h"
#include "modem/modemwatchdog.h"
#include "modem/outbox.h"
#include "modem/pdu.h"
#include "support/modemsim.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace std::chrono_literals;

namespace {

const QDateTime kT0(QDate(2026, 12, 13), QTime(8, 15), Qt::UTC);
const QString kNumber = QStringLiteral("+79001234567");
const QList<QByteArray> kStartUp = {"AT+CMGF=1\r\n", "AT+CPIN=1234\r\n", "AT+CSQ\r\n"};
// ESC and CR, then a bare AT: the modem is back at its commands before the start-up sequence.
const QList<QByteArray> kSync = {"\x1b\r", "AT\r\n"};

QString cyrillic(int length)
{
    QString text;
    while (text.size() < length)
        text += QStringLiteral("Авария насоса №3: давление выше нормы. ");
    return text.left(length);
}

// The entries of a PDU message: today's form ends the "AT+CMGS" line in CR LF, the waiting pump
// in CR alone.
QList<QByteArray> pduEntries(const QString& text, bool crAlone)
{
    QList<QByteArray> entries;
    for (const SmsPdu& pdu : EncodeSmsSubmit(kNumber, text, 42)) {
        entries << "AT+CMGF=0\r\n";
        entries << (crAlone ? pduSendCommand(pdu.tpduLength)
                            : "AT+CMGS=" + QByteArray::number(pdu.tpduLength) + "\r\n");
        entries << pdu.hex + '\x1a';
    }
    return entries;
}

// The modem's delivery layer put together as the form will do it, without widgets: the port, the
// waiting pump, the outbox and the watchdog, one tick at a time on a clock driven by the test.
class Rig
{
public:
    Rig(QString port, const QString& outboxFolder)
        : m_portName(std::move(port)), m_outbox(outboxFolder), m_dialogue([this] { return m_now; })
    {
    }

    Outbox& outbox() { return m_outbox; }
    SerialPort& port() { return m_port; }
    AtDialogue& dialogue() { return m_dialogue; }
    QDateTime wall() const
    {
        return kT0.addMSecs(
            std::chrono::duration_cast<std::chrono::milliseconds>(m_now.time_since_epoch()).count());
    }
    QList<OutboxEvent> events;
    QList<ModemWatchdog::Report> reports;
    // The longest tick, in microseconds: nothing in a tick may wait for the modem.
    qint64 longestTickUs = 0;

    bool switchOn()
    {
        if (!m_port.OpenPort(m_portName, 2048, 2048, 230400)) return false;
        m_on = true;
        m_dog.switchedOn(m_now);
        m_outbox.retryAllNow(wall());
        startUp();
        return true;
    }
    void switchOff()
    {
        m_on = false;
        m_dialogue.clear();
        m_outbox.interruptAttempt();
        m_dog.switchedOff();
    }

    void tick()
    {
        QElapsedTimer took;
        took.start();
        m_now += 1s;
        if (!m_on) return;
        if (!m_dog.portOpen()) {
            const ModemWatchdog::Decision d = m_dog.tick(m_now, {});
            if (d.action != ModemWatchdog::Action::ReopenPort) return;
            const bool opened = m_port.OpenPort(m_portName, 2048, 2048, 230400);
            m_dog.reopened(m_now, opened);
            if (opened) startUp();
            return;
        }
        const QByteArray chunk = m_port.ReadPort();
        const AtDialogue::Step step = m_dialogue.step(chunk);
        if (step.write) m_port.WritePort(*step.write);
        if (step.answered) {
            if (auto e = m_outbox.applyAnswer(*step.answered, wall())) events << *e;
        }
        ModemWatchdog::Observation seen;
        seen.bytesArrived = !chunk.isEmpty();
        seen.commandsWaiting = m_dialogue.count() > 0;
        seen.awaitingSmsReport = m_dialogue.awaitingSmsReport();
        seen.fault = m_port.hungUp()           ? ModemWatchdog::PortFault::HungUp
                     : m_port.lastError() != 0 ? ModemWatchdog::PortFault::Error
                                               : ModemWatchdog::PortFault::None;
        const ModemWatchdog::Decision d = m_dog.tick(m_now, seen);
        if (d.report) {
            reports << *d.report;
            // The modem is back: what waits goes now, in the order it was accepted.
            if (d.report->link == ModemWatchdog::Link::Online) m_outbox.retryAllNow(wall());
        }
        if (d.action == ModemWatchdog::Action::ClosePort) {
            m_port.ClosePort();
            m_dialogue.clear();
            if (auto e = m_outbox.failAttempt(QStringLiteral("порт модема закрыт"), wall())) events << *e;
        } else {
            // SMS wait in the outbox, not in the pump: one part at a time joins the queue.
            for (const AtEntry& e : m_outbox.nextEntries(wall()))
                m_dialogue.append(e);
        }
        longestTickUs = std::max(longestTickUs, took.nsecsElapsed() / 1000);
    }

    // Ticks until `done` holds, `settle` letting the modem answer after each one.
    bool runUntil(const std::function<bool()>& done, const std::function<void()>& settle, int maxTicks)
    {
        for (int i = 0; i < maxTicks; ++i) {
            if (done()) return true;
            tick();
            settle();
        }
        return done();
    }

    int delivered() const
    {
        return int(std::count_if(events.begin(), events.end(), [](const OutboxEvent& e) {
            return e.kind == OutboxEvent::Kind::Delivered;
        }));
    }

private:
    void startUp()
    {
        m_dialogue.resynchronise();
        for (const QByteArray& command : kStartUp)
            m_dialogue.append(command);
    }

    QString m_portName;
    Outbox m_outbox;
    AtDialogue::Clock::time_point m_now{};
    AtDialogue m_dialogue;
    SerialPort m_port;
    ModemWatchdog m_dog;
    bool m_on = false;
};

} // namespace

// The strict modem simulator, the fault it shows in today's pump, and the delivery layer end to
// end against it on a pseudo-terminal: retries, failures, restarts, a device that goes away and
// comes back, a silent modem, damaged spool files.
class TstStrictSim : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void strictDropsBodyBytesBeforeThePrompt();
    void strictAbortsASendOnAnyByteBeforeItsReport();
    void errorsBeforeSuccess();
    void answersInPieces();
    void promptOutlivesAPortClose();

    void threePartSend_data();
    void threePartSend();

    void refusedTwiceThenDelivered();
    void fourFailuresGoToFailed();
    void switchedOffRestartedSwitchedOn();
    void deviceGoesAwayAndComesBack();
    void silentModem();
    void damagedFileIsSetAside();
    void simulatorProcessKilledAndBackOnTheSameLink();

private:
    // Waits until the simulator has taken everything written and has answered or is
    // answering; a report held back is let out once the echo before it has been read.
    void settle(const SerialPort& port);
    void exchange(SerialPort& port, const QByteArray& bytes);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ModemSim> m_sim;
    // What the simulator wrote into a terminal that went away before the port read it.
    qint64 m_lost = 0;
};

void TstStrictSim::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_lost = 0;
    m_sim = std::make_unique<ModemSim>();
    m_sim->setStrict(true);
    m_sim->setLaterDelay(-1);
    m_sim->setLink(m_dir->path() + QStringLiteral("/ttyGSM"));
    QVERIFY(m_sim->open());
}

void TstStrictSim::cleanup()
{
    m_sim.reset();
    m_dir.reset();
}

void TstStrictSim::settle(const SerialPort& port)
{
    // Everything written was taken; what the simulator has said is all readable, or, while it is
    // still saying something (pieces, delays), some of it is.
    auto answered = [&] {
        if (m_sim->bytesReceived() != port.bytesWritten()) return false;
        if (m_sim->pendingAnswers() > 0) return port.bytesAvailable() > 0;
        return port.bytesRead() + port.bytesAvailable() + m_lost == m_sim->bytesWritten();
    };
    QVERIFY(QTest::qWaitFor(answered));
    if (m_sim->heldAnswers() > 0 && m_sim->pendingAnswers() == 0 &&
        port.bytesRead() + m_lost == m_sim->bytesWritten()) {
        m_sim->releaseLater();
        QVERIFY(QTest::qWaitFor(answered));
    }
}

void TstStrictSim::exchange(SerialPort& port, const QByteArray& bytes)
{
    port.WritePort(bytes);
    QVERIFY(QTest::qWaitFor([&] {
        return m_sim->bytesReceived() == port.bytesWritten() && m_sim->pendingAnswers() == 0 &&
               port.bytesRead() + port.bytesAvailable() + m_lost == m_sim->bytesWritten();
    }));
}

void TstStrictSim::strictDropsBodyBytesBeforeThePrompt()
{
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    const QList<QByteArray> entries = pduEntries(QStringLiteral("Тест"), true);
    exchange(port, entries.at(0));
    // The line and the body in one go: the body was sent before the prompt.
    exchange(port, entries.at(1) + entries.at(2));
    QCOMPARE(m_sim->droppedBytes(), entries.at(2).size());
    QVERIFY(m_sim->pdus().isEmpty());
    QVERIFY(port.ReadPort().endsWith("\r\n> "));
    // After the prompt the body is taken.
    exchange(port, entries.at(2));
    m_sim->releaseLater();
    QCOMPARE(m_sim->accepted(), QList<QByteArray>{entries.at(2).chopped(1)});

    // The LF behind "AT+CMGS=<n>" is the first byte before the prompt.
    m_sim->clearRecords();
    exchange(port, "AT+CMGS=" + entries.at(1).mid(8).chopped(1) + "\r\n");
    QCOMPARE(m_sim->droppedBytes(), 1);
}

void TstStrictSim::strictAbortsASendOnAnyByteBeforeItsReport()
{
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    const QList<QByteArray> entries = pduEntries(QStringLiteral("Тест"), true);
    for (const QByteArray& e : entries)
        exchange(port, e);
    port.ReadPort();
    QCOMPARE(m_sim->heldAnswers(), 1); // the report is on its way
    exchange(port, "AT+CSQ\r\n");
    QCOMPARE(m_sim->abortedSends(), 1);
    QCOMPARE(port.ReadPort(), QByteArray("\r\n+CMS ERROR: 500\r\n")); // the command is lost as well
    m_sim->releaseLater();
    QVERIFY(m_sim->accepted().isEmpty());
    QCOMPARE(m_sim->pendingAnswers(), 0);
    QCOMPARE(port.bytesAvailable(), 0);
    exchange(port, "AT+CSQ\r\n");
    QCOMPARE(port.ReadPort(), QByteArray("AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n"));
}

void TstStrictSim::errorsBeforeSuccess()
{
    m_sim->setLaterDelay(0);
    m_sim->setSmsErrorsBeforeSuccess(2);
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    const QList<QByteArray> entries = pduEntries(QStringLiteral("Тест"), true);
    QList<QByteArray> outcomes;
    for (int attempt = 0; attempt < 3; ++attempt) {
        for (const QByteArray& e : entries) {
            port.ReadPort();
            exchange(port, e);
        }
        const QByteArray reply = port.ReadPort();
        outcomes << reply.mid(reply.indexOf("\r\n") + 2).trimmed();
    }
    QCOMPARE(outcomes, (QList<QByteArray>{"+CMS ERROR: 500", "+CMS ERROR: 500", "+CMGS: 1\r\n\r\nOK"}));
    QCOMPARE(m_sim->accepted().size(), 1);
}

void TstStrictSim::answersInPieces()
{
    m_sim->setChunkSize(4, 5);
    QList<int> pieces;
    m_sim->trace = [&pieces](char direction, const QByteArray& bytes) {
        if (direction == '>') pieces << int(bytes.size());
    };
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    exchange(port, "AT+CGMI\r\n");
    const QByteArray reply = "AT+CGMI\r\r\nSIEMENS\r\n\r\nOK\r\n";
    QCOMPARE(port.ReadPort(), reply);
    QCOMPARE(pieces, QList<int>(reply.size() / 4, 4) << int(reply.size() % 4));
}

// A modem keeps waiting for an SMS body while the port is closed and opened again, as real ones
// do: a command written then becomes part of the body; ESC cancels the message.
void TstStrictSim::promptOutlivesAPortClose()
{
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    exchange(port, "AT+CMGF=1\r\n");
    exchange(port, textSendCommand(kNumber));
    QVERIFY(port.readWaiting().endsWith("\r\n> "));
    port.ClosePort();
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    exchange(port, "AT+CPIN=1234\r\n");
    QCOMPARE(port.readWaiting(), QByteArray("AT+CPIN=1234\r\n> \n"));
    QVERIFY(!m_sim->simReady());
    exchange(port, "\x1b");
    QCOMPARE(port.readWaiting(), QByteArray("\r\nOK\r\n"));
    QCOMPARE(m_sim->transmissions().last(), QByteArray("AT+CPIN=1234\r\n\x1b"));
    QVERIFY(m_sim->textMessages().isEmpty());
    exchange(port, "AT+CPIN=1234\r\n");
    QVERIFY(m_sim->simReady());
}

void TstStrictSim::threePartSend_data()
{
    QTest::addColumn<bool>("waitingPump");
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("today's pump, echoes cut at 255 bytes") << false << 0;
    QTest::newRow("today's pump, echoes in pieces of 64 bytes") << false << 64;
    QTest::newRow("waiting pump, echoes cut at 255 bytes") << true << 0;
    QTest::newRow("waiting pump, echoes in pieces of 64 bytes") << true << 64;
    QTest::newRow("waiting pump, echoes in pieces of 16 bytes") << true << 16;
}

// A three-part Cyrillic message through a pump against the strict simulator. Today's pump moves
// on with every chunk, so a part's body goes out before its prompt or a command breaks into a
// send, and a part is lost; the waiting pump sends each part after the previous OK.
void TstStrictSim::threePartSend()
{
    QFETCH(bool, waitingPump);
    QFETCH(int, pieceSize);
    m_sim->setChunkSize(pieceSize, 5);
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    const QList<QByteArray> entries = pduEntries(cyrillic(150), waitingPump);
    QCOMPARE(entries.size(), 9);

    AtDialogue::Clock::time_point now{};
    AtDialogue dialogue([&] { return now; });
    AtCommandQueue queue;
    for (const QByteArray& e : entries)
        waitingPump ? void(dialogue.append(e)) : queue.append(e);
    auto busy = [&] { return waitingPump ? dialogue.count() > 0 : queue.count() > 0; };

    for (int tick = 0; tick < 400 && (busy() || port.bytesAvailable() > 0 || m_sim->heldAnswers() > 0);
         ++tick) {
        now += 1s;
        const QByteArray chunk = port.ReadPort();
        const std::optional<QByteArray> write =
            waitingPump ? dialogue.step(chunk).write : queue.pumpStep(TrimChunk(chunk)).write;
        if (write) port.WritePort(*write);
        settle(port);
    }
    QVERIFY(!busy());

    QList<QByteArray> bodies;
    for (int p = 0; p < 3; ++p)
        bodies << entries.at(3 * p + 2).chopped(1);
    if (!waitingPump) {
        // The fault: fewer parts than sent reach the network, and the modem saw bytes it had to
        // drop or that aborted a send.
        QVERIFY2(m_sim->accepted().size() < 3, "today's pump delivered every part");
        QVERIFY(m_sim->droppedBytes() > 0 || m_sim->abortedSends() > 0);
        qInfo("today's pump: %d of 3 parts taken, %d sends aborted, %lld bytes dropped",
              int(m_sim->accepted().size()), m_sim->abortedSends(), m_sim->droppedBytes());
        return;
    }
    QCOMPARE(m_sim->accepted(), bodies);
    QCOMPARE(m_sim->abortedSends(), 0);
    QCOMPARE(m_sim->droppedBytes(), 0);
    QCOMPARE(m_sim->transmissions(), entries);
    SmsReassembler reassembler;
    std::optional<DecodedSms> whole;
    for (const QByteArray& body : m_sim->accepted())
        whole = reassembler.add(*DecodeSmsSubmit(body));
    QVERIFY(whole);
    QCOMPARE(whole->text, cyrillic(150));
}

void TstStrictSim::refusedTwiceThenDelivered()
{
    m_sim->setSmsErrorsBeforeSuccess(2);
    Rig rig(m_sim->link(), m_dir->path() + QStringLiteral("/outbox"));
    QVERIFY(rig.outbox().load().isEmpty());
    QVERIFY(rig.switchOn());
    const auto m = rig.outbox().accept(kNumber, cyrillic(150), rig.wall());
    QVERIFY(m);
    QVERIFY(rig.runUntil([&] { return rig.delivered() == 1; }, [&] { settle(rig.port()); }, 600));

    QCOMPARE(rig.events.size(), 3);
    QCOMPARE(rig.events.at(0).kind, OutboxEvent::Kind::RetryScheduled);
    QCOMPARE(rig.events.at(0).detail, QStringLiteral("+CMS ERROR: 500"));
    QCOMPARE(rig.events.at(1).kind, OutboxEvent::Kind::RetryScheduled);
    QCOMPARE(rig.events.at(1).attempts, 2);
    // Each retry came when due and failed within a few ticks: 30 s, then 2 min after that.
    const qint64 firstRetry = kT0.secsTo(rig.events.at(0).nextTry);
    const qint64 secondRetry = rig.events.at(0).nextTry.secsTo(rig.events.at(1).nextTry);
    QVERIFY2(firstRetry >= 30 && firstRetry <= 45, qPrintable(QString::number(firstRetry)));
    QVERIFY2(secondRetry >= 120 && secondRetry <= 135, qPrintable(QString::number(secondRetry)));
    QCOMPARE(rig.events.at(2).kind, OutboxEvent::Kind::Delivered);
    // Three attempts: the first two stopped at part 1; then all three parts, one reference.
    QCOMPARE(m_sim->pdus().size(), 5);
    QCOMPARE(m_sim->accepted().size(), 3);
    for (const QByteArray& body : m_sim->accepted())
        QCOMPARE(DecodeSmsSubmit(body)->reference, m->reference);
    QVERIFY(rig.wall() >= kT0.addSecs(30 + 120));
    QCOMPARE(m_sim->abortedSends(), 0);
    QCOMPARE(m_sim->droppedBytes(), 0);
    QCOMPARE(rig.outbox().waitingCount(), 0);
    QVERIFY(QDir(m_dir->path() + QStringLiteral("/outbox")).entryList(QDir::Files).isEmpty());
}

void TstStrictSim::fourFailuresGoToFailed()
{
    m_sim->setSmsErrorsBeforeSuccess(100);
    const QString folder = m_dir->path() + QStringLiteral("/outbox");
    Rig rig(m_sim->link(), folder);
    QVERIFY(rig.switchOn());
    const auto m = rig.outbox().accept(kNumber, QStringLiteral("Насос 3 остановлен"), rig.wall());
    QVERIFY(m);
    QVERIFY(
        rig.runUntil([&] { return rig.outbox().waitingCount() == 0; }, [&] { settle(rig.port()); }, 1200));
    QCOMPARE(rig.events.size(), 4);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(rig.events.at(i).kind, OutboxEvent::Kind::RetryScheduled);
        QCOMPARE(rig.events.at(i).attempts, i + 1);
    }
    const OutboxEvent& last = rig.events.at(3);
    QCOMPARE(last.kind, OutboxEvent::Kind::GivenUp);
    QCOMPARE(last.attempts, 4);
    QCOMPARE(last.path, folder + QStringLiteral("/failed/") + m->id + QStringLiteral(".sms"));
    // The status strip, the log and the alarm report take this line.
    const QString said = outboxEventText(last);
    QVERIFY(said.contains(kNumber));
    QVERIFY(said.contains(QStringLiteral("4")));
    QVERIFY(said.contains(QStringLiteral("+CMS ERROR: 500")));
    QVERIFY(QFile::exists(last.path));
    QCOMPARE(m_sim->pdus().size(), 4);
    QVERIFY(m_sim->accepted().isEmpty());
}

void TstStrictSim::switchedOffRestartedSwitchedOn()
{
    const QString folder = m_dir->path() + QStringLiteral("/outbox");
    {
        Rig rig(m_sim->link(), folder);
        QVERIFY(rig.switchOn());
        rig.switchOff();
        QVERIFY(rig.outbox().accept(kNumber, QStringLiteral("Первое: ") + cyrillic(100), rig.wall()));
        QVERIFY(rig.outbox().accept(kNumber, QStringLiteral("Второе"), rig.wall()));
        for (int i = 0; i < 5; ++i)
            rig.tick();
        QVERIFY(m_sim->pdus().isEmpty());
        // The control stops here.
    }
    Rig rig(m_sim->link(), folder);
    QVERIFY(rig.outbox().load().isEmpty());
    QCOMPARE(rig.outbox().waitingCount(), 2);
    QVERIFY(rig.switchOn());
    QVERIFY(rig.runUntil([&] { return rig.delivered() == 2; }, [&] { settle(rig.port()); }, 200));
    const QList<QByteArray> accepted = m_sim->accepted();
    QCOMPARE(accepted.size(), 3);
    SmsReassembler reassembler;
    QStringList texts;
    for (const QByteArray& body : accepted) {
        if (auto whole = reassembler.add(*DecodeSmsSubmit(body))) texts << whole->text;
    }
    QCOMPARE(texts, (QStringList{QStringLiteral("Первое: ") + cyrillic(100), QStringLiteral("Второе")}));
    // The start-up sequence went first.
    QCOMPARE(m_sim->transmissions().mid(0, 5), kSync + kStartUp);
}

void TstStrictSim::deviceGoesAwayAndComesBack()
{
    Rig rig(m_sim->link(), m_dir->path() + QStringLiteral("/outbox"));
    QVERIFY(rig.switchOn());
    QVERIFY(rig.outbox().accept(kNumber, QStringLiteral("Первое"), rig.wall()));
    QVERIFY(rig.runUntil([&] { return rig.delivered() == 1; }, [&] { settle(rig.port()); }, 100));

    // The second message is on its way when the device goes: its prompt has come.
    QVERIFY(rig.outbox().accept(kNumber, QStringLiteral("Второе"), rig.wall()));
    QVERIFY(
        rig.runUntil([&] { return rig.dialogue().awaitingSmsReport(); }, [&] { settle(rig.port()); }, 20));
    m_lost = m_sim->bytesWritten() - rig.port().bytesRead();
    m_sim->unplug();
    for (int i = 0; i < 20; ++i)
        rig.tick();
    QCOMPARE(rig.reports.size(), 1);
    QCOMPARE(rig.reports.first().cause, ModemWatchdog::Cause::HungUp);
    QCOMPARE(rig.events.last().kind, OutboxEvent::Kind::RetryScheduled);
    QVERIFY(!rig.port().isOpen());

    const int before = int(m_sim->transmissions().size());
    QVERIFY(m_sim->replug());
    QVERIFY(rig.runUntil([&] { return rig.delivered() == 2; }, [&] { settle(rig.port()); }, 100));
    QCOMPARE(rig.reports.size(), 2);
    QCOMPARE(rig.reports.last().link, ModemWatchdog::Link::Online);
    // The start-up sequence ran again on the new terminal, then the message went out.
    QCOMPARE(m_sim->transmissions().mid(before, 5), kSync + kStartUp);
    QVERIFY(m_sim->simReady());
    QCOMPARE(DecodeSmsSubmit(m_sim->accepted().last())->text, QStringLiteral("Второе"));
}

void TstStrictSim::silentModem()
{
    m_sim->setSilent(true);
    Rig rig(m_sim->link(), m_dir->path() + QStringLiteral("/outbox"));
    QVERIFY(rig.switchOn());
    QVERIFY(rig.outbox().accept(kNumber, QStringLiteral("Насос 3 остановлен"), rig.wall()));
    QVERIFY(
        rig.runUntil([&] { return rig.outbox().waitingCount() == 0; }, [&] { settle(rig.port()); }, 3000));

    // Each attempt ended in a timeout or the port being closed for silence; four of them, then
    // the message was given up.
    QCOMPARE(rig.events.size(), 4);
    QCOMPARE(rig.events.last().kind, OutboxEvent::Kind::GivenUp);
    for (const OutboxEvent& e : rig.events)
        QVERIFY(!e.detail.isEmpty());
    // The loss was said once, however often the port was reopened and closed again.
    QCOMPARE(rig.reports.size(), 1);
    QCOMPARE(rig.reports.first().cause, ModemWatchdog::Cause::NoAnswer);
    // Nothing of a message went beyond its first line without an answer.
    for (const QByteArray& t : m_sim->transmissions())
        QVERIFY2(!t.startsWith("AT+CMGS") && !t.endsWith('\x1a'), t.constData());
    qInfo("longest tick: %lld us", rig.longestTickUs);
}

void TstStrictSim::damagedFileIsSetAside()
{
    const QString folder = m_dir->path() + QStringLiteral("/outbox");
    QString damagedId;
    {
        Outbox outbox(folder);
        QVERIFY(outbox.accept(kNumber, QStringLiteral("Первое"), kT0));
        damagedId = outbox.accept(kNumber, QStringLiteral("Испорченное"), kT0)->id;
        QVERIFY(outbox.accept(kNumber, QStringLiteral("Третье"), kT0));
    }
    QFile damaged(folder + u'/' + damagedId + QStringLiteral(".sms"));
    QVERIFY(damaged.open(QIODevice::ReadWrite));
    QVERIFY(damaged.seek(damaged.size() / 2));
    damaged.write("\0\0\0\0", 4); // zeros in the middle, as a damaged disk block gives
    damaged.close();

    Rig rig(m_sim->link(), folder);
    const QList<OutboxEvent> problems = rig.outbox().load();
    QCOMPARE(problems.size(), 1);
    QCOMPARE(problems.first().kind, OutboxEvent::Kind::Damaged);
    QVERIFY(QFile::exists(folder + QStringLiteral("/damaged/") + damagedId + QStringLiteral(".sms")));
    QVERIFY(rig.switchOn());
    QVERIFY(rig.runUntil([&] { return rig.delivered() == 2; }, [&] { settle(rig.port()); }, 200));
    QStringList texts;
    for (const QByteArray& body : m_sim->accepted())
        texts << DecodeSmsSubmit(body)->text;
    QCOMPARE(texts, (QStringList{QStringLiteral("Первое"), QStringLiteral("Третье")}));
}

void TstStrictSim::simulatorProcessKilledAndBackOnTheSameLink()
{
    const QString tool = QStringLiteral(GW_BIN_DIR "/modemsim");
    QVERIFY2(QFile::exists(tool), "build the modemsim target");
    const QString link = m_dir->path() + QStringLiteral("/ttyUSB");
    const QStringList args{QStringLiteral("--link"), link, QStringLiteral("--strict"),
                           QStringLiteral("--network-delay"), QStringLiteral("0")};
    auto start = [&](QProcess& p) {
        p.start(tool, args);
        QVERIFY(p.waitForStarted());
        QVERIFY(p.waitForReadyRead(30000));
        QCOMPARE(p.readLine().trimmed(), link.toLocal8Bit());
    };
    QProcess sim;
    start(sim);

    Rig rig(link, m_dir->path() + QStringLiteral("/outbox"));
    // Another process answers: wait for its answer while a reply is awaited.
    auto settleExternal = [&] {
        if (!rig.dialogue().isIdle())
            (void)QTest::qWaitFor([&] { return rig.port().bytesAvailable() > 0; }, 2000);
        QTest::qWait(0);
    };
    QVERIFY(rig.switchOn());
    QVERIFY(rig.outbox().accept(kNumber, QStringLiteral("Первое"), rig.wall()));
    QVERIFY(rig.runUntil([&] { return rig.delivered() == 1; }, settleExternal, 100));

    // SIGUSR1 unplugs the device, SIGUSR2 plugs it back in.
    ::kill(pid_t(sim.processId()), SIGUSR1);
    QVERIFY(rig.runUntil([&] { return !rig.reports.isEmpty(); }, [] { QTest::qWait(20); }, 200));
    QCOMPARE(rig.reports.last().cause, ModemWatchdog::Cause::HungUp);
    ::kill(pid_t(sim.processId()), SIGUSR2);
    QVERIFY(sim.waitForReadyRead(30000));
    QCOMPARE(sim.readLine().trimmed(), link.toLocal8Bit());
    QVERIFY(rig.runUntil([&] { return rig.reports.size() == 2; }, settleExternal, 100));
    QCOMPARE(rig.reports.last().link, ModemWatchdog::Link::Online);

    // Killed outright, then started again on the same link.
    ::kill(pid_t(sim.processId()), SIGKILL);
    QVERIFY(sim.waitForFinished());
    QVERIFY(rig.outbox().accept(kNumber, QStringLiteral("Второе"), rig.wall()));
    QVERIFY(rig.runUntil([&] { return rig.reports.size() == 3; }, [] { QTest::qWait(20); }, 200));
    QCOMPARE(rig.reports.last().cause, ModemWatchdog::Cause::HungUp);
    QProcess again;
    start(again);
    QVERIFY(rig.runUntil([&] { return rig.delivered() == 2; }, settleExternal, 200));
    QCOMPARE(rig.reports.last().link, ModemWatchdog::Link::Online);
    again.terminate();
    QVERIFY(again.waitForFinished());
    QVERIFY(!QFile::exists(link));
}

QTEST_GUILESS_MAIN(TstStrictSim)
#include "tst_strictsim.moc"
