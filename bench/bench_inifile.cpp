/*
 * Times IniFile on 10,000 boolean keys in one section: writing all of them and flushing a new
 * file, and loading that file and reading all of them back. Both benchmarks share
 * writeChannelMarks, which sets a key to true exactly when its index is a multiple of three, so
 * the load benchmark can check the number of true marks it reads.
 */
#include "benchsupport.h"
#include "settings/inifile.h"

#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

constexpr int kKeys = 10000;

void writeChannelMarks(IniFile& ini)
{
    for (int i = 0; i < kKeys; ++i)
        ini.writeBool(QStringLiteral("CHN"), QString::number(i), i % 3 == 0);
}

// Writes the check marks of 10,000 channels into a new settings file and saves it.
void BM_Write10kKeysAndFlush(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("host.ini"));
    for (auto _ : state) {
        // Removing the previous iteration's file is kept out of the timing, so each flush writes a
        // new file rather than updating one.
        state.PauseTiming();
        QFile::remove(path);
        state.ResumeTiming();
        IniFile ini(path);
        writeChannelMarks(ini);
        QString error;
        if (!ini.flush(&error)) state.SkipWithError(qPrintable(error));
    }
}
BENCHMARK(BM_Write10kKeysAndFlush)->Unit(benchmark::kMillisecond);

// Loads a settings file of 10,000 channel marks and reads every one of them.
void BM_Load10kKeys(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("host.ini"));
    {
        IniFile ini(path);
        writeChannelMarks(ini);
        if (!ini.flush()) {
            state.SkipWithError("cannot write the settings file");
            return;
        }
    }
    // Reset on every pass, so after the loop it holds only the last pass's count.
    int on = 0;
    for (auto _ : state) {
        IniFile ini(path);
        on = 0;
        for (int i = 0; i < kKeys; ++i)
            on += ini.readBool(QStringLiteral("CHN"), QString::number(i), false);
    }
    // Keys 0, 3, …, 9999 are true: (10000 + 2) / 3 = 3334 of them.
    if (on != (kKeys + 2) / 3) state.SkipWithError("the marks read back differ");
}
BENCHMARK(BM_Load10kKeys)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
