#include "opc/channels.h"

#include "common/regional.h"

#include <QLocale>

#include <charconv>
#include <cmath>
#include <algorithm>
#include <climits>
#include <limits>

namespace channels {

QStringList newChannelSubItems(const QString& itemTime)
{
    return {QStringLiteral("0"),
            itemTime,
            QStringLiteral("-100"),
            QStringLiteral("100"),
            QStringLiteral("Отредактируй меня..."),
            QStringLiteral("-"),
            QStringLiteral("+380xxxxxxxxx")};
}

namespace {

// Truncated toward zero and held to the 32-bit range; 0 for NaN and the infinities.
qint32 truncToInt(double v)
{
    if (!std::isfinite(v)) return 0;
    v = std::trunc(v);
    if (v >= double(std::numeric_limits<qint32>::max())) return std::numeric_limits<qint32>::max();
    if (v <= double(std::numeric_limits<qint32>::min())) return std::numeric_limits<qint32>::min();
    return qint32(v);
}

qint32 clampToInt(qint64 v)
{
    return qint32(std::clamp<qint64>(v, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
}

// The real a value text shows: rounded to 15 significant digits, as the driver writes it.
double shownReal(double d)
{
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, d, std::chars_format::scientific, 14).ptr;
    double r = 0;
    std::from_chars(digits, end, r);
    return r;
}

// The whole part of the real a value text shows. The rounding to 15 digits can only move a value
// that lies within its last digits of a whole number; any other is truncated without the round trip.
qint32 shownRealToInt(double d)
{
    const double a = std::fabs(d);
    if (a < 1e9) {
        const double fraction = a - std::floor(a);
        const double rounding = a * 1e-14;
        if (fraction == 0 || (fraction > rounding && 1 - fraction > rounding)) return qint32(std::trunc(d));
    }
    return truncToInt(shownReal(d));
}

// A real as the classic conversion shows it: at most 15 significant digits, plain notation from
// 1e-5 up to 1e15 and an exponent beyond, in the locale's notation.
QString realText(double d, const QLocale& locale)
{
    if (!std::isfinite(d)) return locale.toString(d);
    // Rounded to 15 digits, the shortest text that reads back as the same double has those digits
    // without trailing zeros.
    const double r = shownReal(d);
    if (r == 0) return QStringLiteral("0");
    const double a = std::fabs(r);
    if (a >= 1e-5 && a < 1e15) return locale.toString(r, 'f', QLocale::FloatingPointShortest);
    return locale.toString(r, 'e', QLocale::FloatingPointShortest);
}

} // namespace

QString valueText(const QVariant& v, const QLocale& locale)
{
    switch (v.typeId()) {
    case QMetaType::UnknownType:
        return QString();
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
    case QMetaType::Float:
        return realText(v.toDouble(), locale);
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QString s;
        for (const QVariant& e : v.toList())
            s += valueText(e, locale) + QLatin1Char(';');
        return s;
    }
    default:
        return v.toString();
    }
}

qint32 valueToInt(const QString& text, QChar decimalSeparator)
{
    double v = 0;
    if (!regional::parseReal(text, decimalSeparator, v)) return 0;
    return truncToInt(v);
}

ValueNotation ValueNotation::current()
{
    const QLocale locale;
    ValueNotation n;
    n.decimalSeparator = regional::decimalSeparator();
    const QString e = locale.exponential();
    n.plain = locale.negativeSign() == QLatin1String("-") && locale.positiveSign() == QLatin1String("+") &&
              locale.zeroDigit() == QLatin1String("0") && locale.decimalPoint() == QString(n.decimalSeparator) &&
              (e == QLatin1String("e") || e == QLatin1String("E"));
    return n;
}

qint32 valueToInt(const QVariant& value, const QString& text, const ValueNotation& notation)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType: // the empty text
    case QMetaType::QVariantList: // elements each followed by ";"
    case QMetaType::QStringList:
        return 0;
    case QMetaType::Bool: // "1" or "0"
        return value.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
        return clampToInt(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return clampToInt(qint64(std::min<qulonglong>(value.toULongLong(), qulonglong(LLONG_MAX))));
    case QMetaType::LongLong:
        return clampToInt(value.toLongLong());
    case QMetaType::Double:
    case QMetaType::Float:
        if (notation.plain) return shownRealToInt(value.toDouble());
        break;
    default:
        break;
    }
    return valueToInt(text, notation.decimalSeparator);
}

QString qualityText(int quality)
{
    static const QString good = QStringLiteral("good");
    static const QString bad = QStringLiteral("bad");
    return quality == 192 ? good : bad;
}

QString ZeroPad(const QString& text)
{
    if (text.size() >= 5) return text;
    return QString(5 - text.size(), QChar('0')) + text;
}

bool IsSignedDigits(const QString& text)
{
    if (text.isEmpty()) return false;
    for (QChar c : text)
        if (!(c >= QChar('0') && c <= QChar('9')) && c != QChar('+') && c != QChar('-')) return false;
    return true;
}

int hitColumn(const QList<int>& columnWidths, const QList<int>& textWidths, int x)
{
    if (columnWidths.isEmpty() || x < 0) return -1;
    int w = columnWidths[0];
    if (x < w) return 0;
    for (int c = 1; c < columnWidths.size(); ++c) {
        if (x < w) return -1;
        const int tw = c < textWidths.size() ? textWidths[c] : 0;
        if (tw > 0 && w + tw >= x) return c;
        w += columnWidths[c];
    }
    return -1;
}

} // namespace channels
