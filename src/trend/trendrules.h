#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <stdexcept>

// A chart operation the trend relies on failed: a limit set across the other one, a point that is
// not there, a time that has no text.
class TrendError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

namespace trend {

// Date-times are days since 30 December 1899, the fraction being the time of day.
inline constexpr double OneSecond = 1.0 / 86400.0;
// 0.2 s: a value this close to the window's right edge moves the window.
inline constexpr double WindowMargin = 2.3148148148148148e-6;
inline constexpr double FilterGuard = 1e-12;
inline constexpr int DefaultPointBound = 250000;

QString noFilterText();

double toDateTime(const QDateTime& time);
QDateTime fromDateTime(double days);
// Whole milliseconds since 30 December 1899, rounded to the nearest.
qint64 dateTimeMsecs(double days);

// Formats a date-time with the pattern letters dd, mm, yy, yyyy, hh, nn, ss, zzz; "/" is the
// locale's date separator and ":" its time separator; every other character is written as it is.
QString formatDateTime(QStringView pattern, double days);
// A value in the value axis' label format "#,##0.###": grouped digits, at most three decimals.
QString valueLabel(double value);
// A value in general number format with up to the given significant digits and the locale's
// decimal separator ("23,45679" for 23.456789 and 7 digits under Russian settings).
QString generalNumber(double value, int digits);
// The value text for a legend entry: filled with zeros to five characters, the sign kept in front.
QString legendValue(const QString& valueText);

} // namespace trend

namespace trend {
// The filter a filter box's text chooses: the index of the entry with exactly that text, or -1 for
// a typed text that names none (whatever entry was chosen before).
int filterIndex(const QString& boxText, const QStringList& items);
} // namespace trend

// The smoothing filters: kind 1 exponential, 2 harmonic, anything else gives 0.
double TrendFilter(int kind, double k, double raw, double previous);

// What a change of the filter box or of its coefficient makes of the coefficient box.
struct KffSetting
{
    double value;
    double increment;
};
KffSetting kffRule(int filterIndex, double value);

// The limits of one chart axis with the chart's rules for setting them.
class AxisLimits
{
public:
    double minimum() const { return m_min; }
    double maximum() const { return m_max; }
    bool automatic() const { return m_automatic; }

    // Fails when the new minimum lies above the maximum; automatic scaling stays as it is.
    void setMinimum(double value);
    // Fails when the new maximum lies below the minimum; automatic scaling stays as it is.
    void setMaximum(double value);
    // Both at once: automatic scaling off, reversed limits exchanged, a span of at least 1e-10.
    void setMinMax(double minimum, double maximum);
    void setAutomatic(bool on) { m_automatic = on; }
    // A redraw of an automatic axis: the limits become the range of the data it shows.
    void autoScale(double lowest, double highest);

private:
    double m_min = 0;
    double m_max = 0;
    bool m_automatic = false;
};

// Moves the axis by percent of its span, keeping the span; automatic scaling goes off.
void ShiftAxis(AxisLimits& axis, double percent);

// The time window after a value at time t: oscilloscope mode puts t at the right edge of a window
// `window` wide; normal mode leaves the window alone until t comes within the margin of its right
// edge, then shows [t - window/2, t + window]. A failed limit leaves the rest undone.
void moveTimeWindow(AxisLimits& axis, bool oscilloscope, double t, double window);
