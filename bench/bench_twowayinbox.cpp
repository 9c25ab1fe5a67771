#include "benchsupport.h"
#include "engine/alarmstate.h"
#include "engine/channeltable.h"
#include "engine/modemdevice.h"
#include "engine/twowaysms.h"
#include "modem/inbox.h"
#include "modemsim.h"

#include <QDir>
#include <QTemporaryDir>

#include <ctime>

namespace {

double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A burst of received messages (replies with codes nobody was given, from as many numbers) dealt
// with by two-way SMS: the longest turn of the event loop while it works them off (the longest gap
// between the ticks of a 1 ms probe), the time to
// work them all off, and until their verdicts are on disk too ("written ms"). The spool is read
// once when the modem's outbox is opened ("load ms").
void BM_BurstOfReceivedMessages(benchmark::State& state)
{
    const int count = int(state.range(0));
    for (auto _ : state) {
        QTemporaryDir dir;
        Inbox spool(dir.filePath(QStringLiteral("inbox")));
        const QDateTime at = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < count; ++i) {
            const QByteArray number = "+7916" + QByteArray::number(1000000 + i);
            for (const QByteArray& pdu : ModemSim::deliverPdus(
                     number, QStringLiteral("ACK %1").arg(i % 10000, 4, 10, QLatin1Char('0'))))
                spool.spool(pdu, at);
        }
        ChannelTable channels;
        AlarmState alarms(channels);
        alarms.folder = dir.path() + u'/';
        ModemDevice modem(nullptr);
        modem.setTwoWay(true);
        QElapsedTimer load;
        load.start();
        modem.create(dir.filePath(QStringLiteral("outbox")));
        const double loadMs = load.nsecsElapsed() / 1e6;
        TwoWaySms twoWay(channels, alarms, modem);
        GatewaySettings::Ack ack;
        ack.on = true;
        twoWay.configure(ack);

        double longest = 0;
        QElapsedTimer gap, all;
        // A probe every millisecond, and an event loop that sleeps in between as the form's does
        // (a loop that spins competes with the writer for the cores). On a loaded machine a gap
        // holds the time the thread waited for a core too: "longest step cpu ms" is the most CPU
        // the thread used between two probes.
        double longestCpu = 0;
        double cpuAt = threadCpuMs();
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            longest = std::max(longest, gap.nsecsElapsed() / 1e6);
            gap.restart();
            const double cpu = threadCpuMs();
            longestCpu = std::max(longestCpu, cpu - cpuAt);
            cpuAt = cpu;
        });
        probe.start(1);
        all.start();
        gap.start();
        twoWay.tick();
        while (twoWay.received().size() < count && all.elapsed() < 120000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        probe.stop();
        if (twoWay.received().size() != count) state.SkipWithError("messages lost");
        state.counters["longest step ms"] = longest;
        state.counters["longest step cpu ms"] = longestCpu;
        state.counters["all ms"] = all.nsecsElapsed() / 1e6;
        // The verdicts still being written on the modem's writer thread.
        modem.writer()->drain();
        state.counters["written ms"] = all.nsecsElapsed() / 1e6;
        state.counters["load ms"] = loadMs;
        state.counters["received"] = double(twoWay.received().size());
    }
}
BENCHMARK(BM_BurstOfReceivedMessages)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
