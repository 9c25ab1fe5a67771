// Browsing large address spaces and pushing data changes through both lists, on the offscreen
// platform with the lists shown.
#include "benchsupport.h"
#include "common/regional.h"
#include "opc/channels.h"
#include "opc/simserver.h"
#include "support/controlfixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {
const QString kSim = QStringLiteral("Simulator.OPC.1");

struct Browsed
{
    double seconds = 0;
    double longestStepMs = 0;
    double firstStepMs = 0;
    int rows = 0;
};

// Connects a shown control to a generated space and runs the event loop until the walk ends.
Browsed browse(ControlFixture& f, int count, int depth)
{
    TTSMS* form = f.create();
    form->resize(800, 500);
    form->show();
    auto* driver = dynamic_cast<SimulationDriver*>(form->sopc->driver(kSim));
    driver->setAddressSpace(SimAddressSpace::generated(count, depth));
    driver->setStartPaused(true);
    form->srv->setCurrentText(kSim);
    form->bcn->setChecked(true);

    Browsed out;
    QElapsedTimer total, step;
    QTimer probe; // a zero timer runs between event-loop steps: the gaps are the step lengths
    QObject::connect(&probe, &QTimer::timeout, [&] {
        out.longestStepMs = std::max(out.longestStepMs, step.nsecsElapsed() / 1e6);
        step.restart();
    });
    total.start();
    step.start();
    form->bcnClick();
    out.firstStepMs = step.nsecsElapsed() / 1e6;
    out.longestStepMs = std::max(out.longestStepMs, out.firstStepMs);
    step.restart();
    probe.start(0);
    while (form->opcLink().browsing())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    out.seconds = total.nsecsElapsed() / 1e9;
    out.rows = form->lv->list()->count();
    return out;
}

void BM_Browse100k(benchmark::State& state)
{
    const int depth = int(state.range(0));
    double longest = 0, first = 0;
    for (auto _ : state) {
        ControlFixture f;
        const Browsed b = browse(f, 100000, depth);
        state.SetIterationTime(b.seconds);
        longest = std::max(longest, b.longestStepMs);
        first = std::max(first, b.firstStepMs);
        if (b.rows != 100000) state.SkipWithError("not every item was browsed");
    }
    state.counters["longest_step_ms"] = longest;
    state.counters["connect_step_ms"] = first;
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Browse100k)->Arg(1)->Arg(3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Connects a shown control to a generated flat space of `count` items and waits for the browse.
TTSMS* connectGenerated(ControlFixture& f, int count, bool paused, int rateMs = 100)
{
    TTSMS* form = f.create();
    form->resize(800, 500);
    form->show();
    auto* driver = dynamic_cast<SimulationDriver*>(form->sopc->driver(kSim));
    driver->setAddressSpace(SimAddressSpace::generated(count, 1));
    driver->setStartPaused(paused);
    form->tm->setValue(rateMs);
    form->srv->setCurrentText(kSim);
    form->bcn->setChecked(true);
    form->bcnClick();
    while (form->opcLink().browsing())
        QCoreApplication::processEvents();
    return form;
}

// 1,000 channel rows, one for every tenth item, with limits wide enough that a run measures the
// data path, not alarm actions.
void addChannelRows(TTSMS* form)
{
    for (int i = 0; i < 1000; ++i) {
        form->lv->selectRow(i * 10);
        form->AddChannel();
        form->chann->list()->setSubItem(i, channels::ChMin, QStringLiteral("-100000"));
        form->chann->list()->setSubItem(i, channels::ChMax, QStringLiteral("100000"));
    }
}

// A connected control with 10,000 items, 1,000 channel rows, values present.
struct Loaded
{
    ControlFixture f;
    TTSMS* form = nullptr;
    QList<OpcItem*> items;

    Loaded()
    {
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        form = connectGenerated(f, 10000, true);
        addChannelRows(form);
        form->chann->list()->flush();
        auto* session = dynamic_cast<SimulationSession*>(form->sopc->session());
        session->tick(1234);
        QElapsedTimer t;
        t.start();
        while (form->lv->list()->row(0)->sub[2] == QStringLiteral("-") && t.elapsed() < 5000)
            QCoreApplication::processEvents();
        session->pause();
        OpcGroup* g = form->opcLink().dataGroup();
        for (int i = 0; i < g->itemCount(); ++i)
            items << g->item(i);
        // Alarms would only measure the report file here.
        form->en_avar->setChecked(false);
    }
};

void BM_ProcessChangedItems(benchmark::State& state)
{
    static Loaded* loaded = new Loaded; // kept for the baseline's numbers too
    for (auto _ : state) {
        loaded->form->ProcessChangedItems(loaded->items);
        QCoreApplication::processEvents(); // the views repaint what changed
    }
    state.SetItemsProcessed(state.iterations() * loaded->items.size());
}
BENCHMARK(BM_ProcessChangedItems)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same parsing and storing of values without any list.
void BM_ParseAndStoreOnly(benchmark::State& state)
{
    static Loaded* loaded = new Loaded;
    std::vector<QString> values(size_t(loaded->items.size())), times(values.size()), qualities(values.size());
    std::vector<qint32> ints(values.size());
    for (auto _ : state) {
        const QChar sep = regional::decimalSeparator();
        for (int i = 0; i < loaded->items.size(); ++i) {
            const OpcItem* item = loaded->items[i];
            values[size_t(i)] = item->valueText();
            const QDateTime stamp = item->timeStamp();
            times[size_t(i)] = regional::timeStamp(stamp.isValid() ? stamp.time() : QTime(0, 0));
            qualities[size_t(i)] = channels::qualityText(item->quality());
            ints[size_t(i)] = channels::valueToInt(values[size_t(i)], sep);
        }
        benchmark::DoNotOptimize(ints.data());
    }
    state.SetItemsProcessed(state.iterations() * loaded->items.size());
}
BENCHMARK(BM_ParseAndStoreOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The simulation server changing 10,000 items every 100 ms in real time, with both lists shown:
// the longest gap between two turns of the event loop tells how responsive the window stays.
void BM_LiveChangesResponsiveness(benchmark::State& state)
{
    for (auto _ : state) {
        ControlFixture f;
        TTSMS* form = connectGenerated(f, 10000, false);
        addChannelRows(form);
        // Settle first, then watch for three seconds.
        const double longest = longestEventLoopGap(500, 3000, [] {});
        state.counters["longest_gap_ms"] = longest;
        state.SetIterationTime(3.0);
    }
}
BENCHMARK(BM_LiveChangesResponsiveness)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Prints the ratio of the two data-change runs after the table.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const auto it = r.counters.find("items_per_second");
            if (it == r.counters.end()) continue;
            if (r.benchmark_name() == "BM_ProcessChangedItems/min_time:2.000") m_full = it->second;
            if (r.benchmark_name() == "BM_ParseAndStoreOnly/min_time:2.000") m_base = it->second;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (m_full > 0 && m_base > 0)
            std::printf(
                "\nProcessChangedItems: %.0f items/s with both lists; %.0f items/s parsing and storing "
                "only; ratio %.2f\n",
                m_full, m_base, m_base / m_full);
    }

private:
    double m_full = 0, m_base = 0;
};

} // namespace

int main(int argc, char** argv)
{
    RatioReporter reporter;
    return runBenchmarks(argc, argv, &reporter);
}
