// The data-change router over items of the simulation server: the order of its steps, the stop
// when the item table is emptied, display failures, and the alarm state's hold.
#include "engine/engine.h"
#include "opc/opcserver.h"
#include "opc/simserver.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <stdexcept>

namespace {

// D is a text item whose value "x" is logged as 0, and D has no channel row, so its outlets get an
// empty row list.
const QString kSpace = QStringLiteral(R"(
vendor: Test vendor
A   int   r  const value=7
B   real  r  const value=2.75
C   int   r  const value=500
D   text  r  const value=x
)");

// Joins the row numbers with commas; an empty list gives an empty string, which shows as "[]" in
// the log.
QString rowsText(const QList<int>& rows)
{
    QStringList s;
    for (int r : rows)
        s << QString::number(r);
    return s.join(QLatin1Char(','));
}

// An outlet that writes what it sees into the shared log.
struct LogOutlet final : DataOutlet
{
    LogOutlet(QStringList& log, QString name) : log(log), name(std::move(name)) {}
    // Logs outlet name, item row, id, value and channel rows as one line. onItem then runs, so a
    // test can act in the middle of a pass.
    void itemChanged(int itemRow, const ItemRow& item, const QList<int>& channelRows) override
    {
        log << QStringLiteral("%1 %2 %3 %4 [%5]")
                   .arg(name)
                   .arg(itemRow)
                   .arg(item.id)
                   .arg(item.value)
                   .arg(rowsText(channelRows));
        // The hook runs after the log line, so the item that triggers it is still recorded.
        if (onItem) onItem(item);
    }
    void endOfPass() override { log << name + QStringLiteral(" end"); }
    QStringList& log;
    QString name;
    std::function<void(const ItemRow&)> onItem;
};

} // namespace

class TestRouter : public QObject
{
    Q_OBJECT

    std::unique_ptr<OpcServer> m_server;
    std::unique_ptr<Engine> m_engine;
    // Kept in group order A to D, so process(m_items) handles the items in item-row order.
    QList<OpcItem*> m_items;
    QStringList m_log;
    std::unique_ptr<LogOutlet> m_frames, m_mqtt;

private slots:
    void init()
    {
        m_server = std::make_unique<OpcServer>();
        auto* driver = dynamic_cast<SimulationDriver*>(m_server->driver(SimulationDriver::programId()));
        // The driver is told to start paused before the address space is set, so values change
        // only when the test ticks.
        driver->setStartPaused(true);
        QString error;
        driver->setAddressSpace(SimAddressSpace::parse(kSpace, QStringLiteral("test"), &error));
        m_server->setServerName(SimulationDriver::programId());
        m_server->setActive(true);
        OpcGroup* g = m_server->addGroup(QStringLiteral("1"));
        std::vector<ItemRow> rows;
        m_items.clear();
        for (const QString& id : {"A", "B", "C", "D"}) {
            OpcItem* item = g->addItem(id);
            m_items << item;
            ItemRow row;
            row.item = item;
            row.id = id;
            rows.push_back(row);
        }
        // An explicit tick and the delivery of posted events give the items their values before
        // the engine sees them.
        qobject_cast<SimulationSession*>(m_server->session())->tick(0);
        QCoreApplication::sendPostedEvents(m_server.get());
        QCOMPARE(m_items[1]->valueText(), QStringLiteral("2.75"));

        m_engine = std::make_unique<Engine>();
        m_engine->items().append(std::move(rows));
        ChannelTable& chans = m_engine->channels();
        // Channel rows: 0 and 2 are A, 1 is B, 3 is C. So A fans out to two rows, and D has none.
        for (const QString& id : {"A", "B", "A", "C"})
            chans.append(ChannelRow::newChannel(id, QStringLiteral("0:00:00")));
        // Only row 3, C, is checked and has a phone, so only C can send an SMS.
        chans.setChecked(3, true);
        chans.setPhone(3, QStringLiteral("+380501234567"));
        m_log.clear();
        m_frames = std::make_unique<LogOutlet>(m_log, QStringLiteral("frame"));
        m_mqtt = std::make_unique<LogOutlet>(m_log, QStringLiteral("mqtt"));
        DataChangeRouter& router = m_engine->router();
        router.setFrameOutlet(m_frames.get());
        router.setMqttOutlet(m_mqtt.get());
        connect(&router, &DataChangeRouter::trendValue, this, [this](int row, const QDateTime&, qint32 v) {
            m_log << QStringLiteral("trend %1 %2").arg(row).arg(v);
        });
        connect(&router, &DataChangeRouter::itemValues, this, [this](const QList<int>& rows) {
            m_log << QStringLiteral("items [%1]").arg(rowsText(rows));
        });
        connect(&router, &DataChangeRouter::channelValues, this, [this](const QList<int>& rows) {
            m_log << QStringLiteral("channels [%1]").arg(rowsText(rows));
        });
        connect(&router, &DataChangeRouter::passEnded, this, [this] { m_log << QStringLiteral("end"); });
        AlarmState& alarms = m_engine->alarms();
        alarms.reportOn = false;
        alarms.smsOn = true;
        // The stub logs the number and reports the message as stored, so alarm SMS land in the
        // same log as the routing steps.
        alarms.sendSms = [this](const QString& number, const QString&) {
            m_log << QStringLiteral("sms ") + number;
            return SmsStatus{SmsStatus::Kind::Stored, {}};
        };
    }

    void cleanup()
    {
        m_engine.reset();
        m_server.reset();
    }

    void stepsInOrder()
    {
        m_engine->process(m_items);
        // Per item: frame outlet, a trend for each channel row, any SMS, then the MQTT outlet.
        // After all items come the item rows once, the channel rows in the order they were touched
        // (0,2,1,3), each outlet's end, and passEnded.
        const QStringList expected = {"frame 0 A 7 [0,2]", "trend 0 7",         "trend 2 7",
                                      "mqtt 0 A 7 [0,2]",  "frame 1 B 2 [1]",   "trend 1 2",
                                      "mqtt 1 B 2 [1]",    "frame 2 C 500 [3]", "trend 3 500",
                                      "sms +380501234567", "mqtt 2 C 500 [3]",  "frame 3 D 0 []",
                                      "mqtt 3 D 0 []",     "items [0,1,2,3]",   "channels [0,2,1,3]",
                                      "frame end",         "mqtt end",          "end"};
        QCOMPARE(m_log, expected);
        const ChannelRow& b = m_engine->channels().row(1);
        // The channel row takes the item's integer value 2 and its text "2.75".
        QVERIFY(b.hasValue);
        QCOMPARE(b.value, 2);
        QCOMPARE(b.valueText, QStringLiteral("2.75"));
        QCOMPARE(m_engine->items().row(2).value, 500);
        // the alarm burst disarmed the cycle after C's pass
        QVERIFY(!m_engine->alarms().antiBounce().armed);
    }

    // A table filled in steps finds every id at its first row, while its index grows and after.
    void itemIndexAcrossGrowth_data()
    {
        QTest::addColumn<int>("step");
        QTest::newRow("rows one by one") << 1;
        QTest::newRow("steps of 1,000") << 1000;
        QTest::newRow("one step") << 40000;
    }
    void itemIndexAcrossGrowth()
    {
        QFETCH(int, step);
        ItemTable table;
        const int total = 40000;
        // Every seventh row repeats the id of a row before it.
        auto idOf = [](int row) { return QString::number(row % 7 == 6 ? row / 3 : row); };
        QHash<QString, int> firstRows;
        // value(id, r) falls back to r when the id is new, so min keeps the earliest row that
        // produced the id.
        for (int r = 0; r < total; ++r)
            firstRows.insert(idOf(r), std::min(firstRows.value(idOf(r), r), r));
        auto firstRowOf = [&](int row) { return firstRows.value(idOf(row)); };
        for (int first = 0; first < total; first += step) {
            std::vector<ItemRow> rows;
            for (int r = first; r < std::min(total, first + step); ++r) {
                ItemRow row;
                row.id = idOf(r);
                rows.push_back(std::move(row));
            }
            // append returns the index of the first appended row, which equals the number of rows
            // added before it.
            QCOMPARE(table.append(std::move(rows)), first);
            // A few rows checked on the way, every row at the end.
            const int last = std::min(total, first + step) - 1;
            for (int r : {0, last / 2, last})
                QCOMPARE(table.indexOf(idOf(r)), firstRowOf(r));
        }
        QCOMPARE(table.count(), total);
        for (int r = 0; r < total; ++r) {
            QCOMPARE(table.row(r).id, idOf(r));
            QCOMPARE(table.indexOf(idOf(r)), firstRowOf(r));
        }
        // An id never added gives -1, and after clear every id gives -1.
        QCOMPARE(table.indexOf(QStringLiteral("none")), -1);
        table.clear();
        QCOMPARE(table.indexOf(idOf(0)), -1);
    }

    void emptiedItemTableStopsThePass()
    {
        // Clearing the table while the frame outlet handles B ends the pass at once.
        m_frames->onItem = [this](const ItemRow& item) {
            if (item.id == QLatin1String("B")) m_engine->items().clear();
        };
        m_engine->process(m_items);
        // B gets no trend or MQTT step, C and D are skipped, no item-row signal is sent, and only
        // A's channel rows are listed. Both outlets still get their end, and passEnded is still
        // sent.
        const QStringList expected = {"frame 0 A 7 [0,2]", "trend 0 7",       "trend 2 7",
                                      "mqtt 0 A 7 [0,2]",  "frame 1 B 2 [1]", "channels [0,2]",
                                      "frame end",         "mqtt end",        "end"};
        QCOMPARE(m_log, expected);
        // The pass stopped before B's and C's channel rows took values.
        QVERIFY(!m_engine->channels().row(1).hasValue);
        QVERIFY(!m_engine->channels().row(3).hasValue);
    }

    void failedDisplayStepKeepsValueAndAlarm()
    {
        connect(&m_engine->router(), &DataChangeRouter::trendValue, this,
                [](int row, const QDateTime&, qint32) {
                    // A throwing trend slot stands for a display step that fails; it fails only
                    // for C's row 3.
                    if (row == 3) throw std::runtime_error("no series");
                });
        // The first failure is logged once, with value, row and reason. The SMS still goes and the
        // row keeps 500.
        QTest::ignoreMessage(QtWarningMsg, "trend value 500 of channel row 3 dropped: no series (later drops "
                                           "for the same reason are not logged)");
        m_engine->process(m_items);
        QVERIFY(m_log.contains(QStringLiteral("sms +380501234567")));
        QCOMPARE(m_engine->channels().row(3).value, 500);
        // The same failure on every value does not flood the log.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("dropped")));
        m_engine->process(m_items);
        QCOMPARE(m_engine->channels().row(3).value, 500);
    }

    void holdKeepsAlarmsBackUntilItEnds()
    {
        QTemporaryDir dir;
        AlarmState& alarms = m_engine->alarms();
        // With reports on and a folder set, an alarm starts a hold and writes the report file.
        alarms.reportOn = true;
        alarms.folder = dir.path() + QLatin1Char('/');
        QSignalSpy started(&alarms, &AlarmState::holdStarted);
        QSignalSpy ended(&alarms, &AlarmState::holdEnded);
        m_engine->process({m_items[2]});
        QCOMPARE(started.count(), 1);
        QVERIFY(m_log.contains(QStringLiteral("sms +380501234567")));
        QVERIFY(QFile::exists(alarms.folder + QString::fromUtf16(AlarmReportFileName)));
        // During the hold C stays out and B goes out: both are held back.
        ChannelTable& chans = m_engine->channels();
        // B's row is set up to alarm: it is checked, has a phone, and its limit of 1 is below B's
        // value of 2.
        chans.setChecked(1, true);
        chans.setPhone(1, QStringLiteral("+2"));
        chans.setMax(1, QStringLiteral("1"));
        m_log.clear();
        m_engine->process({m_items[1], m_items[2]});
        QVERIFY(m_log.filter(QStringLiteral("sms")).isEmpty());
        AntiBounce::Tick t;
        // Ticks the alarm state until the anti-bounce cycle rearms, capped at 1000 ticks so a hold
        // that never ends fails the test.
        for (int i = 0; i < 1000 && !t.rearmed; ++i)
            t = alarms.tick(1);
        QVERIFY(t.rearmed);
        QCOMPARE(ended.count(), 1);
        // Both act now that the hold ended, in row order: B is notified, C reminded.
        QCOMPARE(m_log.filter(QStringLiteral("sms")),
                 QStringList({QStringLiteral("sms +2"), QStringLiteral("sms +380501234567")}));
    }
};

QTEST_GUILESS_MAIN(TestRouter)
#include "tst_router.moc"
