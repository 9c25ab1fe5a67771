/*
 * Times WriteAlarmReport when the report file in the target folder already holds about 100 MB.
 * fillReport builds that file from a record that AlarmReportRecord makes with the same fields the
 * loop passes, so every timed write goes to that large file. The report_MB counter reports the
 * file's size after all iterations.
 */
#include "alarm/alarmreport.h"
#include "benchsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// Appends one alarm record to a report that already holds about 100 MB of records.
void BM_AppendRecordTo100MBReport(benchmark::State& state)
{
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QTemporaryDir dir;
    const QDate today(2024, 12, 11);
    const QByteArray record = AlarmReportRecord(
        QStringLiteral("Plant.T1"), QStringLiteral("125,5"), QStringLiteral("14:03:27:123"),
        QStringLiteral("-100"), QStringLiteral("100"), QStringLiteral("Отредактируй меня..."),
        QStringLiteral("+380xxxxxxxxx"), true, {SmsStatus::Kind::Stored, {}}, today);
    // fillReport returns false when it cannot build the file; the benchmark then skips instead of
    // timing writes to a small or missing report.
    if (!fillReport(dir.filePath(QStringLiteral("отчет тревог.txt")), record, 100LL * 1024 * 1024)) {
        state.SkipWithError("cannot create the report");
        return;
    }
    for (auto _ : state) {
        const AlarmResult r = WriteAlarmReport(
            dir.path(), QStringLiteral("Plant.T1"), QStringLiteral("125,5"), QStringLiteral("14:03:27:123"),
            QStringLiteral("-100"), QStringLiteral("100"), QStringLiteral("Отредактируй меня..."),
            QStringLiteral("+380xxxxxxxxx"), true, {SmsStatus::Kind::Stored, {}}, today);
        // A failed write skips with the reason carried in AlarmResult.
        if (!r.ok) state.SkipWithError(qPrintable(r.reason));
    }
    // Read after the loop, so it includes every record the iterations added.
    state.counters["report_MB"] =
        double(QFileInfo(dir.filePath(QStringLiteral("отчет тревог.txt"))).size()) / (1024 * 1024);
}
BENCHMARK(BM_AppendRecordTo100MBReport)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
