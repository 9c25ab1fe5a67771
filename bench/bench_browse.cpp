// Browsing a large simulated address space into the item list of a shown control: the whole walk
// from the connect click to the last row, and the longest step the event loop took meanwhile.
#include "benchsupport.h"
#include "opc/simserver.h"
#include "support/controlfixture.h"

#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

// The CPU time of the whole process so far, in milliseconds: unlike the wall time, it does not grow
// when other programs share the machine.
double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Browsed
{
    double ms = 0;
    double cpuMs = 0;
    double longestStepMs = 0;
    int rows = 0;
};

Browsed browse(int count, int depth)
{
    ControlFixture f;
    TTSMS* form = f.create();
    form->resize(800, 500);
    form->show();
    auto* driver = dynamic_cast<SimulationDriver*>(form->sopc->driver(QStringLiteral("Simulator.OPC.1")));
    driver->setAddressSpace(SimAddressSpace::generated(count, depth));
    driver->setStartPaused(true);
    form->srv->setCurrentText(QStringLiteral("Simulator.OPC.1"));
    form->bcn->setChecked(true);
    QCoreApplication::processEvents();

    Browsed out;
    QElapsedTimer total, step;
    // A zero timer runs between two steps of the event loop: the gaps are the steps' lengths.
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        out.longestStepMs = std::max(out.longestStepMs, step.nsecsElapsed() / 1e6);
        step.restart();
    });
    const double cpuStart = processCpuMs();
    total.start();
    step.start();
    form->bcnClick();
    out.longestStepMs = step.nsecsElapsed() / 1e6;
    step.restart();
    probe.start(0);
    while (form->opcLink().browsing())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The rows are in; the list shows them on the next paint, which belongs to the browse.
    QCoreApplication::processEvents();
    out.ms = total.nsecsElapsed() / 1e6;
    out.cpuMs = processCpuMs() - cpuStart;
    probe.stop();
    out.rows = form->lv->list()->count();
    return out;
}

// Arguments: the number of items and the depth of the tree they hang in.
void BM_Browse(benchmark::State& state)
{
    const int count = int(state.range(0));
    const int depth = int(state.range(1));
    double longest = 0, slowest = 0, cpu = 0;
    for (auto _ : state) {
        const Browsed b = browse(count, depth);
        state.SetIterationTime(b.ms / 1000);
        longest = std::max(longest, b.longestStepMs);
        slowest = std::max(slowest, b.ms);
        cpu += b.cpuMs;
        if (b.rows != count) state.SkipWithError("not every item was browsed");
    }
    state.counters["slowest_ms"] = slowest;
    state.counters["cpu_ms"] = cpu / double(state.iterations());
    state.counters["longest_step_ms"] = longest;
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_Browse)
    ->Args({100000, 1})
    ->Args({100000, 3})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Browse)->Args({10000, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
