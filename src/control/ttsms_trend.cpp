// The trend chart's series, one per channel row.
#include "ttsms.h"

#include <qcustomplot.h>

void TTSMS::AddChannelSeries(const QString& caption)
{
    QCPGraph* g = ch->addGraph();
    g->setName(caption);
}

void TTSMS::RemoveChannelSeries(int index)
{
    if (index >= 0 && index < ch->graphCount()) ch->removeGraph(index);
}

void TTSMS::PlotChannelValue(int, const QDateTime&, qint32) {}

void TTSMS::UpdateCursorTexts(int) {}

void TTSMS::SetSeriesTitle(int series, const QString& title)
{
    if (series >= 0 && series < ch->graphCount()) ch->graph(series)->setName(title);
}

// Removes every series at once. The chart's own removal re-lays its legend for each series, which
// takes minutes for ten thousand channels; emptying the legend first keeps it linear.
void TTSMS::clearTrend()
{
    ch->legend->clear();
    ch->clearGraphs();
}

void TTSMS::SetUpTrend()
{
    clearTrend();
    // The legend's own placing looks for a free cell from the top for every series; placing each
    // in its row keeps ten thousand channels fast.
    const bool autoLegend = ch->autoAddPlottableToLegend();
    ch->setAutoAddPlottableToLegend(false);
    for (int i = 0; i < chann->list()->count(); ++i) {
        QCPGraph* g = ch->addGraph();
        g->setName(chann->list()->row(i)->caption);
        ch->legend->addElement(i, 0, new QCPPlottableLegendItem(ch->legend, g));
    }
    ch->setAutoAddPlottableToLegend(autoLegend);
}
