#include "opc/channels.h"

#include "common/regional.h"

#include <cmath>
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

qint32 valueToInt(const QString& text, QChar decimalSeparator)
{
    double v = 0;
    if (!regional::parseReal(text, decimalSeparator, v) || !std::isfinite(v)) return 0;
    v = std::trunc(v);
    if (v >= double(std::numeric_limits<qint32>::max())) return std::numeric_limits<qint32>::max();
    if (v <= double(std::numeric_limits<qint32>::min())) return std::numeric_limits<qint32>::min();
    return qint32(v);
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
