// The list rules that need no widget: value conversion, cell texts and the cell hit test.
#include "opc/channels.h"

#include <QtTest>

#include <limits>

using namespace channels;

class TestChannels : public QObject
{
    Q_OBJECT
private slots:
    void valueToInt_data();
    void valueToInt();
    void zeroPad_data();
    void zeroPad();
    void signedDigits_data();
    void signedDigits();
    void quality_data();
    void quality();
    void hitColumn_data();
    void hitColumn();
    void newChannelDefaults();
};

// Rows pin how valueToInt reads text with the given decimal separator: the fraction is cut toward
// zero, not rounded, so "-2,9" gives -2, "12,9" gives 12 and "-0,5" gives 0.
void TestChannels::valueToInt_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QChar>("separator");
    QTest::addColumn<qint32>("expected");
    const QChar comma(','), point('.');
    QTest::newRow("12,7") << "12,7" << comma << 12;
    QTest::newRow("-0,5") << "-0,5" << comma << 0;
    QTest::newRow("-2,9") << "-2,9" << comma << -2;
    QTest::newRow("12,9") << "12,9" << comma << 12;
    QTest::newRow("integer") << "150" << comma << 150;
    QTest::newRow("plus sign") << "+7" << comma << 7;
    QTest::newRow("blanks around") << " 42 " << comma << 42;
    QTest::newRow("exponent") << "1,5e3" << comma << 1500;
    // A point is not a separator when the separator is a comma, so "1.5" is not a number and
    // yields 0.
    QTest::newRow("point under comma locale") << "1.5" << comma << 0;
    QTest::newRow("point locale") << "3.99" << point << 3;
    // Finite values outside the 32-bit range clamp: 4294967346 becomes 2147483647 and -5000000000
    // becomes the minimum. An exponent that overflows a double, as in "1e400", yields 0 instead of
    // clamping.
    QTest::newRow("beyond 32 bits clamps high")
        << "4294967346" << comma << std::numeric_limits<qint32>::max();
    QTest::newRow("beyond 32 bits clamps low")
        << "-5000000000" << comma << std::numeric_limits<qint32>::min();
    QTest::newRow("max exactly") << "2147483647" << comma << std::numeric_limits<qint32>::max();
    QTest::newRow("overflowing exponent") << "1e400" << comma << 0;
    QTest::newRow("underflowing exponent") << "-1e-400" << comma << 0;
    // Text that does not read as a single number yields 0. This covers letters, empty text, a lone
    // sign, nan, inf and the ';'-joined array form.
    QTest::newRow("word") << "abc" << comma << 0;
    QTest::newRow("empty") << "" << comma << 0;
    QTest::newRow("nan") << "nan" << comma << 0;
    QTest::newRow("inf") << "inf" << comma << 0;
    QTest::newRow("array") << "1;2;3;" << comma << 0;
    QTest::newRow("sign only") << "-" << comma << 0;
}

void TestChannels::valueToInt()
{
    QFETCH(QString, text);
    QFETCH(QChar, separator);
    QFETCH(qint32, expected);
    QCOMPARE(channels::valueToInt(text, separator), expected);
}

// ZeroPad left-fills with '0' up to five characters and leaves longer texts as they are. A sign
// gets no special place, so "-5" becomes "000-5".
void TestChannels::zeroPad_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("12") << "12"
                        << "00012";
    QTest::newRow("empty") << ""
                           << "00000";
    QTest::newRow("five") << "12345"
                          << "12345";
    QTest::newRow("six") << "123456"
                         << "123456";
    QTest::newRow("negative") << "-5"
                              << "000-5";
}

void TestChannels::zeroPad()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(ZeroPad(text), expected);
}

// IsSignedDigits accepts any non-empty mix of digits and '+' or '-' signs, even a lone sign or
// "+-". It refuses blanks, both decimal separators and letters.
void TestChannels::signedDigits_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("expected");
    QTest::newRow("digits") << "100" << true;
    QTest::newRow("negative") << "-100" << true;
    QTest::newRow("plus number") << "+380501234567" << true;
    QTest::newRow("single minus") << "-" << true;
    QTest::newRow("plus minus") << "+-" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blank") << " " << false;
    QTest::newRow("blank inside") << "1 0" << false;
    QTest::newRow("fraction comma") << "1,5" << false;
    QTest::newRow("fraction point") << "1.5" << false;
    QTest::newRow("letters") << "abc" << false;
}

void TestChannels::signedDigits()
{
    QFETCH(QString, text);
    QFETCH(bool, expected);
    QCOMPARE(IsSignedDigits(text), expected);
}

// Only quality 192 reads "good"; nearby codes such as 193 and 216 read "bad".
void TestChannels::quality_data()
{
    QTest::addColumn<int>("quality");
    QTest::addColumn<QString>("expected");
    QTest::newRow("192") << 192 << "good";
    QTest::newRow("216 local override") << 216 << "bad";
    QTest::newRow("0") << 0 << "bad";
    QTest::newRow("193") << 193 << "bad";
}

void TestChannels::quality()
{
    QFETCH(int, quality);
    QFETCH(QString, expected);
    QCOMPARE(qualityText(quality), expected);
}

void TestChannels::hitColumn_data()
{
    // Columns 150, 65, 75; texts: caption, "0" 10 px wide, empty.
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("expected");
    // Column 0 spans 0 to 150 with an 80 px text, column 1 spans 150 to 215 with its text ending
    // at 160, and column 2 spans 215 to 290. A hit counts only over a cell's text. So 155 and 160
    // (the end is included) hit column 1, while 190 is in column 1 but right of its text. 230
    // falls in a cell without text, and 400 is past every column.
    QTest::newRow("caption") << 20 << 0;
    QTest::newRow("on the text") << 155 << 1;
    QTest::newRow("end of the text") << 160 << 1;
    QTest::newRow("right of a short text") << 190 << -1;
    QTest::newRow("empty cell") << 230 << -1;
    QTest::newRow("past the last column") << 400 << -1;
}

void TestChannels::hitColumn()
{
    QFETCH(int, x);
    QFETCH(int, expected);
    // Column widths come first, text widths second, and the x position last.
    QCOMPARE(channels::hitColumn({150, 65, 75}, {80, 10, 0}, x), expected);
}

void TestChannels::newChannelDefaults()
{
    // The given time text becomes the second sub-item. The others are fixed defaults, among them
    // the bounds -100 and 100.
    QCOMPARE(newChannelSubItems(QStringLiteral("09:05:03:120")),
             QStringList({"0", "09:05:03:120", "-100", "100", "Отредактируй меня...", "-", "+380xxxxxxxxx"}));
}

QTEST_MAIN(TestChannels)
#include "tst_channels.moc"
