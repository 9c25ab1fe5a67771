#include "regional.h"

#include <QLocale>
#include <QRegularExpression>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace regional {

QChar decimalSeparator()
{
    const QString s = QLocale().decimalPoint();
    return s.isEmpty() ? QChar('.') : s.at(0);
}

QChar groupSeparator()
{
    const QString s = QLocale().groupSeparator();
    return s.isEmpty() ? QChar(' ') : s.at(0);
}

bool parseReal(const QString& text, QChar decimalSeparator, double& value)
{
    // Copy to a plain buffer with "." as the separator, checking the shape on the way.
    char buf[128];
    int n = 0;
    const QChar* p = text.constData();
    const QChar* end = p + text.size();
    while (p < end && p->isSpace())
        ++p;
    while (end > p && (end - 1)->isSpace())
        --end;
    if (p == end || end - p >= int(sizeof buf)) return false;
    bool sep = false, digits = false;
    for (; p < end; ++p) {
        const ushort c = p->unicode();
        if (c >= '0' && c <= '9') {
            buf[n++] = char(c);
            digits = true;
        } else if (*p == decimalSeparator && !sep) {
            buf[n++] = '.';
            sep = true;
        } else if (c == '+' || c == '-' || c == 'e' || c == 'E') {
            buf[n++] = char(c);
        } else {
            return false;
        }
    }
    if (!digits) return false;
    const char* b = buf;
    if (*b == '+') // from_chars takes no leading plus
        ++b;
    double v = 0;
    auto [ptr, ec] = std::from_chars(b, buf + n, v);
    if (ptr != buf + n) return false;
    if (ec == std::errc::result_out_of_range) {
        buf[n] = '\0';
        v = std::strtod(b, nullptr); // the infinity or zero the text rounds to
    } else if (ec != std::errc()) {
        return false;
    }
    value = v;
    return true;
}

bool toReal(const QString& text, double& value)
{
    return parseReal(text, decimalSeparator(), value);
}

QString timeSeparator()
{
    const QString fmt = QLocale().timeFormat(QLocale::ShortFormat);
    for (QChar c : fmt)
        if (!c.isLetter() && c != QChar(' ')) return QString(c);
    return QStringLiteral(":");
}

QString shortDate(const QDate& date)
{
    QString fmt = QLocale().dateFormat(QLocale::ShortFormat);
    // Qt's short formats may carry a two-digit year; the Windows short date has four.
    if (!fmt.contains(QStringLiteral("yyyy"))) fmt.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    return QLocale().toString(date, fmt);
}

QString longTime(const QTime& time)
{
    QString fmt = QLocale().timeFormat(QLocale::LongFormat);
    // Drop the time zone: a long time here is hours, minutes, seconds.
    fmt.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*")));
    fmt = fmt.trimmed();
    if (fmt.startsWith(QStringLiteral("HH")) && QLocale().language() == QLocale::Russian)
        fmt.remove(0, 1); // Russian regional settings write 9:05:03
    return QLocale().toString(time, fmt);
}

QString timeStamp(const QTime& time)
{
    // Built by hand: it runs for every changed item.
    static thread_local QString sepCache;
    static thread_local QLocale localeCache = QLocale::c();
    if (sepCache.isEmpty() || !(localeCache == QLocale())) {
        localeCache = QLocale();
        sepCache = timeSeparator();
    }
    const QChar sep = sepCache.at(0);
    QChar buf[12];
    auto two = [&](int at, int v) {
        buf[at] = QChar(u'0' + v / 10);
        buf[at + 1] = QChar(u'0' + v % 10);
    };
    two(0, time.hour());
    buf[2] = sep;
    two(3, time.minute());
    buf[5] = sep;
    two(6, time.second());
    buf[8] = sep;
    const int ms = time.msec();
    buf[9] = QChar(u'0' + ms / 100);
    buf[10] = QChar(u'0' + ms / 10 % 10);
    buf[11] = QChar(u'0' + ms % 10);
    return QString(buf, 12);
}

QString groupedInteger(qint64 value)
{
    const QString digits = QString::number(value < 0 ? -value : value);
    QString out;
    const int n = digits.size();
    for (int i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += groupSeparator();
        out += digits.at(i);
    }
    return value < 0 ? QStringLiteral("-") + out : out;
}

} // namespace regional
