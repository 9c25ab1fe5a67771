// The OPC component on the simulation server without any list: browsing and registering large
// address spaces, and 10,000 items changing every 100 ms.
#include "opc/opcserver.h"
#include "opc/simserver.h"

#include <QCoreApplication>
#include <QLocale>

#include <benchmark/benchmark.h>

namespace {

const QString kSim = QStringLiteral("Simulator.OPC.1");

SimulationSession* connectTo(OpcServer& server, std::shared_ptr<const SimAddressSpace> space, int rate)
{
    auto* driver = dynamic_cast<SimulationDriver*>(server.driver(kSim));
    driver->setAddressSpace(std::move(space));
    driver->setStartPaused(true);
    server.setServerName(kSim);
    server.setActive(true);
    server.groupDefault().updateRate = rate;
    server.addGroup(QStringLiteral("1"));
    return qobject_cast<SimulationSession*>(server.session());
}

void walk(OpcBrowser* browser, OpcGroup* group)
{
    browser->showBranches();
    const QStringList branches = browser->items();
    browser->showLeafs();
    const QStringList leaves = browser->items();
    for (const QString& leaf : leaves) {
        const QString id = browser->itemIdOf(leaf);
        if (!id.startsWith(QLatin1Char('$'))) group->addItem(id);
    }
    for (const QString& branch : branches)
        if (browser->moveDown(branch)) {
            walk(browser, group);
            browser->moveUp();
        }
}

// Connect, browse the whole space and register every item, as the control does on connecting.
void BM_BrowseAndRegister100k(benchmark::State& state)
{
    const auto space = SimAddressSpace::generated(100000, int(state.range(0)));
    for (auto _ : state) {
        OpcServer server;
        connectTo(server, space, 100);
        OpcGroup* g = server.findGroup(QStringLiteral("1"));
        server.browser()->moveToRoot();
        walk(server.browser(), g);
        if (g->itemCount() != 100000) state.SkipWithError("not every item was registered");
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_BrowseAndRegister100k)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

struct Changing
{
    OpcServer server;
    SimulationSession* session = nullptr;
    qint64 changed = 0;

    Changing()
    {
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        // Every item moves at every step of 100 ms.
        session = connectTo(
            server, SimAddressSpace::generated(10000, 1, SimType::Real, SimGenerator::ramp(0, 1e6, 1000000)),
            100);
        OpcGroup* g = server.findGroup(QStringLiteral("1"));
        for (int i = 1; i <= 10000; ++i)
            g->addItem(QStringLiteral("Tag%1").arg(i));
        QObject::connect(&server, &OpcServer::dataChange,
                         [this](const QList<OpcItem*>& items) { changed += items.size(); });
        session->tick(0);
        QCoreApplication::sendPostedEvents(&server);
    }
};

// One update period: the server steps 10,000 generators and posts the change; the component
// applies it to its items and raises the data-change event.
void BM_DataChange10kEvery100ms(benchmark::State& state)
{
    Changing c;
    for (auto _ : state) {
        c.session->tick(100);
        QCoreApplication::sendPostedEvents(&c.server);
    }
    if (c.changed != qint64(state.iterations()) * 10000 + 10000)
        state.SkipWithError("not every item changed in every period");
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_DataChange10kEvery100ms)->Unit(benchmark::kMillisecond);

// The server side alone: stepping the generators and collecting the change.
void BM_ServerStep10k(benchmark::State& state)
{
    Changing c;
    for (auto _ : state) {
        c.session->tick(100);
        QCoreApplication::removePostedEvents(&c.server);
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ServerStep10k)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
