// From an out-of-limit value on a channel row to the alarm SMS stored in the outbox, with the
// report on (appending to a report of about 100 MB) and the screenshot off. The SMS reaches the AT
// command queue only once the modem answers; no modem is opened here.
#include "alarm/alarmreport.h"
#include "benchsupport.h"
#include "modem/outbox.h"
#include "support/controlfixture.h"

#include <QApplication>
#include <QFile>
#include <QLocale>

#include <benchmark/benchmark.h>

namespace {

void BM_AlarmToQueue(benchmark::State& state)
{
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    ControlFixture f;
    TTSMS* form = f.create();
    {
        const QByteArray record = AlarmReportRecord(
            QStringLiteral("Plant.T1"), QStringLiteral("125,5"), QStringLiteral("14:03:27:123"),
            QStringLiteral("-100"), QStringLiteral("100"), QStringLiteral("Отредактируй меня..."),
            QStringLiteral("+380501112233"), true, {SmsStatus::Kind::Stored, {}}, QDate(2024, 12, 11));
        if (!fillReport(f.hostFolder() + QStringLiteral("отчет тревог.txt"), record, 100LL * 1024 * 1024)) {
            state.SkipWithError("cannot create the report");
            return;
        }
    }
    form->en_avar->setChecked(true);
    form->en_pics->setChecked(false);
    form->en_gsm->setChecked(true);
    form->gsm_time->setValue(1);
    ReportListModel* list = form->chann->list();
    list->addRow(QStringLiteral("Plant.T1"),
                 {QStringLiteral("125,5"), QStringLiteral("14:03:27:123"), QStringLiteral("-100"),
                  QStringLiteral("100"), QStringLiteral("Boiler overheat"), QStringLiteral("-"),
                  QStringLiteral("+380501112233")});
    list->setChecked(0, true);
    const QDateTime stamp = QDateTime::currentDateTime();

    Outbox* outbox = form->modem().outbox();

    for (auto _ : state) {
        form->alarms().alarmCheck(0, 125, stamp);
        form->alarms().endOfPass();
        state.PauseTiming();
        const QList<OutboxMessage> stored = outbox->waiting();
        if (stored.size() != 1 || !stored.first().onDisk) {
            state.SkipWithError("the SMS was not stored");
            break; // the timer stays paused: resuming it after a skip is not allowed
        }
        outbox->markDelivered(stored.first().id);
        // A quiet interval holds nothing back, so the next alarm is a burst of its own.
        while (!form->alarms().AlarmArmed)
            form->alarms().tmr_gsmTimer();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AlarmToQueue)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    return runBenchmarks(argc, argv);
}
