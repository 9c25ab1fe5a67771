// The trend on the form: series in step with the channel rows, the time window and its corner
// labels, filters, arrows, the bound on points, the cross-hair and marks, the button places, the
// saved picture, the print preview and the CSV export.
#include "opc/simserver.h"
#include "support/controlfixture.h"

#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>
#include <qcustomplot.h>

class TestTrendForm : public QObject
{
    Q_OBJECT
private slots:
    // Sets the default locale to Russian, so the numbers and dates the form writes use a comma for
    // decimals and the day-first date order the expected texts hold, such as "-04,2" and
    // "05.03.24".
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    void init();
    void cleanup();

    void windowRules_data();
    void windowRules();
    void addingAChannelMakesTheTimeAxisAutomatic();
    void automaticValueAxisSpansTheKeptPoints();
    void filterBeforeTheFirstValue();
    void typedFilterText();
    void kffChoices_data();
    void kffChoices();
    void arrows_data();
    void arrows();
    void oscilloscopeAfterTwentyOneRightPresses();
    void oneRedrawForManyPoints();
    void noRedrawWhileTheTrendIsHidden();
    void pointBoundFromTheSettings();
    void dataPath();

    void cursorTexts();
    void crossHair_data();
    void crossHair();
    void textMarks();
    void imageButtonsKeepTheirClicks_data();
    void imageButtonsKeepTheirClicks();
    void cancelledMarkText();
    void pointMarks();
    void pointInformationBox();
    void clickOnACurve();
    void buttonPlaces();

    void savePicture();
    void twoSavesInOneSecond();
    void unwritableFolder();
    void printPreview();
    void csvExport();
    void csvExportWritesThePlottedValues();
    void csvNameWithoutExtension_data();
    void csvNameWithoutExtension();

private:
    // Keeps the form the fixture made in m_form, so each test and addSeries reach the same form;
    // cleanup clears this pointer after resetting the fixture.
    TTSMS* create();
    // Adds the channel row before its series, so series index i stays in step with row i, as
    // PlotChannelValue(i, ...) expects.
    void addSeries(const QString& caption);
    // Counts the pixels in column x that are exactly grey 128,128,128, over rows fromY up to but
    // not including toY, clipped to the image height.
    int countGrey(const QImage& image, int x, int fromY, int toY) const;

    // Made fresh in init and reset in cleanup, so no test sees another test's settings file,
    // dialogs or form.
    std::unique_ptr<ControlFixture> m_f;
    TTSMS* m_form = nullptr;
    // The clock the fixture reads through the lambda in init; the saved picture name "05.03.2024
    // 12-00-00" comes from it, and a test may move it forward between calls.
    QDateTime m_now = QDateTime(QDate(2024, 3, 5), QTime(12, 0, 0));
};

namespace {

// A time of day on the fixed test date, 5 March 2024, the same date m_now carries.
QDateTime at(int h, int m, int s, int ms)
{
    return QDateTime(QDate(2024, 3, 5), QTime(h, m, s, ms));
}

// The corner labels show the date as day.month.two-digit year before the time, so
// corner("10:00:00:000") gives "05.03.24 10:00:00:000".
QString corner(const QString& time)
{
    return QStringLiteral("05.03.24 ") + time;
}

} // namespace

void TestTrendForm::init()
{
    // The lambda reads m_now at each call rather than copying it, so a test that changes m_now
    // changes the time the form sees from then on.
    m_f = std::make_unique<ControlFixture>([this] { return m_now; });
}

void TestTrendForm::cleanup()
{
    m_f.reset();
    m_form = nullptr;
}

TTSMS* TestTrendForm::create()
{
    m_form = m_f->create();
    return m_form;
}

void TestTrendForm::addSeries(const QString& caption)
{
    m_form->chann->list()->addRow(caption, {});
    m_form->AddChannelSeries(caption);
}

void TestTrendForm::windowRules_data()
{
    QTest::addColumn<bool>("osc");
    QTest::addColumn<QStringList>("ch1");
    QTest::addColumn<QStringList>("ch2");
    QTest::newRow("normal") << false << QStringList{"09:59:45:000", "09:59:45:000", "10:00:14:900"}
                            << QStringList{"10:00:30:000", "10:00:30:000", "10:00:59:900"};
    QTest::newRow("oscilloscope") << true << QStringList{"09:59:30:000", "09:59:59:700", "09:59:59:900"}
                                  << QStringList{"10:00:00:000", "10:00:29:700", "10:00:29:900"};
}

void TestTrendForm::windowRules()
{
    QFETCH(bool, osc);
    QFETCH(QStringList, ch1);
    QFETCH(QStringList, ch2);
    create();
    m_form->chann->list()->addRow(QStringLiteral("A"), {});
    // SetUpTrend makes one series per channel row and leaves the time axis fixed; only a fixed
    // axis lets the window rules move it.
    m_form->SetUpTrend();
    QCOMPARE(m_form->ch->graphCount(), 1);
    QVERIFY(!m_form->trend().chart().axis(TrendChart::BottomAxis).automatic());
    // The click toggles oscilloscope mode, so it is made only for the row that wants it.
    if (osc) m_form->trd_oscClick();
    QCOMPARE(m_form->trend().oscMode, osc);
    const QList<QDateTime> times = {at(10, 0, 0, 0), at(10, 0, 29, 700), at(10, 0, 29, 900)};
    for (int i = 0; i < times.size(); ++i) {
        m_form->PlotChannelValue(0, times[i], i);
        QCOMPARE(m_form->ch1->text(), corner(ch1[i]));
        QCOMPARE(m_form->ch2->text(), corner(ch2[i]));
    }
    // Moving the window drops no points; all three are still stored.
    QCOMPARE(m_form->trend().chart().pointCount(0), 3);
}

void TestTrendForm::addingAChannelMakesTheTimeAxisAutomatic()
{
    create();
    m_form->chann->list()->addRow(QStringLiteral("A"), {});
    m_form->SetUpTrend();
    TrendChart& chart = m_form->trend().chart();
    m_form->PlotChannelValue(0, at(10, 0, 0, 0), 1);
    // A series added after set-up switches the time axis to automatic scaling.
    addSeries(QStringLiteral("B"));
    QCOMPARE(m_form->ch->graphCount(), 2);
    QCOMPARE(chart.title(1), QStringLiteral("B"));
    QVERIFY(chart.axis(TrendChart::BottomAxis).automatic());
    m_form->PlotChannelValue(1, at(10, 5, 0, 0), 2);
    // The automatic limits are read after a repaint, which brings them up to the two points at
    // 10:00:00 and 10:05:00.
    chart.repaint();
    // The axis shows all points; the window rules have no visible effect.
    QCOMPARE(trend::formatDateTime(u"hh:nn:ss", chart.axis(TrendChart::BottomAxis).minimum()), "10:00:00");
    QCOMPARE(trend::formatDateTime(u"hh:nn:ss", chart.axis(TrendChart::BottomAxis).maximum()), "10:05:00");
    // A horizontal arrow fixes the limits again, and the window rules apply.
    m_form->trd_leftMouseUp();
    QVERIFY(!chart.axis(TrendChart::BottomAxis).automatic());
    m_form->PlotChannelValue(1, at(10, 6, 0, 0), 3);
    // Normal mode puts the right end 30 s after the point: 10:06:00 + 30 s = 10:06:30.
    QCOMPARE(m_form->ch2->text(), corner("10:06:30:000"));
}

// With a bound of two points, the first value, -50, is dropped. The automatic value axis must then
// span 7 to 9 and not -50 to 9.
void TestTrendForm::automaticValueAxisSpansTheKeptPoints()
{
    QFile ini(m_f->hostFolder() + "host.ini");
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // The settings file must be written before create(), as the form reads it when it is made.
    ini.write("[AVAR]\npoints=2\n");
    ini.close();
    create();
    addSeries(QStringLiteral("A"));
    for (int v : {-50, 7, 9})
        m_form->PlotChannelValue(0, at(10, 0, v + 50, 0), v);
    TrendChart& chart = m_form->trend().chart();
    chart.repaint();
    QCOMPARE(chart.axis(TrendChart::LeftAxis).minimum(), 7.0);
    QCOMPARE(chart.axis(TrendChart::LeftAxis).maximum(), 9.0);
}

// The exponential filter ("exp", index 1) has no earlier value for the first point, so it plots
// that point raw.
void TestTrendForm::filterBeforeTheFirstValue()
{
    create();
    addSeries(QStringLiteral("A"));
    m_form->ff->setCurrentIndex(1);
    m_form->kff->setValue(0.9);
    m_form->PlotChannelValue(0, at(10, 0, 0, 0), 100);
    // Filtered from the plotted 100 with k 0.9: 0.9·100 + 0.1·0 = 90.
    m_form->PlotChannelValue(0, at(10, 0, 1, 0), 0);
    TrendChart& chart = m_form->trend().chart();
    QCOMPARE(chart.pointCount(0), 2);
    QCOMPARE(chart.pointY(0, 0), 100.0);
    QVERIFY(std::abs(chart.pointY(0, 1) - 90.0) < 1e-6);
}

// The filter kind follows the combo box text. Text that matches no item works like "no filter",
// and typing an item's text chooses that item again.
void TestTrendForm::typedFilterText()
{
    create();
    addSeries(QStringLiteral("A"));
    m_form->ff->setCurrentIndex(1);
    m_form->kff->setValue(0.5);
    m_form->PlotChannelValue(0, at(10, 0, 0, 0), 100);
    m_form->PlotChannelValue(0, at(10, 0, 1, 0), 50);
    // Exp with k 0.5 on 50 after 100 gives 0.5·100 + 0.5·50 = 75.
    QVERIFY(qAbs(m_form->trend().chart().pointY(0, 1) - 75) < 1e-6);
    // Text typed over the chosen "exp" names no filter: every new value plots 0.
    m_form->ff->lineEdit()->selectAll();
    QTest::keyClicks(m_form->ff->lineEdit(), QStringLiteral("smooth"));
    QCOMPARE(m_form->ff->currentText(), QStringLiteral("smooth"));
    m_form->PlotChannelValue(0, at(10, 0, 2, 0), 40);
    QCOMPARE(m_form->trend().chart().pointY(0, 2), 0.0);
    // With no item chosen, the coefficient box steps by whole numbers again.
    QCOMPARE(m_form->kff->singleStep(), 1.0);
    // Typing a list entry's text chooses it again.
    m_form->ff->lineEdit()->selectAll();
    QTest::keyClicks(m_form->ff->lineEdit(), QStringLiteral("exp"));
    // The box cut 0.5 to a whole 0 while no exp was chosen, so the coefficient is set again.
    m_form->kff->setValue(0.5);
    m_form->PlotChannelValue(0, at(10, 0, 3, 0), 40);
    // The previous plotted value is the 0 from the unnamed filter, so 0.5·0 + 0.5·40 = 20.
    QVERIFY(qAbs(m_form->trend().chart().pointY(0, 3) - 20) < 1e-6);
}

// Starting from exp with 2.75, the box goes through each list of indexes in turn. Any kind other
// than exp cuts the value to the whole 2 and steps by 1; going back to exp keeps 2 and steps by
// 0.01.
void TestTrendForm::kffChoices_data()
{
    QTest::addColumn<QList<int>>("choices");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("step");
    QTest::newRow("- фильтр -") << QList<int>{0} << 2.0 << 1.0;
    QTest::newRow("garmonic") << QList<int>{2} << 2.0 << 1.0;
    QTest::newRow("garmonic, then exp") << QList<int>{2, 1} << 2.0 << 0.01;
    QTest::newRow("nothing selected") << QList<int>{-1} << 2.0 << 1.0;
}

void TestTrendForm::kffChoices()
{
    QFETCH(QList<int>, choices);
    QFETCH(double, value);
    QFETCH(double, step);
    create();
    m_form->ff->setCurrentIndex(1);
    // Under exp the fractional value stays, as the next two checks show.
    m_form->kff->setValue(2.75);
    QCOMPARE(m_form->kff->value(), 2.75);
    QCOMPARE(m_form->kff->singleStep(), 0.01);
    for (int choice : choices)
        m_form->ff->setCurrentIndex(choice);
    QCOMPARE(m_form->kff->value(), value);
    QCOMPARE(m_form->kff->singleStep(), step);
    // A fractional value typed while "exp" is not chosen is cut at once.
    if (m_form->ff->currentIndex() != 1) {
        m_form->kff->setValue(3.5);
        QCOMPARE(m_form->kff->value(), 3.0);
    }
}

// Each arrow moves its axis by 5% of the 100-wide span, that is by 5: left and down subtract it,
// right and up add it.
void TestTrendForm::arrows_data()
{
    QTest::addColumn<QString>("arrow");
    QTest::addColumn<int>("axis");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::newRow("left") << "trd_left" << int(TrendChart::BottomAxis) << 95.0 << 195.0;
    QTest::newRow("right") << "trd_right" << int(TrendChart::BottomAxis) << 105.0 << 205.0;
    QTest::newRow("up") << "trd_up" << int(TrendChart::LeftAxis) << 105.0 << 205.0;
    QTest::newRow("down") << "trd_down" << int(TrendChart::LeftAxis) << 95.0 << 195.0;
}

void TestTrendForm::arrows()
{
    QFETCH(QString, arrow);
    QFETCH(int, axis);
    QFETCH(double, min);
    QFETCH(double, max);
    create();
    TrendChart& chart = m_form->trend().chart();
    // Every axis starts at 100–200 with automatic scaling on, so the test can show that an arrow
    // turns automatic scaling off on both axes of the pair.
    for (auto a :
         {TrendChart::BottomAxis, TrendChart::TopAxis, TrendChart::LeftAxis, TrendChart::RightAxis}) {
        chart.axis(a).setMinMax(100, 200);
        chart.setAutomatic(a, true);
    }
    // A release of any mouse button on the image is the arrow's handler.
    auto* image = m_form->ch->findChild<QLabel*>(arrow);
    QVERIFY(image);
    // The right button is used because the handler takes a release of any button.
    QTest::mouseClick(image, Qt::RightButton);
    const auto a = TrendChart::Axis(axis);
    // An arrow moves its axis together with the axis on the opposite side: top with bottom, right
    // with left.
    const auto twin = a == TrendChart::BottomAxis ? TrendChart::TopAxis : TrendChart::RightAxis;
    for (auto s : {a, twin}) {
        QCOMPARE(chart.axis(s).minimum(), min);
        QCOMPARE(chart.axis(s).maximum(), max);
        QVERIFY(!chart.axis(s).automatic());
    }
}

// After the point at 10:00:00 in oscilloscope mode the window is 09:59:30–10:00:00. Each right
// press moves it by 5% of 30 s, that is 1.5 s, so 21 presses move it by 31.5 s to a minimum of
// 10:00:01.500.
void TestTrendForm::oscilloscopeAfterTwentyOneRightPresses()
{
    create();
    m_form->chann->list()->addRow(QStringLiteral("A"), {});
    m_form->SetUpTrend();
    QTest::mouseClick(m_form->trd_osc, Qt::LeftButton);
    QVERIFY(m_form->trend().oscMode);
    m_form->PlotChannelValue(0, at(10, 0, 0, 0), 1);
    for (int i = 0; i < 21; ++i)
        m_form->trd_rightMouseUp();
    QCOMPARE(trend::formatDateTime(u"hh:nn:ss:zzz",
                                   m_form->trend().chart().axis(TrendChart::BottomAxis).minimum()),
             QStringLiteral("10:00:01:500"));
    // Less than 1.5 s later the right limit cannot be set: the view stays, the point is kept.
    QVERIFY_THROWS_EXCEPTION(TrendError, m_form->PlotChannelValue(0, at(10, 0, 1, 0), 2));
    QCOMPARE(m_form->trend().chart().pointCount(0), 2);
    QCOMPARE(trend::formatDateTime(u"hh:nn:ss:zzz",
                                   m_form->trend().chart().axis(TrendChart::BottomAxis).minimum()),
             QStringLiteral("10:00:01:500"));
    // A point after the minimum can end the window again, so the right corner label follows it.
    m_form->PlotChannelValue(0, at(10, 0, 2, 0), 3);
    QCOMPARE(m_form->ch2->text(), corner("10:00:02:000"));
}

// Plotting 1000 points into two series must not redraw the chart once per point. Nothing is drawn
// during the loop, and exactly one redraw follows later from the event loop.
void TestTrendForm::oneRedrawForManyPoints()
{
    create();
    // The chart's tab is made current and the form is shown, because a hidden chart is not redrawn
    // at all (see the next test).
    m_form->pg->setCurrentWidget(m_form->TabSheet2);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    addSeries(QStringLiteral("A"));
    addSeries(QStringLiteral("B"));
    m_form->trend().chart().repaint();
    int redraws = 0;
    connect(m_form->ch, &QCustomPlot::afterReplot, this, [&] { ++redraws; });
    for (int i = 0; i < 1000; ++i)
        m_form->PlotChannelValue(i % 2, at(10, 0, 0, i), i);
    QCOMPARE(redraws, 0);
    // QTRY lets the event loop run, which is where the single deferred redraw happens.
    QTRY_COMPARE(redraws, 1);
    QCOMPARE(m_form->ch->graph(0)->dataCount() + m_form->ch->graph(1)->dataCount(), 1000);
}

// The form is shown, but the chart's tab is not current, so the chart widget stays invisible.
void TestTrendForm::noRedrawWhileTheTrendIsHidden()
{
    create();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    QVERIFY(!m_form->ch->isVisible());
    addSeries(QStringLiteral("A"));
    int redraws = 0;
    connect(m_form->ch, &QCustomPlot::afterReplot, this, [&] { ++redraws; });
    for (int i = 0; i < 10; ++i) {
        m_form->PlotChannelValue(0, at(10, 0, i, 0), i);
        // After each point the test waits for the form's tm value in milliseconds, so any timed
        // redraw would have had its chance.
        QTest::qWait(m_form->tm->value());
    }
    QCOMPARE(redraws, 0);
    // Shown, it draws what came meanwhile once.
    m_form->pg->setCurrentWidget(m_form->TabSheet2);
    QTRY_COMPARE(redraws, 1);
    QCOMPARE(m_form->ch->graph(0)->dataCount(), 10);
}

// The point bound comes from "points" in the [AVAR] group of host.ini, and SaveSettings writes it
// back.
void TestTrendForm::pointBoundFromTheSettings()
{
    QFile ini(m_f->hostFolder() + "host.ini");
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[AVAR]\npoints=3\n");
    ini.close();
    create();
    QCOMPARE(m_form->trend().pointBound(), 3);
    addSeries(QStringLiteral("A"));
    m_form->ff->setCurrentIndex(1);
    for (int i = 0; i < 5; ++i)
        m_form->PlotChannelValue(0, at(10, 0, i, 0), 100);
    TrendChart& chart = m_form->trend().chart();
    QCOMPARE(chart.pointCount(0), 3);
    // Five points at seconds 0 to 4 with a bound of 3 keep seconds 2, 3 and 4.
    QCOMPARE(chart.pointX(0, 0), trend::toDateTime(at(10, 0, 2, 0)));
    // The filtered first point was the raw value, and every later one filtered from it.
    QCOMPARE(chart.pointY(0, 2), TrendFilter(1, 0.9, 100, 100));
    m_form->SaveSettings();
    QFile saved(m_f->hostFolder() + "host.ini");
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QVERIFY(saved.readAll().contains("points=3"));
}

void TestTrendForm::dataPath()
{
    create();
    // The simulation offers two real variables, A and B, both starting at 0.
    QVERIFY(m_f->connectSimulation(QStringLiteral("A real rw const value=0\nB real rw const value=0\n")));
    SimulationSession* session = m_f->simulation();
    session->tick(0);
    // Waits until row 0 of the variable list shows the value 0 in its third sub-item, so the data
    // path is running before channels are added.
    QTRY_COMPARE(m_form->lv->list()->row(0)->sub[2], QStringLiteral("0"));
    // A is added twice, so two channel rows share one caption and get separate series 0 and 2.
    for (const char* id : {"A", "B", "A"}) {
        m_form->lv->selectRow(m_form->lv->list()->rowsWithCaption(QString::fromLatin1(id)).first());
        m_form->AddChannel();
    }
    TrendChart& chart = m_form->trend().chart();
    QCOMPARE(chart.seriesCount(), 3);
    QVERIFY(session->setValue(QStringLiteral("A"), -4.2));
    // Ticking at 1000 sends the new value of A; B does not change, so series 1 gets no point.
    session->tick(1000);
    QTRY_COMPARE(chart.pointCount(0), 1);
    // Both rows of one caption plot into their own series; the legend keeps the sign first.
    QCOMPARE(chart.pointCount(2), 1);
    QCOMPARE(chart.pointCount(1), 0);
    QCOMPARE(chart.pointY(0, 0), -4.0);
    QCOMPARE(chart.title(0), QStringLiteral("A: -04,2"));
    QCOMPARE(chart.title(2), QStringLiteral("A: -04,2"));
    // Removing a row removes its series; the others move down.
    m_form->chann->selectRow(1);
    m_form->RemoveChannel();
    QCOMPARE(chart.seriesCount(), 2);
    QCOMPARE(chart.pointCount(1), 1);
}

int TestTrendForm::countGrey(const QImage& image, int x, int fromY, int toY) const
{
    int n = 0;
    for (int y = std::max(0, fromY); y < std::min(image.height(), toY); ++y)
        if (image.pixel(x, y) == qRgb(128, 128, 128)) ++n;
    return n;
}

// The bottom axis covers 10:00:00–10:00:10 as date-time, and the cursor sits at the pixel of
// 10:00:05, 10 px from the top.
void TestTrendForm::cursorTexts()
{
    create();
    addSeries(QStringLiteral("A"));
    TrendChart& chart = m_form->trend().chart();
    chart.setDateTime(TrendChart::BottomAxis, true);
    chart.axis(TrendChart::BottomAxis)
        .setMinMax(trend::toDateTime(at(10, 0, 0, 0)), trend::toDateTime(at(10, 0, 10, 0)));
    chart.axis(TrendChart::LeftAxis).setMinMax(0, 1000);
    chart.repaint();
    const QPoint cursor(int(m_form->ch->xAxis->coordToPixel(trend::toDateTime(at(10, 0, 5, 0)))), 10);
    // The chart reads the cursor position through this hook, so the test gives the position it
    // chose instead of the real mouse.
    chart.globalCursor = [&] { return m_form->ch->mapToGlobal(cursor); };
    m_form->chMouseMove(cursor.x(), cursor.y());
    const QString time = trend::formatDateTime(u"hh:nn:ss:zzz", m_form->ch->xAxis->pixelToCoord(cursor.x()));
    // The pixel grid can move the time a little away from exactly 10:00:05, so only the prefix is
    // checked.
    QVERIFY2(time.startsWith(QStringLiteral("10:00:0")), qPrintable(time));
    QCOMPARE(m_form->trend().cursorTimeText, time);
    QCOMPARE(m_form->trend().cursorValueText, trend::valueLabel(m_form->ch->yAxis->pixelToCoord(cursor.y())));
    // A time before the date-time zero has no text: a mouse move keeps the last one, the data path
    // gets the failure.
    chart.axis(TrendChart::BottomAxis).setMinMax(-10, -5);
    m_form->chMouseMove(cursor.x(), cursor.y());
    QCOMPARE(m_form->trend().cursorTimeText, time);
    QVERIFY_THROWS_EXCEPTION(TrendError, m_form->UpdateCursorTexts(0));
}

// At the left edge, x 0 and 1 give no cross-hair line, and x 2 gives one.
void TestTrendForm::crossHair_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<bool>("drawn");
    QTest::newRow("0") << 0 << false;
    QTest::newRow("1") << 1 << false;
    QTest::newRow("2") << 2 << true;
}

void TestTrendForm::crossHair()
{
    QFETCH(int, x);
    QFETCH(bool, drawn);
    create();
    // Fixing the size makes the pixel bands below exact.
    m_form->ch->setFixedSize(708, 247);
    const int y = 120;
    m_form->chMouseMove(x, y);
    const QImage image = m_form->ch->toPixmap(708, 247).toImage();
    // The band above the gap has 120 − 35 = 85 rows, so more than 76 grey pixels mean the line is
    // drawn. Below it there are 247 − 155 = 92 rows, so more than 82 are needed.
    QCOMPARE(countGrey(image, x, 0, y - 35) > (y - 35) * 9 / 10, drawn);
    QCOMPARE(countGrey(image, x, y + 35, 247) > (247 - y - 35) * 9 / 10, drawn);
    if (!drawn) QCOMPARE(countGrey(image, x, 0, 247), 0);
    // The 70-pixel gap around the cursor.
    QCOMPARE(countGrey(image, x, y - 34, y + 35), 0);
}

// Turning on "T" asks once for the mark text. Each press on the chart then adds a mark with that
// text at the last cursor position.
void TestTrendForm::textMarks()
{
    create();
    // The fixture's input dialog returns these answers in order instead of asking a person.
    m_f->dialogs()->inputAnswers = {QStringLiteral("A")};
    m_form->rg1->click();
    QVERIFY(m_form->rg1->isChecked());
    QCOMPARE(m_f->dialogs()->shown.size(), 1);
    QCOMPARE(m_f->dialogs()->shown[0].caption, QStringLiteral("Введите текст метки:"));
    QCOMPARE(m_f->dialogs()->shown[0].text, QStringLiteral("текст метки"));
    QCOMPARE(m_form->trend().markText(), QStringLiteral("A"));
    const QList<QPoint> places = {{100, 50}, {200, 80}, {300, 110}};
    for (const QPoint& p : places) {
        m_form->chMouseMove(p.x(), p.y());
        m_form->chMouseDown();
    }
    const auto& marks = m_form->trend().textMarks();
    QCOMPARE(marks.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(marks[i].text, QStringLiteral("A"));
        QCOMPARE(QPoint(marks[i].x, marks[i].y), places[i]);
    }
    // "T" off alone keeps them; the next press on the chart removes them all.
    m_form->rg1->click();
    QCOMPARE(m_f->dialogs()->shown.size(), 1);
    QCOMPARE(m_form->trend().textMarks().size(), 3);
    // A real click at the chart edge takes the path of a user's press, which is the one that
    // clears the marks.
    QTest::mouseClick(m_form->ch, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(m_form->trend().textMarks().size(), 0);
}

// The seven image buttons placed over the chart, each looked up by object name.
void TestTrendForm::imageButtonsKeepTheirClicks_data()
{
    QTest::addColumn<QString>("button");
    for (const char* name : {"trd_sav", "trd_prn", "trd_osc", "trd_left", "trd_right", "trd_up", "trd_down"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestTrendForm::imageButtonsKeepTheirClicks()
{
    QFETCH(QString, button);
    create();
    // A no-op preview keeps the print button from opening a dialog during the test.
    m_form->trend().printPreview = [](QCustomPlot*) {};
    auto* image = m_form->ch->findChild<QLabel*>(button);
    QVERIFY(image);
    m_f->dialogs()->inputAnswers = {QStringLiteral("A")};
    m_form->rg1->click();
    m_form->chMouseMove(100, 50);
    m_form->chMouseDown();
    QCOMPARE(m_form->trend().textMarks().size(), 1);
    // With "T" on a click on a button adds no mark, with "T" off it erases none.
    QTest::mouseClick(image, Qt::LeftButton);
    // The double click also must not reach the chart as a press.
    QTest::mouseDClick(image, Qt::LeftButton);
    QCOMPARE(m_form->trend().textMarks().size(), 1);
    m_form->rg1->click();
    QTest::mouseClick(image, Qt::RightButton);
    QCOMPARE(m_form->trend().textMarks().size(), 1);
    QTest::mouseClick(m_form->ch, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(m_form->trend().textMarks().size(), 0);
}

// rg1Click runs twice with "T" on. The fixture has only one answer, so the second dialog returns
// nothing, which counts as cancel.
void TestTrendForm::cancelledMarkText()
{
    create();
    m_f->dialogs()->inputAnswers = {QStringLiteral("A")};
    m_form->rg1->setChecked(true);
    m_form->rg1Click();
    m_form->rg1->setChecked(false);
    m_form->rg1->setChecked(true);
    m_form->rg1Click(); // no answer left: cancelled
    QCOMPARE(m_form->trend().markText(), QString());
    // A press after the cancel still adds a mark, with the empty text.
    m_form->chMouseDown();
    QCOMPARE(m_form->trend().textMarks().size(), 1);
    QCOMPARE(m_form->trend().textMarks()[0].text, QString());
}

// With "P" (rg2) on, clicking a point adds a point mark at the cursor instead of showing the
// information box.
void TestTrendForm::pointMarks()
{
    create();
    addSeries(QStringLiteral("A"));
    m_form->trend().chart().addPoint(0, trend::toDateTime(at(12, 0, 1, 250)), 23.456789);
    m_form->rg2->click();
    QVERIFY(m_form->rg2->isChecked());
    m_form->chMouseMove(50, 60);
    m_form->chClickSeries(0, 0);
    QCOMPARE(m_f->dialogs()->shown.size(), 0);
    const auto& marks = m_form->trend().pointMarks();
    QCOMPARE(marks.size(), 1);
    QCOMPARE(marks[0].timeText, QStringLiteral("05.03.24 12:00:01:250"));
    // The mark value is written with 7 significant digits: 23.456789 becomes "23,45679".
    QCOMPARE(marks[0].valueText, QStringLiteral("Val=23,45679"));
    QCOMPARE(QPoint(marks[0].x, marks[0].y), QPoint(50, 60));
    // Drawn: the black square with its blue border at the mark.
    const QImage image = m_form->ch->toPixmap(708, 247).toImage();
    // Pixels next to the mark place (50, 60): black inside the square, blue on its border.
    QCOMPARE(image.pixel(48, 62), qRgb(0, 0, 0));
    QCOMPARE(image.pixel(53, 60), qRgb(0, 0, 255));
    // Turning "P" off removes every point mark.
    m_form->rg2->click();
    QCOMPARE(m_form->trend().pointMarks().size(), 0);
}

// With "P" off, clicking a point shows a box with the channel caption and the date, time and value
// on lines split by \r. The value has 15 significant digits, so it is written in full as
// 23,456789.
void TestTrendForm::pointInformationBox()
{
    create();
    addSeries(QStringLiteral("A"));
    m_form->trend().chart().addPoint(0, trend::toDateTime(at(12, 0, 1, 250)), 23.456789);
    m_form->chClickSeries(0, 0);
    QCOMPARE(m_f->dialogs()->shown.size(), 1);
    const auto& box = m_f->dialogs()->shown[0];
    QCOMPARE(box.caption, QStringLiteral("Канал: A"));
    QCOMPARE(box.text, QStringLiteral("Дата: 05.03.2024\rВремя: 12:00:01:250\r\rЗначение: 23,456789"));
    // Series 0 holds only point 0, so index 1 is out of range and fails.
    QVERIFY_THROWS_EXCEPTION(TrendError, m_form->chClickSeries(0, 1));
}

void TestTrendForm::clickOnACurve()
{
    create();
    m_form->pg->setCurrentWidget(m_form->TabSheet2);
    m_form->show();
    m_form->ch->setFixedSize(708, 247);
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    addSeries(QStringLiteral("A"));
    // The two points draw a line from (12:00:00, 10) to (12:00:10, 20); its middle (12:00:05, 15)
    // lies on the curve.
    m_form->PlotChannelValue(0, at(12, 0, 0, 0), 10);
    m_form->PlotChannelValue(0, at(12, 0, 10, 0), 20);
    m_form->trend().chart().repaint();
    const QPoint onTheLine(int(m_form->ch->xAxis->coordToPixel(trend::toDateTime(at(12, 0, 5, 0)))),
                           int(m_form->ch->yAxis->coordToPixel(15)));
    // The move comes first, so the form knows the cursor position when the click arrives.
    QTest::mouseMove(m_form->ch, onTheLine);
    QTest::mouseClick(m_form->ch, Qt::LeftButton, {}, onTheLine);
    QCOMPARE(m_f->dialogs()->shown.size(), 1);
    QCOMPARE(m_f->dialogs()->shown[0].caption, QStringLiteral("Канал: A"));
    // Away from every curve a click is only a press on the chart.
    QTest::mouseClick(m_form->ch, Qt::LeftButton, {}, onTheLine + QPoint(0, 60));
    QCOMPARE(m_f->dialogs()->shown.size(), 1);
}

// For a 708×247 chart the places match trendButtonPlace in the rules test.
void TestTrendForm::buttonPlaces()
{
    create();
    m_form->ch->setFixedSize(708, 247);
    // chResize is called directly, since the form is not shown yet and gets no resize event.
    m_form->chResize();
    QCOMPARE(m_form->trd_left->pos(), QPoint(262, 230));
    QCOMPARE(m_form->trd_right->pos(), QPoint(409, 230));
    QCOMPARE(m_form->trd_up->pos(), QPoint(15, 82));
    QCOMPARE(m_form->trd_down->pos(), QPoint(15, 168));
    QCOMPARE(m_form->trd_sav->pos(), QPoint(659, 226));
    QCOMPARE(m_form->trd_prn->pos(), QPoint(682, 226));
    QCOMPARE(m_form->trd_osc->pos(), QPoint(635, 227));
    // A resize of the chart places them itself.
    m_form->pg->setCurrentWidget(m_form->TabSheet2);
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    m_form->ch->setFixedSize(600, 300);
    QCOMPARE(m_form->ch->size(), QSize(600, 300));
    // Both sizes put the left arrow 92 px left of the middle and 17 px above the bottom: 708/2 −
    // 92 = 262 and 247 − 17 = 230, then 600/2 − 92 = 208 and 300 − 17 = 283.
    QTRY_COMPARE(m_form->trd_left->pos(), QPoint(208, 283));
}

namespace {

// True for a baseline JPEG: a start-of-frame 0 marker and no progressive one.
bool isBaselineJpeg(const QByteArray& data)
{
    return data.startsWith("\xFF\xD8") && data.contains("\xFF\xC0") && !data.contains("\xFF\xC2");
}

} // namespace

void TestTrendForm::savePicture()
{
    create();
    m_form->pg->setCurrentWidget(m_form->TabSheet2);
    m_form->show();
    m_form->ch->setFixedSize(708, 247);
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
    // Waits until the fixed size is in force, so the saved picture has 708×247 pixels.
    QTRY_COMPARE(m_form->ch->size(), QSize(708, 247));
    QTest::mouseClick(m_form->trd_sav, Qt::LeftButton);
    // The name is the form's time, 05.03.2024 12:00:00, with dashes in place of colons, inside
    // KV_PIX under the host folder.
    const QString path = m_f->hostFolder() + QStringLiteral("KV_PIX/05.03.2024 12-00-00.jpg");
    QFile f(path);
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(path));
    const QByteArray data = f.readAll();
    QVERIFY(isBaselineJpeg(data));
    QCOMPARE(QImage::fromData(data).size(), QSize(708, 247));
    QCOMPARE(m_f->dialogs()->shown.size(), 1);
    QCOMPARE(m_f->dialogs()->shown[0].caption, QStringLiteral("Сохранен..."));
    QCOMPARE(m_f->dialogs()->shown[0].text, path);
}

// Picture names have whole seconds only. 900 ms after 12:00:00 it is still 12:00:00, so the second
// save writes the same file. Both saves report the same path.
void TestTrendForm::twoSavesInOneSecond()
{
    create();
    addSeries(QStringLiteral("A"));
    m_form->trd_savClick(QStringLiteral("trd_sav"));
    m_now = m_now.addMSecs(900);
    m_form->trd_savClick(QStringLiteral("trd_sav"));
    const QDir dir(m_f->hostFolder() + QStringLiteral("KV_PIX"));
    QCOMPARE(dir.entryList(QDir::Files).size(), 1);
    QCOMPARE(m_f->dialogs()->shown.size(), 2);
    QCOMPARE(m_f->dialogs()->shown[0].text, m_f->dialogs()->shown[1].text);
}

void TestTrendForm::unwritableFolder()
{
    create();
    // A plain file named KV_PIX stands where the pictures folder must go, so the folder cannot be
    // made.
    QFile blocker(m_f->hostFolder() + QStringLiteral("KV_PIX"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QTest::mouseClick(m_form->trd_sav, Qt::LeftButton);
    QCOMPARE(m_f->dialogs()->shown.size(), 1);
    QVERIFY(m_f->dialogs()->shown[0].caption != QStringLiteral("Сохранен..."));
    QVERIFY2(m_f->dialogs()->shown[0].text.contains(QStringLiteral("KV_PIX")),
             qPrintable(m_f->dialogs()->shown[0].text));
}

void TestTrendForm::printPreview()
{
    create();
    int redraws = 0;
    int redrawsAtPreview = -1;
    QCustomPlot* previewed = nullptr;
    connect(m_form->ch, &QCustomPlot::afterReplot, this, [&] { ++redraws; });
    // The hook records which chart it got and how many redraws came before it.
    m_form->trend().printPreview = [&](QCustomPlot* chart) {
        previewed = chart;
        redrawsAtPreview = redraws;
    };
    QTest::mouseClick(m_form->trd_prn, Qt::LeftButton);
    QCOMPARE(previewed, m_form->ch);
    // The chart is redrawn exactly once before it goes to the preview.
    QCOMPARE(redraws, redrawsAtPreview + 1);
    // Printing makes no picture, so the pictures folder is never created.
    QVERIFY(!QDir(m_f->hostFolder() + QStringLiteral("KV_PIX")).exists());
}

void TestTrendForm::csvExport()
{
    create();
    addSeries(QStringLiteral("Plant.Level"));
    for (int i = 0; i < 3; ++i)
        m_form->PlotChannelValue(0, at(12, 0, i, 125), i * 10 - 5);
    const QString path = m_f->hostFolder() + QStringLiteral("trend.csv");
    m_form->trend().askCsvPath = [&] { return path; };
    m_form->trend().exportCsvClick();
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // One header line, then one line per point: ISO time with milliseconds, series caption and
    // value, each line ended by CRLF.
    QCOMPARE(QString::fromUtf8(f.readAll()), QStringLiteral("time,series,value\r\n"
                                                            "2024-03-05T12:00:00.125,Plant.Level,-5\r\n"
                                                            "2024-03-05T12:00:01.125,Plant.Level,5\r\n"
                                                            "2024-03-05T12:00:02.125,Plant.Level,15\r\n"));
    // Cancelled: nothing written.
    QVERIFY(QFile::remove(path));
    // An empty path from the dialog counts as cancel.
    m_form->trend().askCsvPath = [] { return QString(); };
    m_form->trend().exportCsvClick();
    QVERIFY(!QFile::exists(path));
}

void TestTrendForm::csvExportWritesThePlottedValues()
{
    create();
    // The caption holds a comma, so the file must quote it.
    addSeries(QStringLiteral("Plant.Flow, north"));
    m_form->ff->setCurrentIndex(1);
    m_form->kff->setValue(0.25);
    m_form->PlotChannelValue(0, at(12, 0, 0, 0), 100);
    m_form->PlotChannelValue(0, at(12, 0, 1, 500), 104);
    // The legend carries the latest value; the file carries the caption.
    m_form->trend().setSeriesTitle(0, QStringLiteral("Plant.Flow, north: 00104"));
    const QString path = m_f->hostFolder() + QStringLiteral("flow.csv");
    m_form->trend().exportCsv(path);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // 0.25·100 + 0.75·104 is 103 in decimal, but the double comes out as 102.9999…. The file must
    // hold its shortest round-trip form, not a rounded 103.
    const double second = TrendFilter(1, 0.25, 104, 100);
    QCOMPARE(QString::number(second, 'g', 17).left(8), QStringLiteral("102.9999"));
    QCOMPARE(QString::fromUtf8(f.readAll()),
             QStringLiteral("time,series,value\r\n"
                            "2024-03-05T12:00:00.000,\"Plant.Flow, north\",100\r\n"
                            "2024-03-05T12:00:01.500,\"Plant.Flow, north\",%1\r\n")
                 .arg(QString::number(second, 'g', QLocale::FloatingPointShortest)));
}

// ".csv" is added only when the file name itself has no extension. A trailing dot gets "csv" after
// it, other extensions in any case stay, and a dot in a folder name does not count.
void TestTrendForm::csvNameWithoutExtension_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written");
    QTest::newRow("no extension") << "trend"
                                  << "trend.csv";
    QTest::newRow("ends in a dot") << "trend."
                                   << "trend.csv";
    QTest::newRow("csv") << "trend.csv"
                         << "trend.csv";
    QTest::newRow("CSV") << "trend.CSV"
                         << "trend.CSV";
    QTest::newRow("another extension") << "trend.txt"
                                       << "trend.txt";
    QTest::newRow("dot in the folder only") << "v1.2/trend"
                                            << "v1.2/trend.csv";
}

void TestTrendForm::csvNameWithoutExtension()
{
    QFETCH(QString, typed);
    QFETCH(QString, written);
    create();
    addSeries(QStringLiteral("A"));
    m_form->PlotChannelValue(0, at(12, 0, 0, 0), 1);
    // Makes the v1.2 folder that the last row's path needs.
    QVERIFY(QDir(m_f->hostFolder()).mkpath(QStringLiteral("v1.2")));
    m_form->trend().askCsvPath = [&] { return m_f->hostFolder() + typed; };
    m_form->trend().exportCsvClick();
    QVERIFY(QFile::exists(m_f->hostFolder() + written));
    // When an extension was added, no file with the typed name is created as well.
    if (typed != written) QVERIFY(!QFile::exists(m_f->hostFolder() + typed));
}

QTEST_MAIN(TestTrendForm)
#include "tst_trendform.moc"
