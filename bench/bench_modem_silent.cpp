// A modem that stops answering while alarms keep coming: the pump's time-outs, the watchdog
// closing and reopening the port and the outbox's retries all run on the UI thread, which must
// keep turning. The control's clock runs 100 times faster than the wall clock here, so ten minutes
// of a silent modem pass in six seconds.
#include "benchsupport.h"
#include "control/ttsms.h"
#include "modem/atdialogue.h"
#include "modem/outbox.h"
#include "support/modemfixture.h"

#include <QTimer>

namespace {

void silentModemKeepsTheLoopTurning(benchmark::State& state)
{
    for (auto _ : state) {
        QDateTime now = QDateTime::currentDateTimeUtc();
        ModemFixture modem([&now] { return now; });
        modem.sim()->setSilent(true);
        modem.switchOn();
        TTSMS* form = modem.form();

        int ticks = 0;
        QTimer pump;
        pump.setInterval(10);
        QObject::connect(&pump, &QTimer::timeout, [&] {
            now = now.addSecs(1);
            if (++ticks % 20 == 0)
                form->SendSms(QStringLiteral("+79001234567"), QStringLiteral("Авария насоса"));
            form->tr_comTimer();
        });
        const double longest = longestEventLoopGap(0, 6000, [&] { pump.start(); });
        pump.stop();

        const QList<OutboxMessage> waiting = form->modem().outbox()->waiting();
        int attempts = 0;
        for (const OutboxMessage& m : waiting)
            attempts += m.attempts;
        state.counters["longest_loop_step_ms"] = longest;
        state.counters["simulated_s"] = ticks;
        state.counters["sms_waiting"] = waiting.size();
        state.counters["failed_attempts"] = attempts;
    }
}
BENCHMARK(silentModemKeepsTheLoopTurning)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
