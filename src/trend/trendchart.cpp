// The chart adapter over QCustomPlot.
#include "trend/trendchart.h"

#include <QCursor>
#include <QEvent>
#include <QPainter>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

namespace {

// Labels of a date-time axis in days since 30 December 1899, with the axis' format, at steps no
// finer than the desired increment; placed on whole steps.
class DateTimeTicker final : public QCPAxisTicker
{
public:
    // Used when the axis has no format of its own; setDateTime passes the axis' format in.
    QString format = QStringLiteral("hh:nn:ss");
    // Smallest step, in days as the axis counts them; zero leaves the step to the range alone.
    double increment = 0;

protected:
    double getTickStep(const QCPRange& range) override
    {
        static constexpr double seconds[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05,  0.1,   0.2,   0.5,
                                             1,     2,     5,     10,   15,   30,    60,    120,   300,
                                             600,   900,   1800,  3600, 7200, 10800, 21600, 43200, 86400};
        // The step is in days. With a range of one hour (1/24 day) and tickCount 5, wanted is
        // 1/120 day, which is 720 s, and the first table entry at or above it is 900 s.
        const double wanted = std::max(increment, range.size() / std::max(1, tickCount()));
        for (double s : seconds)
            if (s / 86400 >= wanted) return s / 86400;
        // Past one day the step is whole days, rounded up: 2.3 days becomes 3.
        return std::ceil(wanted);
    }
    // No sub-ticks are drawn between labelled ticks.
    int getSubTickCount(double) override { return 0; }
    QString getTickLabel(double tick, const QLocale&, QChar, int) override
    {
        // A negative day count gets no label, as labelText also does.
        if (tick < 0) return {};
        return trend::formatDateTime(format, tick);
    }
};

// Labels of a value axis as "#,##0.###".
class ValueTicker final : public QCPAxisTicker
{
protected:
    QString getTickLabel(double tick, const QLocale&, QChar, int) override { return trend::valueLabel(tick); }
};

// Gives nullptr for a value outside the four axes.
QCPAxis* qcpAxis(QCustomPlot* plot, TrendChart::Axis a)
{
    switch (a) {
    case TrendChart::BottomAxis:
        return plot->xAxis;
    case TrendChart::TopAxis:
        return plot->xAxis2;
    case TrendChart::LeftAxis:
        return plot->yAxis;
    case TrendChart::RightAxis:
        return plot->yAxis2;
    }
    return nullptr;
}

// The series colours, in the order new series take them.
const QColor kPalette[] = {
    QColor(255, 0, 0),     QColor(0, 128, 0),   QColor(0, 0, 255), QColor(255, 0, 255), QColor(0, 128, 128),
    QColor(0, 0, 128),     QColor(128, 0, 0),   QColor(0, 200, 0), QColor(128, 128, 0), QColor(128, 0, 128),
    QColor(128, 128, 128), QColor(0, 160, 255), QColor(0, 0, 0),   QColor(255, 128, 0)};

} // namespace

// Draws the chart's after-draw callback on top of everything at the end of every redraw.
class TrendAfterDrawLayer final : public QCPLayerable
{
public:
    TrendAfterDrawLayer(QCustomPlot* plot, TrendChart* chart) : QCPLayerable(plot), m_chart(chart) {}

protected:
    // This layer draws without antialiasing.
    void applyDefaultAntialiasingHint(QCPPainter* painter) const override { painter->setAntialiasing(false); }
    void draw(QCPPainter* painter) override
    {
        if (!m_chart->afterDraw) return;
        // save and restore keep the callback's changes to the painter from reaching anything drawn
        // after it.
        painter->save();
        m_chart->afterDraw(*painter);
        painter->restore();
    }

private:
    TrendChart* m_chart;
};

// A series' curve: the plot holds only the points it shows, from `offset` on in the series' store;
// a hit names the point by its place in the store.
class TrendGraph final : public QCPGraph
{
public:
    // The shown points: a window on the series' store that moves by dropping from the front and
    // appending at the end, as the store does.
    class Shown final : public QCPGraphDataContainer
    {
    public:
        // The container must not compact itself; dropFront decides when that happens.
        Shown() { setAutoSqueeze(false); }
        void dropFront(int count)
        {
            // Dropped points are counted as front preallocation, which hides them from size() and
            // begin() without moving the rest.
            mPreallocSize += count;
            // Once more points are hidden than shown, the hidden front is removed in a single
            // squeeze.
            if (mPreallocSize > size()) squeeze(true, false);
        }
        void append(TrendPoints::const_iterator from, TrendPoints::const_iterator to)
        {
            // Points are appended after the shown ones without sorting, so they keep the store's
            // order.
            for (auto it = from; it != to; ++it)
                mData.append(QCPGraphData(it->key, it->value));
        }
    };

    TrendGraph(QCPAxis* keyAxis, QCPAxis* valueAxis) : QCPGraph(keyAxis, valueAxis), m_shown(new Shown)
    {
        // The graph shares m_shown, so whatever show puts into it is what the graph draws.
        setData(m_shown);
    }
    int offset = 0;

    // Makes the plot's points those of the store from first to end.
    void show(const TrendPoints& p, int first, int end)
    {
        // Adding the count of points the store has dropped makes these positions absolute, so they
        // stay comparable after the store drops from its front.
        const quint64 from = p.dropped() + quint64(first);
        const quint64 to = p.dropped() + quint64(end);
        const quint64 shownEnd = m_from + quint64(m_shown->size());
        offset = first;
        // The window can be moved in place only when the store has not been reshaped, the new
        // start lies within the shown points or just after them, and the old end is not past the
        // new end. For example, shown 100..150 becoming 110..160 drops 10 points and appends
        // 150..160.
        if (m_known && m_reshapes == p.reshapes() && m_from <= from && from <= shownEnd && shownEnd <= to) {
            m_shown->dropFront(int(from - m_from));
            // The append starts at the old end, converted back to a store index by subtracting
            // dropped().
            m_shown->append(p.constBegin() + int(shownEnd - p.dropped()), p.constBegin() + end);
        } else {
            m_shown->clear();
            // Any other change rebuilds the shown points from the store.
            m_shown->append(p.constBegin() + first, p.constBegin() + end);
        }
        m_from = from;
        m_reshapes = p.reshapes();
        m_known = true;
    }

    double selectTest(const QPointF& pos, bool onlySelectable, QVariant* details) const override
    {
        const double distance = QCPGraph::selectTest(pos, onlySelectable, details);
        if (details && details->canConvert<QCPDataSelection>()) {
            QCPDataSelection shifted;
            for (const QCPDataRange& r : details->value<QCPDataSelection>().dataRanges())
                shifted.addDataRange(QCPDataRange(r.begin() + offset, r.end() + offset), false);
            details->setValue(shifted);
        }
        return distance;
    }

private:
    QSharedPointer<Shown> m_shown;
    // Absolute position of the first shown point.
    quint64 m_from = 0;
    quint64 m_reshapes = 0;
    // False until the first show, so the first call always rebuilds.
    bool m_known = false;
};

namespace {

// A legend entry that measures its title once per text and font, and draws nothing outside the
// chart: a thousand entries cost a redraw only what shows.
class TrendLegendItem final : public QCPPlottableLegendItem
{
public:
    using QCPPlottableLegendItem::QCPPlottableLegendItem;

protected:
    QSize minimumOuterSizeHint() const override
    {
        const QString& name = mPlottable ? mPlottable->name() : QString();
        const QFont font = getFont();
        // The size is measured again only when the title, font, icon size or padding differ from
        // the last measurement.
        if (!m_measured || name != m_name || font != m_font || mParentLegend->iconSize() != m_iconSize ||
            mParentLegend->iconTextPadding() != m_padding) {
            m_size = QCPPlottableLegendItem::minimumOuterSizeHint();
            m_name = name;
            m_font = font;
            m_iconSize = mParentLegend->iconSize();
            m_padding = mParentLegend->iconTextPadding();
            m_measured = true;
        }
        return m_size;
    }
    void draw(QCPPainter* painter) override
    {
        // Entries lying outside the viewport are skipped.
        if (!mRect.intersects(mParentPlot->viewport())) return;
        QCPPlottableLegendItem::draw(painter);
    }

private:
    mutable bool m_measured = false;
    mutable QSize m_size;
    mutable QString m_name;
    mutable QFont m_font;
    mutable QSize m_iconSize;
    mutable int m_padding = 0;
};

} // namespace

TrendChart::TrendChart(QCustomPlot* plot) : QObject(plot), m_plot(plot)
{
    // Public, so it can be replaced; cursorPosition calls it.
    globalCursor = [] { return QCursor::pos(); };
    // The layer sits above the legend's, so the callback paints over both the curves and the
    // legend.
    m_plot->addLayer(QStringLiteral("afterDraw"), m_plot->layer(QStringLiteral("legend")),
                     QCustomPlot::limAbove);
    m_afterDrawLayer = new TrendAfterDrawLayer(m_plot, this);
    m_afterDrawLayer->setLayer(QStringLiteral("afterDraw"));
    // Only the bottom and left axes get value labels here; the top and right axes keep their own
    // ticker until setDateTime.
    m_plot->xAxis->setTicker(QSharedPointer<ValueTicker>::create());
    m_plot->yAxis->setTicker(QSharedPointer<ValueTicker>::create());
    // Titles, limits and shown points are handed over just before each redraw; after a redraw, the
    // interval timer restarts.
    connect(m_plot, &QCustomPlot::beforeReplot, this, &TrendChart::beforeDraw);
    connect(m_plot, &QCustomPlot::afterReplot, this, &TrendChart::drawnNow);
    m_redrawTimer.setSingleShot(true);
    connect(&m_redrawTimer, &QTimer::timeout, this, &TrendChart::redrawWhenDue);
    // The filter watches for Show, so that a redraw asked for while hidden is not lost.
    m_plot->installEventFilter(this);
}

TrendChart::~TrendChart() = default;

void TrendChart::checkSeries(int series) const
{
    // Every per-series accessor checks its index here first.
    if (series < 0 || series >= seriesCount()) throw TrendError("List index out of bounds");
}

QColor TrendChart::nextFreeColour() const
{
    // Gives the first palette colour that no series' pen uses.
    for (const QColor& c : kPalette) {
        bool used = false;
        for (const TrendGraph* g : m_graphs)
            if ((used = g->pen().color() == c)) break;
        if (!used) return c;
    }
    // When every colour is taken, the colour is chosen by count: with all 14 in use, the new
    // series gets the first colour again.
    return kPalette[m_graphs.size() % std::size(kPalette)];
}

int TrendChart::addSeries(const QString& title)
{
    // The legend's own placing looks for a free cell from the top for every series; putting each
    // in the next row keeps thousands of series fast.
    const bool autoLegend = m_plot->autoAddPlottableToLegend();
    m_plot->setAutoAddPlottableToLegend(false);
    const QColor colour = nextFreeColour();
    auto* g = new TrendGraph(m_plot->xAxis, m_plot->yAxis);
    // The flag is restored right after the graph is built, so only this graph skips QCustomPlot's
    // own legend placing.
    m_plot->setAutoAddPlottableToLegend(autoLegend);
    g->setName(title);
    g->setPen(QPen(colour));
    g->setLineStyle(QCPGraph::lsLine);
    g->setScatterStyle(QCPScatterStyle::ssNone);
    m_graphs.append(g);
    // A new store takes the current point bound.
    m_points.append(std::make_shared<TrendPoints>(m_bound));
    m_titles.append(title);
    m_titleOutdated.append(false);
    // Row itemCount is the next free row, in column 0.
    m_plot->legend->addElement(m_plot->legend->itemCount(), 0, new TrendLegendItem(m_plot->legend, g));
    requestRedraw();
    return seriesCount() - 1;
}

void TrendChart::removeSeries(int index)
{
    checkSeries(index);
    m_plot->removeGraph(m_graphs.takeAt(index));
    m_points.removeAt(index);
    m_titles.removeAt(index);
    m_titleOutdated.removeAt(index);
    requestRedraw();
}

void TrendChart::clearSeries()
{
    // The legend is emptied before the graphs are removed.
    m_plot->legend->clear();
    for (TrendGraph* g : m_graphs)
        m_plot->removeGraph(g);
    m_graphs.clear();
    m_points.clear();
    m_titles.clear();
    m_titleOutdated.clear();
}

QString TrendChart::title(int series) const
{
    checkSeries(series);
    // An outdated title is fetched from the title source before it is returned; the fields it
    // changes are mutable.
    takeOutdatedTitle(series);
    return m_titles[series];
}

void TrendChart::setTitle(int series, const QString& title)
{
    checkSeries(series);
    // The legend takes it at the next redraw.
    m_titles[series] = title;
    // A title set directly is no longer outdated, so the source will not overwrite it.
    m_titleOutdated[series] = false;
    m_titlesChanged = true;
}

void TrendChart::titleOutdated(int series)
{
    checkSeries(series);
    // The source is asked only later, at the next title() call or redraw.
    m_titleOutdated[series] = true;
    m_titlesChanged = true;
}

void TrendChart::takeOutdatedTitle(int series) const
{
    if (!m_titleOutdated[series]) return;
    // The flag clears even without a source, so each mark asks the source at most once; nullopt
    // keeps the old title.
    m_titleOutdated[series] = false;
    if (!m_titleSource) return;
    if (std::optional<QString> title = m_titleSource(series)) m_titles[series] = std::move(*title);
}

int TrendChart::seriesOf(const QCPAbstractPlottable* plottable) const
{
    for (int i = 0; i < m_graphs.size(); ++i)
        if (m_graphs[i] == plottable) return i;
    return -1;
}

int TrendChart::pointCount(int series) const
{
    checkSeries(series);
    return m_points[series]->size();
}

double TrendChart::pointX(int series, int i) const
{
    checkSeries(series);
    return m_points[series]->point(i).key;
}

double TrendChart::pointY(int series, int i) const
{
    checkSeries(series);
    return m_points[series]->point(i).value;
}

void TrendChart::addPoint(int series, double x, double y)
{
    checkSeries(series);
    m_points[series]->append(x, y);
    requestRedraw();
}

const TrendPoints& TrendChart::points(int series) const
{
    checkSeries(series);
    return *m_points[series];
}

void TrendChart::setPointBound(int bound)
{
    // A bound of zero or less becomes 1.
    m_bound = std::max(1, bound);
    for (const auto& p : m_points)
        p->setBound(m_bound);
    requestRedraw();
}

void TrendChart::setDateTime(Axis a, bool on)
{
    // Returns early when nothing changes, so the current ticker and the label revision stay as
    // they are.
    if (m_axes[a].dateTime == on) return;
    m_axes[a].dateTime = on;
    ++m_labelRevision;
    QCPAxis* axis = qcpAxis(m_plot, a);
    if (on) {
        auto ticker = QSharedPointer<DateTimeTicker>::create();
        // The new ticker takes the format and increment stored earlier, with hh:nn:ss when no
        // format was set.
        ticker->format = m_axes[a].format.isEmpty() ? QStringLiteral("hh:nn:ss") : m_axes[a].format;
        ticker->increment = m_axes[a].increment;
        axis->setTicker(ticker);
    } else {
        axis->setTicker(QSharedPointer<ValueTicker>::create());
    }
}

void TrendChart::setDateTimeFormat(Axis a, const QString& format)
{
    m_axes[a].format = format;
    ++m_labelRevision;
    // Only a date-time ticker takes the format now; otherwise it is stored and used once date-time
    // labels are turned on.
    if (auto* t = dynamic_cast<DateTimeTicker*>(qcpAxis(m_plot, a)->ticker().data())) t->format = format;
}

void TrendChart::setLabelIncrement(Axis a, double increment)
{
    m_axes[a].increment = increment;
    if (auto* t = dynamic_cast<DateTimeTicker*>(qcpAxis(m_plot, a)->ticker().data()))
        t->increment = increment;
}

void TrendChart::setExactDateTime(Axis a, bool on)
{
    // Ticks fall on whole multiples of their step either way.
    m_axes[a].exact = on;
}

QString TrendChart::labelText(Axis a, double value) const
{
    if (m_axes[a].dateTime) {
        // Negative values get no label, as on the axis.
        if (value < 0) return {};
        return trend::formatDateTime(m_axes[a].format, value);
    }
    return trend::valueLabel(value);
}

QPoint TrendChart::cursorPosition() const
{
    // The global cursor is mapped once per turn of the event loop; the queued call clears the flag
    // when control returns to the loop.
    if (!m_cursorKnown) {
        // Kept in the chart's own coordinates for the rest of this event-loop turn.
        m_localCursor = m_plot->mapFromGlobal(globalCursor());
        m_cursorKnown = true;
        // invokeMethod needs a non-const context object.
        QMetaObject::invokeMethod(
            const_cast<TrendChart*>(this), [this] { m_cursorKnown = false; }, Qt::QueuedConnection);
    }
    return m_localCursor;
}

QPointF TrendChart::cursorValues(int series) const
{
    checkSeries(series);
    const QPoint p = cursorPosition();
    return {m_plot->xAxis->pixelToCoord(p.x()), m_plot->yAxis->pixelToCoord(p.y())};
}

void TrendChart::repaint()
{
    m_plot->replot(QCustomPlot::rpImmediateRefresh);
}

void TrendChart::requestRedraw()
{
    m_redrawWanted = true;
    // A hidden chart only marks the redraw as wanted; the Show event picks it up.
    if (!m_plot->isVisible() || m_redrawTimer.isActive()) return;
    // Before the first draw, since equals the interval, so the timer starts at 0. With a 100 ms
    // interval and a draw 30 ms ago the timer runs 70 ms; a draw 250 ms ago gives 0.
    const qint64 since = m_sinceDraw.isValid() ? m_sinceDraw.elapsed() : m_interval.count();
    m_redrawTimer.start(int(std::max<qint64>(0, m_interval.count() - since)));
}

void TrendChart::redrawWhenDue()
{
    // Redraws only if the redraw is still wanted and the chart is visible, for example when a
    // repaint came first.
    if (m_redrawWanted && m_plot->isVisible()) m_plot->replot(QCustomPlot::rpRefreshHint);
}

void TrendChart::drawnNow()
{
    // Each finished redraw, whoever asked for it, restarts the interval count and clears the
    // request.
    m_sinceDraw.start();
    m_redrawWanted = false;
}

bool TrendChart::eventFilter(QObject* watched, QEvent* event)
{
    // A chart shown again draws what it was asked to while hidden.
    if (watched == m_plot && event->type() == QEvent::Show && m_redrawWanted) {
        // requestRedraw sets the flag again and starts the timer if the chart now counts as
        // visible.
        m_redrawWanted = false;
        requestRedraw();
    }
    return QObject::eventFilter(watched, event);
}

void TrendChart::beforeDraw()
{
    // Graph names are touched only after a title changed, and setName is called only where a name
    // differs.
    if (m_titlesChanged) {
        for (int i = 0; i < m_graphs.size(); ++i) {
            takeOutdatedTitle(i);
            if (m_graphs[i]->name() != m_titles[i]) m_graphs[i]->setName(m_titles[i]);
        }
        m_titlesChanged = false;
    }
    // Limits come first because handOverShownPoints reads the bottom axis' range that applyLimits
    // sets.
    applyLimits();
    handOverShownPoints();
}

// The plot gets each series' points within the time axis' range, and one on either side so the
// curve runs on to the edges.
void TrendChart::handOverShownPoints()
{
    const QCPRange shown = m_plot->xAxis->range();
    for (int i = 0; i < m_graphs.size(); ++i) {
        TrendGraph* g = m_graphs[i];
        const TrendPoints& p = *m_points[i];
        // If firstAtOrAfter gives 3 for the lower bound and 7 for the upper, first is 2 and end is
        // 8, so one point lies past each edge.
        const int first = std::max(0, p.firstAtOrAfter(shown.lower) - 1);
        // end is capped at the store's size and never falls below first.
        const int end = std::max(first, std::min(p.size(), p.firstAtOrAfter(shown.upper) + 1));
        g->show(p, first, end);
    }
}

// Runs before every redraw: automatic axes take the range of all kept points, then every axis shows
// its limits.
void TrendChart::applyLimits()
{
    for (int a = BottomAxis; a <= RightAxis; ++a) {
        AxisState& s = m_axes[a];
        const bool keys = a == BottomAxis || a == TopAxis;
        // Every series hangs on the bottom and left axes, so an automatic top or right axis takes
        // no range from points.
        const bool hasSeries = a == BottomAxis || a == LeftAxis;
        if (s.limits.automatic() && hasSeries) {
            bool any = false;
            double lo = 0, hi = 0;
            for (int i = 0; i < m_graphs.size(); ++i) {
                // Hidden series do not widen the range.
                if (!m_graphs[i]->visible()) continue;
                const TrendPoints& p = *m_points[i];
                bool found = false;
                const TrendRange r = keys ? p.keptKeyRange(found) : p.keptValueRange(found);
                if (!found) continue;
                lo = any ? std::min(lo, r.lower) : r.lower;
                hi = any ? std::max(hi, r.upper) : r.upper;
                any = true;
            }
            // With no visible series that has points, the limits stay as they were.
            if (any) s.limits.autoScale(lo, hi);
        }
        double lo = s.limits.minimum(), hi = s.limits.maximum();
        // A single value still needs a span to be drawn.
        if (!(hi - lo > 1e-12 * std::max(1.0, std::abs(lo)))) {
            const double pad = s.dateTime ? trend::OneSecond : 1.0;
            lo -= pad;
            hi += pad;
        }
        qcpAxis(m_plot, Axis(a))->setRange(lo, hi);
    }
}
