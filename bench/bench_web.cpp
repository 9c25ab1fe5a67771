// The live web view under load: items changing every interval, WebSocket clients in a process of
// their own. Prints the view's CPU share (the gateway's CPU with the view minus without it, its
// encoder thread included, and the UI thread's own CPU time outside the item changer, which a busy
// machine cannot blur), the deltas each client got per interval, and how long the UI thread's steps
// took on the wall and in CPU (their distribution and the longest).
// bench_web [--items 10000] [--clients 20] [--seconds 10] [--interval 100] [--serve S --port P]
#include "engine/engine.h"
#include "web/webserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

int argument(const QStringList& args, const QString& name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    return at >= 0 && at + 1 < args.size() ? args.at(at + 1).toInt() : fallback;
}

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Times every event the UI thread handles, on the wall and in the thread's own CPU: the event steps
// of the item changer apart from all others (the view's while it runs).
class MeteredApp final : public QCoreApplication
{
public:
    using QCoreApplication::QCoreApplication;
    QObject* changer = nullptr;
    bool metering = false;
    double changerCpu = 0;
    double otherCpu = 0;
    double longestWallMs = 0; // the longest step that is not the changer's
    double longestCpuMs = 0;
    double longestChangerMs = 0;
    int steps = 0;
    int stepsOver16Wall = 0;
    int stepsOver16Cpu = 0;
    int stepsWaitingOver16 = 0; // off the processor (preempted or blocked) for over 16 ms of the step
    const char* longestWallWhat = "";
    const char* longestCpuWhat = "";
    // Every step outside the changer, on the wall and in CPU (ms), for the distribution.
    std::vector<float> wallSteps;
    std::vector<float> cpuSteps;

    bool notify(QObject* receiver, QEvent* event) override
    {
        // Events of other threads (the view's encoder) are not the UI thread's steps.
        if (QThread::currentThread() != thread()) return QCoreApplication::notify(receiver, event);
        if (m_depth > 0 || !metering) {
            ++m_depth;
            const bool done = QCoreApplication::notify(receiver, event);
            --m_depth;
            return done;
        }
        ++m_depth;
        // Named before: the event may delete its receiver.
        const char* what = receiver->metaObject()->className();
        const bool isChanger = receiver == changer;
        QElapsedTimer wall;
        wall.start();
        const double cpu0 = threadCpuSeconds();
        const bool done = QCoreApplication::notify(receiver, event);
        const double cpu = threadCpuSeconds() - cpu0;
        const double wallMs = wall.nsecsElapsed() / 1e6;
        --m_depth;
        if (isChanger) {
            changerCpu += cpu;
            longestChangerMs = std::max(longestChangerMs, cpu * 1e3);
        } else {
            otherCpu += cpu;
            ++steps;
            wallSteps.push_back(float(wallMs));
            cpuSteps.push_back(float(cpu * 1e3));
            if (wallMs > 16) {
                ++stepsOver16Wall;
                if (wallMs - cpu * 1e3 > 16) ++stepsWaitingOver16;
            }
            if (cpu * 1e3 > 16) ++stepsOver16Cpu;
            if (wallMs > longestWallMs) longestWallWhat = what;
            longestWallMs = std::max(longestWallMs, wallMs);
            if (cpu * 1e3 > longestCpuMs) longestCpuWhat = what;
            longestCpuMs = std::max(longestCpuMs, cpu * 1e3);
        }
        return done;
    }
    void reset()
    {
        changerCpu = otherCpu = longestWallMs = longestCpuMs = longestChangerMs = 0;
        steps = stepsOver16Wall = stepsOver16Cpu = stepsWaitingOver16 = 0;
        wallSteps.clear();
        cpuSteps.clear();
    }

private:
    int m_depth = 0;
};

// The median, 90th, 99th and 99.9th percentile and the largest of the values, as text.
QByteArray distribution(std::vector<float> v)
{
    if (v.empty()) return "none";
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return double(v[std::min(v.size() - 1, size_t(q * double(v.size())))]); };
    char text[160];
    std::snprintf(text, sizeof text, "median %.2f, p90 %.2f, p99 %.2f, p99.9 %.2f, max %.2f ms", at(0.5), at(0.9),
                  at(0.99), at(0.999), double(v.back()));
    return text;
}

// Runs the event loop for ms, sleeping while it has nothing to do (processEvents with a time
// limit would spin and blur every CPU figure).
void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// The client process: opens the sockets, counts the deltas each gets after its snapshot, prints them.
int clients(quint16 port, int count, int seconds)
{
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    std::vector<int> deltas(size_t(count), 0);
    std::vector<int> snapshots(size_t(count), 0);
    for (int i = 0; i < count; ++i) {
        auto s = std::make_unique<QWebSocket>();
        QObject::connect(s.get(), &QWebSocket::binaryMessageReceived, [&, i](const QByteArray& bytes) {
            if (bytes.contains("\"type\":\"snapshot\""))
                ++snapshots[size_t(i)];
            else
                ++deltas[size_t(i)];
        });
        s->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(port)));
        sockets.push_back(std::move(s));
    }
    runFor(seconds * 1000);
    QJsonArray out;
    for (int i = 0; i < count; ++i)
        out.append(QJsonArray{snapshots[size_t(i)], deltas[size_t(i)]});
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    MeteredApp app(argc, argv);
    const QStringList args = app.arguments();
    const int items = argument(args, QStringLiteral("--items"), 10000);
    const int clientCount = argument(args, QStringLiteral("--clients"), 20);
    const int seconds = argument(args, QStringLiteral("--seconds"), 10);
    const int intervalMs = argument(args, QStringLiteral("--interval"), 100);
    if (args.contains(QStringLiteral("--client-of")))
        return clients(quint16(argument(args, QStringLiteral("--client-of"), 0)), clientCount, seconds);

    Engine engine;
    std::vector<ItemRow> rows(static_cast<size_t>(items));
    for (int i = 0; i < items; ++i)
        rows[size_t(i)].id = QStringLiteral("Plant.Area%1.Tag%2").arg(i / 100).arg(i);
    engine.items().append(std::move(rows));
    for (int c = 0; c < 20; ++c) {
        engine.channels().append(ChannelRow::newChannel(engine.items().row(c).id, {}));
        engine.channels().setMax(c, QStringLiteral("1000"));
    }
    QList<int> all;
    for (int i = 0; i < items; ++i)
        all.append(i);

    // Every interval every item changes (the router's work is not the view's and is left out).
    int round = 0;
    QTimer changer;
    changer.setInterval(intervalMs);
    QObject::connect(&changer, &QTimer::timeout, [&] {
        ++round;
        const QDateTime now = QDateTime::currentDateTime();
        const QString time = now.toString(QStringLiteral("hh:mm:ss"));
        for (int i = 0; i < items; ++i) {
            ItemRow& r = engine.items().row(i);
            r.hasValue = true;
            r.value = round + i;
            r.valueText = QString::number(r.value);
            r.timeText = time;
            r.time = now;
        }
        for (int c = 0; c < engine.channels().count(); ++c)
            engine.channels().setValue(c, round + c, QString::number(round + c), now, 192, time);
        emit engine.router().itemValues(all);
    });
    // The longest step of the loop: how late a 5 ms probe comes.
    double longestMs = 0;
    QElapsedTimer gap;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longestMs = std::max(longestMs, gap.nsecsElapsed() / 1e6 - 5);
        gap.restart();
    });

    app.changer = &changer;
    changer.start();
    // --serve S: only serves the changing items on --port for S seconds (a browser's measurement).
    if (args.contains(QStringLiteral("--serve"))) {
        WebServer server(engine);
        WebOptions options;
        options.port = quint16(argument(args, QStringLiteral("--port"), 8765));
        options.intervalMs = intervalMs;
        if (!server.start(options)) return 1;
        runFor(argument(args, QStringLiteral("--serve"), 60) * 1000);
        return 0;
    }
    runFor(1000);
    double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    app.reset();
    app.metering = true;
    double threadCpu0 = threadCpuSeconds();
    runFor(seconds * 1000);
    const double baseline = (cpuSeconds() - cpu0) / (wall.nsecsElapsed() / 1e9);
    const double baselineWall = wall.nsecsElapsed() / 1e9;
    const double baselineOther = app.otherCpu / baselineWall;
    const double baselineThread = (threadCpuSeconds() - threadCpu0) / baselineWall;
    const double baselineLongestWall = app.longestWallMs;
    const double baselineLongestCpu = app.longestCpuMs;
    app.metering = false;

    WebServer server(engine);
    WebOptions options;
    options.port = 0;
    options.intervalMs = intervalMs;
    QString reason;
    if (!server.start(options, &reason)) {
        std::printf("ERROR OCCURRED: %s\n", qPrintable(reason));
        return 1;
    }
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--client-of"), QString::number(server.serverPort()),
                 QStringLiteral("--clients"), QString::number(clientCount), QStringLiteral("--seconds"),
                 QString::number(seconds + 3)});
    QElapsedTimer connecting;
    connecting.start();
    while (server.clientCount() < clientCount && connecting.elapsed() < 20000)
        runFor(50);
    runFor(1000);
    cpu0 = cpuSeconds();
    wall.restart();
    probe.start();
    gap.start();
    app.reset();
    app.metering = true;
    threadCpu0 = threadCpuSeconds();
    runFor(seconds * 1000);
    probe.stop();
    app.metering = false;
    const double viewWall = wall.nsecsElapsed() / 1e9;
    const double withView = (cpuSeconds() - cpu0) / viewWall;
    const double viewThread = (threadCpuSeconds() - threadCpu0) / viewWall;
    const double viewOther = app.otherCpu / viewWall;
    // The baseline again, after the view: a busy machine moves it, so the two are averaged.
    server.stop();
    runFor(500);
    cpu0 = cpuSeconds();
    wall.restart();
    runFor(seconds * 1000);
    const double baselineAfter = (cpuSeconds() - cpu0) / (wall.nsecsElapsed() / 1e9);
    while (child.state() != QProcess::NotRunning)
        runFor(50);
    const QJsonArray counts = QJsonDocument::fromJson(child.readAllStandardOutput()).array();

    int fewest = INT_MAX, most = 0;
    for (const QJsonValue& c : counts) {
        fewest = std::min(fewest, c.toArray().at(1).toInt());
        most = std::max(most, c.toArray().at(1).toInt());
    }
    const double intervals = (seconds + 3) * 1000.0 / intervalMs;
    std::printf("items %d, clients %d (%lld answered), interval %d ms, %d s\n", items, clientCount,
                qlonglong(counts.size()), intervalMs, seconds);
    std::printf("gateway CPU without the view %.3f and %.3f cores, with it %.3f: the view costs %.3f cores\n",
                baseline, baselineAfter, withView, withView - (baseline + baselineAfter) / 2);
    std::printf("deltas per client in %.0f intervals: fewest %d, most %d (%.2f per interval at most)\n",
                intervals, fewest, most, most / intervals);
    std::printf(
        "UI thread CPU outside the changer: %.3f cores without the view, %.3f with it: the view's own "
        "CPU is %.3f cores (UI thread in all %.3f and %.3f cores)\n",
        baselineOther, viewOther, viewOther - baselineOther, baselineThread, viewThread);
    std::printf(
        "longest UI thread step outside the changer: without the view %.1f ms wall (%.1f ms CPU), with "
        "it %.1f ms wall (%.1f ms CPU); the changer's longest %.1f ms CPU\n",
        baselineLongestWall, baselineLongestCpu, app.longestWallMs, app.longestCpuMs, app.longestChangerMs);
    std::printf(
        "UI thread steps with the view: %d, over 16 ms on the wall %d (%d of them off the processor for "
        "over 16 ms), in CPU %d; the longest on the wall in %s, in CPU in %s\n",
        app.steps, app.stepsOver16Wall, app.stepsWaitingOver16, app.stepsOver16Cpu, app.longestWallWhat,
        app.longestCpuWhat);
    std::printf("UI thread steps with the view on the wall: %s\n", distribution(app.wallSteps).constData());
    std::printf("UI thread steps with the view in CPU:      %s\n", distribution(app.cpuSteps).constData());
    std::printf("longest event loop step with the view (5 ms probe lateness, changer included): %.1f ms\n",
                longestMs);
    if (counts.size() != clientCount || fewest == 0 || most > intervals + 1) {
        std::printf("ERROR OCCURRED: clients did not get one delta per interval\n");
        return 1;
    }
    return 0;
}
