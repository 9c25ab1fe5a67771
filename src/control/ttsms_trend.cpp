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

void TTSMS::SetUpTrend()
{
    ch->clearGraphs();
    for (int i = 0; i < chann->list()->count(); ++i)
        AddChannelSeries(chann->list()->row(i)->caption);
}
