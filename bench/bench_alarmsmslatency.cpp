// An alarm SMS sent while two-way SMS works off a burst of received messages: how long until the
// modem took it, and how long the whole burst takes. The modem is the simulator on a
// pseudo-terminal, holding 20 messages on its SIM (the network keeps the rest until a deletion
// makes room, indicating each as it is stored); the device runs its own 1 s ticks.
#include "benchsupport.h"
#include "engine/modemdevice.h"
#include "modem/atdialogue.h"
#include "modemsim.h"

#include <QTemporaryDir>

namespace {

// Runs the event loop until done() holds or limitMs passed; false when it did not hold.
bool runUntil(const std::function<bool()>& done, qint64 limitMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Args: received messages in the burst; 1: quick replies (the next command as soon as the reply
// before is complete), 0: one command per tick, the alarm SMS still ahead of the housekeeping.
void BM_AlarmSmsDuringABurstOfReceivedMessages(benchmark::State& state)
{
    const int count = int(state.range(0));
    const bool quick = state.range(1) != 0;
    for (auto _ : state) {
        QTemporaryDir dir;
        ModemSim sim;
        sim.setLink(dir.filePath(QStringLiteral("modem")));
        sim.setLaterDelay(0);
        sim.setDeliveryStatus(-1);
        if (!sim.open()) {
            state.SkipWithError("no pseudo-terminal");
            return;
        }
        ModemDevice modem(nullptr);
        modem.setTwoWay(true);
        modem.create(dir.filePath(QStringLiteral("outbox")));
        modem.setPortName(sim.link());
        modem.setPin(QStringLiteral("1234"));
        modem.switchOn();
        modem.startTimers();
        modem.setQuickReplies(quick);
        if (!runUntil([&] { return modem.atDialogue()->count() == 0 && sim.transmissions().contains("AT+CMGL=4\r\n"); },
                      60000)) {
            state.SkipWithError("start-up did not finish");
            return;
        }

        for (int i = 0; i < count; ++i)
            sim.deliverText("+7916" + QByteArray::number(1000000 + i),
                            QStringLiteral("ACK %1").arg(i % 10000, 4, 10, QLatin1Char('0')));
        QElapsedTimer burst;
        burst.start();
        // The burst is under way: a tenth of it is worked off.
        runUntil([&] { return sim.deleted().size() >= count / 10; }, 600000);

        bool taken = false;
        QObject::connect(&modem, &ModemDevice::smsDelivered, [&] { taken = true; });
        QElapsedTimer alarm;
        alarm.start();
        modem.sendSms(QStringLiteral("+79001234567"), QStringLiteral("Авария: насос 3 остановлен"));
        if (!runUntil([&] { return taken; }, 600000)) {
            state.SkipWithError("the alarm SMS did not go");
            return;
        }
        const double alarmMs = alarm.nsecsElapsed() / 1e6;
        state.counters["alarm sms ms"] = alarmMs;
        state.counters["received still waiting"] = double(count - sim.deleted().size());
        // Tick-paced, the whole burst takes minutes: only the quick run waits for it.
        if (quick) {
            if (!runUntil([&] { return sim.deleted().size() == count && modem.atDialogue()->count() == 0; }, 600000))
                state.SkipWithError("the burst was not worked off");
            state.counters["burst ms"] = burst.nsecsElapsed() / 1e6;
        }
        modem.stopTimers();
    }
}
BENCHMARK(BM_AlarmSmsDuringABurstOfReceivedMessages)
    ->Args({200, 1})
    ->Args({200, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
