#pragma once

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTimer>

#include <benchmark/benchmark.h>

// Fills a report file with copies of one record until it holds about `bytes` bytes.
inline bool fillReport(const QString& path, const QByteArray& record, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    QByteArray chunk;
    while (chunk.size() < (1 << 20))
        chunk += record;
    for (qint64 written = 0; written < bytes; written += chunk.size())
        if (f.write(chunk) != chunk.size()) return false;
    return true;
}

// Lets the event loop run for settleMs, then calls start() and watches it for watchMs: returns the
// longest gap in milliseconds between two turns of the loop.
template <class Start> double longestEventLoopGap(int settleMs, int watchMs, Start&& start)
{
    double longest = 0;
    QElapsedTimer gap, run;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest = std::max(longest, gap.nsecsElapsed() / 1e6);
        gap.restart();
    });
    run.start();
    while (run.elapsed() < settleMs)
        QCoreApplication::processEvents();
    start();
    probe.start(0);
    gap.start();
    run.restart();
    while (run.elapsed() < watchMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    probe.stop();
    return longest;
}

// The main of a benchmark of the control: the offscreen platform, the control's info log off,
// then every benchmark given on the command line, reported by `reporter` when one is given.
inline int runBenchmarks(int argc, char** argv, benchmark::BenchmarkReporter* reporter = nullptr)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "gateway.info=false");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks(reporter);
    benchmark::Shutdown();
    return 0;
}
