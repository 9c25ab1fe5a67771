/*
 * Checks the alarm helpers from alarmcycle.h: limit checks of an int against MIN and MAX texts,
 * the SMS line, the countdown text, the AntiBounce re-arm cycle and the rows HeldAlarms keeps.
 * initTestCase makes Russian the default locale before anything else runs. That locale decides
 * which limit texts parse as numbers and how countdown seconds are grouped. Each AntiBounce test
 * builds its own AntiBounceState. The order of calls follows an alarm cycle: noteAlarm records an
 * alarm, endOfPass disarms when one was seen, and repeated tick calls count the interval down
 * until it reports rearmed.
 */
#include "alarm/alarmcycle.h"

#include <QLocale>
#include <QTest>

class TestAntiBounce : public QObject
{
    Q_OBJECT

private:
    // Reads the default locale, so it gives the Russian separator only once initTestCase has set
    // that default.
    QString groupSeparator() const { return QLocale().groupSeparator(); }

private slots:
    // Runs before every test, so all limit texts are parsed with a comma as the decimal mark and
    // countdowns are grouped the Russian way.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }

    void limits_data()
    {
        QTest::addColumn<int>("v");
        QTest::addColumn<QString>("min");
        QTest::addColumn<QString>("max");
        QTest::addColumn<int>("expected");
        // The data column is int, so the enum values are cast here and limits() casts CheckLimits'
        // result the same way before comparing.
        const int inside = int(LimitCheck::Inside), alarm = int(LimitCheck::Alarm),
                  failed = int(LimitCheck::Failed);
        // The bounds are inclusive: a value equal to MIN or MAX is Inside, and one step beyond
        // either is Alarm.
        QTest::newRow("at MIN") << -100 << "-100"
                                << "100" << inside;
        QTest::newRow("at MAX") << 100 << "-100"
                                << "100" << inside;
        QTest::newRow("below MIN") << -101 << "-100"
                                   << "100" << alarm;
        QTest::newRow("above MAX") << 101 << "-100"
                                   << "100" << alarm;
        QTest::newRow("12,9 truncated to 12, MAX 12") << 12 << "-100"
                                                      << "12" << inside;
        // With MAX "12,5", 13 is expected as Alarm here and 12 as Inside in "comma fraction", so
        // the fractional limit is not rounded up to 13.
        QTest::newRow("real limit in comma notation") << 13 << "-100"
                                                      << "12,5" << alarm;
        // When MIN is above MAX no value can be inside, so all three positions are expected as
        // Alarm.
        QTest::newRow("MIN above MAX, between") << 0 << "10"
                                                << "-10" << alarm;
        QTest::newRow("MIN above MAX, above both") << 50 << "10"
                                                   << "-10" << alarm;
        QTest::newRow("MIN above MAX, below both") << -50 << "10"
                                                   << "-10" << alarm;
        // A MIN that does not parse, including an empty one, gives Failed.
        QTest::newRow("bad MIN") << 0 << "abc"
                                 << "100" << failed;
        QTest::newRow("empty MIN") << 0 << ""
                                   << "100" << failed;
        // With a bad MAX, the result depends on the value: -200 is below MIN and comes out as
        // Alarm rather than Failed, so a value below MIN is reported before MAX is needed.
        QTest::newRow("bad MAX, not below MIN") << 0 << "-100"
                                                << "x" << failed;
        QTest::newRow("bad MAX, below MIN") << -200 << "-100"
                                            << "x" << alarm;
        // Under the Russian locale a point is not a decimal mark, so "-1.5" does not parse.
        QTest::newRow("point notation is no number here") << 0 << "-1.5"
                                                          << "100" << failed;
        QTest::newRow("comma fraction") << 12 << "-100"
                                        << "12,5" << inside;
        // "1e-400" is too small for a double; the expected Alarm for 5 means MAX is taken as 0,
        // not refused.
        QTest::newRow("tiny MAX reads as zero") << 5 << "-100"
                                                << "1e-400" << alarm;
        // "1e400" overflows yet still counts as a limit above 5, so the result is Inside and not
        // Failed.
        QTest::newRow("huge MAX") << 5 << "-100"
                                  << "1e400" << inside;
        // MIN equal to INT_MIN must parse and compare exactly, which shows the full 32-bit range
        // is accepted.
        QTest::newRow("32-bit extremes") << int(INT_MIN) << "-2147483648"
                                         << "2147483647" << inside;
    }
    void limits()
    {
        QFETCH(int, v);
        QFETCH(QString, min);
        QFETCH(QString, max);
        QFETCH(int, expected);
        QString reason;
        QCOMPARE(int(CheckLimits(v, min, max, &reason)), expected);
        // CheckLimits writes a reason only when the result is Failed, and leaves it empty for
        // Inside and Alarm.
        QCOMPARE(reason.isEmpty(), expected != int(LimitCheck::Failed));
    }

    void smsText()
    {
        // The stamp is written as dd.MM.yy, then '*', then HH:mm:ss and a space before the text.
        // Milliseconds are dropped: 09:05:03.123 becomes 09:05:03.
        QCOMPARE(AlarmSmsText(QDateTime(QDate(2024, 12, 11), QTime(9, 5, 3, 123)),
                              QStringLiteral("Котел 1 перегрев")),
                 QStringLiteral("11.12.24*09:05:03 Котел 1 перегрев"));
        // Even with an empty text, the space after the stamp is kept.
        QCOMPARE(AlarmSmsText(QDateTime(QDate(2009, 1, 2), QTime(23, 59, 59)), QString()),
                 QStringLiteral("02.01.09*23:59:59 "));
    }

    void countdownText_data()
    {
        // The input is in tenths of a second. For example, 2999 is shown as "299.9 c", and 11999
        // is 1199.9 seconds, shown with a group separator after the 1.
        QTest::addColumn<qint64>("tenths");
        QTest::addColumn<QString>("expected");
        const QString g = QLocale(QLocale::Russian, QLocale::Russia).groupSeparator();
        QTest::newRow("299.9") << qint64(2999) << QStringLiteral("299.9 c");
        QTest::newRow("0.0") << qint64(0) << QStringLiteral("0.0 c");
        QTest::newRow("one second") << qint64(10) << QStringLiteral("1.0 c");
        QTest::newRow("1 199.9") << qint64(11999) << QStringLiteral("1") + g + QStringLiteral("199.9 c");
        // 599999999 tenths is 59999999.9 seconds, which takes two separators.
        QTest::newRow("millions") << qint64(599999999)
                                  << QStringLiteral("59") + g + QStringLiteral("999") + g +
                                         QStringLiteral("999.9 c");
    }
    void countdownText()
    {
        QFETCH(qint64, tenths);
        QFETCH(QString, expected);
        QCOMPARE(AntiBounce::countdownText(tenths), expected);
    }

    void russianGroupSeparatorIsABlank()
    {
        // Qt writes Russian groups with a no-break space; either blank is what the operator sees.
        const QString g = groupSeparator();
        QCOMPARE(g.size(), 1);
        // The expected countdown texts put this one character between digit groups, so it must be
        // a single blank of some kind.
        QVERIFY(g.at(0).isSpace());
    }

    void fiveMinuteInterval()
    {
        AntiBounceState state;
        AntiBounce ab(state);
        // A new state starts armed. endOfPass returns false until noteAlarm has been called in
        // that pass.
        QVERIFY(ab.armed());
        QVERIFY(!ab.endOfPass()); // nothing seen
        ab.noteAlarm();
        // An alarm seen during the pass makes endOfPass return true, disarm, and clear the seen
        // flag.
        QVERIFY(ab.endOfPass());
        QVERIFY(!ab.armed());
        QVERIFY(!ab.seen());

        QStringList texts;
        int ticks = 0;
        AntiBounce::Tick t;
        do {
            // With a 5-minute interval, 300 s is 3000 tenths. Each tick counts down one tenth,
            // from 299.9 to 0.0, and the 3001st tick reports rearmed with the text "OFF". The
            // 10000 limit stops the loop if rearmed never comes.
            t = ab.tick(5);
            texts.append(t.text);
            ++ticks;
        } while (!t.rearmed && ticks < 10000);
        QCOMPARE(ticks, 3001);
        QCOMPARE(texts.first(), QStringLiteral("299.9 c"));
        QCOMPARE(texts.at(1), QStringLiteral("299.8 c"));
        QCOMPARE(texts.at(2999), QStringLiteral("0.0 c"));
        QCOMPARE(texts.last(), QStringLiteral("OFF"));
        QVERIFY(ab.armed());
        // Re-arming sets the tick count back to 0, so the next interval starts full.
        QCOMPARE(ab.ticks(), 0);
    }

    void twentyMinutesShowsGroupedSeconds()
    {
        AntiBounceState state;
        AntiBounce ab(state);
        ab.noteAlarm();
        ab.endOfPass();
        // 20 minutes is 1200 s, so the first tick shows 1199.9 with the group separator after the
        // 1.
        QCOMPARE(ab.tick(20).text, QStringLiteral("1") + groupSeparator() + QStringLiteral("199.9 c"));
    }

    void changingTheIntervalRestartsTheCountdown()
    {
        AntiBounceState state;
        AntiBounce ab(state);
        ab.noteAlarm();
        ab.endOfPass();
        for (int i = 0; i < 500; ++i)
            ab.tick(5);
        // After 500 ticks at 5 minutes, changing the GSM time resets the count. The next tick at 1
        // minute shows 59.9, and the 601st tick after the change re-arms, just as 3001 does for 5
        // minutes.
        ab.gsmTimeChanged();
        QCOMPARE(ab.ticks(), 0);
        QCOMPARE(ab.tick(1).text, QStringLiteral("59.9 c"));
        for (int i = 0; i < 599; ++i)
            QVERIFY(!ab.tick(1).rearmed);
        QVERIFY(ab.tick(1).rearmed);
    }

    void alarmSeenDuringTheIntervalStartsTheNextOne()
    {
        AntiBounceState state;
        AntiBounce ab(state);
        ab.noteAlarm();
        QVERIFY(ab.endOfPass());
        // While disarmed, an alarm is only remembered, so endOfPass returns false but seen stays
        // set.
        ab.noteAlarm(); // while disarmed: only remembered
        QVERIFY(!ab.endOfPass());
        QVERIFY(ab.seen());
        while (!ab.tick(1).rearmed) {
        }
        // The remembered alarm carries over, so the first pass after re-arming disarms again
        // without a new noteAlarm.
        QVERIFY(ab.endOfPass()); // the next pass after re-arming, whatever its item
        QVERIFY(ab.running());
    }

    void heldRowKeepsItsLastValueAndItsLastOutOfLimitTexts()
    {
        HeldAlarms held;
        const QDateTime t1(QDate(2024, 12, 11), QTime(21, 29, 49)), t2 = t1.addSecs(10);
        // The arguments are row, out of limits, value, stamp, value text and time text. A row that
        // was only ever inside is not held.
        held.valueChecked(1, false, 20, t1, QStringLiteral("20"), QStringLiteral("a")); // inside: not held
        QVERIFY(held.isEmpty());
        held.valueChecked(2, true, -120, t1, QStringLiteral("-120"), QStringLiteral("c"));
        // Row 2 went out and then came back. It keeps its latest value and stamp, but its out
        // texts stay those of the last out-of-limit check.
        held.valueChecked(2, false, 20, t2, QStringLiteral("20"), QStringLiteral("d"));
        held.valueChecked(3, true, 500, t1, QStringLiteral("500"), QStringLiteral("e"));
        held.valueChecked(3, true, 600, t2, QStringLiteral("600"), QStringLiteral("f"));
        // forget drops row 3, even though it was still out of limits.
        held.forget(3);
        // holdEnded returns the held rows and empties the holder, so a second call returns
        // nothing.
        const auto rows = held.holdEnded();
        QCOMPARE(rows.keys(), QList<HeldAlarms::Row>{2});
        const HeldAlarms::Held b = rows.value(2);
        QCOMPARE(b.value, 20);
        QCOMPARE(b.stamp, t2);
        QVERIFY(!b.out);
        QCOMPARE(b.outValue, QStringLiteral("-120"));
        QCOMPARE(b.outTime, QStringLiteral("c"));
        // Each hold holds its own rows.
        QVERIFY(held.isEmpty());
        QVERIFY(held.holdEnded().isEmpty());
    }

    void editingClearsWhatWasSeen()
    {
        AntiBounceState state;
        AntiBounce ab(state);
        ab.noteAlarm();
        QVERIFY(ab.endOfPass());
        ab.noteAlarm();
        // clearSeen drops the alarm remembered while disarmed, so after re-arming endOfPass stays
        // false and the cycle remains armed.
        ab.clearSeen();
        while (!ab.tick(1).rearmed) {
        }
        QVERIFY(!ab.endOfPass());
        QVERIFY(ab.armed());
    }
};

// Only a QCoreApplication is needed, because nothing here creates widgets.
QTEST_GUILESS_MAIN(TestAntiBounce)
#include "tst_antibounce.moc"
