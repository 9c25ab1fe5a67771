// The alarm cycle on the control: values from the simulation server crossing channel limits, the
// report records, screenshots and SMS decisions they cause, and the anti-bounce countdown.
#include "modem/atdialogue.h"
#include "modem/outbox.h"
#include "opc/simserver.h"
#include "support/controlfixture.h"
#include "support/fulldisk.h"
#include "support/modemsim.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStringDecoder>
#include <QtTest>

namespace {

const char* kSpace = "A real rw const value=0\n"
                     "B real rw const value=0\n";

// One channel row's settings.
struct Channel
{
    QString item;
    QString min = QStringLiteral("-100");
    QString max = QStringLiteral("100");
    QString tmpl = QStringLiteral("Отредактируй меня...");
    QString number = QStringLiteral("+380xxxxxxxxx");
    bool checked = false;
};

} // namespace

class TestAlarmCycle : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ControlFixture> m_f;
    TTSMS* m_form = nullptr;
    SimulationSession* m_session = nullptr;
    QDateTime m_clock;

    QString reportPath() const { return m_f->hostFolder() + QStringLiteral("отчет тревог.txt"); }
    QString pictureFolder() const { return m_f->hostFolder() + QStringLiteral("KV_PIX"); }

    // The control in the temporary host folder, connected to a two-item simulation; its clock moves
    // one second at every reading, so each screenshot gets a name of its own.
    void createForm()
    {
        m_clock = QDateTime(QDate(2024, 12, 11), QTime(9, 5, 3));
        m_f = std::make_unique<ControlFixture>([this] {
            m_clock = m_clock.addSecs(1);
            return m_clock;
        });
        m_form = m_f->create();
        QVERIFY(m_f->connectSimulation(QString::fromLatin1(kSpace)));
        m_session = m_f->simulation();
        QVERIFY(m_session);
        m_session->tick(0);
        QTRY_COMPARE(m_form->lv->list()->row(1)->sub[2], QStringLiteral("0"));
    }

    // Channels A ("always", +1) and B ("flow", +2), both -100..100, the modem on, holds of a minute.
    void twoChannelsOnAOneMinuteHold()
    {
        m_form->gsm_time->setValue(1);
        m_form->en_gsm->setChecked(true);
        addChannels(
            {{QStringLiteral("A"), "-100", "100", QStringLiteral("always"), QStringLiteral("+1"), true},
             {QStringLiteral("B"), "-100", "100", QStringLiteral("flow"), QStringLiteral("+2"), true}});
    }

    void addChannels(const QList<Channel>& channels)
    {
        ReportListModel* list = m_form->chann->list();
        for (const Channel& c : channels) {
            list->addRow(c.item, {QStringLiteral("0"), QStringLiteral("-"), c.min, c.max, c.tmpl,
                                  QStringLiteral("-"), c.number});
            list->setChecked(list->count() - 1, c.checked);
            m_form->AddChannelSeries(c.item);
        }
    }

    // Sets the items' values and lets one data change carry them all to the control.
    void change(const QList<QPair<QString, double>>& values)
    {
        for (const auto& [id, v] : values)
            QVERIFY(m_session->setValue(id, v));
        m_session->tick(1000);
        const auto& [firstId, firstValue] = values.first();
        const int row = m_form->lv->list()->rowsWithCaption(firstId).first();
        const QString expected = QLocale().toString(firstValue, 'g', 15);
        QTRY_COMPARE(m_form->lv->list()->row(row)->sub[2], expected);
    }

    QStringList reportLines() const
    {
        QFile f(reportPath());
        if (!f.open(QIODevice::ReadOnly)) return {};
        QStringDecoder cp1251("windows-1251");
        QStringList lines = QString(cp1251(f.readAll())).split(QStringLiteral("\r\n"));
        lines.removeLast(); // after the last line end
        return lines;
    }

    int pictureCount() const
    {
        return QDir(pictureFolder()).entryList({QStringLiteral("*.jpg")}, QDir::Files).size();
    }

    // Ticks the running interval to its end (the countdown shows "OFF" again); the rows held during
    // it may start the next one at once.
    void endInterval()
    {
        QVERIFY(!m_form->alarms().AlarmArmed);
        int i = 0;
        do {
            m_form->tmr_gsmTimer();
        } while (m_form->ind_wait->text() != QStringLiteral("OFF") && ++i < 100000);
        QCOMPARE(m_form->ind_wait->text(), QStringLiteral("OFF"));
    }

    QStringList waitingTexts() const
    {
        QStringList texts;
        for (const OutboxMessage& m : m_form->modem().outbox()->waiting())
            texts.append(m.text);
        return texts;
    }

    void startInterval()
    {
        addChannels({{QStringLiteral("A")}});
        change({{QStringLiteral("A"), 500}});
        QVERIFY(!m_form->alarms().AlarmArmed);
    }

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    void init() { createForm(); }
    void cleanup()
    {
        m_form = nullptr;
        m_session = nullptr;
        m_f.reset();
    }

    void limits_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("min");
        QTest::addColumn<QString>("max");
        QTest::addColumn<bool>("alarm");
        QTest::newRow("-100 at MIN") << -100.0 << "-100"
                                     << "100" << false;
        QTest::newRow("100 at MAX") << 100.0 << "-100"
                                    << "100" << false;
        QTest::newRow("-101") << -101.0 << "-100"
                              << "100" << true;
        QTest::newRow("101") << 101.0 << "-100"
                             << "100" << true;
        QTest::newRow("12,9 with MAX 12") << 12.9 << "-100"
                                          << "12" << false;
        QTest::newRow("MIN above MAX") << 3.0 << "10"
                                       << "-10" << true;
        QTest::newRow("MIN no number") << 500.0 << "x"
                                       << "100" << false;
    }
    void limits()
    {
        QFETCH(double, value);
        QFETCH(QString, min);
        QFETCH(QString, max);
        QFETCH(bool, alarm);
        addChannels({{QStringLiteral("A"), min, max}});
        change({{QStringLiteral("A"), value}});
        QCOMPARE(QFile::exists(reportPath()), alarm);
        QCOMPARE(m_form->alarms().AlarmArmed, !alarm);
        QCOMPARE(m_form->ind_sms->brushColor(), alarm ? QColor(0, 255, 0) : QColor(Qt::white));
    }

    void threeRowsOfOneItem()
    {
        m_form->en_pics->setChecked(true);
        m_form->en_gsm->setChecked(true);
        addChannels(
            {{QStringLiteral("A"), "-100", "100", QStringLiteral("first"), QStringLiteral("+1"), true},
             {QStringLiteral("B"), "-100", "100", QStringLiteral("other item"), QStringLiteral("+9"), true},
             {QStringLiteral("A"), "-100", "100", QStringLiteral("second"), QStringLiteral("+2"), false},
             {QStringLiteral("A"), "-100", "100", QStringLiteral("third"), QStringLiteral("+3"), true}});
        change({{QStringLiteral("A"), 250.5}});

        const QStringList lines = reportLines();
        QCOMPARE(lines.size(), 24);
        QCOMPARE(lines.at(1), QStringLiteral("first"));
        QCOMPARE(lines.at(9), QStringLiteral("second"));
        QCOMPARE(lines.at(17), QStringLiteral("third"));
        QCOMPARE(lines.at(3), QStringLiteral("значение: 250,5"));
        QCOMPARE(lines.at(5), QStringLiteral("Модем: вкл"));
        // An SMS goes out for the checked rows only, and line 7 says so.
        QCOMPARE(lines.at(6), QStringLiteral("Статус отправки +1: да"));
        QCOMPARE(lines.at(14), QStringLiteral("Статус отправки +2: нет"));
        QCOMPARE(lines.at(22), QStringLiteral("Статус отправки +3: да"));
        QVERIFY(lines.at(0).startsWith(QStringLiteral("11.12.2024 ")));
        QCOMPARE(lines.at(0).mid(11), m_form->chann->list()->row(0)->sub[1]);
        QCOMPARE(pictureCount(), 3);
        // Both SMS wait in the outbox for the modem's port.
        const QList<OutboxMessage> waiting = m_form->modem().outbox()->waiting();
        QCOMPARE(waiting.size(), 2);
        QCOMPARE(waiting.at(0).number, QStringLiteral("+1"));
        QCOMPARE(waiting.at(1).number, QStringLiteral("+3"));
        // The text carries the value's time stamp (the row's "Время") and the row's template.
        const QString stamp = m_form->chann->list()->row(0)->sub[1].left(8);
        const QRegularExpression body(QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d\\*%1 first$").arg(stamp));
        QVERIFY2(body.match(waiting.at(0).text).hasMatch(), qPrintable(waiting.at(0).text));
        QVERIFY(waiting.at(1).text.endsWith(QStringLiteral(" third")));
        QCOMPARE(m_form->smsWaiting->text(), QStringLiteral("SMS: 2"));
        // Then one interval.
        QVERIFY(!m_form->alarms().AlarmArmed);
        QVERIFY(!m_form->alarms().AlarmSeen);
        QCOMPARE(m_form->ind_sms->brushColor(), QColor(0, 255, 0));
    }

    void modemOffMeansNoSms()
    {
        addChannels({{QStringLiteral("A"), "-100", "100", QStringLiteral("t"), QStringLiteral("+1"), true}});
        change({{QStringLiteral("A"), -500}});
        const QStringList lines = reportLines();
        QCOMPARE(lines.at(5), QStringLiteral("Модем: выкл"));
        QCOMPARE(lines.at(6), QStringLiteral("Статус отправки +1: нет"));
    }

    void numberTheModemWouldRefuse()
    {
        // The default number of a new channel is a placeholder: no SMS can go to it, and the
        // report says so.
        m_form->en_gsm->setChecked(true);
        addChannels({{QStringLiteral("A"), "-100", "100", QStringLiteral("t"),
                      QStringLiteral("+380xxxxxxxxx"), true}});
        change({{QStringLiteral("A"), 500}});
        QCOMPARE(reportLines().at(6), QStringLiteral("Статус отправки +380xxxxxxxxx: нет (номер не принят)"));
        QVERIFY(m_form->modem().atQueue()->entries().isEmpty());
        QCOMPARE(m_form->modem().outbox()->waitingCount(), 0);
    }

    void onlyTheFirstItemOfAChangeGetsActions()
    {
        addChannels({{QStringLiteral("A"), "-100", "100", QStringLiteral("from A")},
                     {QStringLiteral("B"), "-100", "100", QStringLiteral("from B")}});
        change({{QStringLiteral("A"), 200}, {QStringLiteral("B"), 300}});
        QTRY_COMPARE(m_form->chann->list()->row(1)->sub[0], QStringLiteral("300"));
        const QStringList lines = reportLines();
        QCOMPARE(lines.size(), 8);
        QVERIFY(!m_form->alarms().AlarmArmed);
        QVERIFY(m_form->alarms().AlarmSeen); // the second item's alarm waits for the next interval
    }

    void actionsAreIndependent()
    {
        QVERIFY(QDir().mkpath(reportPath())); // a folder where the report should go
        m_form->en_pics->setChecked(true);
        m_form->en_gsm->setChecked(true);
        addChannels(
            {{QStringLiteral("A"), "-100", "100", QStringLiteral("t"), QStringLiteral("+15550001"), true}});
        change({{QStringLiteral("A"), 500}});
        QVERIFY(m_form->statusMessage->text().contains(QStringLiteral("отчет тревог")));
        QCOMPARE(pictureCount(), 1); // the screenshot still ran
        QCOMPARE(m_form->modem().outbox()->waiting().value(0).number, QStringLiteral("+15550001")); // and the SMS
        QVERIFY(!m_form->alarms().AlarmArmed);
    }

    void nothingSwitchedOnStillStartsTheInterval()
    {
        m_form->en_avar->setChecked(false);
        startInterval();
        QVERIFY(!QFile::exists(reportPath()));
        QCOMPARE(pictureCount(), 0);
    }

    void countdownOfFiveMinutes()
    {
        startInterval();
        QCOMPARE(m_form->ind_wait->text(), QStringLiteral("OFF"));
        m_form->tmr_gsmTimer();
        QCOMPARE(m_form->ind_wait->text(), QStringLiteral("299.9 c"));
        int ticks = 1;
        while (m_form->ind_wait->text() != QStringLiteral("0.0 c") && ticks < 5000) {
            m_form->tmr_gsmTimer();
            ++ticks;
        }
        QCOMPARE(ticks, 3000);
        QVERIFY(!m_form->alarms().AlarmArmed);
        m_form->tmr_gsmTimer();
        QCOMPARE(m_form->ind_wait->text(), QStringLiteral("OFF"));
        QVERIFY(m_form->alarms().AlarmArmed);
        QCOMPARE(m_form->alarms().AntiBounceTicks, 0);
        QCOMPARE(m_form->ind_sms->brushColor(), QColor(Qt::white));
        QVERIFY(!m_form->tmr_gsm->isActive());
    }

    void countdownOfTwentyMinutesIsGrouped()
    {
        m_form->gsm_time->setValue(20);
        startInterval();
        m_form->tmr_gsmTimer();
        QCOMPARE(m_form->ind_wait->text(),
                 QStringLiteral("1") + QLocale().groupSeparator() + QStringLiteral("199.9 c"));
    }

    void changingGsmTimeRestarts()
    {
        startInterval();
        for (int i = 0; i < 100; ++i)
            m_form->tmr_gsmTimer();
        QCOMPARE(m_form->ind_wait->text(), QStringLiteral("290.0 c"));
        m_form->gsm_time->setValue(1);
        QCOMPARE(m_form->alarms().AntiBounceTicks, 0);
        m_form->tmr_gsmTimer();
        QCOMPARE(m_form->ind_wait->text(), QStringLiteral("59.9 c"));
    }

    void alarmDuringIntervalStartsTheNextOne()
    {
        m_form->gsm_time->setValue(1);
        startInterval();
        change({{QStringLiteral("A"), 600}}); // held back: no actions
        change({{QStringLiteral("A"), 50}});  // and back inside before the hold ends
        QCOMPARE(reportLines().size(), 8);
        QVERIFY(m_form->alarms().AlarmSeen);
        endInterval();
        QVERIFY(m_form->alarms().AlarmArmed);
        QCOMPARE(reportLines().size(), 10); // the line saying that A came back
        change({{QStringLiteral("B"), 1}}); // any item: its end of pass starts the next interval
        QVERIFY(!m_form->alarms().AlarmArmed);
        QCOMPARE(reportLines().size(), 10);
        QCOMPARE(m_form->ind_sms->brushColor(), QColor(0, 255, 0));
    }

    // One channel alarms all the time, another goes out, back inside and out again, inside the
    // holds: at the end of each hold every row out during it has its actions once, in row order,
    // with its latest value, and the next hold starts.
    void alarmsInsideTheHoldsAreDeferredNeverDropped()
    {
        twoChannelsOnAOneMinuteHold();
        change({{QStringLiteral("A"), 500}});
        QCOMPARE(reportLines().size(), 8);
        change({{QStringLiteral("B"), -120}}); // inside the hold
        change({{QStringLiteral("A"), 600}});
        QCOMPARE(reportLines().size(), 8);
        QCOMPARE(waitingTexts().size(), 1);
        endInterval();
        // A is reminded, B notified, in row order.
        QStringList lines = reportLines();
        QCOMPARE(lines.size(), 24);
        QCOMPARE(lines.at(10), QStringLiteral("канал: A"));
        QCOMPARE(lines.at(11), QStringLiteral("значение: 600"));
        QCOMPARE(lines.at(18), QStringLiteral("канал: B"));
        QCOMPARE(lines.at(19), QStringLiteral("значение: -120"));
        QCOMPARE(lines.at(22), QStringLiteral("Статус отправки +2: да"));
        QCOMPARE(waitingTexts().size(), 3);
        QVERIFY(waitingTexts().at(1).endsWith(QStringLiteral(" always")));
        QVERIFY(waitingTexts().at(2).endsWith(QStringLiteral(" flow")));
        QVERIFY(!m_form->alarms().AlarmArmed); // the next hold runs
        QCOMPARE(m_form->ind_sms->brushColor(), QColor(0, 255, 0));

        // B's second excursion, while A keeps the holds going.
        change({{QStringLiteral("B"), 0}});
        change({{QStringLiteral("B"), -130}});
        change({{QStringLiteral("A"), 700}});
        QCOMPARE(reportLines().size(), 24);
        endInterval();
        lines = reportLines();
        QCOMPARE(lines.size(), 40);
        QCOMPARE(lines.at(26), QStringLiteral("канал: A"));
        QCOMPARE(lines.at(27), QStringLiteral("значение: 700"));
        QCOMPARE(lines.at(34), QStringLiteral("канал: B"));
        QCOMPARE(lines.at(35), QStringLiteral("значение: -130"));
        QCOMPARE(waitingTexts().size(), 5);

        // A hold without values ends quietly; the next alarm acts at once.
        endInterval();
        QVERIFY(m_form->alarms().AlarmArmed);
        QCOMPARE(reportLines().size(), 40);
        change({{QStringLiteral("A"), 990}});
        QCOMPARE(reportLines().size(), 48);
        QCOMPARE(reportLines().at(43), QStringLiteral("значение: 990"));
        QCOMPARE(waitingTexts().size(), 6);
    }

    void channelBackInsideDuringTheHoldGetsALine()
    {
        twoChannelsOnAOneMinuteHold();
        change({{QStringLiteral("A"), 500}});
        change({{QStringLiteral("B"), -120}});
        const QString outTime = m_form->chann->list()->row(1)->sub[1];
        change({{QStringLiteral("B"), 20}});
        endInterval();
        const QStringList lines = reportLines();
        QCOMPARE(lines.size(), 10);
        QVERIFY2(lines.at(8).endsWith(QStringLiteral(" канал B: значение -120 (%1) вышло за пределы -100 100 "
                                                     "во время антидребезга и вернулось в пределы (20), "
                                                     "SMS не отправлено")
                                          .arg(outTime)),
                 qPrintable(lines.at(8)));
        QCOMPARE(lines.at(9), QString());
        QCOMPARE(waitingTexts().size(), 1);
    }

    void numberLongerThanTheOutboxTakes()
    {
        m_form->en_gsm->setChecked(true);
        addChannels({{QStringLiteral("A"), "-100", "100", QStringLiteral("t"),
                      QStringLiteral("123456789012345678901"), true}});
        change({{QStringLiteral("A"), 500}});
        QCOMPARE(reportLines().at(6),
                 QStringLiteral("Статус отправки 123456789012345678901: нет (номер не принят)"));
        QCOMPARE(m_form->modem().outbox()->waitingCount(), 0);
    }

    // The SMS is in the outbox before the report says anything about it.
    void smsStoredBeforeTheReport()
    {
        m_form->en_gsm->setChecked(true);
        addChannels(
            {{QStringLiteral("A"), "-100", "100", QStringLiteral("t"), QStringLiteral("+15550001"), true}});
        int linesWhenStored = -1;
        const auto store = m_form->alarms().sendSms;
        m_form->alarms().sendSms = [&, store](const QString& number, const QString& text) {
            linesWhenStored = int(reportLines().size());
            return store(number, text);
        };
        change({{QStringLiteral("A"), 500}});
        QCOMPARE(linesWhenStored, 0);
        QCOMPARE(reportLines().at(6), QStringLiteral("Статус отправки +15550001: да"));
        QCOMPARE(
            QDir(m_f->hostFolder() + QStringLiteral("outbox")).entryList({QStringLiteral("*.sms")}).size(),
            1);
    }

    void outboxOnAFullDisk()
    {
        FullDisk disk(m_f->hostFolder() + QStringLiteral("outbox"));
        QString why;
        if (!disk.mount(&why)) QSKIP(qPrintable(why));
        QVERIFY(disk.fill());
        m_form->en_gsm->setChecked(true);
        addChannels(
            {{QStringLiteral("A"), "-100", "100", QStringLiteral("t"), QStringLiteral("+15550001"), true}});
        change({{QStringLiteral("A"), 500}});
        QCOMPARE(reportLines().at(6), QStringLiteral("Статус отправки +15550001: не сохранено"));
        // Kept to be sent all the same.
        QCOMPARE(waitingTexts().size(), 1);
    }

    // From a simulation value crossing MAX to the SMS the modem takes in.
    void endToEndAlarmSms()
    {
        ModemSim modem;
        QVERIFY(modem.open());
        modem.setStrict(true);
        modem.setPin("1234");
        m_form->pin->setText(QStringLiteral("1234"));
        m_form->gsm_port->setCurrentText(modem.slavePath());
        m_form->en_gsm->setChecked(true);
        m_form->en_gsmClick();
        const auto drain = [&] {
            const SerialPort& port = m_form->modem().port();
            for (int i = 0; i < 60; ++i) {
                QVERIFY(QTest::qWaitFor([&] {
                    return modem.bytesReceived() == port.bytesWritten() && modem.pendingAnswers() == 0 &&
                           port.bytesRead() + port.bytesAvailable() == modem.bytesWritten();
                }));
                if (m_form->modem().atQueue()->count() == 0 && modem.heldAnswers() == 0 &&
                    port.bytesAvailable() == 0)
                    return;
                m_form->tr_comTimer();
            }
            QFAIL("the AT command queue did not drain");
        };
        drain();
        const int before = int(modem.textMessages().size());

        addChannels({{QStringLiteral("A"), "-100", "100", QStringLiteral("Boiler overheat"),
                      QStringLiteral("+380501112233"), true}});
        change({{QStringLiteral("A"), 150}});
        drain();
        const auto sms = modem.textMessages().mid(before);
        QCOMPARE(sms.size(), 1);
        QCOMPARE(sms.first().first, QByteArray("+380501112233"));
        const QString time = m_form->chann->list()->row(0)->sub[1].left(8);
        const QRegularExpression body(
            QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d\\d\\*%1 Boiler overheat$").arg(time));
        QVERIFY2(body.match(QString::fromLatin1(sms.first().second)).hasMatch(),
                 sms.first().second.constData());
        QCOMPARE(reportLines().size(), 8);
        QCOMPARE(reportLines().at(6), QStringLiteral("Статус отправки +380501112233: да"));

        // Further crossings within gsm_time send nothing.
        change({{QStringLiteral("A"), 170}});
        drain();
        for (int i = 0; i < 100; ++i)
            m_form->tmr_gsmTimer();
        change({{QStringLiteral("A"), 190}});
        drain();
        QCOMPARE(modem.textMessages().size(), before + 1);
        QCOMPARE(reportLines().size(), 8);
    }
};

QTEST_MAIN(TestAlarmCycle)
#include "tst_alarmcycle.moc"
