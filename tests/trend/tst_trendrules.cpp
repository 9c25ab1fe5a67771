// The trend's rules without a chart: filters, the coefficient box, axis limits and shifts, the time
// window in both modes, the bounded point store, texts, CSV and the places of the chart's buttons.
#include "trend/trendcsv.h"
#include "trend/trendbuttons.h"
#include "trend/trendpoints.h"
#include "trend/trendrules.h"

#include <QLocale>
#include <QSize>
#include <QtTest>

class TestTrendRules : public QObject
{
    Q_OBJECT
private slots:
    // Russian locale, so the texts below use a comma for decimals and a space-like group
    // separator.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    void filter_data();
    void filter();
    void kff_data();
    void kff();
    void filterBoxText_data();
    void filterBoxText();
    void limitsSetOneAtATime();
    void limitsSetBoth_data();
    void limitsSetBoth();
    void shift_data();
    void shift();
    void window_data();
    void window();
    void windowBehindMinimumFails();
    void boundDropsTheOldest();
    void boundKeepsStorageNearIt();
    void smallerBoundDropsAtOnce();
    void pointOutsideFails();
    void valueRangeOfTheKeptPoints_data();
    void valueRangeOfTheKeptPoints();
    void texts_data();
    void texts();
    void legendValue_data();
    void legendValue();
    void csv();
    void buttonPlaces_data();
    void buttonPlaces();
};

namespace {

// Times in these rules are counts of days, as the 30 s window written as 30/86400 shows.
double at(int h, int m, int s, int ms)
{
    return trend::toDateTime(QDateTime(QDate(2024, 3, 5), QTime(h, m, s, ms)));
}

QString hms(double days)
{
    return trend::formatDateTime(u"hh:nn:ss.zzz", days);
}

} // namespace

// Exp takes only the fractional part of k: 1 acts as 0 and 1.9 as 0.9, and 0.9·100 + 0.1·0 = 90.
// Garmonic takes k cut to a whole: 0.9 and 0 both give 0, while 2 with 12 after 4 gives 6. Kinds
// 0, -1 and 3 always give 0.
void TestTrendRules::filter_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<double>("k");
    QTest::addColumn<double>("raw");
    QTest::addColumn<double>("previous");
    QTest::addColumn<double>("expected");
    QTest::newRow("exp 0.9") << 1 << 0.9 << 0.0 << 100.0 << 90.0;
    QTest::newRow("exp 1 is cut to its fraction") << 1 << 1.0 << 0.0 << 100.0 << 0.0;
    QTest::newRow("exp 1.9 as 0.9") << 1 << 1.9 << 0.0 << 100.0 << 90.0;
    QTest::newRow("exp 0 follows the value") << 1 << 0.0 << 50.0 << 100.0 << 50.0;
    QTest::newRow("garmonic 2") << 2 << 2.0 << 12.0 << 4.0 << 6.0;
    QTest::newRow("garmonic 0") << 2 << 0.0 << 12.0 << 4.0 << 0.0;
    QTest::newRow("garmonic 0.9 cut to 0") << 2 << 0.9 << 12.0 << 4.0 << 0.0;
    QTest::newRow("no filter kind") << 0 << 0.9 << 12.0 << 4.0 << 0.0;
    QTest::newRow("typed text") << -1 << 0.9 << 12.0 << 4.0 << 0.0;
    QTest::newRow("kind 3") << 3 << 2.0 << 12.0 << 4.0 << 0.0;
}

void TestTrendRules::filter()
{
    QFETCH(int, kind);
    QFETCH(double, k);
    QFETCH(double, raw);
    QFETCH(double, previous);
    QFETCH(double, expected);
    // On failure the message prints the result with 17 digits, so small differences are visible.
    QVERIFY2(std::abs(TrendFilter(kind, k, raw, previous) - expected) < 1e-6,
             qPrintable(QString::number(TrendFilter(kind, k, raw, previous), 'g', 17)));
}

// Only an exact, case-sensitive match of a whole item gives its index; anything else, empty text
// included, gives -1.
void TestTrendRules::filterBoxText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("index");
    QTest::newRow("no filter") << "- фильтр -" << 0;
    QTest::newRow("exp") << "exp" << 1;
    QTest::newRow("garmonic") << "garmonic" << 2;
    QTest::newRow("typed over exp") << "exp2" << -1;
    QTest::newRow("other case") << "EXP" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestTrendRules::filterBoxText()
{
    QFETCH(QString, text);
    QFETCH(int, index);
    const QStringList items = {QStringLiteral("- фильтр -"), QStringLiteral("exp"),
                               QStringLiteral("garmonic")};
    QCOMPARE(trend::filterIndex(text, items), index);
}

// For any kind but exp the value is cut toward zero, so -2.75 becomes -2, and the step is 1. Exp
// keeps the value and steps by 0.01.
void TestTrendRules::kff_data()
{
    QTest::addColumn<int>("filter");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("expectedValue");
    QTest::addColumn<double>("expectedStep");
    QTest::newRow("none") << 0 << 2.75 << 2.0 << 1.0;
    QTest::newRow("exp") << 1 << 2.75 << 2.75 << 0.01;
    QTest::newRow("garmonic") << 2 << 2.75 << 2.0 << 1.0;
    QTest::newRow("nothing selected") << -1 << 2.75 << 2.0 << 1.0;
    QTest::newRow("negative cut toward zero") << 2 << -2.75 << -2.0 << 1.0;
    QTest::newRow("exp keeps a whole value") << 1 << 2.0 << 2.0 << 0.01;
}

void TestTrendRules::kff()
{
    QFETCH(int, filter);
    QFETCH(double, value);
    QFETCH(double, expectedValue);
    QFETCH(double, expectedStep);
    const KffSetting s = kffRule(filter, value);
    QCOMPARE(s.value, expectedValue);
    QCOMPARE(s.increment, expectedStep);
}

// A single-limit set that would cross the other limit throws and leaves both limits as they were.
// Meeting it is allowed: a minimum of 20 with a maximum of 20 is accepted.
void TestTrendRules::limitsSetOneAtATime()
{
    AxisLimits a;
    a.setMinMax(10, 20);
    a.setAutomatic(true);
    QVERIFY_THROWS_EXCEPTION(TrendError, a.setMinimum(21));
    QVERIFY_THROWS_EXCEPTION(TrendError, a.setMaximum(9));
    QCOMPARE(a.minimum(), 10.0);
    QCOMPARE(a.maximum(), 20.0);
    a.setMinimum(20);
    a.setMaximum(30);
    QCOMPARE(a.minimum(), 20.0);
    QCOMPARE(a.maximum(), 30.0);
    QVERIFY(a.automatic()); // single sets leave automatic scaling alone
}

// Setting both limits swaps them when reversed and widens them to at least 1e-10. It always turns
// automatic scaling off.
void TestTrendRules::limitsSetBoth_data()
{
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("expectedMin");
    QTest::addColumn<double>("expectedMax");
    QTest::newRow("in order") << 1.0 << 2.0 << 1.0 << 2.0;
    QTest::newRow("reversed") << 5.0 << -5.0 << -5.0 << 5.0;
    QTest::newRow("equal") << 3.0 << 3.0 << 3.0 << 3.0 + 1e-10;
    QTest::newRow("too close") << 3.0 << 3.0 + 1e-12 << 3.0 << 3.0 + 1e-10;
}

void TestTrendRules::limitsSetBoth()
{
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, expectedMin);
    QFETCH(double, expectedMax);
    AxisLimits a;
    a.setAutomatic(true);
    a.setMinMax(min, max);
    QVERIFY(!a.automatic());
    QCOMPARE(a.minimum(), expectedMin);
    QCOMPARE(a.maximum(), expectedMax);
}

// The shift is a percentage of the 100-wide span, so +5 moves both limits by 5 and +50 by 50.
void TestTrendRules::shift_data()
{
    QTest::addColumn<double>("percent");
    QTest::addColumn<double>("expectedMin");
    QTest::addColumn<double>("expectedMax");
    QTest::newRow("+5") << 5.0 << 105.0 << 205.0;
    QTest::newRow("-5") << -5.0 << 95.0 << 195.0;
    QTest::newRow("+50") << 50.0 << 150.0 << 250.0;
}

void TestTrendRules::shift()
{
    QFETCH(double, percent);
    QFETCH(double, expectedMin);
    QFETCH(double, expectedMax);
    AxisLimits a;
    a.setMinMax(100, 200);
    a.setAutomatic(true);
    ShiftAxis(a, percent);
    QCOMPARE(a.minimum(), expectedMin);
    QCOMPARE(a.maximum(), expectedMax);
    QVERIFY(!a.automatic());
}

void TestTrendRules::window_data()
{
    QTest::addColumn<bool>("osc");
    QTest::addColumn<QList<double>>("times");
    QTest::addColumn<QStringList>("windows");
    const QList<double> times = {at(10, 0, 0, 0), at(10, 0, 29, 700), at(10, 0, 29, 900)};
    QTest::newRow("normal") << false << times
                            << QStringList{"09:59:45.000-10:00:30.000", "09:59:45.000-10:00:30.000",
                                           "10:00:14.900-10:00:59.900"};
    QTest::newRow("oscilloscope") << true << times
                                  << QStringList{"09:59:30.000-10:00:00.000", "09:59:59.700-10:00:29.700",
                                                 "09:59:59.900-10:00:29.900"};
}

void TestTrendRules::window()
{
    QFETCH(bool, osc);
    QFETCH(QList<double>, times);
    QFETCH(QStringList, windows);
    AxisLimits a;
    // Two equal and opposite shifts keep the span and, as shift checks, turn automatic scaling
    // off, which the window rules need.
    ShiftAxis(a, 5);
    ShiftAxis(a, -5);
    // Thirty seconds written as a fraction of a day.
    const double d = 30 / 24.0 / 60 / 60;
    for (int i = 0; i < times.size(); ++i) {
        moveTimeWindow(a, osc, times[i], d);
        QCOMPARE(hms(a.minimum()) + QChar('-') + hms(a.maximum()), windows[i]);
    }
}

// In oscilloscope mode a point at 09:59 would end the window before its 10:00 minimum. The move
// throws, and the maximum stays at 10:00:30.
void TestTrendRules::windowBehindMinimumFails()
{
    AxisLimits a;
    a.setMinMax(at(10, 0, 0, 0), at(10, 0, 30, 0));
    QVERIFY_THROWS_EXCEPTION(TrendError, moveTimeWindow(a, true, at(9, 59, 0, 0), 30 / 86400.0));
    QCOMPARE(hms(a.maximum()), QStringLiteral("10:00:30.000"));
}

// Bound 3 with keys 0 to 4 keeps keys 2, 3 and 4.
void TestTrendRules::boundDropsTheOldest()
{
    TrendPoints p(3);
    for (int i = 0; i < 5; ++i)
        p.append(i, i * 10);
    QCOMPARE(p.size(), 3);
    QCOMPARE(p.point(0).key, 2.0);
    QCOMPARE(p.point(2).value, 40.0);
    // A point older than all kept ones is itself the oldest and goes at once.
    p.append(-1, 0);
    QCOMPARE(p.size(), 3);
    QCOMPARE(p.point(0).key, 2.0);
    // One in between takes its place in time order.
    p.append(3.5, 35);
    QCOMPARE(p.point(0).key, 3.0);
    QCOMPARE(p.point(1).key, 3.5);
}

// Across 100000 appends the storage never grows past the bound plus 1/32 of it, that is 10312
// points' worth of bytes.
void TestTrendRules::boundKeepsStorageNearIt()
{
    const int bound = 10000;
    TrendPoints p(bound);
    qint64 most = 0;
    for (int i = 0; i < 10 * bound; ++i) {
        p.append(i, i);
        most = std::max(most, p.storageBytes());
    }
    QCOMPARE(p.size(), bound);
    QCOMPARE(p.point(0).key, double(9 * bound));
    QCOMPARE(p.point(bound - 1).key, double(10 * bound - 1));
    QVERIFY2(most <= qint64(bound + bound / 32) * qint64(sizeof(TrendPoint)),
             qPrintable(QString::number(most)));
}

// A smaller bound drops the oldest points at once: 100 points with bound 10 keep keys 90 to 99.
void TestTrendRules::smallerBoundDropsAtOnce()
{
    TrendPoints p(100);
    for (int i = 0; i < 100; ++i)
        p.append(i, i);
    p.setBound(10);
    QCOMPARE(p.size(), 10);
    QCOMPARE(p.point(0).key, 90.0);
    p.append(100, 100);
    QCOMPARE(p.size(), 10);
    QCOMPARE(p.point(0).key, 91.0);
}

// Reading a point fails for any index outside the kept ones, including on an empty store and for
// negative indexes.
void TestTrendRules::pointOutsideFails()
{
    TrendPoints p(10);
    QVERIFY_THROWS_EXCEPTION(TrendError, p.point(0));
    p.append(1, 1);
    QVERIFY_THROWS_EXCEPTION(TrendError, p.point(1));
    QVERIFY_THROWS_EXCEPTION(TrendError, p.point(-1));
}

// With bound 3 the range covers only the kept points. -9, 5, 1, 2 keeps 5, 1, 2, giving 1 to 5,
// and NaN values are left out of the range.
void TestTrendRules::valueRangeOfTheKeptPoints_data()
{
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<double>("lower");
    QTest::addColumn<double>("upper");
    QTest::newRow("within the bound") << QList<double>{5, -3, 8} << -3.0 << 8.0;
    QTest::newRow("the lowest left") << QList<double>{-9, 5, 1, 2} << 1.0 << 5.0;
    QTest::newRow("the highest left") << QList<double>{9, 5, 1, 2, 3} << 1.0 << 3.0;
    QTest::newRow("no number skipped") << QList<double>{qQNaN(), 4, qQNaN()} << 4.0 << 4.0;
}

void TestTrendRules::valueRangeOfTheKeptPoints()
{
    QFETCH(QList<double>, values);
    QFETCH(double, lower);
    QFETCH(double, upper);
    TrendPoints p(3);
    bool found = true;
    // An empty store reports found as false.
    p.keptValueRange(found);
    QVERIFY(!found);
    for (int i = 0; i < values.size(); ++i) {
        p.append(i, values[i]);
        p.keptValueRange(found); // asked after every point, as every redraw does
    }
    const TrendRange r = p.keptValueRange(found);
    QVERIFY(found);
    QCOMPARE(r.lower, lower);
    QCOMPARE(r.upper, upper);
}

// "/" in a pattern becomes the locale's date separator, "nn" stands for minutes and "zzz" for
// milliseconds. 0.4 ms more still rounds to 250. generalNumber takes a count of significant
// digits, and valueLabel groups thousands, keeps at most three decimals and shows -0.0001 as "0".
void TestTrendRules::texts_data()
{
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("expected");
    const double t = at(12, 0, 1, 250);
    QTest::newRow("corner label") << trend::formatDateTime(u"dd/mm/yy hh:nn:ss:zzz", t)
                                  << "05.03.24 12:00:01:250";
    QTest::newRow("axis label") << trend::formatDateTime(u"hh:nn:ss,zzz", t) << "12:00:01,250";
    QTest::newRow("info date") << trend::formatDateTime(u"dd.mm.yyyy", t) << "05.03.2024";
    QTest::newRow("rounded to the millisecond")
        << trend::formatDateTime(u"hh:nn:ss:zzz", t + 0.4 / 86400000) << "12:00:01:250";
    QTest::newRow("point mark value") << trend::generalNumber(23.456789, 7) << "23,45679";
    QTest::newRow("info value") << trend::generalNumber(23.456789, 15) << "23,456789";
    QTest::newRow("general whole") << trend::generalNumber(42, 15) << "42";
    QTest::newRow("general large") << trend::generalNumber(1.5e20, 7) << "1,5E20";
    QTest::newRow("value label") << trend::valueLabel(1234567.891234) << "1 234 567,891";
    QTest::newRow("value label whole") << trend::valueLabel(-12) << "-12";
    QTest::newRow("value label tiny") << trend::valueLabel(-0.0001) << "0";
    QTest::newRow("value label decimals") << trend::valueLabel(0.5) << "0,5";
}

void TestTrendRules::texts()
{
    QFETCH(QString, got);
    QFETCH(QString, expected);
    // Qt writes the Russian group separator as a no-break space.
    got.replace(QChar(0xA0), QChar(' '));
    QCOMPARE(got, expected);
}

// Pads to five characters with zeros after the sign; text already five or more characters long
// stays as it is, and empty text gives "00000".
void TestTrendRules::legendValue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("negative") << "-4"
                              << "-0004";
    QTest::newRow("negative four") << "-123"
                                   << "-0123";
    QTest::newRow("positive") << "4"
                              << "00004";
    QTest::newRow("five characters") << "-1234"
                                     << "-1234";
    QTest::newRow("longer") << "123456"
                            << "123456";
    QTest::newRow("decimal") << "2,5"
                             << "002,5";
    QTest::newRow("empty") << ""
                           << "00000";
}

void TestTrendRules::legendValue()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(trend::legendValue(text), expected);
}

// The CSV doubles the inner quotes and quotes the caption because of its comma. Values use a dot
// for decimals even under the Russian locale.
void TestTrendRules::csv()
{
    TrendPoints p(10);
    p.append(at(12, 0, 1, 250), 23.5);
    p.append(at(12, 0, 2, 0), -4);
    TrendCsvWriter w;
    w.addSeries(QStringLiteral("Plant.Tank \"A\", level"), p);
    QCOMPARE(w.data(), QByteArray("time,series,value\r\n"
                                  "2024-03-05T12:00:01.250,\"Plant.Tank \"\"A\"\", level\",23.5\r\n"
                                  "2024-03-05T12:00:02.000,\"Plant.Tank \"\"A\"\", level\",-4\r\n"));
}

// Places for a 708×247 chart, the same ones the form test expects from its buttons.
void TestTrendRules::buttonPlaces_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QPoint>("expected");
    QTest::newRow("left") << int(TrendButton::Left) << QPoint(262, 230);
    QTest::newRow("right") << int(TrendButton::Right) << QPoint(409, 230);
    QTest::newRow("up") << int(TrendButton::Up) << QPoint(15, 82);
    QTest::newRow("down") << int(TrendButton::Down) << QPoint(15, 168);
    QTest::newRow("save") << int(TrendButton::Save) << QPoint(659, 226);
    QTest::newRow("print") << int(TrendButton::Print) << QPoint(682, 226);
    QTest::newRow("oscilloscope") << int(TrendButton::Oscilloscope) << QPoint(635, 227);
}

void TestTrendRules::buttonPlaces()
{
    QFETCH(int, button);
    QFETCH(QPoint, expected);
    QCOMPARE(trendButtonPlace(TrendButton(button), QSize(708, 247), 16), expected);
}

QTEST_GUILESS_MAIN(TestTrendRules)
#include "tst_trendrules.moc"
