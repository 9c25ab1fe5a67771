// The trend chart: one full redraw of ten series at the point bound, the cost of an append at the
// bound, and the memory a thousand series filled to the bound hold.
#include "benchsupport.h"
#include "trend/trendchart.h"

#include <QFile>

#include <benchmark/benchmark.h>
#include <qcustomplot.h>

#include <cmath>
#include <memory>
#include <unistd.h>

namespace {

constexpr double kStart = 45356.0;    // 5 March 2024
constexpr double kStep = 0.1 / 86400; // one value every 100 ms

// A chart set up as the trend sets it up: a date-time time axis and an automatic value axis.
struct Chart
{
    std::unique_ptr<QCustomPlot> plot = std::make_unique<QCustomPlot>();
    TrendChart* chart = new TrendChart(plot.get());

    Chart(int width, int height)
    {
        plot->legend->setVisible(true);
        plot->resize(width, height);
        chart->setDateTime(TrendChart::BottomAxis, true);
        chart->setDateTimeFormat(TrendChart::BottomAxis, QStringLiteral("hh:nn:ss,zzz"));
        chart->setLabelIncrement(TrendChart::BottomAxis, trend::OneSecond);
        chart->setAutomatic(TrendChart::BottomAxis, true);
        chart->setAutomatic(TrendChart::LeftAxis, true);
    }
    void fill(int series, int points)
    {
        for (int s = 0; s < series; ++s) {
            chart->addSeries(QStringLiteral("Plant.Channel%1").arg(s));
            for (int i = 0; i < points; ++i)
                chart->addPoint(s, kStart + i * kStep, 100 * s + 50 * std::sin(i / 500.0) + (i * 7919 % 13));
        }
    }
};

qint64 residentBytes()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

void BM_RedrawTenSeriesAtTheBound(benchmark::State& state)
{
    Chart c(800, 300);
    c.fill(10, trend::DefaultPointBound);
    c.plot->show();
    QCoreApplication::processEvents();
    for (auto _ : state)
        c.chart->repaint();
    state.counters["points"] = 10.0 * trend::DefaultPointBound;
}
BENCHMARK(BM_RedrawTenSeriesAtTheBound)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_AppendAtTheBound(benchmark::State& state)
{
    Chart c(800, 300);
    c.fill(1, trend::DefaultPointBound);
    double x = kStart + trend::DefaultPointBound * kStep;
    for (auto _ : state) {
        c.chart->addPoint(0, x, 1);
        x += kStep;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendAtTheBound)->Unit(benchmark::kNanosecond);

void BM_MemoryThousandSeriesAtTheBound(benchmark::State& state)
{
    for (auto _ : state) {
        const qint64 before = residentBytes();
        Chart c(800, 300);
        c.fill(1000, trend::DefaultPointBound);
        // Past the bound: every further point replaces the oldest.
        for (int s = 0; s < 1000; ++s)
            for (int i = 0; i < 20000; ++i)
                c.chart->addPoint(s, kStart + (trend::DefaultPointBound + i) * kStep, i);
        const qint64 after = residentBytes();
        qint64 storage = 0;
        for (int s = 0; s < 1000; ++s)
            storage += c.chart->points(s).storageBytes();
        const double points = 1000.0 * trend::DefaultPointBound;
        state.counters["resident_GB"] = (after - before) / 1e9;
        state.counters["storage_GB"] = storage / 1e9;
        state.counters["bytes_per_point"] = (after - before) / points;
    }
}
BENCHMARK(BM_MemoryThousandSeriesAtTheBound)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
