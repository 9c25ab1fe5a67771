// The engine's rules without a session: the integer of a typed value against the text rule, and
// the limit rule over limits parsed when edited.
#include "alarm/alarmcycle.h"
#include "engine/alarmstate.h"
#include "engine/channeltable.h"
#include "opc/channels.h"

#include <QLocale>
#include <QTest>

#include <cmath>
#include <limits>

class TestEngineRules : public QObject
{
    Q_OBJECT

private slots:
    // The test function changes the default locale on every pass, so it is reset to C after each
    // row; otherwise a later row or test would run in whichever locale the loop left behind.
    void cleanup() { QLocale::setDefault(QLocale::c()); }

    void typedValueGivesTheTextRule_data()
    {
        QTest::addColumn<QVariant>("value");
        // Only the pass in the C locale checks this value (see the loop below); the other locales
        // are checked for agreement between the two paths.
        QTest::addColumn<int>("expected"); // in the C locale
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        QTest::newRow("int") << QVariant(-7) << -7;
        QTest::newRow("int max") << QVariant(std::numeric_limits<int>::max())
                                 << std::numeric_limits<int>::max();
        QTest::newRow("int min") << QVariant(std::numeric_limits<int>::min())
                                 << std::numeric_limits<int>::min();
        // Values outside the int range saturate rather than wrap: 2^40 gives INT_MAX and -2^40
        // gives INT_MIN.
        QTest::newRow("int64 above") << QVariant(qint64(1) << 40) << std::numeric_limits<int>::max();
        QTest::newRow("int64 below") << QVariant(-(qint64(1) << 40)) << std::numeric_limits<int>::min();
        QTest::newRow("uint above") << QVariant(4000000000u) << std::numeric_limits<int>::max();
        QTest::newRow("uint64 max") << QVariant(std::numeric_limits<quint64>::max())
                                    << std::numeric_limits<int>::max();
        QTest::newRow("short") << QVariant::fromValue<short>(-300) << -300;
        QTest::newRow("true") << QVariant(true) << 1;
        QTest::newRow("false") << QVariant(false) << 0;
        // Reals are cut toward zero, not rounded: 2.75 gives 2 and -2.75 gives -2.
        QTest::newRow("real") << QVariant(2.75) << 2;
        QTest::newRow("negative real") << QVariant(-2.75) << -2;
        // The expected value follows the text the driver writes. This real's written text reads as
        // 1, so it gives 1, while the next row still shows its fraction and cuts to 0.
        QTest::newRow("real shown as 1") << QVariant(0.9999999999999999) << 1;
        QTest::newRow("real just below") << QVariant(0.99999999999999) << 0;
        QTest::newRow("real shown whole") << QVariant(123456.99999999999) << 123457;
        QTest::newRow("negative real shown whole") << QVariant(-41.999999999999996) << -42;
        QTest::newRow("whole real") << QVariant(1e8) << 100000000;
        // A real just past INT_MAX saturates like an out-of-range integer, even though its integer
        // part would wrap if cast.
        QTest::newRow("real beyond") << QVariant(2147483647.5) << std::numeric_limits<int>::max();
        QTest::newRow("real below") << QVariant(-2147483648.9) << std::numeric_limits<int>::min();
        QTest::newRow("real huge") << QVariant(1e20) << std::numeric_limits<int>::max();
        QTest::newRow("real -huge") << QVariant(-1e300) << std::numeric_limits<int>::min();
        QTest::newRow("real tiny") << QVariant(-1e-7) << 0;
        // A whole real still saturates once it exceeds the int range.
        QTest::newRow("real 1e15") << QVariant(1e15) << std::numeric_limits<int>::max();
        // NaN and both infinities give 0 rather than saturating.
        QTest::newRow("nan") << QVariant(nan) << 0;
        QTest::newRow("inf") << QVariant(inf) << 0;
        QTest::newRow("-inf") << QVariant(-inf) << 0;
        QTest::newRow("float") << QVariant(3.9f) << 3;
        QTest::newRow("empty") << QVariant() << 0;
        // Surrounding spaces are accepted, and the fraction is then cut: " 42.5 " gives 42.
        QTest::newRow("text number") << QVariant(QStringLiteral(" 42.5 ")) << 42;
        // In the C locale a comma is not a decimal separator, so the whole text fails and gives 0
        // rather than 12.
        QTest::newRow("text comma") << QVariant(QStringLiteral("12,5")) << 0;
        QTest::newRow("text exponent") << QVariant(QStringLiteral("1e3")) << 1000;
        QTest::newRow("text word") << QVariant(QStringLiteral("abc")) << 0;
        QTest::newRow("text empty") << QVariant(QString()) << 0;
        // Lists give 0 even when their only element is a number.
        QTest::newRow("array") << QVariant(QVariantList{5}) << 0;
        QTest::newRow("empty array") << QVariant(QVariantList{}) << 0;
        QTest::newRow("text array") << QVariant(QStringList{QStringLiteral("3")}) << 0;
        // A char is taken by its text '7', giving 7, not by its character code.
        QTest::newRow("char") << QVariant::fromValue<char>('7') << 7;
    }

    void typedValueGivesTheTextRule()
    {
        QFETCH(QVariant, value);
        QFETCH(int, expected);
        // Each value is checked in the C locale and in three locales whose number notation differs
        // from it, so the typed path must match the text path whatever locale is in force.
        for (const QLocale& l :
             {QLocale::c(), QLocale(QLocale::Russian, QLocale::Russia),
              QLocale(QLocale::Swedish, QLocale::Sweden), QLocale(QLocale::Arabic, QLocale::Egypt)}) {
            QLocale::setDefault(l);
            // Constructed after setDefault, so it takes the locale of this pass.
            QLocale driver; // the notation the driver writes values in
            // Whole values such as 100000000 are then written without group separators, so the
            // text rule does not have to read them.
            driver.setNumberOptions(QLocale::OmitGroupSeparator);
            const QString text = channels::valueText(value, driver);
            // Taken inside the loop, after the default locale has changed for this pass.
            const channels::ValueNotation n = channels::ValueNotation::current();
            const qint32 byText = channels::valueToInt(text, n.decimalSeparator);
            // The typed path receives both the value and its text, and must reach exactly the
            // integer the text alone gives.
            QCOMPARE(channels::valueToInt(value, text, n), byText);
            if (l == QLocale::c()) QCOMPARE(byText, expected);
        }
    }

    void limitRule_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("min");
        QTest::addColumn<QString>("max");
        QTest::addColumn<int>("expected"); // LimitCheck
        QTest::addColumn<QString>("reason");
        // The LimitCheck values are carried as ints so that each row can hold them in an int
        // column.
        const int in = int(LimitCheck::Inside), alarm = int(LimitCheck::Alarm),
                  failed = int(LimitCheck::Failed);
        QTest::newRow("inside") << 5 << "-100"
                                << "100" << in << "";
        // Both limits are inclusive: a value equal to MIN or MAX is Inside.
        QTest::newRow("at MIN") << -100 << "-100"
                                << "100" << in << "";
        QTest::newRow("at MAX") << 100 << "-100"
                                << "100" << in << "";
        QTest::newRow("below") << -101 << "-100"
                               << "100" << alarm << "";
        QTest::newRow("above") << 101 << "-100"
                               << "100" << alarm << "";
        // Limits are read as decimals: 2 is above a MAX of 1.5, so it alarms even though the value
        // is an integer.
        QTest::newRow("decimal MAX") << 2 << "0"
                                     << "1.5" << alarm << "";
        QTest::newRow("MIN no number") << 5 << "abc"
                                       << "100" << failed << "MIN \"abc\" is not a number";
        // An empty limit is a failure, not a missing limit.
        QTest::newRow("MIN empty") << 5 << ""
                                   << "100" << failed << "MIN \"\" is not a number";
        // A value below a valid MIN alarms even when MAX cannot be read. A bad MAX fails the check
        // only when MIN did not already decide the result, as the next row shows.
        QTest::newRow("bad MAX, below MIN") << -200 << "-100"
                                            << "x" << alarm << "";
        QTest::newRow("bad MAX, not below MIN") << 0 << "-100"
                                                << "x" << failed << "MAX \"x\" is not a number";
        // The limits here are read in the C locale that cleanup restores, so "-1,5" is not a
        // number.
        QTest::newRow("comma in C") << 0 << "-1,5"
                                    << "100" << failed << "MIN \"-1,5\" is not a number";
    }

    void limitRule()
    {
        QFETCH(int, value);
        QFETCH(QString, min);
        QFETCH(QString, max);
        QFETCH(int, expected);
        QFETCH(QString, reason);
        QString textReason, typedReason;
        // The first path parses the limit texts on each call.
        QCOMPARE(int(CheckLimits(value, min, max, &textReason)), expected);
        QCOMPARE(textReason, reason);
        // The same rule over the limits the channel table parsed when they were edited.
        ChannelTable table;
        AlarmState alarms(table);
        table.append(ChannelRow::newChannel(QStringLiteral("A"), {}));
        table.setMin(0, min);
        table.setMax(0, max);
        // The edited text is kept as typed, even when it does not parse.
        QCOMPARE(table.row(0).min.text, min);
        QCOMPARE(int(alarms.check(0, value, &typedReason)), expected);
        QCOMPARE(typedReason, reason);
        // isOut is true only for Alarm; a Failed check does not count as out.
        QCOMPARE(alarms.isOut(0, value), expected == int(LimitCheck::Alarm));
    }
};

QTEST_GUILESS_MAIN(TestEngineRules)
#include "tst_enginerules.moc"
