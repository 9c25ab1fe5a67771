#include "benchsupport.h"
#include "net/gatewaytransport.h"
#include "opc/simserver.h"
#include "support/controlfixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>

namespace {

constexpr int kItems = 10000;

// Items I00000..I09999; item i holds i * factor.
QString space(int factor)
{
    QString text;
    for (int i = 0; i < kItems; ++i)
        text +=
            QStringLiteral("I%1 real rw const value=%2\n").arg(i, 5, 10, QLatin1Char('0')).arg(i * factor);
    return text;
}

bool waitFor(const std::function<bool()>& done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Two controls in one process, each on its own simulation server with 10,000 items, connected over
// loopback (server and client) with "все каналы" on: every changed item of one side goes out as a
// frame and is written into the item of the same row on the other side.
void BM_MirrorTwoControls(benchmark::State& state)
{
    ControlFixture fa;
    ControlFixture fb;
    TTSMS* a = fa.create();
    TTSMS* b = fb.create();
    if (!fa.connectSimulation(space(1)) || !fb.connectSimulation(space(0))) {
        state.SkipWithError("no simulation");
        return;
    }
    // The first report of every item: A's values are in its items before anything is sent.
    fa.simulation()->tick(0);
    fb.simulation()->tick(0);
    if (!waitFor([&] { return a->lv->list()->row(kItems - 1)->sub.value(2) == QLatin1String("9999"); },
                 10000)) {
        state.SkipWithError("no values");
        return;
    }
    a->en_chn->setChecked(true);
    b->en_chn->setChecked(true);
    a->mod1->setChecked(true);
    a->_port->setValue(0);
    a->en_tcp->setChecked(true);
    a->en_tcpClick();
    b->mod2->setChecked(true);
    b->srv_tcp->setCurrentText(QStringLiteral("127.0.0.1"));
    b->_port->setValue(a->gateway().transport().serverPort());
    b->en_tcp->setChecked(true);
    b->en_tcpClick();
    if (!waitFor(
            [&] {
                return b->gateway().transport().isClientConnected() &&
                       a->gateway().transport().connectionCount() == 1;
            },
            10000)) {
        state.SkipWithError("no connection");
        return;
    }
    QList<OpcItem*> items;
    OpcGroup* group = a->opcLink().dataGroup();
    for (int i = 0; i < group->itemCount(); ++i)
        items << group->item(i);

    GatewayTransport& received = b->gateway().transport();
    quint64 frames = 0;
    quint64 lost = 0;
    for (auto _ : state) {
        const quint64 before = received.framesAccepted();
        const auto start = std::chrono::steady_clock::now();
        a->ProcessChangedItems(items);
        if (!waitFor([&] { return received.framesAccepted() - before >= quint64(items.size()); }, 10000))
            lost += quint64(items.size()) - (received.framesAccepted() - before);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        frames += received.framesAccepted() - before;
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["lost"] = double(lost + received.framesDropped());
    // The other side's last item holds what this side sent.
    state.counters["last_item_mirrored"] = fb.simulation()->value(QStringLiteral("I09999")).toInt() == 9999;
}
BENCHMARK(BM_MirrorTwoControls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Twenty browsers fetching the status page of all 10,000 items every 100 ms while the simulation
// server changes those items every 100 ms: the longest gap between two turns of the event loop.
void BM_PageToTwentyBrowsersDuringLiveChanges(benchmark::State& state)
{
    for (auto _ : state) {
        ControlFixture f;
        TTSMS* form = f.create();
        auto* driver = dynamic_cast<SimulationDriver*>(form->sopc->driver(QStringLiteral("Simulator.OPC.1")));
        driver->setAddressSpace(SimAddressSpace::generated(kItems, 1));
        driver->setStartPaused(false);
        form->tm->setValue(100);
        form->srv->setCurrentText(QStringLiteral("Simulator.OPC.1"));
        form->bcn->setChecked(true);
        form->bcnClick();
        waitFor([&] { return !form->opcLink().browsing(); }, 20000);
        form->en_chn->setChecked(true);
        form->http->setChecked(true);
        form->mod1->setChecked(true);
        form->_port->setValue(0);
        form->en_tcp->setChecked(true);
        form->en_tcpClick();
        const quint16 port = form->gateway().transport().serverPort();

        // The browsers live on a thread of their own, as they would in processes of their own, so
        // the gaps measured are the gateway's.
        std::atomic<int> pages{0};
        std::atomic<qint64> pageBytes{0};
        QThread browsersThread;
        QObject browsersContext;
        browsersContext.moveToThread(&browsersThread);
        browsersThread.start();
        QTimer* refresh = nullptr;
        QMetaObject::invokeMethod(
            &browsersContext,
            [&] {
                // Shared by the slots of the timer and the sockets, so it lives as long as any of them.
                auto browsers = std::make_shared<QList<QTcpSocket*>>(20, nullptr);
                refresh = new QTimer(&browsersContext);
                QObject::connect(refresh, &QTimer::timeout, [&, browsers] {
                    for (QTcpSocket*& b : *browsers) {
                        if (b) continue;
                        b = new QTcpSocket(&browsersContext);
                        QTcpSocket* socket = b;
                        auto got = std::make_shared<QByteArray>();
                        QObject::connect(socket, &QTcpSocket::connected,
                                         [socket] { socket->write("GET / HTTP/1.0\r\n\r\n"); });
                        QObject::connect(socket, &QTcpSocket::readyRead,
                                         [socket, got] { *got += socket->readAll(); });
                        QObject::connect(socket, &QTcpSocket::disconnected, [&, socket, got, browsers] {
                            *got += socket->readAll();
                            ++pages;
                            pageBytes = std::max(pageBytes.load(), qint64(got->size()));
                            for (QTcpSocket*& slot : *browsers)
                                if (slot == socket) slot = nullptr;
                            socket->deleteLater();
                        });
                        socket->connectToHost(QHostAddress::LocalHost, port);
                    }
                });
            },
            Qt::BlockingQueuedConnection);

        const double longest = longestEventLoopGap(
            500, 3000, [refresh] { QMetaObject::invokeMethod(refresh, [refresh] { refresh->start(100); }); });
        QMetaObject::invokeMethod(
            &browsersContext,
            [&] {
                refresh->stop();
                // A socket deleted while connected still says it is disconnected: its slots go first.
                // The children are deleted from a copy of the list, which each deletion shortens.
                const QObjectList children = browsersContext.children();
                for (QObject* child : children)
                    child->disconnect();
                qDeleteAll(children);
            },
            Qt::BlockingQueuedConnection);
        browsersThread.quit();
        browsersThread.wait();
        state.counters["longest_gap_ms"] = longest;
        state.counters["pages"] = pages.load();
        state.counters["page_KiB"] = double(pageBytes.load()) / 1024;
        state.SetIterationTime(3.0);
    }
}
BENCHMARK(BM_PageToTwentyBrowsersDuringLiveChanges)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
