// The trend's pure rules: date-times and their texts, filters, axis limits and the time window.
#include "trend/trendrules.h"

#include <QLocale>

#include <cmath>

namespace trend {

namespace {

const QDate kDateTimeZero(1899, 12, 30);
constexpr qint64 kMsecsPerDay = 86400000;

QString separatorOf(const QString& format, const QString& fallback)
{
    // Takes the first character that is not a letter, a space or an apostrophe, so "dd.MM.yyyy"
    // gives "." and "HH:mm" gives ":".
    for (QChar c : format)
        if (!c.isLetter() && c != QChar(' ') && c != QChar('\'')) return QString(c);
    return fallback;
}

QString padded(qint64 value, int width)
{
    return QStringLiteral("%1").arg(value, width, 10, QChar('0'));
}

} // namespace

QString noFilterText()
{
    return QStringLiteral("- фильтр -");
}

double toDateTime(const QDateTime& time)
{
    // Whole days from the zero date plus the time of day as a fraction: 1 January 1900 at 12:00
    // gives 2 + 0.5 = 2.5, or 216000000 ms.
    return double(kDateTimeZero.daysTo(time.date())) +
           double(time.time().msecsSinceStartOfDay()) / kMsecsPerDay;
}

qint64 dateTimeMsecs(double days)
{
    return qint64(std::llround(days * double(kMsecsPerDay)));
}

QDateTime fromDateTime(double days)
{
    const qint64 ms = dateTimeMsecs(days);
    // C++ division truncates toward zero, and the step below turns it into floor division: -0.25
    // days (-21600000 ms) becomes day -1 with 64800000 ms, which is 29 December 1899 at 18:00.
    qint64 day = ms / kMsecsPerDay;
    qint64 rest = ms % kMsecsPerDay;
    if (rest < 0) {
        rest += kMsecsPerDay;
        --day;
    }
    return QDateTime(kDateTimeZero.addDays(day), QTime::fromMSecsSinceStartOfDay(int(rest)));
}

QString formatDateTime(QStringView pattern, double days)
{
    // Split by hand: a local QDateTime would ask the time zone database on every call.
    const qint64 ms = dateTimeMsecs(days);
    qint64 day = ms / kMsecsPerDay;
    qint64 rest = ms % kMsecsPerDay;
    if (rest < 0) {
        rest += kMsecsPerDay;
        --day;
    }
    const QDate d = kDateTimeZero.addDays(day);
    const QTime tm = QTime::fromMSecsSinceStartOfDay(int(rest));
    // The separators are looked up again only when the default locale changes.
    static QLocale cachedLocale(QLocale::C);
    static QString dateSep = QStringLiteral("/"), timeSep = QStringLiteral(":");
    const QLocale locale;
    if (locale != cachedLocale) {
        cachedLocale = locale;
        dateSep = separatorOf(locale.dateFormat(QLocale::ShortFormat), QStringLiteral("."));
        timeSep = separatorOf(locale.timeFormat(QLocale::ShortFormat), QStringLiteral(":"));
    }
    QString out;
    out.reserve(pattern.size() + 4);
    for (qsizetype i = 0; i < pattern.size();) {
        const QStringView rest = pattern.mid(i);
        auto take = [&](QStringView token) {
            if (!rest.startsWith(token, Qt::CaseInsensitive)) return false;
            i += token.size();
            return true;
        };
        // Longer tokens are tried first, so "yyyy" is not read as two "yy"; case is ignored, "mm"
        // is always the month and "nn" the minutes.
        if (take(u"yyyy"))
            out += padded(d.year(), 4);
        else if (take(u"yy"))
            out += padded(d.year() % 100, 2);
        else if (take(u"dd"))
            out += padded(d.day(), 2);
        else if (take(u"mm"))
            out += padded(d.month(), 2);
        else if (take(u"hh"))
            out += padded(tm.hour(), 2);
        else if (take(u"nn"))
            out += padded(tm.minute(), 2);
        else if (take(u"ss"))
            out += padded(tm.second(), 2);
        else if (take(u"zzz"))
            out += padded(tm.msec(), 3);
        else if (take(u"/"))
            out += dateSep;
        else if (take(u":"))
            out += timeSep;
        else
            out += pattern.at(i++);
    }
    return out;
}

QString valueLabel(double value)
{
    const QLocale locale;
    // Gives three fixed decimals, and then trailing zeros and a bare decimal point are cut:
    // "12.500" gives "12.5" and "3.000" gives "3".
    QString s = locale.toString(value, 'f', 3);
    const QString point = locale.decimalPoint();
    const qsizetype at = s.lastIndexOf(point);
    if (at >= 0) {
        qsizetype end = s.size();
        while (end > at + point.size() && s.at(end - 1) == QChar('0'))
            --end;
        if (end == at + point.size()) end = at;
        s.truncate(end);
    }
    // A small negative such as -0.0001 rounds to "-0.000" and is trimmed to "-0", which is shown
    // as "0".
    if (s == QStringLiteral("-0")) return QStringLiteral("0");
    return s;
}

QString generalNumber(double value, int digits)
{
    QString s = QString::number(value, 'g', digits);
    const qsizetype e = s.indexOf(QChar('e'));
    QString exponent;
    if (e >= 0) {
        // The exponent loses its plus sign and leading zeros, so "1.5e+07" becomes "1.5E7"; only
        // the mantissa's point is localised.
        const int power = s.mid(e + 1).toInt();
        exponent = QStringLiteral("E") + QString::number(power);
        s.truncate(e);
    }
    s.replace(QChar('.'), QLocale().decimalPoint());
    return s + exponent;
}

QString legendValue(const QString& valueText)
{
    if (valueText.size() >= 5) return valueText;
    const QString zeros(5 - valueText.size(), QChar('0'));
    // The sign counts toward the five characters, so "-12" gives "-0012" and "7" gives "00007".
    if (valueText.startsWith(QChar('-'))) return QChar('-') + zeros + valueText.mid(1);
    return zeros + valueText;
}

} // namespace trend

int trend::filterIndex(const QString& boxText, const QStringList& items)
{
    return int(items.indexOf(boxText));
}

double TrendFilter(int kind, double k, double raw, double previous)
{
    using Extended = long double;
    const Extended eps = trend::FilterGuard;
    // The guard lets a k a hair below a whole number, such as 1.9999999999999998, still truncate
    // to 2 in the harmonic filter.
    double w = k + trend::FilterGuard;
    switch (kind) {
    case 1: {
        // Above 1, only the fraction weighs the previous value: k = 1.3 acts as 0.3, giving 0.7 *
        // raw + 0.3 * previous.
        if (w > 1) w = w - std::trunc(w);
        const Extended ew = w;
        return double((1 - ew) * Extended(raw) + ew * Extended(previous));
    }
    case 2: {
        const Extended n = std::trunc(Extended(w));
        // Divides n by the sum of the reciprocals, and eps keeps a zero operand finite: k = 2, raw
        // 3 and previous 6 give about 2 / (1/3 + 1/6) = 4.
        return double(n / (1 / (Extended(raw) + eps) + 1 / (Extended(previous) + eps)));
    }
    default:
        return 0;
    }
}

KffSetting kffRule(int filterIndex, double value)
{
    // Index 1 keeps the fraction and steps by 0.01; every other index truncates toward zero (2.7
    // gives 2, -2.7 gives -2) and steps by 1.
    if (filterIndex == 1) return {value, 0.01};
    return {std::trunc(value), 1};
}

void AxisLimits::setMinimum(double value)
{
    if (value > m_max) throw TrendError("Axis minimum value must be <= maximum");
    m_min = value;
}

void AxisLimits::setMaximum(double value)
{
    if (value < m_min) throw TrendError("Axis maximum value must be >= minimum");
    m_max = value;
}

void AxisLimits::setMinMax(double minimum, double maximum)
{
    m_automatic = false;
    if (minimum > maximum) std::swap(minimum, maximum);
    m_min = minimum;
    m_max = maximum;
    // Equal limits such as (5, 5) become (5, 5 + 1e-10), which keeps the span above zero.
    if (m_max - m_min < 1e-10) m_max = m_min + 1e-10;
}

void AxisLimits::autoScale(double lowest, double highest)
{
    m_min = lowest;
    m_max = highest;
}

void ShiftAxis(AxisLimits& axis, double percent)
{
    const double r = axis.maximum() - axis.minimum();
    // This works out to r * percent / 100: limits 0 to 10 shifted by 10 become 1 to 11, and a
    // negative percent moves them left.
    const double d = r / (100 / percent);
    axis.setMinMax(axis.minimum() + d, axis.maximum() + d);
}

void moveTimeWindow(AxisLimits& axis, bool oscilloscope, double t, double window)
{
    if (oscilloscope) {
        // The maximum is set first, so a t below the current minimum throws before anything
        // changes.
        axis.setMaximum(t);
        axis.setMinimum(axis.maximum() - window);
        return;
    }
    if (axis.maximum() - trend::WindowMargin >= t) return;
    // With t = 100 and a window of 1, the axis shows 99.5 to 101.
    axis.setMaximum(t + window);
    axis.setMinimum(t - window / 2);
}
