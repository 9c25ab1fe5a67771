// The trend chart's series, one per channel row.
#include "control/trend.h"

#include "ui/reportview.h"

#include <qcustomplot.h>

Trend::Trend(ControlContext& context, const TrendWidgets& w) : m_context(context), m_w(w) {}

void Trend::AddChannelSeries(const QString& caption)
{
    QCPGraph* g = m_w.ch->addGraph();
    g->setName(caption);
}

void Trend::RemoveChannelSeries(int index)
{
    if (index >= 0 && index < m_w.ch->graphCount()) m_w.ch->removeGraph(index);
}

void Trend::PlotChannelValue(int, const QDateTime&, qint32) {}

void Trend::UpdateCursorTexts(int) {}

void Trend::setSeriesTitle(int series, const QString& title)
{
    if (series >= 0 && series < m_w.ch->graphCount()) m_w.ch->graph(series)->setName(title);
}

// Removes every series at once. The chart's own removal re-lays its legend for each series, which
// takes minutes for ten thousand channels; emptying the legend first keeps it linear.
void Trend::clear()
{
    m_w.ch->legend->clear();
    m_w.ch->clearGraphs();
}

void Trend::SetUpTrend()
{
    clear();
    // The legend's own placing looks for a free cell from the top for every series; placing each
    // in its row keeps ten thousand channels fast.
    const bool autoLegend = m_w.ch->autoAddPlottableToLegend();
    m_w.ch->setAutoAddPlottableToLegend(false);
    for (int i = 0; i < m_w.chann->list()->count(); ++i) {
        QCPGraph* g = m_w.ch->addGraph();
        g->setName(m_w.chann->list()->row(i)->caption);
        m_w.ch->legend->addElement(i, 0, new QCPPlottableLegendItem(m_w.ch->legend, g));
    }
    m_w.ch->setAutoAddPlottableToLegend(autoLegend);
}
