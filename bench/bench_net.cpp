/*
 * Benchmarks the gateway's network side over loopback under a Qt event loop: rendering the status
 * page, serving it to many HTTP clients at once, and the throughput of channel frames between two
 * gateway transports. Each benchmark builds its rows once with channelRows, describes the page
 * with pageInfo, and uses spinUntil to run the event loop while sockets or frames make progress.
 * The QCoreApplication is created in main before any benchmark runs, because the transports and
 * sockets rely on its event loop.
 */
#include "net/channelframe.h"
#include "net/gatewaytransport.h"
#include "net/statuspage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Row i falls in area i/100, and its value is i*0.5 with one decimal and a comma separator; for
// example, i=250 gives area 2, channel 250 and value "125,0".
QList<StatusRow> channelRows(int count)
{
    QList<StatusRow> rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i)
        rows.append({QStringLiteral("Plant.Area%1.Канал%2").arg(i / 100).arg(i),
                     {QString::number(i * 0.5, 'f', 1).replace(u'.', u','), QStringLiteral("14:03:27:123"),
                      QStringLiteral("-100"), QStringLiteral("100"), QStringLiteral("Отредактируй меня..."),
                      QStringLiteral("+380xxxxxxxxx")}});
    return rows;
}

// The date and time are fixed, so only the peer and the host name differ between renders.
StatusPageInfo pageInfo(const QHostAddress& peer, const QString& hostName)
{
    StatusPageInfo info;
    info.refreshMs = 100;
    info.hostName = hostName;
    info.address = peer.toString();
    info.date = QStringLiteral("11.12.24");
    info.time = QStringLiteral("14:03:27");
    return info;
}

// Runs the event loop until `done` holds or ten seconds pass; false on the timeout.
template <typename Done> bool spinUntil(Done done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 10000) return false;
        // WaitForMoreEvents blocks for up to 50 ms waiting for new events instead of busy-looping,
        // so the ten-second limit is checked at least that often.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// Composes the page of 10,000 channels.
void BM_StatusPageCompose(benchmark::State& state)
{
    const QList<StatusRow> rows = channelRows(int(state.range(0)));
    qsizetype bytes = 0;
    for (auto _ : state) {
        // pageInfo is rebuilt inside the loop, so its cost is counted in every timed render.
        const QByteArray page = statuspage::render(rows, pageInfo(QHostAddress::LocalHost, "localhost"));
        bytes = page.size();
        benchmark::DoNotOptimize(page.data());
    }
    // Every iteration renders the same rows, so the size of the last page stands for all of them.
    state.counters["page_MiB"] = double(bytes) / (1024 * 1024);
}
BENCHMARK(BM_StatusPageCompose)->Arg(10000)->Unit(benchmark::kMillisecond);

// Browsers' requests answered with the page of 10,000 channels (arg 1: browsers at once): each page
// is composed and written in one event-loop step (step_ms, the longest), then read whole by its
// browser until the gateway closes the connection.
void BM_StatusPageServed(benchmark::State& state)
{
    const QList<StatusRow> rows = channelRows(int(state.range(0)));
    const int browsers = int(state.range(1));
    GatewayTransport gateway;
    gateway.setHttpEnabled(true);
    gateway.setReverseLookup(false);
    QElapsedTimer step;
    // The timer starts when the gateway asks for the page, so the pageServed handler measures
    // rendering plus writing as one step.
    gateway.setPageSource([&](const QHostAddress& peer, const QString& hostName) {
        step.start();
        return statuspage::render(rows, pageInfo(peer, hostName));
    });
    double longestStepMs = 0;
    QObject::connect(&gateway, &GatewayTransport::pageServed, &gateway,
                     [&] { longestStepMs = std::max(longestStepMs, step.nsecsElapsed() / 1e6); });
    // Port 0 lets the system pick a free port, which is read back later through serverPort().
    if (!gateway.startServer(0)) {
        state.SkipWithError("cannot listen");
        return;
    }
    qint64 received = 0;
    for (auto _ : state) {
        // The sockets live for one iteration only, and received is reset, so the page_MiB counter
        // reflects only the final iteration.
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        received = 0;
        for (int b = 0; b < browsers; ++b) {
            auto* s = sockets.emplace_back(std::make_unique<QTcpSocket>()).get();
            QObject::connect(s, &QTcpSocket::readyRead, s,
                             [&received, s] { received += s->readAll().size(); });
            s->connectToHost(QHostAddress::LocalHost, gateway.serverPort());
            s->write("GET / HTTP/1.1\r\nHost: gateway\r\n\r\n");
        }
        const auto allClosed = [&] {
            return std::all_of(sockets.begin(), sockets.end(),
                               [](const auto& s) { return s->state() == QAbstractSocket::UnconnectedState; });
        };
        if (!spinUntil(allClosed)) {
            state.SkipWithError("no page");
            return;
        }
    }
    // This gives the average bytes per browser; for example, 20 browsers receiving 100 MiB in
    // total gives 5 MiB.
    state.counters["page_MiB"] = double(received) / browsers / (1024 * 1024);
    state.counters["step_ms"] = longestStepMs;
}
BENCHMARK(BM_StatusPageServed)
    ->Args({10000, 1})
    ->Args({10000, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Frames from one gateway to another over loopback: encoded, sent, reassembled and decoded, in
// batches that stay under the unsent bound. Arg 0: server to client; 1: client to server.
void BM_FrameThroughput(benchmark::State& state)
{
    // With arg 0, the server sends and the client receives.
    const bool fromServer = state.range(0) == 0;
    constexpr int batch = 10000;
    GatewayTransport server, client;
    if (!server.startServer(0)) {
        state.SkipWithError("cannot listen");
        return;
    }
    client.startClient(QStringLiteral("127.0.0.1"), server.serverPort());
    // Frames are sent only after both sides report the connection.
    if (!spinUntil([&] { return client.isClientConnected() && server.connectionCount() == 1; })) {
        state.SkipWithError("no connection");
        return;
    }
    GatewayTransport& sender = fromServer ? server : client;
    GatewayTransport& receiver = fromServer ? client : server;
    qint64 sent = 0, received = 0, outOfOrder = 0;
    QObject::connect(&receiver, &GatewayTransport::frameReceived, &receiver,
                     [&](quint16 index, qint32 value) {
                         // Each frame carries its sequence number as its value and, truncated to
                         // 16 bits, as its index; for example, frame 70000 carries index 4464.
                         if (value != received || index != quint16(received)) ++outOfOrder;
                         ++received;
                     });
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            sender.sendFrame(channelframe::encode(channelframe::valueReport, quint16(sent), qint32(sent)));
            ++sent;
        }
        // Each batch waits until every frame sent so far has arrived, so no more than 10,000
        // frames are in flight at once.
        if (!spinUntil([&] { return received >= sent; })) {
            state.SkipWithError("frames lost");
            // break, rather than return, lets the counters below still be reported.
            break;
        }
    }
    state.SetItemsProcessed(received);
    state.counters["frames_per_s"] = benchmark::Counter(double(received), benchmark::Counter::kIsRate);
    state.counters["lost"] = double(sent - received);
    state.counters["out_of_order"] = double(outOfOrder);
    state.counters["dropped"] = double(sender.framesDropped() + receiver.framesDropped());
}
BENCHMARK(BM_FrameThroughput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // The logging rule is set before the application is constructed, so the gateway's info
    // messages stay out of the timings.
    qputenv("QT_LOGGING_RULES", "gateway.net.info=false");
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
