/*
 * Converts between text and numbers, times and dates using the default QLocale, and turns text
 * into single-byte code page 1251. The separator getters take the first character of the locale's
 * string, falling back when it is empty. parseReal rewrites the given decimal separator as '.' in
 * a stack buffer and hands that buffer to std::from_chars, so its parsing does not depend on the C
 * locale. timeStamp caches the time separator per thread until the default locale changes.
 */
#include "common/regional.h"

#include <QLocale>
#include <QRegularExpression>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace regional {

QChar decimalSeparator()
{
    const QString s = QLocale().decimalPoint();
    // Only the first character of the locale's string is used; an empty string falls back to '.'.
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
    // Text of 128 or more characters after trimming is refused, so n stays at most 127 and buf[n]
    // = '\0' below stays inside buf.
    if (p == end || end - p >= int(sizeof buf)) return false;
    // Only the first decimal separator is taken, so "1,2,3" fails. Signs and exponent letters pass
    // in any position, and from_chars decides whether their order makes a number: "1-2" parses
    // only "1" and fails at the end check.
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
    // from_chars leaves v unchanged when out of range, so the buffer is terminated and strtod
    // reads the same characters, e.g. "1e999" yields infinity.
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
    // Returns the first character that is neither a letter nor a space, e.g. "HH:mm" gives ":"; a
    // format of only letters and spaces gives ":".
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
    // Removing one H leaves "H:mm:ss", the hour without a leading zero.
    if (fmt.startsWith(QStringLiteral("HH")) && QLocale().language() == QLocale::Russian)
        fmt.remove(0, 1); // Russian regional settings write 9:05:03
    return QLocale().toString(time, fmt);
}

QString timeStamp(const QTime& time)
{
    // Built by hand: it runs for every changed item.
    static thread_local QString sepCache;
    static thread_local QLocale localeCache = QLocale::c();
    // sepCache starts empty, so the first call on each thread fills it; after that only a change
    // of the default QLocale refreshes it.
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
    // Always three digits: 7 ms gives "007", 250 gives "250"; the whole result is always 12
    // characters.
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
        // Digits are counted from the right: for 1234567 (n = 7) separators go before i = 1 and i
        // = 4, giving 1 234 567. The sign is added afterwards, so no separator follows it.
        if (i > 0 && (n - i) % 3 == 0) out += groupSeparator();
        out += digits.at(i);
    }
    return value < 0 ? QStringLiteral("-") + out : out;
}

namespace {

// Code page 1251 from 0x80 to 0xBF; 0x98 holds no character. 0xC0 to 0xFF are А to я in order.
// clang-format off
constexpr char16_t kCp1251High[64] = {
    u'\u0402', u'\u0403', u'\u201A', u'\u0453', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u20AC', u'\u2030', u'\u0409', u'\u2039', u'\u040A', u'\u040C', u'\u040B', u'\u040F',
    u'\u0452', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    0,        u'\u2122', u'\u0459', u'\u203A', u'\u045A', u'\u045C', u'\u045B', u'\u045F',
    u'\u00A0', u'\u040E', u'\u045E', u'\u0408', u'\u00A4', u'\u0490', u'\u00A6', u'\u00A7',
    u'\u0401', u'\u00A9', u'\u0404', u'\u00AB', u'\u00AC', u'\u00AD', u'\u00AE', u'\u0407',
    u'\u00B0', u'\u00B1', u'\u0406', u'\u0456', u'\u0491', u'\u00B5', u'\u00B6', u'\u00B7',
    u'\u0451', u'\u2116', u'\u0454', u'\u00BB', u'\u0458', u'\u0405', u'\u0455', u'\u0457',
};
// clang-format on

char cp1251Byte(char16_t c)
{
    if (c < 0x80) return char(c);
    // The 64 letters U+0410 to U+044F map in order to 0xC0 to 0xFF, e.g. U+0411 gives 0xC1.
    if (c >= 0x0410 && c <= 0x044F) return char(0xC0 + (c - 0x0410));
    // Linear search; the zero entry never matches because c is at least 0x80 here.
    for (int i = 0; i < 64; ++i)
        if (kCp1251High[i] == c) return char(0x80 + i);
    return '?';
}

} // namespace

QByteArray toCp1251(QStringView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // A valid surrogate pair becomes one '?' and its low half is skipped; a lone surrogate
        // reaches cp1251Byte and also comes out as '?'.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out += '?';
            ++i;
        } else {
            out += cp1251Byte(c.unicode());
        }
    }
    return out;
}

} // namespace regional
