#pragma once

#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QVariant>

// Rules of the item and channel lists that need no widget: value conversion, cell texts, the
// defaults of a new channel and the cell hit test.
namespace channels {

// Sub-item positions of an item list row.
enum ItemSub { ItemAccess = 0, ItemMode = 1, ItemValue = 2, ItemTime = 3, ItemQuality = 4 };
// Sub-item positions of a channel list row.
enum ChannelSub { ChValue = 0, ChTime = 1, ChMin = 2, ChMax = 3, ChTemplate = 4, ChRecord = 5, ChNumber = 6 };

// The texts of a new channel row made from an item list row with this "Время" text.
QStringList newChannelSubItems(const QString& itemTime);

// The text of an item's value, made once when it arrives: empty for an empty value, a real with at
// most 15 significant digits in the locale's notation, array elements each followed by ";".
QString valueText(const QVariant& value, const QLocale& locale);

// The 32-bit integer of a value text: truncated toward zero and held to the 32-bit range;
// 0 for a text that is no number, NaN or an infinity.
qint32 valueToInt(const QString& text, QChar decimalSeparator);

// The notation the server's value texts are written in (the default locale), read once per pass.
struct ValueNotation
{
    QChar decimalSeparator = QChar('.');
    // Signs, digits and exponent are plain ASCII: a real's integer can be had without its text.
    bool plain = true;

    static ValueNotation current();
};

// valueToInt of an item's value text, from its typed value where that gives the same integer
// without reading the text: text is the item's value text, read only for the other types.
qint32 valueToInt(const QVariant& value, const QString& text, const ValueNotation& notation);

// "good" for quality 192, otherwise "bad".
QString qualityText(int quality);

// "0" characters in front until the text is 5 long.
QString ZeroPad(const QString& text);

// True when the text is not empty and holds only "0".."9", "+" and "-".
bool IsSignedDigits(const QString& text);

// The column whose text lies under content position x of a row: column 0 anywhere in the
// first column; column c >= 1 only between the column's left edge and the end of its text
// (textWidths[c] is the pixel width of the cell's text, padding included). -1 when none.
int hitColumn(const QList<int>& columnWidths, const QList<int>& textWidths, int x);

} // namespace channels
