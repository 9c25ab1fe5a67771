/*
 * Drives ModemWatchdog through scripted steps on a clock set by the test and checks each decision,
 * checks that each report has its own text, and checks SerialPort against a ModemSim
 * pseudo-terminal whose far side is closed and later brought back. shown turns a report into a
 * short word the scripts compare. rule parses each step string, calls the matching watchdog method
 * at the step's second, and collects what it decided. For the port tests, the simulator must be
 * opened before the port, and hungUp is read only after a ReadPort has seen the far side gone.
 */
#include "modem/serialport.h"
#include "modem/modemwatchdog.h"
#include "support/modemsim.h"

#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

using Clock = ModemWatchdog::Clock;

namespace {

// Online and Off are shown without a cause, and a lost link as "lost:" plus its cause, e.g. Lost
// with HungUp gives "lost:hangup".
QByteArray shown(const ModemWatchdog::Report& r)
{
    using Link = ModemWatchdog::Link;
    using Cause = ModemWatchdog::Cause;
    if (r.link == Link::Online) return "online";
    if (r.link == Link::Off) return "off";
    switch (r.cause) {
    case Cause::NoAnswer:
        return "lost:silent";
    case Cause::HungUp:
        return "lost:hangup";
    case Cause::PortError:
        return "lost:error";
    case Cause::NotOpened:
        return "lost:unopened";
    // A lost link with no cause falls out of the switch and is shown as plain "lost".
    case Cause::None:
        break;
    }
    return "lost";
}

} // namespace

// The watchdog rule with a clock driven by the test, and the port telling a hang-up from a quiet
// line on a pseudo-terminal whose far side closes.
class TstModemWatchdog : public QObject
{
    Q_OBJECT

private slots:
    void rule_data();
    void rule();
    void textsForEveryReport();
    void hangUpOfAPseudoTerminal();
    void deviceBackOnTheSameLink();
};

// Steps: "on@T", "unopened@T" (switched on, the port would not open; gives "said" and the report
// to say, if any), "off", "reopened@T" / "refused@T" (the result of a reopen), or a tick
// "T" followed by what it saw: "+bytes", "+waiting", "+report" (an SMS report awaited),
// "+hangup", "+error". Each tick gives "-" (nothing), "close" or "reopen", and the report to
// say, if any, after a colon.
void TstModemWatchdog::rule_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("expected");

    // Ticks while the modem sends bytes yield no decision and no report: a link that never went
    // away is never announced as online.
    QTest::newRow("a modem that answers is not announced")
        << QStringList{"on@0", "1+waiting", "2+bytes+waiting", "3+bytes"} << QStringList{"-", "-", "-"};
    // Trace: commands wait from second 0, so at 30 the port is closed and the loss is said. A
    // reopen is asked 5 s later, at 35. Waiting starts again at 36, so the second close comes at
    // 66 without a report, because the cause is the same. The reopen follows at 71, and "online"
    // is said only when bytes arrive at 73, not at the reopen itself.
    QTest::newRow("silent for 30 s while commands wait: closed, said once, reopened every 5 s")
        << QStringList{"on@0", "0+waiting",   "29+waiting", "30+waiting",      "34",
                       "35",   "reopened@35", "36+waiting", "65+waiting",      "66+waiting",
                       "71",   "reopened@71", "72+waiting", "73+bytes+waiting"}
        << QStringList{"-",      "-", "close:lost:silent", "-", "reopen", "-", "-", "close",
                       "reopen", "-", "-:online"};
    // Silence only counts from the first tick with commands waiting: here 101, so the close comes
    // at 131 and not at 130.
    QTest::newRow("silence without waiting commands is no fault")
        << QStringList{"on@0", "10", "100", "101+waiting", "130+waiting", "131+waiting"}
        << QStringList{"-", "-", "-", "-", "close:lost:silent"};
    // Bytes at second 20 restart the count, so the close comes at 50, which is 30 s later, not at
    // 30.
    QTest::newRow("every byte starts the silence afresh")
        << QStringList{"on@0", "0+waiting", "20+bytes+waiting", "49+waiting", "50+waiting"}
        << QStringList{"-", "-", "-", "close:lost:silent"};
    // Ticks that await an SMS report hold the silence off. The 30 s run from the last such tick at
    // 59, so 88 still passes and 89 closes.
    QTest::newRow("a minute's wait for an SMS report is not silence")
        << QStringList{"on@0",       "0+waiting+report", "59+waiting+report",
                       "60+waiting", "88+waiting",       "89+waiting"}
        << QStringList{"-", "-", "-", "-", "close:lost:silent"};
    // A hang-up needs no 30 s wait: the close and its report come on the same tick, and the reopen
    // 5 s later at 7.
    QTest::newRow("a hang-up closes at once")
        << QStringList{"on@0", "1+waiting", "2+hangup", "3", "7", "reopened@7", "8+bytes"}
        << QStringList{"-", "close:lost:hangup", "-", "reopen", "-:online"};
    // An error wins over bytes that arrived on the same tick.
    QTest::newRow("a port error closes at once")
        << QStringList{"on@0", "1+error+bytes"} << QStringList{"close:lost:error"};
    // Each refusal leaves the port closed, and reopens are asked at 5, 10 and 15 regardless. The
    // hang-up is said only at the first close.
    QTest::newRow("a device that stays away is tried every 5 s and said once")
        << QStringList{"on@0",       "0+hangup", "5",           "refused@5", "9",       "10",
                       "refused@10", "15",       "reopened@15", "16",        "17+bytes"}
        << QStringList{"close:lost:hangup", "reopen", "-", "reopen", "reopen", "-", "-:online"};
    // After a hang-up and a reopen, the later silence is a different cause, so it is reported
    // again.
    QTest::newRow("a new cause of loss is said")
        << QStringList{"on@0", "0+hangup", "5", "reopened@5", "6+waiting", "36+waiting"}
        << QStringList{"close:lost:hangup", "reopen", "-", "close:lost:silent"};
    // After "off", no tick asks for a reopen or a close, even with commands waiting past 30 s.
    QTest::newRow("switched off: no more reopening")
        << QStringList{"on@0", "0+hangup", "off", "5", "60+waiting"}
        << QStringList{"close:lost:hangup", "-", "-"};
    // A fresh switch-on forgets the earlier loss, so bytes after it announce nothing.
    QTest::newRow("switched on again after a loss starts afresh")
        << QStringList{"on@0", "0+hangup", "off", "on@10", "11+waiting", "12+bytes"}
        << QStringList{"close:lost:hangup", "-", "-"};
    // A second failed switch-on reports nothing new ("said" alone). Reopens then follow the same 5
    // s rhythm from second 0 as after a close.
    QTest::newRow("a port missing at switch-on is tried every 5 s and said once")
        << QStringList{"unopened@0", "unopened@0", "4",           "5",          "refused@5",       "9",
                       "10",         "15",         "reopened@15", "16+waiting", "17+bytes+waiting"}
        << QStringList{"said:lost:unopened", "said", "-", "reopen", "-", "reopen", "reopen", "-", "-:online"};
    QTest::newRow("switched off while the port is missing: no more reopening")
        << QStringList{"unopened@0", "off", "5", "60"} << QStringList{"said:lost:unopened", "-", "-"};
    // A switch-off clears what was said, so the same missing port is announced again at the next
    // switch-on.
    QTest::newRow("missing again after a switch-off is said again")
        << QStringList{"unopened@0", "off", "unopened@10"}
        << QStringList{"said:lost:unopened", "said:lost:unopened"};
}

void TstModemWatchdog::rule()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, expected);
    // Step times are whole seconds after a zero time point. For example, "30+waiting" becomes t0 +
    // 30 s.
    const Clock::time_point t0{};
    auto at = [&](const QString& s) { return t0 + std::chrono::seconds(s.toInt()); };

    ModemWatchdog dog;
    QStringList got;
    for (const QString& step : steps) {
        if (step.startsWith(u"on@")) {
            dog.switchedOn(at(step.mid(3)));
            // After switchedOn the watchdog must believe the port is open. reopened with false
            // must leave it closed.
            QVERIFY(dog.portOpen());
        } else if (step.startsWith(u"unopened@")) {
            const auto report = dog.switchedOnWithoutPort(at(step.mid(9)));
            QVERIFY(!dog.portOpen());
            // A switch-on without a port yields "said", plus ":" and the report when one is to be
            // told.
            got << (report ? QStringLiteral("said:") + QString::fromLatin1(shown(*report))
                           : QStringLiteral("said"));
        } else if (step == u"off") {
            dog.switchedOff();
        } else if (step.startsWith(u"reopened@")) {
            dog.reopened(at(step.mid(9)), true);
            QVERIFY(dog.portOpen());
        } else if (step.startsWith(u"refused@")) {
            dog.reopened(at(step.mid(8)), false);
            QVERIFY(!dog.portOpen());
        } else {
            // The first part is the second of the tick and the rest are flags. If both "hangup"
            // and "error" appear, the error is set last and wins.
            const QStringList parts = step.split(u'+');
            ModemWatchdog::Observation seen;
            seen.bytesArrived = parts.contains(u"bytes");
            seen.commandsWaiting = parts.contains(u"waiting");
            seen.awaitingSmsReport = parts.contains(u"report");
            if (parts.contains(u"hangup")) seen.fault = ModemWatchdog::PortFault::HungUp;
            if (parts.contains(u"error")) seen.fault = ModemWatchdog::PortFault::Error;
            const ModemWatchdog::Decision d = dog.tick(at(parts.first()), seen);
            // Each tick adds exactly one entry to got, so expected lists ticks and unopened steps
            // only, never on, off, reopened or refused.
            QString s = d.action == ModemWatchdog::Action::ClosePort    ? QStringLiteral("close")
                        : d.action == ModemWatchdog::Action::ReopenPort ? QStringLiteral("reopen")
                                                                        : QStringLiteral("-");
            if (d.report) s += u':' + QString::fromLatin1(shown(*d.report));
            got << s;
        }
    }
    QCOMPARE(got, expected);
}

void TstModemWatchdog::textsForEveryReport()
{
    using W = ModemWatchdog;
    QSet<QString> texts;
    for (const W::Report& r :
         {W::Report{W::Link::Online, W::Cause::None}, W::Report{W::Link::Lost, W::Cause::NoAnswer},
          W::Report{W::Link::Lost, W::Cause::HungUp}, W::Report{W::Link::Lost, W::Cause::PortError},
          W::Report{W::Link::Lost, W::Cause::NotOpened}, W::Report{W::Link::Off, W::Cause::None}}) {
        const QString text = modemLinkText(r);
        QVERIFY(!text.isEmpty());
        texts.insert(text);
    }
    // Six distinct non-empty texts for the six reports means no two reports share a wording.
    QCOMPARE(texts.size(), 6);
}

void TstModemWatchdog::hangUpOfAPseudoTerminal()
{
    ModemSim sim;
    QVERIFY(sim.open());
    SerialPort port;
    QVERIFY(port.OpenPort(sim.slavePath(), 2048, 2048, 230400));
    // Reading an open, silent line gives an empty array and no hang-up flag.
    QCOMPARE(port.ReadPort(), QByteArray());
    QVERIFY(!port.hungUp());
    QCOMPARE(port.lastError(), 0);
    port.WritePort("AT\r\n");
    // The simulator echoes "AT\r" and then answers "\r\nOK\r\n": 3 + 6 = 9 bytes.
    QTRY_COMPARE(port.bytesAvailable(), 9);
    QCOMPARE(port.ReadPort(), QByteArray("AT\r\r\nOK\r\n"));
    QVERIFY(!port.hungUp());

    // The far side closes, as when a USB modem is pulled.
    sim.unplug();
    // An empty read looks the same whether the line is quiet or gone, so hungUp is the only way to
    // tell them apart.
    QCOMPARE(port.ReadPort(), QByteArray()); // what ReadPort returns does not change
    QVERIFY(port.hungUp());
    port.WritePort("AT\r\n");
    // A write after the hang-up fails with EIO, yet the port stays open until it is closed
    // explicitly.
    QCOMPARE(port.lastError(), EIO);
    QVERIFY(port.isOpen());

    // Closing clears both the hang-up flag and the last error, so a later open starts clean.
    port.ClosePort();
    QVERIFY(!port.hungUp());
    QCOMPARE(port.lastError(), 0);
}

void TstModemWatchdog::deviceBackOnTheSameLink()
{
    QTemporaryDir dir;
    const QString link = dir.path() + QStringLiteral("/ttyGSM");
    ModemSim sim;
    sim.setLink(link);
    QVERIFY(sim.open());
    const QString first = sim.slavePath();
    // The port is opened through a symbolic link that the simulator points at its current slave
    // device.
    QCOMPARE(QFile::symLinkTarget(link), first);

    SerialPort port;
    QVERIFY(port.OpenPort(link, 2048, 2048, 230400));
    port.WritePort("AT+CPIN=1234\r\n");
    // The PIN is sent so that, after the replug, the test can show that the SIM state was lost.
    QTRY_VERIFY(sim.simReady());
    sim.unplug();
    // The unplug removes the link, so opening it again must fail until the device is back.
    QVERIFY(!QFile::exists(link));
    port.ReadPort();
    QVERIFY(port.hungUp());
    QVERIFY(!port.OpenPort(link, 2048, 2048, 230400)); // not back yet

    QVERIFY(sim.replug());
    // The replugged device may have another slave path, but the same link now leads to it.
    QCOMPARE(QFile::symLinkTarget(link), sim.slavePath());
    QVERIFY(!sim.simReady()); // powered up afresh
    QVERIFY(port.OpenPort(link, 2048, 2048, 230400));
    QVERIFY(!port.hungUp());
    port.WritePort("AT\r\n");
    QTRY_COMPARE(port.bytesAvailable(), 9);
    QCOMPARE(port.ReadPort(), QByteArray("AT\r\r\nOK\r\n"));
    QVERIFY(!port.hungUp());
}

QTEST_GUILESS_MAIN(TstModemWatchdog)
#include "tst_modemwatchdog.moc"
