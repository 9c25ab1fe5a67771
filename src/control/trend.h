#pragma once

#include "control/controlcontext.h"
#include "trend/trendchart.h"
#include "trend/trendrules.h"

#include <QDateTime>
#include <QList>
#include <QPoint>
#include <QPointF>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QCustomPlot;
class QDoubleSpinBox;
class QImage;
class QLabel;
class QPainter;
class QSpinBox;
class ReportView;

// The widgets the trend works with.
struct TrendWidgets
{
    QCustomPlot* ch;
    ReportView* chann;
    QSpinBox* buf_trd = nullptr;
    QComboBox* ff = nullptr;
    QDoubleSpinBox* kff = nullptr;
    QCheckBox* rg1 = nullptr;
    QCheckBox* rg2 = nullptr;
    QCheckBox* rg3 = nullptr;
    QLabel* ch1 = nullptr;
    QLabel* ch2 = nullptr;
    QLabel* trd_sav = nullptr;
    QLabel* trd_prn = nullptr;
    QLabel* trd_left = nullptr;
    QLabel* trd_right = nullptr;
    QLabel* trd_up = nullptr;
    QLabel* trd_down = nullptr;
    QLabel* trd_osc = nullptr;
    QSpinBox* tm = nullptr; // the OPC update interval: the chart redraws at most once per interval
};

// The trend chart: one series per channel row kept in step with the channel list, the filters and
// the time window, the cross-hair and marks, navigation, and the picture, print and CSV exports.
class Trend final
{
public:
    Trend(ControlContext& context, const TrendWidgets& w);
    ~Trend();

    // The oscilloscope window rule instead of the sliding one.
    bool oscMode = false;
    QString cursorTimeText;
    QString cursorValueText;

    TrendChart& chart() { return *m_chart; }

    // Series, filters and the time window
    void SetUpTrend();
    void AddChannelSeries(const QString& caption);
    void RemoveChannelSeries(int index);
    void PlotChannelValue(int row, const QDateTime& time, qint32 value);
    void ShiftTimeAxes(double percent);
    void ShiftValueAxes(double percent);
    void kffChange();
    void setSeriesTitle(int series, const QString& title);
    // Removes every series at once (the control closes).
    void clear();
    int pointBound() const { return m_chart->pointBound(); }
    void setPointBound(int bound) { m_chart->setPointBound(bound); }

    // Interaction
    void chMouseMove(int x, int y);
    void UpdateCursorTexts(int series);
    // The same without raising: false when the texts could not be made (the previous ones stay).
    bool cursorTextsUpdated(int series);
    void chAfterDraw(QPainter& canvas);
    void chMouseDown();
    void chClickSeries(int series, int pointIndex);
    void rg1Click();
    void rg2Click();
    void trd_leftMouseUp() { ShiftTimeAxes(-5); }
    void trd_rightMouseUp() { ShiftTimeAxes(+5); }
    void trd_upMouseUp() { ShiftValueAxes(+5); }
    void trd_downMouseUp() { ShiftValueAxes(-5); }
    void trd_oscClick() { oscMode = !oscMode; }
    void chResize();

    // Exports
    void trd_savClick(const QString& senderName);
    void SaveChartPicture();
    // The context menu's "Экспорт CSV…": asks for a file and writes every series' kept points.
    void exportCsvClick();
    void exportCsv(const QString& path);

    struct TextMark
    {
        QString text;
        int x;
        int y;
    };
    struct PointMark
    {
        QString timeText;
        QString valueText;
        int x;
        int y;
    };
    QPoint cursorPosition() const { return m_cursor; }
    QString markText() const { return m_markText; }
    const QList<TextMark>& textMarks() const { return m_textMarks; }
    const QList<PointMark>& pointMarks() const { return m_pointMarks; }

    // Seams tests replace: the modal print preview of the chart, the file the CSV goes to (empty:
    // cancelled), and the chart's pixels as they stand on the screen.
    std::function<void(QCustomPlot*)> printPreview;
    std::function<QString()> askCsvPath;
    std::function<QImage()> captureChart;

private:
    // The filter the text of ff names: the index of the list entry with that text, or -1.
    int filterChoice() const;
    void setUpTimeAxis();
    void placeCornerLabels();
    void showCornerTexts(const AxisLimits& axis);

    ControlContext& m_context;
    TrendWidgets m_w;
    std::unique_ptr<TrendChart> m_chart;
    QPoint m_cursor;
    QString m_markText;
    QList<TextMark> m_textMarks;
    QList<PointMark> m_pointMarks;
    // What the corner and cursor texts were made from: made again only when that changes, so the
    // values of one data change that share a time stamp and a cursor make them once.
    double m_cornerMin = qQNaN();
    double m_cornerMax = qQNaN();
    struct CursorTextsFrom
    {
        QPointF at;
        quint64 labels = 0;
        bool failed = false;
    };
    std::optional<CursorTextsFrom> m_cursorTextsFrom;
};
