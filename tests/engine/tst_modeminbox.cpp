// Two-way SMS on the modem device and the simulator's SIM storage: indicated messages are read,
// spooled and deleted; what came while the port was closed is found by listing the storage.
#include "engine/modemdevice.h"
#include "modem/atdialogue.h"
#include "modemsim.h"
#include "support/devicetick.h"
#include "support/incomingpdus.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace std::chrono_literals;

using namespace incomingpdus;

class TstModemInbox : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void offLeavesTheStartUpAsItWas();
    void anIndicatedMessageIsSpooledThenDeleted_data();
    void anIndicatedMessageIsSpooledThenDeleted();
    void messagesStoredWhilePortClosedAreReconciled();
    void aFullStorageIsEmptiedAndNothingIsLost();
    void aMessageSpooledBeforeACrashIsNotDoubled();
    void aBusyModemIsAskedAgain();
    void aGarbledReadIsListedAgain_data();
    void aGarbledReadIsListedAgain();
    void anSmsGoesAheadOfTheHousekeepingInOneFormat();
    void quickRepliesWorkABurstOffBetweenTicks();

private:
    // Builds a fresh device whose wall clock always returns one fixed moment and whose steady
    // clock reads m_steady, so a test moves device time only by adding to m_steady. Two-way must
    // be set before create() and switchOn(), because the start-up sequence and the inbox depend on
    // it.
    void start(bool twoWay);
    // Delegates to tickDeviceUntil on the current device; the 200-tick default bounds every wait,
    // so a device that never reaches the condition fails the check instead of hanging.
    bool tickUntil(const std::function<bool()>& cond, int maxTicks = 200);
    // Each transmission is trimmed before it is compared, so line endings do not matter to
    // callers. Only transmissions() keeps the raw bytes, as the count of "AT+CMGL=4\r\n" in
    // aGarbledReadIsListedAgain needs.
    QStringList sentLines() const;
    QList<InboxMessage> ready() const
    {
        // The tests treat each call as consuming what it returns: after a reconnect, a later call
        // expects only the newer message.
        return m_device->inbox()->takeReady(QDateTime::currentDateTimeUtc());
    }

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ModemSim> m_sim;
    std::unique_ptr<ModemDevice> m_device;
    // Shared with the steady-clock lambda given to the device; adding kReopenEvery or kRelistEvery
    // here is how tests make those intervals pass.
    ModemDevice::SteadyClock::time_point m_steady;
};

void TstModemInbox::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_sim = std::make_unique<ModemSim>();
    m_sim->setLink(m_dir->filePath(QStringLiteral("modem")));
    m_sim->setLaterDelay(0);
    m_sim->setStrict(true);
    QVERIFY(m_sim->open());
    // Starts the steady clock one hour past its epoch, and the tests only move it forward from
    // there.
    m_steady = ModemDevice::SteadyClock::time_point{} + 1h;
}

void TstModemInbox::start(bool twoWay)
{
    m_device = std::make_unique<ModemDevice>(
        nullptr, [] { return QDateTime(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC); },
        [this] { return m_steady; });
    m_device->setTwoWay(twoWay);
    m_device->create(m_dir->filePath(QStringLiteral("outbox")));
    m_device->setPortName(m_sim->link());
    m_device->setPin(QStringLiteral("1234"));
    m_device->switchOn();
}

void TstModemInbox::cleanup()
{
    // Teardown runs in reverse order of creation, so the device closes before the simulator whose
    // link it opened and before the folder that holds its spool.
    m_device.reset();
    m_sim.reset();
    m_dir.reset();
}

bool TstModemInbox::tickUntil(const std::function<bool()>& cond, int maxTicks)
{
    return tickDeviceUntil(*m_device, cond, maxTicks);
}

QStringList TstModemInbox::sentLines() const
{
    QStringList lines;
    for (const QByteArray& t : m_sim->transmissions())
        lines << QString::fromLatin1(t.trimmed());
    return lines;
}

void TstModemInbox::offLeavesTheStartUpAsItWas()
{
    start(false);
    // An empty dialogue queue means the whole start-up sequence has been sent and answered.
    QVERIFY(tickUntil([this] { return m_device->atDialogue()->count() == 0; }));
    // With two-way off, the start-up sends no storage selection and no new-message indication
    // setup.
    QCOMPARE(sentLines(), (QStringList{"\x1B", "AT", "AT+CMGF=1", "AT+CPIN=1234", "AT+COPS?", "AT+CSQ",
                                       "AT+CGMI", "AT+CGMM", "AT+CGSN", "ATD*111#;"}));
    // No inbox object is made and no inbox folder is created on disk.
    QVERIFY(!m_device->inbox());
    QVERIFY(!QDir(m_dir->filePath(QStringLiteral("inbox"))).exists());
}

void TstModemInbox::anIndicatedMessageIsSpooledThenDeleted_data()
{
    // Each row lists the PDUs delivered in order, the text expected from the single resulting
    // message, and whether that message is a status report.
    QTest::addColumn<QList<QByteArray>>("pdus");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("isReport");
    QTest::newRow("7-bit") << QList<QByteArray>{ack} << "ACK 1234" << false;
    QTest::newRow("UCS2") << QList<QByteArray>{ucs2} << QStringLiteral("Авария") << false;
    // The second part arrives first, yet the two must be joined into one message in the right
    // order.
    QTest::newRow("two parts") << QList<QByteArray>{part2, part1} << "Hello world" << false;
    QTest::newRow("status report") << QList<QByteArray>{report} << "" << true;
}

void TstModemInbox::anIndicatedMessageIsSpooledThenDeleted()
{
    QFETCH(QList<QByteArray>, pdus);
    QFETCH(QString, text);
    QFETCH(bool, isReport);
    start(true);
    // The start-up sequence must finish before delivery, so the two-way setup commands checked
    // below are in the transmissions.
    QVERIFY(tickUntil([this] { return m_device->atDialogue()->count() == 0; }));
    QVERIFY(sentLines().contains("AT+CPMS=\"SM\",\"SM\",\"SM\""));
    QVERIFY(sentLines().contains("AT+CNMI=2,1,0,2,1"));

    QSignalSpy inboxReady(m_device.get(), &ModemDevice::inboxReady);
    for (const QByteArray& pdu : pdus)
        isReport ? m_sim->deliverStatusReport(pdu) : m_sim->deliverSms(pdu);
    // Waiting for one deletion per delivered PDU covers the case where the two parts are deleted
    // separately.
    QVERIFY(tickUntil(
        [&] { return m_sim->deleted().size() == pdus.size() && m_device->atDialogue()->count() == 0; }));
    QCOMPARE(m_sim->storedIncoming(), 0);
    QVERIFY(m_sim->pduMode()); // two-way SMS reads and sends in PDU mode only
    const QList<InboxMessage> got = ready();
    // The two parts count as one ready message, but the folder check below still expects one
    // spooled file per PDU.
    QCOMPARE(got.size(), 1);
    QCOMPARE(got[0].report, isReport);
    QCOMPARE(got[0].text, text);
    QCOMPARE(got[0].number.isEmpty(), false);
    QVERIFY(!inboxReady.isEmpty());
    QCOMPARE(QDir(m_device->inbox()->folder()).entryList(QDir::Files).size(), pdus.size());
}

void TstModemInbox::messagesStoredWhilePortClosedAreReconciled()
{
    // These messages sit in SIM storage before the port is opened, so no indication announces
    // them; only the listing at start-up can find them.
    m_sim->deliverSms(ack);
    m_sim->deliverSms(part1);
    m_sim->deliverSms(part2);
    start(true);
    QVERIFY(
        tickUntil([this] { return m_sim->deleted().size() == 3 && m_device->atDialogue()->count() == 0; }));
    QVERIFY(sentLines().contains("AT+CMGL=4"));
    const QList<InboxMessage> got = ready();
    // The three PDUs make two messages: the single one and the two joined parts.
    QCOMPARE(got.size(), 2);

    // And again after the modem was pulled and came back.
    m_sim->unplug();
    // The device must notice within five ticks that the port has gone.
    QVERIFY(tickUntil([this] { return m_device->state() == ModemDevice::State::Lost; }, 5));
    // This message is delivered while the port is unplugged, so it too must be found by a listing
    // once the port is reopened.
    m_sim->deliverSms(ucs2);
    QVERIFY(m_sim->replug());
    // The steady clock jumps by the watchdog's reopen interval, so the device tries the port
    // again.
    m_steady += ModemWatchdog::kReopenEvery;
    QVERIFY(
        tickUntil([this] { return m_sim->deleted().size() == 4 && m_device->atDialogue()->count() == 0; }));
    QCOMPARE(ready().size(), 1);
}

void TstModemInbox::aFullStorageIsEmptiedAndNothingIsLost()
{
    // With room for one message, the first delivery fills storage and the other two are held, as
    // the next check of two waiting messages shows.
    m_sim->setStorageCapacity(1);
    m_sim->deliverSms(ack);
    m_sim->deliverSms(ucs2);
    m_sim->deliverSms(part1);
    QCOMPARE(m_sim->waitingInNetwork(), 2);
    start(true);
    // Only by reading and deleting each stored message does the device let the held ones in, so
    // all three must be deleted with none left waiting.
    QVERIFY(tickUntil([this] {
        return m_sim->deleted().size() == 3 && m_sim->waitingInNetwork() == 0 &&
               m_device->atDialogue()->count() == 0;
    }));
    // Each of the three PDUs has its own spool file, even though part1 lacks its second part.
    QCOMPARE(QDir(m_device->inbox()->folder()).entryList(QDir::Files).size(), 3);
}

void TstModemInbox::aMessageSpooledBeforeACrashIsNotDoubled()
{
    // The last run spooled the message and died before AT+CMGD: it is still on the SIM.
    {
        // This Inbox uses the same folder as the device's inbox, so the device finds this file
        // already spooled when it reads the same PDU from the SIM.
        Inbox before(m_dir->filePath(QStringLiteral("inbox")));
        QCOMPARE(before.spool(ack, QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC)),
                 Inbox::Spooled::Written);
    }
    m_sim->deliverSms(ack);
    start(true);
    QVERIFY(
        tickUntil([this] { return m_sim->deleted().size() == 1 && m_device->atDialogue()->count() == 0; }));
    // The device deletes the SIM copy but still has just one message and one file, not a second
    // copy.
    QCOMPARE(ready().size(), 1);
    QCOMPARE(QDir(m_device->inbox()->folder()).entryList(QDir::Files).size(), 1);
}

void TstModemInbox::aBusyModemIsAskedAgain()
{
    start(true);
    QVERIFY(tickUntil([this] { return m_device->atDialogue()->count() == 0; }));
    // The simulator answers busy once; the read must be retried until the message is deleted.
    m_sim->setBusyOnce();
    m_sim->deliverSms(ack);
    QVERIFY(
        tickUntil([this] { return m_sim->deleted().size() == 1 && m_device->atDialogue()->count() == 0; }));
    QCOMPARE(ready().size(), 1);
}

void TstModemInbox::aGarbledReadIsListedAgain_data()
{
    // The number of consecutive reads the simulator garbles, and whether that count also reaches
    // the listing that follows the garbled read.
    QTest::addColumn<int>("garbled");
    QTest::addColumn<bool>("untilTheNextListing");
    QTest::newRow("the read") << 1 << false;
    // When the listing after the read is also garbled, the message stays stored after two
    // listings, and only a later relisting recovers it.
    QTest::newRow("the read and the listing after it") << 2 << true;
}

void TstModemInbox::aGarbledReadIsListedAgain()
{
    QFETCH(int, garbled);
    QFETCH(bool, untilTheNextListing);
    start(true);
    QVERIFY(tickUntil([this] { return m_device->atDialogue()->count() == 0; }));
    m_sim->setGarbledReads(garbled);
    m_sim->deliverSms(ack);
    if (untilTheNextListing) {
        QVERIFY(tickUntil([this] {
            // Counts raw transmissions with their line ending, since a second listing proves the
            // garbled read was followed by a new listing.
            return m_sim->transmissions().count("AT+CMGL=4\r\n") == 2 && m_device->atDialogue()->count() == 0;
        }));
        QCOMPARE(m_sim->storedIncoming(), 1);
        m_device->tick(); // a quiet one, as every second brings
        // Moving the steady clock by the relist interval makes the next tick list storage again,
        // which then reads and deletes the message.
        m_steady += ModemDevice::kRelistEvery;
    }
    QVERIFY(
        tickUntil([this] { return m_sim->deleted().size() == 1 && m_device->atDialogue()->count() == 0; }));
    QCOMPARE(m_sim->storedIncoming(), 0);
    QCOMPARE(ready().size(), 1);
}

void TstModemInbox::anSmsGoesAheadOfTheHousekeepingInOneFormat()
{
    m_sim->setDeliveryStatus(-1); // no status report to read as well
    start(true);
    QVERIFY(tickUntil([this] { return m_device->atDialogue()->count() == 0; }));
    // Only transmissions after this index belong to the burst and the send, so the start-up
    // commands are left out.
    const int before = int(m_sim->transmissions().size());
    for (int i = 0; i < 6; ++i)
        m_sim->deliverText("+7916000000" + QByteArray::number(i), QStringLiteral("ACK %1").arg(i));
    // The send is queued only after the device has started on the burst.
    QVERIFY(tickUntil([&] { return m_sim->transmissions().size() > before; }));
    // Stored means the send was accepted into the outbox rather than sent at once.
    QVERIFY(m_device->sendSms(QStringLiteral("+79001234567"), QStringLiteral("Авария")).kind ==
            SmsStatus::Kind::Stored);
    QVERIFY(tickUntil([this] {
        return m_sim->deleted().size() == 6 && m_device->waitingCount() == 0 &&
               m_device->atDialogue()->count() == 0;
    }));

    const QList<QByteArray> sent = m_sim->transmissions().mid(before);
    // The index of the first transmission ending in the byte 0x1a, which this test takes as the
    // message body; the checks below place it at index 2.
    const qsizetype body = std::find_if(sent.begin(), sent.end(), [](const QByteArray& t) { return t.endsWith('\x1a'); }) -
                           sent.begin();
    // Expected order: the first read, then the send command at index 1 and its body at index 2,
    // then the remaining five reads. The send therefore goes ahead of five of the six reads.
    QCOMPARE(sent.first(), QByteArray("AT+CMGR=1\r\n"));
    QVERIFY(sent.at(1).startsWith("AT+CMGS="));
    QCOMPARE(body, 2);
    QCOMPARE(std::count_if(sent.begin() + body, sent.end(), [](const QByteArray& t) { return t.startsWith("AT+CMGR="); }),
             5);
    // Reading and sending share one format, so the device never switches between text and PDU mode
    // during the burst.
    QVERIFY(!sent.contains("AT+CMGF=0\r\n"));
    QVERIFY(!sent.contains("AT+CMGF=1\r\n"));
    QCOMPARE(m_sim->pdus().size(), 1);
}

void TstModemInbox::quickRepliesWorkABurstOffBetweenTicks()
{
    m_sim->setDeliveryStatus(-1);
    start(true);
    QVERIFY(tickUntil([this] { return m_device->atDialogue()->count() == 0; }));
    // Quick replies are turned on only after start-up, so only the burst and the send depend on
    // them.
    m_device->setQuickReplies(true);
    for (int i = 0; i < 6; ++i)
        m_sim->deliverText("+7916000000" + QByteArray::number(i), QStringLiteral("ACK %1").arg(i));
    // No tick from here on: each command goes as soon as the one before has its answer.
    QTRY_COMPARE_WITH_TIMEOUT(m_sim->deleted().size(), 6, 20000);
    QCOMPARE(ready().size(), 6);
    // The count is taken after the burst, so the check after the send expects exactly one more
    // PDU.
    const int before = int(m_sim->pdus().size());
    m_device->sendSms(QStringLiteral("+79001234567"), QStringLiteral("Авария"));
    QTRY_COMPARE_WITH_TIMEOUT(m_device->waitingCount(), 0, 20000);
    QCOMPARE(m_sim->pdus().size(), before + 1);
}

QTEST_GUILESS_MAIN(TstModemInbox)
#include "tst_modeminbox.moc"
