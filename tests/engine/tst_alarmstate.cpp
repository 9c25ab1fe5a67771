// The alarm state's holds: what a hold defers and what each hold's end does (reminders, new
// excursions, notes, one log line), and the report on a full disk.
#include "alarm/alarmreport.h"
#include "engine/alarmstate.h"
#include "engine/channeltable.h"
#include "support/fulldisk.h"
#include "support/logcapture.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

class TestAlarmState : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ChannelTable> m_table;
    std::unique_ptr<AlarmState> m_alarms;
    QDateTime m_clock;
    QStringList m_sms; // "number text" of every alarm SMS, in order

    QString reportPath() const { return m_alarms->folder + QString::fromUtf16(AlarmReportFileName); }

    QStringList reportLines() const
    {
        QFile f(reportPath());
        if (!f.open(QIODevice::ReadOnly)) return {};
        QStringDecoder cp1251("windows-1251");
        QStringList lines = QString(cp1251(f.readAll())).split(QStringLiteral("\r\n"));
        lines.removeLast();
        return lines;
    }

    // The report as "A!" for a record of row A and "A~" for a note that A came back inside.
    QString reportActions() const
    {
        static const QRegularExpression record(QStringLiteral("^канал: (\\w)$"));
        static const QRegularExpression note(QStringLiteral(" канал (\\w): значение .* вернулось в пределы"));
        QStringList done;
        for (const QString& line : reportLines()) {
            if (const auto m = record.match(line); m.hasMatch()) done << m.captured(1) + u'!';
            if (const auto m = note.match(line); m.hasMatch()) done << m.captured(1) + u'~';
        }
        return done.join(u' ');
    }

    int rowOf(QChar caption) const { return m_table->rowsWithCaption(QString(caption)).value(0, -1); }

    // A value of a row arriving as the router brings it: the row's cells, then the alarm check.
    void value(QChar caption, qint32 v)
    {
        m_clock = m_clock.addSecs(1);
        const int r = rowOf(caption);
        m_table->setValue(r, v, QString::number(v), m_clock, 192, m_clock.toString(QStringLiteral("hh:mm:ss")));
        m_alarms->alarmCheck(r, v, m_clock);
    }

    // Ticks the running hold to its end.
    void endHold()
    {
        QVERIFY(!m_alarms->antiBounce().armed);
        AntiBounce::Tick t;
        for (int i = 0; i < 1000 && !t.rearmed; ++i)
            t = m_alarms->tick(1);
        QVERIFY(t.rearmed);
    }

    // Runs a script over rows A, B and C (each its own item, limits -100..100): "A+" a value of A
    // out of its limits, "A-" one inside, "|" an end of pass, "E" a limit edited, "T" the running
    // hold ends.
    void run(const QString& script)
    {
        for (const QString& step : script.split(u' ', Qt::SkipEmptyParts)) {
            if (step == u"|")
                m_alarms->endOfPass();
            else if (step == u"E")
                m_alarms->limitsEdited();
            else if (step == u"T")
                endHold();
            else
                value(step.at(0), step.at(1) == u'+' ? 500 : 0);
        }
    }

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_table = std::make_unique<ChannelTable>();
        m_alarms = std::make_unique<AlarmState>(*m_table);
        m_clock = QDateTime(QDate(2024, 12, 11), QTime(9, 0, 0));
        m_alarms->clock = [this] { return m_clock; };
        m_alarms->folder = m_dir->path() + u'/';
        m_alarms->smsOn = true;
        m_sms.clear();
        m_alarms->sendSms = [this](const QString& number, const QString& text) {
            m_sms << number + u' ' + text;
            return SmsStatus{SmsStatus::Kind::Stored, {}};
        };
        for (const QString caption : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
            const int r = m_table->append(ChannelRow::newChannel(caption, {}));
            m_table->setMin(r, QStringLiteral("-100"));
            m_table->setMax(r, QStringLiteral("100"));
            m_table->setTemplate(r, QStringLiteral("alarm ") + caption);
            m_table->setPhone(r, QStringLiteral("+%1").arg(r + 1));
            m_table->setChecked(r, true);
        }
    }

    void cleanup()
    {
        m_alarms.reset();
        m_table.reset();
        m_dir.reset();
    }

    void holdDefersNeverDrops_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("actions");
        QTest::newRow("inside values change nothing") << "A- | A+ |"
                                                      << "A!";
        QTest::newRow("a row that stays out is reminded once per hold") << "A+ | A+ | A+ | T A+ | T"
                                                                        << "A! A! A!";
        QTest::newRow("a hold without values of the row reminds nothing") << "A+ | T"
                                                                          << "A!";
        QTest::newRow("the next hold starts at once after a reminder") << "A+ | A+ | T A+ |"
                                                                       << "A! A!";
        QTest::newRow("another channel out during the hold, still out at its end") << "A+ | B+ | A+ | T"
                                                                                   << "A! A! B!";
        QTest::newRow("back inside during the hold: a note") << "A+ | B+ | B- | T"
                                                             << "A! B~";
        QTest::newRow("back inside, then out again") << "A+ | B+ | B- | B+ | T"
                                                     << "A! B!";
        QTest::newRow("row order at the hold's end") << "A+ | C+ | B+ | T"
                                                     << "A! B! C!";
        QTest::newRow("a second excursion while another channel keeps the holds going")
            << "A+ | B+ | A+ | T B- | A+ | B+ | T A+ | T"
            << "A! A! B! A! B! A!";
        QTest::newRow("back inside in the next hold: nothing to tell") << "A+ | B+ | T B- | T"
                                                                       << "A! B!";
        QTest::newRow("after a quiet hold the next alarm acts at once") << "A+ | T A+ |"
                                                                        << "A! A!";
        QTest::newRow("notes only: the next pass starts the next hold") << "A+ | B+ | B- | T C+ | C+ | T"
                                                                        << "A! B~ C! C!";
        QTest::newRow("an edited limit keeps what the hold holds") << "A+ | B+ E T"
                                                                   << "A! B!";
    }
    void holdDefersNeverDrops()
    {
        QFETCH(QString, script);
        QFETCH(QString, actions);
        run(script);
        QCOMPARE(reportActions(), actions);
        QCOMPARE(m_sms.size(), actions.count(u'!'));
    }

    // The reminder carries the latest value: its time in the SMS, the value in the record.
    void reminderWithTheLatestValue()
    {
        QSignalSpy started(m_alarms.get(), &AlarmState::holdStarted);
        QSignalSpy ended(m_alarms.get(), &AlarmState::holdEnded);
        value(u'A', 500);
        m_alarms->endOfPass();
        value(u'B', -120);
        value(u'B', -150);
        const QString latest = m_clock.toString(QStringLiteral("hh:mm:ss"));
        m_alarms->endOfPass();
        QCOMPARE(m_sms.size(), 1);
        endHold();
        QCOMPARE(m_sms.size(), 2);
        QCOMPARE(m_sms.at(1), QStringLiteral("+2 11.12.24*%1 alarm B").arg(latest));
        const QStringList lines = reportLines();
        QCOMPARE(lines.size(), 16);
        QCOMPARE(lines.at(8), QStringLiteral("11.12.2024 ") + latest);
        QCOMPARE(lines.at(11), QStringLiteral("значение: -150"));
        // The reminder is a burst of its own: the next hold runs already.
        QCOMPARE(ended.count(), 1);
        QCOMPARE(started.count(), 2);
        QVERIFY(!m_alarms->antiBounce().armed);
        QVERIFY(!m_alarms->antiBounce().seen);
    }

    // With two-way SMS the reminder takes the path every alarm SMS takes (where an open alarm of
    // the channel takes it in).
    void reminderGoesThroughTheAlarmPath()
    {
        QStringList notified;
        m_alarms->notifySms = [&](const ChannelRow& row, const QString& text) {
            notified << row.caption + u' ' + text.section(u' ', 1);
            return SmsStatus{SmsStatus::Kind::Stored, {}};
        };
        run(QStringLiteral("A+ | A+ | T"));
        QCOMPARE(notified, QStringList({QStringLiteral("A alarm A"), QStringLiteral("A alarm A")}));
        QVERIFY(m_sms.isEmpty());
    }

    // One line per hold with the rows held, none per value held.
    void oneLogLinePerHold()
    {
        // Every level of the engine's log, whatever QT_LOGGING_RULES says.
        static QLoggingCategory::CategoryFilter rules = nullptr;
        rules = QLoggingCategory::installFilter([](QLoggingCategory* category) {
            if (rules) rules(category);
            if (qstrcmp(category->categoryName(), "gateway.engine") == 0) category->setEnabled(QtDebugMsg, true);
        });
        LogCapture log;
        run(QStringLiteral("A+ |"));
        for (int i = 0; i < 20; ++i)
            run(QStringLiteral("A+ | B+ | B- |"));
        run(QStringLiteral("C+ | T"));
        QLoggingCategory::installFilter(rules);
        const QStringList held = log.lines().filter(QStringLiteral("held"));
        QCOMPARE(held.size(), 1);
        QCOMPARE(held.first(), QStringLiteral("hold ended, rows held: A 500 (still out), B 0 (back inside), "
                                              "C 500 (still out)"));
    }

    // A full disk keeps the report's records and notes in memory, in order, and writes them when
    // there is room again; nothing is lost and nothing is written twice.
    void fullDiskKeepsTheReport()
    {
        FullDisk disk(m_dir->path());
        QString why;
        if (!disk.mount(&why)) QSKIP(qPrintable(why));
        QSignalSpy failed(m_alarms.get(), &AlarmState::actionFailed);
        QVERIFY(disk.fill());
        run(QStringLiteral("A+ | B+ | B- | C+ | T"));
        QCOMPARE(m_sms.size(), 2); // the SMS go out all the same
        QVERIFY(reportLines().isEmpty());
        QCOMPARE(m_alarms->reportKept(), 3);
        QCOMPARE(failed.count(), 3);
        QVERIFY2(failed.last().first().toString().startsWith(QStringLiteral("отчет тревог: ")),
                 qPrintable(failed.last().first().toString()));
        m_alarms->smsGivenUp(QStringLiteral("SMS given up"));
        QCOMPARE(m_alarms->reportKept(), 4);
        // Still full: nothing is written, nothing is dropped.
        m_alarms->writeKeptReport();
        QCOMPARE(m_alarms->reportKept(), 4);

        QVERIFY(disk.free());
        // The retry timer finds the room.
        QTRY_COMPARE(m_alarms->reportKept(), 0);
        QCOMPARE(reportActions(), QStringLiteral("A! B~ C!"));
        QVERIFY(reportLines().last().isEmpty());
        QVERIFY(reportLines().at(reportLines().size() - 2).endsWith(QStringLiteral(" SMS given up")));
        run(QStringLiteral("C+ | T"));
        QCOMPARE(reportActions(), QStringLiteral("A! B~ C! C!"));
        QCOMPARE(failed.count(), 4);
    }

    // A record that comes while others wait goes after them.
    void keptRecordsGoFirst()
    {
        FullDisk disk(m_dir->path());
        QString why;
        if (!disk.mount(&why)) QSKIP(qPrintable(why));
        QVERIFY(disk.fill());
        run(QStringLiteral("A+ | B+ | T"));
        QCOMPARE(m_alarms->reportKept(), 2);
        QVERIFY(disk.free());
        run(QStringLiteral("C+ | T"));
        QCOMPARE(m_alarms->reportKept(), 0);
        QCOMPARE(reportActions(), QStringLiteral("A! B! C!"));
    }
};

QTEST_GUILESS_MAIN(TestAlarmState)
#include "tst_alarmstate.moc"
