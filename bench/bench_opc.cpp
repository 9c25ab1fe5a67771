// Browsing large address spaces and pushing data changes through the engine's router to its
// outlets, on the offscreen platform with the lists shown. The outlets of the data-change run are
// chosen on the command line: --lists, --trend, --frames (channel frames to a loopback peer),
// --mqtt (to a local Mosquitto), --all for every one; without any, the lists and the trend.
#include "benchsupport.h"
#include "common/regional.h"
#include "mosquittobroker.h"
#include "opc/channels.h"
#include "opc/simserver.h"
#include "support/controlfixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {
const QString kSim = QStringLiteral("Simulator.OPC.1");

// The outlets of the data-change run.
struct Outlets
{
    bool lists = true;
    bool trend = true;
    bool frames = false;
    bool mqtt = false;

    QString names() const
    {
        QStringList n;
        if (lists) n << QStringLiteral("lists");
        if (trend) n << QStringLiteral("trend");
        if (frames) n << QStringLiteral("frames");
        if (mqtt) n << QStringLiteral("mqtt");
        return n.isEmpty() ? QStringLiteral("no outlet") : n.join(QStringLiteral(", "));
    }
};
Outlets g_outlets;

// Takes the outlet switches out of the arguments.
void readOutletSwitches(int& argc, char** argv)
{
    Outlets chosen{false, false, false, false};
    bool any = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        bool* flag = a == "--lists"    ? &chosen.lists
                     : a == "--trend"  ? &chosen.trend
                     : a == "--frames" ? &chosen.frames
                     : a == "--mqtt"   ? &chosen.mqtt
                                       : nullptr;
        if (a == "--all") {
            chosen = {true, true, true, true};
            any = true;
        } else if (a == "--none") {
            any = true;
        } else if (flag) {
            *flag = true;
            any = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (any) g_outlets = chosen;
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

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
        form->engine().channels().setMin(i, QStringLiteral("-100000"));
        form->engine().channels().setMax(i, QStringLiteral("100000"));
    }
}

// A connected control with 10,000 items, 1,000 channel rows, values present, and the outlets of
// the command line: the others are taken off the router.
struct Loaded
{
    ControlFixture f;
    TTSMS* form = nullptr;
    QList<OpcItem*> items;
    std::unique_ptr<MosquittoBroker> broker;
    QTcpSocket peer;
    qint64 peerBytes = 0;

    Loaded()
    {
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        if (g_outlets.mqtt) startBroker();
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
        if (g_outlets.frames) connectPeer();
        if (g_outlets.mqtt) waitForMqtt();
        DataChangeRouter& router = form->engine().router();
        if (!g_outlets.lists) {
            QObject::disconnect(&router, &DataChangeRouter::itemValues, nullptr, nullptr);
            QObject::disconnect(&router, &DataChangeRouter::channelValues, nullptr, nullptr);
        }
        if (!g_outlets.trend) QObject::disconnect(&router, &DataChangeRouter::trendValue, nullptr, nullptr);
        if (!g_outlets.frames) router.setFrameOutlet(nullptr);
        if (!g_outlets.mqtt) router.setMqttOutlet(nullptr);
    }

    void startBroker()
    {
        const QString why = MosquittoBroker::unavailable();
        QString error;
        broker = std::make_unique<MosquittoBroker>();
        if (!why.isEmpty() || !broker->start(&error)) {
            std::fprintf(stderr, "bench_opc: no MQTT broker: %s\n", qPrintable(why + error));
            g_outlets.mqtt = false;
            return;
        }
        QFile ini(f.hostFolder() + QStringLiteral("host.ini"));
        if (!ini.open(QIODevice::WriteOnly)) return;
        ini.write(QStringLiteral("[MQTT]\r\nurl=%1\r\ngroup=bench\r\nnode=opc\r\nen=1\r\n")
                      .arg(broker->url())
                      .toUtf8());
    }

    void waitForMqtt()
    {
        QElapsedTimer t;
        t.start();
        while (form->mqttState->text() != QStringLiteral("MQTT: connected") && t.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (form->mqttState->text() != QStringLiteral("MQTT: connected"))
            std::fprintf(stderr, "bench_opc: MQTT not connected: %s\n", qPrintable(form->mqttState->text()));
    }

    // The TCP gateway as a server on loopback with one peer: frames of the channel rows.
    void connectPeer()
    {
        form->_port->setValue(freePort());
        form->mod1->setChecked(true);
        form->en_chn->setChecked(false);
        form->en_tcp->setChecked(true);
        form->en_tcpClick();
        peer.connectToHost(QHostAddress::LocalHost, quint16(form->_port->value()));
        QObject::connect(&peer, &QTcpSocket::readyRead, [this] { peerBytes += peer.readAll().size(); });
        QElapsedTimer t;
        t.start();
        while (peerBytes == 0 && t.elapsed() < 10000) {
            form->ProcessChangedItems(items.mid(0, 10));
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        if (peerBytes == 0) std::fprintf(stderr, "bench_opc: the loopback peer got no frame\n");
    }
};

// One loaded control for both data-change runs, kept to the end.
Loaded* loadedControl()
{
    static Loaded* loaded = new Loaded;
    return loaded;
}

// One data change of every item, and the event loop turn that shows it; a function of its own, so a
// profiler can be told to count only the passes (valgrind --toggle-collect='*onePass*').
[[gnu::noinline]] void onePass(Loaded* loaded)
{
    loaded->form->ProcessChangedItems(loaded->items);
    QCoreApplication::processEvents(); // the views repaint what changed, the sockets write
}

void BM_ProcessChangedItems(benchmark::State& state)
{
    Loaded* loaded = loadedControl();
    for (auto _ : state)
        onePass(loaded);
    state.SetItemsProcessed(state.iterations() * loaded->items.size());
    state.SetLabel(g_outlets.names().toStdString());
    if (g_outlets.frames && loaded->peerBytes == 0) state.SkipWithError("the loopback peer got no frame");
}
BENCHMARK(BM_ProcessChangedItems)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same parsing and storing of values without any list.
void BM_ParseAndStoreOnly(benchmark::State& state)
{
    Loaded* loaded = loadedControl();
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
                "\nProcessChangedItems: %.0f changes/s through the router with %s; %.0f changes/s parsing "
                "and storing only; the router runs at %.0f %% of that\n",
                m_full, qPrintable(g_outlets.names()), m_base, 100.0 * m_full / m_base);
    }

private:
    double m_full = 0, m_base = 0;
};

} // namespace

int main(int argc, char** argv)
{
    readOutletSwitches(argc, argv);
    RatioReporter reporter;
    return runBenchmarks(argc, argv, &reporter);
}
