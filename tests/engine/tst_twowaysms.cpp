// Two-way SMS end to end on the modem simulator: alarm SMS with codes, replies read from the SIM,
// escalation on a test clock, "no one notified", and delivery reports.
#include "engine/alarmstate.h"
#include "engine/channeltable.h"
#include "engine/modemdevice.h"
#include "engine/twowaysms.h"
#include "modem/atdialogue.h"
#include "modem/outbox.h"
#include "modem/pdu.h"
#include "modemsim.h"
#include "support/devicetick.h"
#include "support/incomingpdus.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

using namespace std::chrono_literals;

namespace {

const QByteArray kA = "+79160000001";
const QByteArray kB = "+79160000002";
const QByteArray kC = "+79160000003";

} // namespace

class TstTwoWaySms : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void anAlarmIsAcknowledgedByReply();
    void aReplyFromAnotherNumberIsRefused();
    void escalationOverThreeNumbersSecondAcknowledges();
    void anExhaustedRosterIsNoOneNotified();
    void aDeliveryReportMarksTheSmsDelivered();
    void theWebPageAcknowledges_data();
    void theWebPageAcknowledges();
    void openAlarmsOutliveARestart_data();
    void openAlarmsOutliveARestart();
    void aDamagedOpenAlarmsFileIsSetAside();
    void aStopInABurstLosesAndDoublesNothing();
    void strangersAndNamedSendersAreNotAnswered();
    void anAlarmCodeIsOnDiskBeforeItsSms();
    void aMarkedReplyIsLookedUpAfterARestart_data();
    void aMarkedReplyIsLookedUpAfterARestart();
    void aChannelStillOutJoinsItsOpenAlarmOverRestarts();
    void statusIsOneLongSms();
    void pinsStayOutOfFiles();

private:
    // Every file under the gateway's folder (the modem's link left out), as a power cut would find
    // them at this moment; put() makes the folder hold exactly these again.
    QMap<QString, QByteArray> cut() const;
    void put(const QMap<QString, QByteArray>& files);
    // The gateway is gone without a word (what it would still write is not written), and starts
    // on its folder holding files.
    void startAfterCut(const QMap<QString, QByteArray>& files);
    // The gateway stops (state on disk, nothing flushed by hand) and starts again on the same folder.
    void restart();
    void start();
    bool settle(const std::function<bool()>& cond, int maxTicks = 300);
    // The texts the simulator took for number, in order (PDU or text mode).
    QStringList sentTo(const QByteArray& number) const;
    QString codeTo(const QByteArray& number, int nth = 0) const { return sentTo(number).value(nth).right(4); }
    QString file(const char16_t* name) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ModemSim> m_sim;
    std::unique_ptr<ChannelTable> m_channels;
    std::unique_ptr<AlarmState> m_alarms;
    std::unique_ptr<ModemDevice> m_device;
    std::unique_ptr<TwoWaySms> m_twoWay;
    GatewaySettings::Ack m_ack;
    QDateTime m_now;
    ModemDevice::SteadyClock::time_point m_steady;
};

void TstTwoWaySms::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_sim = std::make_unique<ModemSim>();
    m_sim->setLink(m_dir->filePath(QStringLiteral("modem")));
    m_sim->setLaterDelay(0);
    m_sim->setStrict(true);
    QVERIFY(m_sim->open());
    m_now = QDateTime(QDate(2026, 12, 14), QTime(10, 0));
    m_steady = ModemDevice::SteadyClock::time_point{} + 1h;

    m_channels = std::make_unique<ChannelTable>();
    m_alarms = std::make_unique<AlarmState>(*m_channels);
    m_alarms->folder = m_dir->path() + u'/';
    m_alarms->clock = [this] { return m_now; };
    m_ack = {};
    m_ack.on = true;
    m_ack.rosters = {{QStringLiteral("duty"), {{kA, {}}, {kB, {}}, {kC, {}}}, 10min, 1}};
    start();
}

void TstTwoWaySms::start()
{
    m_device = std::make_unique<ModemDevice>(
        nullptr, [this] { return m_now; }, [this] { return m_steady; });
    m_device->setTwoWay(true);
    m_device->create(m_dir->filePath(QStringLiteral("outbox")));
    m_device->setPortName(m_sim->link());
    m_device->setPin(QStringLiteral("1234"));
    m_twoWay = std::make_unique<TwoWaySms>(*m_channels, *m_alarms, *m_device, [this] { return m_now; });
    m_twoWay->configure(m_ack);
    m_device->switchOn();
    QVERIFY(settle([this] { return m_device->atDialogue()->count() == 0; }));
}

void TstTwoWaySms::restart()
{
    m_twoWay.reset();
    m_device->closePort();
    m_device.reset();
    start();
}

void TstTwoWaySms::cleanup()
{
    m_twoWay.reset();
    m_device.reset();
    m_alarms.reset();
    m_channels.reset();
    m_sim.reset();
    m_dir.reset();
}

bool TstTwoWaySms::settle(const std::function<bool()>& cond, int maxTicks)
{
    return tickDeviceUntil(*m_device, cond, maxTicks, [this] { m_twoWay->tick(); });
}

QStringList TstTwoWaySms::sentTo(const QByteArray& number) const
{
    QStringList texts;
    for (const QByteArray& body : m_sim->accepted()) {
        const auto sms = DecodeSmsSubmit(body);
        if (sms && sms->number == QString::fromLatin1(number)) texts << sms->text;
    }
    for (const auto& [to, text] : m_sim->textMessages())
        if (to == number) texts << QString::fromLatin1(text);
    return texts;
}

QString TstTwoWaySms::file(const char16_t* name) const
{
    // The audit file is appended to on the modem's writer thread.
    if (m_device && m_device->writer()) m_device->writer()->drain();
    QFile f(m_dir->filePath(QString::fromUtf16(name)));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QStringDecoder("windows-1251").decode(f.readAll());
}

void TstTwoWaySms::anAlarmIsAcknowledgedByReply()
{
    QSignalSpy acked(m_twoWay.get(), &TwoWaySms::acknowledged);
    // What a restart would find in the spool at the moment the reply is acted on (the alarm SMS's
    // status report, dealt with on its own, left aside).
    QStringList spooledWhenActing;
    const auto acting = connect(m_twoWay.get(), &TwoWaySms::acknowledged, this, [&] {
        const QString folder = m_device->inbox()->folder();
        const auto reply = [](const InboxMessage& m) { return !m.report; };
        for (const InboxMessage& m : Inbox(folder).all())
            if (reply(m)) spooledWhenActing << m.verdict;
        const QList<InboxMessage> ready = Inbox(folder).takeReady(m_now.toUTC());
        spooledWhenActing << QString::number(std::count_if(ready.begin(), ready.end(), reply));
    });
    QCOMPARE(m_twoWay->notify("T1", QString::fromLatin1(kA), QStringLiteral("Авария T1")).kind,
             SmsStatus::Kind::Stored);
    QCOMPARE(m_twoWay->ackState("T1"), QStringLiteral("ожидает"));
    QVERIFY(settle([this] { return sentTo(kA).size() == 1; }));
    QVERIFY(sentTo(kA)[0].startsWith(QStringLiteral("Авария T1 Код: ")));

    m_sim->deliverText("89160000001", QStringLiteral("ACK ") + codeTo(kA));
    // The confirmation goes back to the number the reply came from.
    QVERIFY(settle([&] { return !acked.isEmpty() && sentTo("89160000001").size() == 1; }));
    QCOMPARE(acked.first().at(1).toString(), QString::fromLatin1(kA));
    // The status page names a channel's own number masked.
    QCOMPARE(m_twoWay->ackState("T1"), QStringLiteral("подтверждено (+7916*****01)"));
    QCOMPARE(sentTo("89160000001")[0], QStringLiteral("Подтверждено: T1."));
    QVERIFY(file(AlarmReportFileName).contains(QStringLiteral("подтверждено: канал T1, +79160000001")));
    const QString audit = file(AckAuditFileName);
    QVERIFY(audit.contains(QStringLiteral("уведомление +79160000001: канал T1")));
    QVERIFY(audit.contains(QStringLiteral("входящее от 89160000001: ACK")));
    QCOMPARE(m_twoWay->received().size(), 1);
    QVERIFY(m_twoWay->received()[0].verdict.startsWith(QStringLiteral("подтверждено")));
    QVERIFY(settle([this] { return m_sim->storedIncoming() == 0 && m_device->atDialogue()->count() == 0; }));
    disconnect(acting);
    // A restart at that moment would hand the reply out again, to be looked up in the open alarms.
    QCOMPARE(spooledWhenActing, QStringList({QStringLiteral("обрабатывается"), QStringLiteral("1")}));
}

void TstTwoWaySms::aReplyFromAnotherNumberIsRefused()
{
    QSignalSpy acked(m_twoWay.get(), &TwoWaySms::acknowledged);
    m_twoWay->notify("T1", QString::fromLatin1(kA), QStringLiteral("Alarm T1"));
    QVERIFY(settle([this] { return sentTo(kA).size() == 1; }));
    m_sim->deliverText(kB, codeTo(kA));
    QVERIFY(settle([this] { return sentTo(kB).size() == 1; }));
    QCOMPARE(sentTo(kB)[0], QStringLiteral("Код не принят."));
    QVERIFY(acked.isEmpty());
    QVERIFY(file(AckAuditFileName).contains(QStringLiteral("отказ: код другого номера")));
}

void TstTwoWaySms::escalationOverThreeNumbersSecondAcknowledges()
{
    QSignalSpy acked(m_twoWay.get(), &TwoWaySms::acknowledged);
    m_twoWay->notify("T1", QStringLiteral("@duty"), QStringLiteral("Alarm T1"));
    QVERIFY(settle([this] { return sentTo(kA).size() == 1; }));
    m_now = m_now.addSecs(10 * 60);
    QVERIFY(settle([this] { return sentTo(kB).size() == 1; }));
    m_sim->deliverText(kB, codeTo(kB));
    QVERIFY(settle([&] { return !acked.isEmpty(); }));
    m_now = m_now.addSecs(30 * 60);
    QVERIFY(settle([this] { return m_device->atDialogue()->count() == 0; }));
    QVERIFY(sentTo(kC).isEmpty());
    QVERIFY(
        file(AlarmReportFileName).contains(QStringLiteral("эскалация: канал T1, уведомлен +79160000002")));
}

void TstTwoWaySms::anExhaustedRosterIsNoOneNotified()
{
    QSignalSpy unnotified(m_twoWay.get(), &TwoWaySms::unnotified);
    m_twoWay->notify("T1", QStringLiteral("@duty"), QStringLiteral("Alarm T1"));
    for (const QByteArray& n : {kA, kB, kC}) {
        QVERIFY(settle([&] { return sentTo(n).size() == 1; }));
        m_now = m_now.addSecs(10 * 60);
    }
    QVERIFY(settle([&] { return !unnotified.isEmpty(); }));
    QCOMPARE(unnotified.first().at(0).toString(), QStringLiteral("T1"));
    QVERIFY(file(AlarmReportFileName).contains(QStringLiteral("никто не уведомлен: канал T1")));
    QVERIFY(m_twoWay->desk().unnotified("T1"));
    QCOMPARE(m_twoWay->ackState("T1"), QStringLiteral("никто не уведомлен"));
}

void TstTwoWaySms::aDeliveryReportMarksTheSmsDelivered()
{
    m_twoWay->notify("T1", QString::fromLatin1(kA), QStringLiteral("Alarm T1"));
    QVERIFY(settle(
        [this] { return file(AckAuditFileName).contains(QStringLiteral("доставлено +79160000001")); }));

    // An undeliverable report moves the roster on at once.
    m_sim->setDeliveryStatus(0x46);
    m_twoWay->notify("T2", QStringLiteral("@duty"), QStringLiteral("Alarm T2"));
    QVERIFY(settle([this] { return sentTo(kB).size() == 1; }));
    QVERIFY(file(AckAuditFileName).contains(QStringLiteral("не доставлено +79160000001")));

    // The outbox keeps what was sent, with the network's word on it (T2 failed to all three).
    const QString outbox = m_device->outbox()->folder();
    QList<OutboxMessage> sent;
    QVERIFY(settle([&] {
        sent = Outbox::sentMessages(outbox);
        return sent.size() == 4 && std::all_of(sent.begin(), sent.end(), [](const OutboxMessage& m) {
                   return m.delivered.isValid() || !m.deliveryError.isEmpty();
               });
    }));
    const auto find = [&](const QByteArray& number, const QString& text) {
        return *std::find_if(sent.begin(), sent.end(), [&](const OutboxMessage& m) {
            return m.number == QString::fromLatin1(number) && m.text.startsWith(text);
        });
    };
    const OutboxMessage delivered = find(kA, QStringLiteral("Alarm T1"));
    QCOMPARE(delivered.sent, m_now.toUTC());
    QVERIFY(delivered.delivered.isValid());
    QVERIFY(delivered.deliveryError.isEmpty());
    const OutboxMessage refused = find(kA, QStringLiteral("Alarm T2"));
    QCOMPARE(refused.deliveryError, QStringLiteral("отказ сети, статус 70"));
    QVERIFY(!refused.delivered.isValid());
}

void TstTwoWaySms::theWebPageAcknowledges_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("said");
    QTest::newRow("open alarm") << true << 0 << true << QStringLiteral("подтверждено: канал T1");
    QTest::newRow("no alarm") << false << 0 << false << QStringLiteral("нет открытой тревоги");
    QTest::newRow("no such row") << true << 1 << false << QStringLiteral("нет канала");
}

// An acknowledgment from the web page goes into the same audit file and report as one by SMS,
// with the login user as who acknowledged, and stops the roster.
void TstTwoWaySms::theWebPageAcknowledges()
{
    QFETCH(bool, open);
    QFETCH(int, row);
    QFETCH(bool, accepted);
    QFETCH(QString, said);
    m_channels->append(ChannelRow::newChannel(QStringLiteral("T1"), QStringLiteral("0:00:00")));
    if (open) m_twoWay->notify("T1", QStringLiteral("@duty"), QStringLiteral("Alarm T1"));
    QString reason;
    QCOMPARE(m_twoWay->acknowledgeRow(row, QStringLiteral("operator"), &reason), accepted);
    QCOMPARE(reason, said);
    if (!accepted) return;
    QCOMPARE(m_twoWay->ackState("T1"), QStringLiteral("подтверждено (веб operator)"));
    QVERIFY(file(AckAuditFileName)
                .contains(QStringLiteral("подтверждение веб operator: подтверждено: канал T1")));
    QVERIFY(file(AlarmReportFileName).contains(QStringLiteral("подтверждено: канал T1, веб operator")));
    QVERIFY(!m_twoWay->acknowledgeRow(row, QStringLiteral("operator"), &reason));
    QCOMPARE(reason, QStringLiteral("уже подтверждено (веб operator)"));
    m_now = m_now.addSecs(30 * 60);
    m_twoWay->tick();
    QVERIFY(settle([this] { return m_device->atDialogue()->count() == 0; }));
    QVERIFY(sentTo(kB).isEmpty());
}

void TstTwoWaySms::openAlarmsOutliveARestart_data()
{
    QTest::addColumn<bool>("reply");
    QTest::newRow("a reply with the code acknowledges") << true;
    QTest::newRow("the roster goes on") << false;
}

// The codes given out, who was told and the roster's next step are read back at start-up.
void TstTwoWaySms::openAlarmsOutliveARestart()
{
    QFETCH(bool, reply);
    QSignalSpy acked(m_twoWay.get(), &TwoWaySms::acknowledged);
    m_twoWay->notify("T1", QStringLiteral("@duty"), QStringLiteral("Alarm T1"));
    QVERIFY(settle([this] { return sentTo(kA).size() == 1 && m_device->waitingCount() == 0; }));
    restart();
    QCOMPARE(m_twoWay->ackState("T1"), QStringLiteral("ожидает"));
    QCOMPARE(m_twoWay->desk().openUnacknowledged(), 1);
    if (reply) {
        QSignalSpy ackedNow(m_twoWay.get(), &TwoWaySms::acknowledged);
        m_sim->deliverText(kA, codeTo(kA));
        QVERIFY(settle([&] { return !ackedNow.isEmpty() && sentTo(kA).size() == 2; }));
        QCOMPARE(sentTo(kA)[1], QStringLiteral("Подтверждено: T1."));
        QCOMPARE(m_twoWay->ackState("T1"), QStringLiteral("подтверждено (duty)"));
        // And it stays acknowledged over the next restart.
        restart();
        QCOMPARE(m_twoWay->ackState("T1"), QStringLiteral("подтверждено (duty)"));
        m_now = m_now.addSecs(30 * 60);
        QVERIFY(settle([this] { return m_device->atDialogue()->count() == 0; }));
        QVERIFY(sentTo(kB).isEmpty());
    } else {
        m_now = m_now.addSecs(10 * 60);
        QVERIFY(settle([this] { return sentTo(kB).size() == 1; }));
        // The next person is told with a code of their own.
        QVERIFY(codeTo(kB) != codeTo(kA));
        QVERIFY(file(AlarmReportFileName).contains(QStringLiteral("эскалация: канал T1, уведомлен +79160000002")));
    }
}

void TstTwoWaySms::aDamagedOpenAlarmsFileIsSetAside()
{
    m_twoWay->notify("T1", QString::fromLatin1(kA), QStringLiteral("Alarm T1"));
    QVERIFY(settle([this] { return sentTo(kA).size() == 1 && m_device->waitingCount() == 0; }));
    m_twoWay.reset();
    const QString path = m_dir->filePath(QString::fromUtf16(TwoWaySms::kStateFile));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("{\"nextId\": 2, \"alarms\": [{\"id\": ");
    f.close();
    m_device->closePort();
    m_device.reset();
    start();
    QCOMPARE(m_twoWay->desk().openUnacknowledged(), 0);
    QVERIFY(!QFile::exists(path));
    const QStringList aside =
        QDir(m_dir->path()).entryList({QString::fromUtf16(TwoWaySms::kStateFile) + QStringLiteral(".damaged-*")});
    QCOMPARE(aside.size(), 1);
    // A reply with the lost code is refused, as any unknown one.
    m_sim->deliverText(kA, codeTo(kA));
    QVERIFY(settle([this] { return sentTo(kA).size() == 2; }));
    QCOMPARE(sentTo(kA)[1], QStringLiteral("Код не принят."));
}

// A stop in the middle of a burst of replies: those marked in the inbox are acted on before the
// gateway goes, the others after the restart, each once.
void TstTwoWaySms::aStopInABurstLosesAndDoublesNothing()
{
    constexpr int kCount = 12;
    // (From three numbers: one number's wrong codes would be cut off after ten.)
    for (int i = 0; i < kCount; ++i)
        m_sim->deliverText(QList<QByteArray>{kA, kB, kC}.at(i % 3), QStringLiteral("ACK %1").arg(1000 + i));
    const QString inbox = m_device->inbox()->folder();
    const auto verdicts = [&] {
        QStringList out;
        for (const InboxMessage& m : Inbox(inbox).all())
            if (!m.report) out << m.verdict; // (the refusal's status report may be there too)
        return out;
    };
    QVERIFY(settle([&] { return verdicts().size() == kCount; }));
    m_twoWay.reset();
    QVERIFY2(!verdicts().contains(QStringLiteral("обрабатывается")), qPrintable(verdicts().join(u'|')));
    const auto received = [this] { return file(AckAuditFileName).count(QStringLiteral("входящее от")); };
    restart();
    QVERIFY(settle([&] { return received() == kCount && !verdicts().contains(QString()); }));
    QVERIFY(settle([this] { return m_device->atDialogue()->count() == 0; }));
    QCOMPARE(received(), kCount);
    for (const QString& v : verdicts())
        QVERIFY2(v.startsWith(QStringLiteral("отказ: код неизвестен")), qPrintable(v));
}

QMap<QString, QByteArray> TstTwoWaySms::cut() const
{
    QMap<QString, QByteArray> files;
    const QDir root(m_dir->path());
    QDirIterator it(m_dir->path(), QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly)) files.insert(root.relativeFilePath(f.fileName()), f.readAll());
    }
    return files;
}

void TstTwoWaySms::put(const QMap<QString, QByteArray>& files)
{
    const QDir root(m_dir->path());
    for (const QString& path : cut().keys())
        QVERIFY(QFile::remove(root.filePath(path)));
    for (auto it = files.begin(); it != files.end(); ++it) {
        QVERIFY(QDir().mkpath(QFileInfo(root.filePath(it.key())).path()));
        QFile f(root.filePath(it.key()));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(it.value());
    }
}

void TstTwoWaySms::startAfterCut(const QMap<QString, QByteArray>& files)
{
    m_twoWay.reset();
    m_device->closePort();
    m_device.reset();
    put(files);
    m_sim->clearRecords();
    start();
}

// Strangers, and a sender the network marks alphanumeric whatever digits it holds, neither
// acknowledge nor get an answer.
void TstTwoWaySms::strangersAndNamedSendersAreNotAnswered()
{
    m_twoWay->notify("T1", QString::fromLatin1(kA), QStringLiteral("Alarm T1"));
    QVERIFY(settle([this] { return sentTo(kA).size() == 1 && m_device->waitingCount() == 0; }));
    const QString code = codeTo(kA);
    m_sim->deliverSms(incomingpdus::withAlphanumericSender(ModemSim::deliverPdus(kA, code).first(), "79160000001"));
    m_sim->deliverText("+79990000000", code);
    m_sim->deliverText("+79990000000", QStringLiteral("STATUS"));
    QVERIFY(settle([this] { return m_twoWay->received().size() == 3 && m_device->atDialogue()->count() == 0; }));
    for (const TwoWaySms::Received& r : m_twoWay->received())
        QCOMPARE(r.verdict, r.number == QStringLiteral("79160000001")
                                ? QStringLiteral("буквенный отправитель, без ответа")
                                : QStringLiteral("неизвестный номер, без ответа"));
    QCOMPARE(m_twoWay->ackState("T1"), QStringLiteral("ожидает"));
    QCOMPARE(sentTo("79160000001").size() + sentTo("+79990000000").size(), 0);
    QCOMPARE(sentTo(kA).size(), 1);
    QCOMPARE(m_device->waitingCount(), 0);
}

// A power cut right after the alarm SMS is stored finds its code on disk: the SMS goes out after
// the restart, and a reply with its code acknowledges.
void TstTwoWaySms::anAlarmCodeIsOnDiskBeforeItsSms()
{
    // The writer thread is held, so nothing it would write lands before the cut.
    QSemaphore holding, release;
    m_device->writer()->post([&] {
        holding.release();
        release.acquire();
    });
    holding.acquire();
    QCOMPARE(m_twoWay->notify("T1", QStringLiteral("@duty"), QStringLiteral("Alarm T1")).kind,
             SmsStatus::Kind::Stored);
    const QMap<QString, QByteArray> files = cut();
    release.release();
    QVERIFY(settle([this] { return m_device->waitingCount() == 0 && m_device->atDialogue()->count() == 0; }));
    QString code;
    for (auto it = files.begin(); it != files.end(); ++it)
        if (it.key().startsWith(QStringLiteral("outbox/")) && it.value().contains("Alarm T1"))
            code = QString::fromUtf8(it.value()).section(QStringLiteral("Код: "), 1).left(4);
    QCOMPARE(code.size(), 4);
    QVERIFY2(files.value(QString::fromUtf16(TwoWaySms::kStateFile)).contains(code.toLatin1()),
             "the code is not on disk");

    startAfterCut(files);
    QVERIFY(settle([this] { return sentTo(kA).size() == 1; }));
    QCOMPARE(codeTo(kA), code);
    QSignalSpy ackedNow(m_twoWay.get(), &TwoWaySms::acknowledged);
    m_sim->deliverText(kA, code);
    QVERIFY(settle([&] { return !ackedNow.isEmpty() && sentTo(kA).size() == 2; }));
    QCOMPARE(sentTo(kA)[1], QStringLiteral("Подтверждено: T1."));
}

void TstTwoWaySms::aMarkedReplyIsLookedUpAfterARestart_data()
{
    QTest::addColumn<bool>("recorded");
    QTest::addColumn<bool>("confirmationStored");
    QTest::newRow("acknowledgment recorded, confirmation stored") << true << true;
    QTest::newRow("acknowledgment recorded, no confirmation yet") << true << false;
    QTest::newRow("nothing recorded yet") << false << false;
}

// A reply marked "обрабатывается" when the power went: the open alarms file says whether it
// acknowledged. Either way the alarm ends acknowledged, its confirmation goes out once, and the
// roster stops.
void TstTwoWaySms::aMarkedReplyIsLookedUpAfterARestart()
{
    QFETCH(bool, recorded);
    QFETCH(bool, confirmationStored);
    m_twoWay->notify("T1", QStringLiteral("@duty"), QStringLiteral("Alarm T1"));
    QVERIFY(settle([this] {
        return file(AckAuditFileName).contains(QStringLiteral("доставлено +79160000001")) &&
               m_device->waitingCount() == 0 && m_device->atDialogue()->count() == 0;
    }));
    const QMap<QString, QByteArray> beforeReply = cut();

    // What a cut leaves the moment the reply took effect (the confirmation stored, the reply's
    // verdict not written yet).
    QMap<QString, QByteArray> files;
    connect(m_twoWay.get(), &TwoWaySms::acknowledged, this, [&] { files = cut(); });
    m_sim->deliverText(kA, codeTo(kA));
    QVERIFY(settle([&] {
        return !files.isEmpty() && m_device->waitingCount() == 0 && m_device->atDialogue()->count() == 0;
    }));
    const QString stateFile = QString::fromUtf16(TwoWaySms::kStateFile);
    if (recorded)
        QVERIFY2(files.value(stateFile).contains("\"acked\": true"), "the acknowledgment is not on disk");
    QStringList marked;
    for (auto it = files.begin(); it != files.end(); ++it)
        if (it.key().startsWith(QStringLiteral("inbox/")) && it.value().contains(QStringLiteral("обрабатывается").toUtf8()))
            marked << it.key();
    QCOMPARE(marked.size(), 1);
    if (!confirmationStored) {
        for (const QString& path : files.keys())
            if (path.startsWith(QStringLiteral("outbox/")) && files[path].contains("Подтверждено"))
                files.remove(path);
    }
    if (!recorded) files[stateFile] = beforeReply.value(stateFile);

    startAfterCut(files);
    QVERIFY(settle([this] {
        return m_twoWay->ackState("T1").startsWith(QStringLiteral("подтверждено")) && !m_twoWay->received().isEmpty() &&
               !sentTo(kA).isEmpty() && m_device->waitingCount() == 0 && m_device->atDialogue()->count() == 0;
    }));
    QCOMPARE(sentTo(kA), QStringList{QStringLiteral("Подтверждено: T1.")});
    QVERIFY(m_twoWay->received().last().verdict.startsWith(QStringLiteral("подтверждено")));
    m_now = m_now.addSecs(30 * 60);
    QVERIFY(settle([this] { return m_device->atDialogue()->count() == 0; }));
    QVERIFY(sentTo(kB).isEmpty());
    QCOMPARE(sentTo(kA).size(), 1);
    // Every message, the reply and the status reports since, ends with a verdict of its own.
    QVERIFY(settle([this] {
        m_device->writer()->drain();
        const QList<InboxMessage> all = Inbox(m_device->inbox()->folder()).all();
        return std::none_of(all.begin(), all.end(), [](const InboxMessage& m) {
            return m.verdict.isEmpty() || m.verdict == QStringLiteral("обрабатывается");
        });
    }));
}

// A channel that stays out over restarts raises its alarm again at each start: it joins the open
// one, with no new code and no new SMS, until that one is acknowledged.
void TstTwoWaySms::aChannelStillOutJoinsItsOpenAlarmOverRestarts()
{
    QCOMPARE(m_twoWay->notify("T1", QStringLiteral("@duty"), QStringLiteral("Alarm T1")).kind,
             SmsStatus::Kind::Stored);
    QVERIFY(settle([this] { return sentTo(kA).size() == 1 && m_device->waitingCount() == 0; }));
    for (int round = 0; round < 3; ++round) {
        restart();
        const SmsStatus again = m_twoWay->notify("T1", QStringLiteral("@duty"), QStringLiteral("Alarm T1 again"));
        QCOMPARE(again.kind, SmsStatus::Kind::Refused);
        QCOMPARE(again.reason, QStringLiteral("тревога уже открыта"));
        QCOMPARE(m_twoWay->desk().openUnacknowledged(), 1);
    }
    QVERIFY(settle([this] { return m_device->atDialogue()->count() == 0; }));
    QCOMPARE(sentTo(kA).size(), 1);
    // Acknowledged with the one code: a later alarm is a new one.
    QSignalSpy acked(m_twoWay.get(), &TwoWaySms::acknowledged);
    m_sim->deliverText(kA, codeTo(kA));
    QVERIFY(settle([&] { return !acked.isEmpty(); }));
    QCOMPARE(m_twoWay->notify("T1", QStringLiteral("@duty"), QStringLiteral("Alarm T1 later")).kind,
             SmsStatus::Kind::Stored);
    QVERIFY(file(AckAuditFileName).contains(QStringLiteral("тревога присоединена к открытой: канал T1")));
}

// STATUS with many open alarms comes back as one long SMS in parts, the rest counted.
void TstTwoWaySms::statusIsOneLongSms()
{
    // (Open, though their number takes no SMS.)
    for (int i = 0; i < 30; ++i)
        m_twoWay->notify(QStringLiteral("Tank.Level.%1").arg(i), QStringLiteral("-"), QStringLiteral("Alarm"));
    QCOMPARE(m_twoWay->desk().openUnacknowledged(), 30);
    m_sim->deliverText(kA, QStringLiteral("STATUS"));
    QList<DecodedSms> parts;
    QVERIFY(settle([&] {
        parts.clear();
        for (const QByteArray& body : m_sim->accepted())
            if (const auto sms = DecodeSmsSubmit(body); sms && sms->number == QString::fromLatin1(kA))
                parts << *sms;
        return !parts.isEmpty() && parts.size() == parts.first().total;
    }));
    QVERIFY(parts.size() > 1);
    QVERIFY(parts.size() <= 4);
    const std::optional<QString> text = JoinSmsParts(parts);
    QVERIFY(text);
    QVERIFY2(text->startsWith(QStringLiteral("Tank.Level.0: не подтв.; Tank.Level.1: не подтв.")), qPrintable(*text));
    QVERIFY2(text->contains(QStringLiteral("; и ещё ")), qPrintable(*text));
}

// The PIN a reply carries is in no file once the reply has its verdict; the audit file and the
// inbox are the owner's only.
void TstTwoWaySms::pinsStayOutOfFiles()
{
    m_ack.rosters = {{QStringLiteral("duty"), {{kA, QStringLiteral("4711")}}, 10min, 1}};
    restart();
    QSignalSpy acked(m_twoWay.get(), &TwoWaySms::acknowledged);
    m_twoWay->notify("T1", QStringLiteral("@duty"), QStringLiteral("Alarm T1"));
    QVERIFY(settle([this] { return sentTo(kA).size() == 1; }));
    m_sim->deliverText(kA, QStringLiteral("4711 ACK ") + codeTo(kA));
    QVERIFY(settle([&] { return !acked.isEmpty() && sentTo(kA).size() == 2; }));
    QCOMPARE(m_twoWay->received().last().text, QStringLiteral("**** ACK ") + codeTo(kA));
    m_device->writer()->drain();
    const auto others = QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                        QFileDevice::WriteOther;
    QVERIFY(file(AckAuditFileName).contains(QStringLiteral("**** ACK ")));
    QVERIFY(!(QFile(m_dir->filePath(QString::fromUtf16(AckAuditFileName))).permissions() & others));
    // The reply as it came (its raw PDU holds the PIN too).
    const QByteArray replyPdu = ModemSim::deliverPdus(kA, QStringLiteral("4711 ACK ") + codeTo(kA)).first();
    const QMap<QString, QByteArray> files = cut();
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it.key().startsWith(QStringLiteral("inbox/")))
            QVERIFY2(!(QFile(m_dir->filePath(it.key())).permissions() & others), qPrintable(it.key()));
        QVERIFY2(!it.value().contains(replyPdu), qPrintable(it.key()));
        const QString text = QStringDecoder("windows-1251").decode(it.value()) + QString::fromUtf8(it.value());
        QVERIFY2(!text.contains(QStringLiteral("4711 ACK")), qPrintable(it.key()));
    }
}

QTEST_GUILESS_MAIN(TstTwoWaySms)
#include "tst_twowaysms.moc"
