#include "benchsupport.h"
#include "settings/channelfile.h"
#include "opc/channels.h"
#include "settings/inifile.h"
#include "support/controlfixture.h"

#include <QLocale>

namespace {

constexpr int kRows = 10000;

// A control whose channel list holds 10,000 rows with 300-character templates, saved once.
struct LargeList
{
    ControlFixture fixture;
    TTSMS* form = nullptr;

    LargeList()
    {
        form = fixture.create();
        ReportListModel* list = form->chann->list();
        const QString longTemplate(300, QChar(u'Ж'));
        std::vector<std::unique_ptr<ReportRow>> rows;
        for (int i = 0; i < kRows; ++i) {
            auto row = std::make_unique<ReportRow>();
            row->caption = QStringLiteral("Plant.Area%1.Tag%2").arg(i / 100).arg(i);
            row->sub = channels::newChannelSubItems(QStringLiteral("-"));
            row->sub[channels::ChTemplate] = longTemplate;
            row->checked = i % 2 == 0;
            rows.push_back(std::move(row));
        }
        list->addRows(rows);
        form->SaveSettings();
    }
};

// A mouse move over a settings box after a value change of every row.
void BM_MouseMoveSaveAfterValueChanges(benchmark::State& state)
{
    LargeList large;
    ReportListModel* list = large.form->chann->list();
    int tick = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++tick;
        for (int i = 0; i < kRows; ++i)
            list->setSubItem(i, channels::ChValue, QString::number(tick));
        state.ResumeTiming();
        large.form->GroupBox1MouseMove();
    }
}
BENCHMARK(BM_MouseMoveSaveAfterValueChanges)->Unit(benchmark::kMillisecond);

// A mouse move after a limit of one row was edited: the whole list is written.
void BM_MouseMoveSaveAfterALimitEdit(benchmark::State& state)
{
    LargeList large;
    ReportListModel* list = large.form->chann->list();
    int tick = 0;
    for (auto _ : state) {
        list->setSubItem(tick % kRows, channels::ChMin, QString::number(-(++tick)));
        large.form->GroupBox1MouseMove();
    }
}
BENCHMARK(BM_MouseMoveSaveAfterALimitEdit)->Unit(benchmark::kMillisecond);

// Loading the settings file and the channel file of 10,000 rows (the control's creation).
void BM_LoadSettings(benchmark::State& state)
{
    LargeList large;
    large.form->SaveSettings();
    for (auto _ : state) {
        large.form->chann->list()->clear();
        large.form->LoadSettings();
        if (large.form->chann->list()->count() != kRows) state.SkipWithError("rows missing");
    }
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMillisecond);

// The file side of loading alone: the channel file of 10,000 rows and their check marks.
void BM_ReadSettingsFiles(benchmark::State& state)
{
    LargeList large;
    large.form->SaveSettings();
    const QString iniPath = large.fixture.hostFolder() + QStringLiteral("host.ini");
    const QString channelPath = large.fixture.hostFolder() + QStringLiteral("channels.ini");
    for (auto _ : state) {
        ChannelListState channels;
        channelfile::read(channelPath, channels);
        const IniFile ini(iniPath);
        int checked = 0;
        for (int i = 0; i < channels.rows.size(); ++i)
            checked += ini.readBool(QStringLiteral("CHN"), QString::number(i), false);
        if (channels.rows.size() != kRows || checked != kRows / 2) state.SkipWithError("rows missing");
    }
}
BENCHMARK(BM_ReadSettingsFiles)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    return runBenchmarks(argc, argv);
}
