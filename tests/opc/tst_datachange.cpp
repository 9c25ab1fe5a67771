// Data changes of the simulation server reaching the item list and the channel list.
#include "common/regional.h"
#include "opc/simserver.h"
#include "support/controlfixture.h"

#include <QtTest>
#include <qcustomplot.h>

namespace {
// Three writable real items all start at 0, so a change shows once a value cell leaves "0".
const char* kSpace = "A real rw const value=0\n"
                     "B real rw const value=0\n"
                     "C real rw const value=0\n";

// One frame handed to the gateway's tap: command, index and integer value.
struct Frame
{
    int command, index;
    qint32 value;
};
} // namespace

class TestDataChange : public QObject
{
    Q_OBJECT
private slots:
    // The Russian default locale makes the decimal separator a comma, as the expected texts such
    // as "12,7" need.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    void init();
    void cleanup();
    void itemRowTexts_data();
    void itemRowTexts();
    void threeChannelRows();
    void allChannelsFrameIndex();
    void noFrameWithoutTcp();
    void timeFormat();
    void disconnectDuringAChange();
    void disconnectInTheFrameStepWithChannelRows();

private:
    void setValue(const QString& id, const QVariant& v, int quality = 192);
    int itemRow(const QString& id) const;
    void addChannelFor(const QString& id);

    std::unique_ptr<ControlFixture> m_f;
    TTSMS* m_form = nullptr;
    SimulationSession* m_session = nullptr;
    QList<Frame> m_frames;
};

void TestDataChange::init()
{
    // Each test starts from a new form connected to this space. The start values are delivered
    // before the frame tap is set, so m_frames only collects frames caused by the test's own
    // changes.
    m_f = std::make_unique<ControlFixture>();
    m_form = m_f->create();
    QVERIFY(m_f->connectSimulation(QString::fromLatin1(kSpace)));
    m_session = m_f->simulation();
    QVERIFY(m_session);
    m_session->tick(0);
    QTRY_COMPARE(m_form->lv->list()->row(0)->sub[2], QStringLiteral("0"));
    m_frames.clear();
    m_form->gateway().frameTap = [this](int c, int i, qint32 v) { m_frames.append({c, i, v}); };
}

void TestDataChange::cleanup()
{
    // Dropping the fixture destroys the form, so no list rows, channels or flags carry over to the
    // next test.
    m_f.reset();
}

int TestDataChange::itemRow(const QString& id) const
{
    // Returns the first row with that caption, or -1 when there is none.
    const QList<int>& rows = m_form->lv->list()->rowsWithCaption(id);
    return rows.isEmpty() ? -1 : rows.first();
}

void TestDataChange::setValue(const QString& id, const QVariant& v, int quality)
{
    // Sets value and quality, then advances the simulated clock by 1000 ms so a data change is
    // due. The wait ends when the item's value cell leaves "0". For a new value of zero it ends at
    // once, since no change would show. The short pause lets work posted by that change finish.
    QVERIFY(m_session->setValue(id, v));
    QVERIFY(m_session->setQuality(id, quality));
    m_session->tick(1000);
    const QString expected = m_session->value(id).toString();
    QTRY_VERIFY(m_form->lv->list()->row(itemRow(id))->sub[2] != QStringLiteral("0") || v.toDouble() == 0);
    QTest::qWait(20);
}

void TestDataChange::addChannelFor(const QString& id)
{
    // AddChannel works on the selected item row, so the row is selected first.
    m_form->lv->selectRow(itemRow(id));
    m_form->AddChannel();
}

void TestDataChange::itemRowTexts_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("quality");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("qualityText");
    // sub[2] holds the value text and sub[4] the quality text. 216 reads "bad", as in the channels
    // rule.
    QTest::newRow("comma value, good") << 12.7 << 192 << "12,7"
                                       << "good";
    QTest::newRow("negative, local override") << -2.9 << 216 << "-2,9"
                                              << "bad";
    QTest::newRow("bad") << 5.0 << 0 << "5"
                         << "bad";
}

void TestDataChange::itemRowTexts()
{
    QFETCH(double, value);
    QFETCH(int, quality);
    QFETCH(QString, text);
    QFETCH(QString, qualityText);
    setValue(QStringLiteral("B"), value, quality);
    const ReportRow* row = m_form->lv->list()->row(itemRow(QStringLiteral("B")));
    QTRY_COMPARE(row->sub[2], text);
    QCOMPARE(row->sub[4], qualityText);
    // The time cell uses hh:mm:ss:zzz, with a colon before the milliseconds.
    QVERIFY(
        QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d:\\d\\d\\d$")).match(row->sub[3]).hasMatch());
}

void TestDataChange::threeChannelRows()
{
    // Channel rows in order are 0 B, 1 A, 2 A, 3 C, 4 A, so A's rows are 1, 2 and 4.
    addChannelFor(QStringLiteral("B"));
    addChannelFor(QStringLiteral("A"));
    addChannelFor(QStringLiteral("A"));
    addChannelFor(QStringLiteral("C"));
    addChannelFor(QStringLiteral("A"));
    QCOMPARE(m_form->chann->list()->count(), 5);
    m_form->en_tcp->setChecked(true);
    setValue(QStringLiteral("A"), 12.7);
    QTRY_COMPARE(m_form->chann->list()->row(1)->sub[0], QStringLiteral("12,7"));
    ReportListModel* ch = m_form->chann->list();
    const QString time = m_form->lv->list()->row(itemRow(QStringLiteral("A")))->sub[3];
    for (int r : {1, 2, 4}) {
        QCOMPARE(ch->row(r)->sub[0], QStringLiteral("12,7"));
        // Each of A's rows takes the value text and the item row's time stamp.
        QCOMPARE(ch->row(r)->sub[1], time);
    }
    for (int r : {0, 3})
        QCOMPARE(ch->row(r)->sub[0], QStringLiteral("0"));
    // Each matching row's series is titled with the caption and the padded value, in the legend the
    // chart draws.
    m_form->trend().chart().repaint();
    for (int r : {1, 2, 4})
        QCOMPARE(m_form->ch->graph(r)->name(), QStringLiteral("A: 012,7"));
    QCOMPARE(m_form->ch->graph(0)->name(), QStringLiteral("B"));
    // Only the first matching row sends a frame, with its own index.
    QCOMPARE(m_frames.size(), 1);
    // The frame value is the value cut toward zero: 12,7 gives 12.
    QCOMPARE(m_frames[0].command, 3);
    QCOMPARE(m_frames[0].index, 1);
    QCOMPARE(m_frames[0].value, 12);
}

void TestDataChange::allChannelsFrameIndex()
{
    addChannelFor(QStringLiteral("A"));
    m_form->en_tcp->setChecked(true);
    m_form->en_chn->setChecked(true);
    // With en_chn on, frames go by item rows. So the index is C's row in the item list, and -2,9
    // is cut to -2.
    setValue(QStringLiteral("C"), -2.9); // in no channel row: relayed all the same
    QTRY_COMPARE(m_frames.size(), 1);
    QCOMPARE(m_frames[0].index, itemRow(QStringLiteral("C")));
    QCOMPARE(m_frames[0].value, -2);
}

void TestDataChange::noFrameWithoutTcp()
{
    addChannelFor(QStringLiteral("A"));
    setValue(QStringLiteral("A"), 3.0);
    // Channel rows keep updating while en_tcp is off; only frames stop.
    QTRY_COMPARE(m_form->chann->list()->row(0)->sub[0], QStringLiteral("3"));
    QVERIFY(m_frames.isEmpty());
}

void TestDataChange::timeFormat()
{
    QCOMPARE(regional::timeStamp(QTime(0, 0)), QStringLiteral("00:00:00:000"));
    // Milliseconds are padded to three digits: 7 becomes "007".
    QCOMPARE(regional::timeStamp(QTime(9, 5, 3, 7)), QStringLiteral("09:05:03:007"));
}

void TestDataChange::disconnectDuringAChange()
{
    // The first frame of a change switches the connection off; the items after it must not
    // reach the rows that went with the emptied list.
    m_form->en_tcp->setChecked(true);
    m_form->en_chn->setChecked(true);
    int frames = 0;
    // The tap disconnects during the first frame. A count of 1 then shows that the remaining items
    // sent no frame.
    m_form->gateway().frameTap = [&](int, int, qint32) {
        if (++frames == 1) {
            m_form->bcn->setChecked(false);
            m_form->bcnClick();
        }
    };
    for (const char* id : {"A", "B", "C"})
        QVERIFY(m_session->setValue(QString::fromLatin1(id), 7));
    m_session->tick(1000);
    QTRY_VERIFY(!m_form->sopc->isActive());
    QCOMPARE(frames, 1);
    QCOMPARE(m_form->lv->list()->count(), 0);
    QCOMPARE(m_form->sb0->text(), QStringLiteral("stop"));
}

void TestDataChange::disconnectInTheFrameStepWithChannelRows()
{
    // The frame of a channel row switches the connection off: the row the change came from is
    // gone, so its channel rows keep their old texts and no alarm step runs (under the address
    // sanitizer, any read of the freed row fails this test).
    addChannelFor(QStringLiteral("B"));
    addChannelFor(QStringLiteral("B"));
    // Channel 0's MAX is set to "5", so the new value 7 would cross it if the alarm step ran.
    m_form->engine().channels().setMax(0, QStringLiteral("5")); // MAX below the new value
    m_form->en_tcp->setChecked(true);
    m_form->en_chn->setChecked(false);
    int frames = 0;
    m_form->gateway().frameTap = [&](int, int index, qint32 value) {
        ++frames;
        QCOMPARE(index, 0);
        QCOMPARE(value, 7);
        m_form->bcn->setChecked(false);
        m_form->bcnClick();
    };
    QVERIFY(m_session->setValue(QStringLiteral("B"), 7));
    m_session->tick(1000);
    QTRY_VERIFY(!m_form->sopc->isActive());
    QCOMPARE(frames, 1);
    QCOMPARE(m_form->lv->list()->count(), 0);
    ReportListModel* ch = m_form->chann->list();
    QCOMPARE(ch->count(), 2);
    for (int r = 0; r < 2; ++r)
        QCOMPARE(ch->row(r)->sub[0], QStringLiteral("0"));
    // AlarmSeen stays false and AlarmArmed stays true, which shows that no alarm step ran after
    // the disconnect.
    QVERIFY(!m_form->alarms().AlarmSeen);
    QVERIFY(m_form->alarms().AlarmArmed);
}

QTEST_MAIN(TestDataChange)
#include "tst_datachange.moc"
