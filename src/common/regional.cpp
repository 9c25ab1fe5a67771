#include "regional.h"

#include <QLocale>
#include <QRegularExpression>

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

bool toReal(const QString& text, double& value)
{
    QLocale loc;
    loc.setNumberOptions(QLocale::DefaultNumberOptions);
    bool ok = false;
    const QString t = text.trimmed();
    if (t.isEmpty()) return false;
    // Plain numbers only: no group separators, as a Windows StrToFloat would.
    if (t.contains(groupSeparator()) && groupSeparator() != decimalSeparator()) return false;
    value = loc.toDouble(t, &ok);
    if (!ok) {
        QString c = t;
        if (decimalSeparator() != QChar('.')) c.replace(decimalSeparator(), QChar('.'));
        value = QLocale::c().toDouble(c, &ok);
        // A point is not this locale's separator: refuse "1.5" under a comma locale.
        if (ok && decimalSeparator() != QChar('.') && t.contains(QChar('.'))) ok = false;
    }
    return ok;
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
