#pragma once

#include "control/controlcontext.h"

#include <QDateTime>
#include <QString>

class QCustomPlot;
class ReportView;

// The widgets the trend works with.
struct TrendWidgets
{
    QCustomPlot* ch;
    ReportView* chann;
};

// The trend chart: one series per channel row, kept in step with the channel list.
class Trend final
{
public:
    Trend(ControlContext& context, const TrendWidgets& w);

    // The oscilloscope window rule instead of the sliding one.
    bool oscMode = false;
    QString cursorTimeText;
    QString cursorValueText;

    void AddChannelSeries(const QString& caption);
    void RemoveChannelSeries(int index);
    void PlotChannelValue(int row, const QDateTime& time, qint32 value);
    void UpdateCursorTexts(int series);
    void setSeriesTitle(int series, const QString& title);
    void SetUpTrend();
    // Removes every series at once (the control closes).
    void clear();

private:
    ControlContext& m_context;
    TrendWidgets m_w;
};
