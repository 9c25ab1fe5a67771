#pragma once

#include "trend/trendpoints.h"
#include "trend/trendrules.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QSharedPointer>
#include <QStringList>
#include <QTimer>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QCustomPlot;
class QCPAbstractPlottable;
class QPainter;
class TrendAfterDrawLayer;
class TrendGraph;

// The chart operations the trend relies on, over a QCustomPlot: series with bounded date-time
// points and titles, four axes whose limits follow the chart's own rules (AxisLimits, applied at
// every redraw, automatic ones from all kept points), axis label texts, cursor values, an immediate
// and a throttled redraw, and a callback that draws on the canvas at the end of every redraw. The
// plot is handed only the points it shows, and the titles, when it draws.
class TrendChart final : public QObject
{
    Q_OBJECT
public:
    enum Axis { BottomAxis, TopAxis, LeftAxis, RightAxis };

    explicit TrendChart(QCustomPlot* plot);
    ~TrendChart() override;

    QCustomPlot* plot() const { return m_plot; }

    int seriesCount() const { return int(m_points.size()); }
    // A new last series with the next free colour; the chart redraws later.
    int addSeries(const QString& title);
    // Fails when there is no such series; the series after it move down one place.
    void removeSeries(int index);
    void clearSeries();
    QString title(int series) const;
    void setTitle(int series, const QString& title);
    // Where the titles of series marked outdated come from. They are asked for when the legend draws
    // or a title is read, so values coming faster than the chart draws make no titles; no answer
    // keeps the title as it is.
    void setTitleSource(std::function<std::optional<QString>(int series)> source)
    {
        m_titleSource = std::move(source);
    }
    void titleOutdated(int series);
    // The series of a plottable of the chart, or -1.
    int seriesOf(const QCPAbstractPlottable* plottable) const;

    int pointCount(int series) const;
    double pointX(int series, int i) const;
    double pointY(int series, int i) const;
    // Adds a point in time order (beyond the bound the oldest goes) and asks for a redraw.
    void addPoint(int series, double x, double y);
    const TrendPoints& points(int series) const;
    int pointBound() const { return m_bound; }
    void setPointBound(int bound);

    AxisLimits& axis(Axis a) { return m_axes[a].limits; }
    const AxisLimits& axis(Axis a) const { return m_axes[a].limits; }
    // Automatic on: every redraw takes the limits from all kept points on that axis.
    void setAutomatic(Axis a, bool on) { m_axes[a].limits.setAutomatic(on); }
    void setDateTime(Axis a, bool on);
    void setDateTimeFormat(Axis a, const QString& format);
    void setLabelIncrement(Axis a, double increment);
    void setExactDateTime(Axis a, bool on);
    // The axis' label for a value: its date-time format (empty below zero) or "#,##0.###".
    QString labelText(Axis a, double value) const;
    // Goes up whenever an axis' labels change their kind or format.
    quint64 labelRevision() const { return m_labelRevision; }

    // The mouse cursor's position now, relative to the chart, in the bottom and left axis' values.
    QPointF cursorValues(int series) const;
    QPoint cursorPosition() const;
    // Where the cursor is taken from; the system's cursor unless a test sets it.
    std::function<QPoint()> globalCursor;
    // The cursor is asked once per turn of the event loop (on X11 every question is a round trip to
    // the server, and one data change asks once per channel row); a mouse move asks anew.
    void forgetCursor() { m_cursorKnown = false; }

    // Redraws at once; a redraw ends with afterDraw.
    void repaint();
    // Asks for a redraw: none while the chart is hidden (it redraws when shown), and while shown at
    // most one per redraw interval, on a later turn of the event loop; many asks make one redraw.
    void requestRedraw();
    void setRedrawInterval(std::chrono::milliseconds interval) { m_interval = interval; }
    std::chrono::milliseconds redrawInterval() const { return m_interval; }
    std::function<void(QPainter&)> afterDraw;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct AxisState
    {
        AxisLimits limits;
        bool dateTime = false;
        QString format;
        double increment = 0;
        bool exact = false;
    };
    void beforeDraw();
    void applyLimits();
    void handOverShownPoints();
    void drawnNow();
    void redrawWhenDue();
    QColor nextFreeColour() const;
    void checkSeries(int series) const;
    void takeOutdatedTitle(int series) const;

    QCustomPlot* m_plot;
    std::array<AxisState, 4> m_axes;
    QList<std::shared_ptr<TrendPoints>> m_points;
    QList<TrendGraph*> m_graphs;
    mutable QStringList m_titles;
    mutable QList<bool> m_titleOutdated;
    std::function<std::optional<QString>(int)> m_titleSource;
    bool m_titlesChanged = false;
    TrendAfterDrawLayer* m_afterDrawLayer = nullptr;
    int m_bound = trend::DefaultPointBound;
    std::chrono::milliseconds m_interval{100};
    QTimer m_redrawTimer;
    QElapsedTimer m_sinceDraw;
    bool m_redrawWanted = false;
    quint64 m_labelRevision = 0;
    mutable QPoint m_localCursor;
    mutable bool m_cursorKnown = false;
};
