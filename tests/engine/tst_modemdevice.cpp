// The modem device on the simulator's pseudo-terminal: its states, what it reports, and an SMS.
#include "engine/modemdevice.h"
#include "modem/atdialogue.h"
#include "modemsim.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using State = ModemDevice::State;
using namespace std::chrono_literals;

class TstModemDevice : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void switchOnReportsReadyAndTheModemsAnswers();
    void aPulledModemIsLostAndComesBack();
    void aPortMissingAtSwitchOnIsTriedAgain();
    void anSmsGoesOutThroughTheOutbox();
    void refusedNumbersSayWhy_data();
    void refusedNumbersSayWhy();
    void aCallButtonWaitsForTheSmsBeingSent_data();
    void aCallButtonWaitsForTheSmsBeingSent();
    void aPduSendEndsInTextMode();

private:
    // Ticks until cond holds; after each tick it waits for the modem's answer when a command is out.
    bool tickUntil(const std::function<bool()>& cond, int maxTicks = 100);
    QList<State> states() const;

    // These are held by pointer so init and cleanup rebuild them for every test. Cleanup drops the
    // spy before the device, the device before the simulator whose terminal it opened, and the
    // directory last.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ModemSim> m_sim;
    std::unique_ptr<ModemDevice> m_device;
    std::unique_ptr<QSignalSpy> m_states;
    // The device reads the steady clock from this field, so a test moves time forward by adding to
    // it.
    ModemDevice::SteadyClock::time_point m_steady;
};

void TstModemDevice::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_sim = std::make_unique<ModemSim>();
    m_sim->setLink(m_dir->filePath(QStringLiteral("modem")));
    m_sim->setOperator("MegaFon");
    m_sim->setSignal("17,99");
    m_sim->setLaterDelay(0);
    QVERIFY(m_sim->open());
    m_steady = ModemDevice::SteadyClock::time_point{} + 1h;
    m_device = std::make_unique<ModemDevice>(
        nullptr, [] { return QDateTime(QDate(2026, 12, 13), QTime(10, 0), Qt::UTC); },
        [this] { return m_steady; });
    // The spy is made before create and switchOn, so it records every state change from the start.
    m_states = std::make_unique<QSignalSpy>(m_device.get(), &ModemDevice::stateChanged);
    m_device->create(m_dir->filePath(QStringLiteral("outbox")));
    m_device->setPortName(m_sim->link());
    m_device->setPin(QStringLiteral("1234"));
}

void TstModemDevice::cleanup()
{
    m_states.reset();
    m_device.reset();
    m_sim.reset();
    m_dir.reset();
}

bool TstModemDevice::tickUntil(const std::function<bool()>& cond, int maxTicks)
{
    // The condition is checked before each tick, and once more after the last one, so a condition
    // that already holds costs no tick.
    for (int i = 0; i < maxTicks; ++i) {
        if (cond()) return true;
        m_device->tick();
        const AtDialogue* dialogue = m_device->atDialogue();
        // The wait happens only while a command is outstanding and the port is open. Once the
        // modem is unplugged, the port is closed and nothing would ever arrive.
        if (dialogue && dialogue->count() > 0 && m_device->port().isOpen())
            QTest::qWaitFor([this] { return m_device->port().bytesAvailable() > 0; }, 5000);
    }
    return cond();
}

QList<State> TstModemDevice::states() const
{
    QList<State> list;
    // The first argument of each emission is the new state.
    for (const QList<QVariant>& args : *m_states)
        list << args.at(0).value<State>();
    return list;
}

void TstModemDevice::switchOnReportsReadyAndTheModemsAnswers()
{
    QSignalSpy operators(m_device.get(), &ModemDevice::operatorChanged);
    QSignalSpy levels(m_device.get(), &ModemDevice::signalLevel);
    m_device->switchOn();
    // switchOn reaches Opening and then Ready on its own, before any tick.
    QCOMPARE(states(), (QList<State>{State::Opening, State::Ready}));
    QVERIFY(tickUntil([&] { return !operators.isEmpty() && !levels.isEmpty(); }));
    QVERIFY(operators.first().at(0).toString().contains(QStringLiteral("MegaFon")));
    // The reported level is SignalImage of the first number in the simulator's "17,99" answer.
    QCOMPARE(levels.first().at(0).toInt(), SignalImage(17));
    QVERIFY(m_sim->simReady());

    QSignalSpy cleared(m_device.get(), &ModemDevice::consoleCleared);
    m_device->switchOff();
    QCOMPARE(states().last(), State::Off);
    // Switching off clears the console exactly once.
    QCOMPARE(cleared.size(), 1);
}

void TstModemDevice::aPulledModemIsLostAndComesBack()
{
    QSignalSpy failures(m_device.get(), &ModemDevice::failure);
    QSignalSpy news(m_device.get(), &ModemDevice::status);
    m_device->switchOn();
    // The test waits until the dialogue is idle, so the unplug falls between commands.
    QVERIFY(tickUntil([this] { return m_device->atDialogue()->count() == 0; }));

    m_sim->unplug();
    // Losing the port must be noticed within five ticks.
    QVERIFY(tickUntil([this] { return m_device->state() == State::Lost; }, 5));
    QVERIFY(!m_device->port().isOpen());
    QCOMPARE(failures.size(), 1);
    QVERIFY(failures.first().at(0).toString().startsWith(QStringLiteral("Модем отключён от порта")));

    QVERIFY(m_sim->replug());
    // Replugging alone is not enough: the device reopens only after kReopenEvery has passed on the
    // steady clock, and adding that interval brings on Retrying at the next tick.
    m_device->tick();
    QCOMPARE(m_device->state(), State::Lost); // the next attempt comes after 5 s
    m_steady += ModemWatchdog::kReopenEvery;
    m_device->tick();
    QCOMPARE(m_device->state(), State::Retrying);
    QVERIFY(tickUntil([this] { return m_device->state() == State::Ready; }));
    QCOMPARE(news.last().at(0).toString(), QStringLiteral("Модем снова на связи."));
    QCOMPARE(states(),
             (QList<State>{State::Opening, State::Ready, State::Lost, State::Retrying, State::Ready}));
}

void TstModemDevice::aPortMissingAtSwitchOnIsTriedAgain()
{
    QSignalSpy failures(m_device.get(), &ModemDevice::failure);
    // With the port absent, switchOn goes from Opening to Lost, yet the device stays switched on,
    // so the reopen timer still applies.
    m_device->setPortName(m_dir->filePath(QStringLiteral("absent")));
    m_device->switchOn();
    QCOMPARE(states(), (QList<State>{State::Opening, State::Lost}));
    QVERIFY(m_device->isOn());
    QCOMPARE(failures.size(), 1);
    QVERIFY(failures.first().at(0).toString().startsWith(QStringLiteral("Порт модема не открывается")));

    m_device->setPortName(m_sim->link());
    m_steady += ModemWatchdog::kReopenEvery;
    m_device->tick();
    QCOMPARE(m_device->state(), State::Retrying);
    QVERIFY(tickUntil([this] { return m_device->state() == State::Ready; }));
}

void TstModemDevice::anSmsGoesOutThroughTheOutbox()
{
    QSignalSpy counts(m_device.get(), &ModemDevice::outboxChanged);
    QSignalSpy lines(m_device.get(), &ModemDevice::consoleLine);
    m_device->switchOn();
    // The message is stored in the outbox and counted there at once; the count goes back to 0 once
    // the ticks have sent it.
    const SmsStatus status = m_device->sendSms(QStringLiteral("+79001234567"), QStringLiteral("Авария"));
    QCOMPARE(status.kind, SmsStatus::Kind::Stored);
    QCOMPARE(counts.last(), (QList<QVariant>{1, 0}));
    QCOMPARE(lines.last().at(0).toString(), QStringLiteral("Отправляем..."));
    QVERIFY(tickUntil([this] { return m_device->waitingCount() == 0; }));
    QCOMPARE(counts.last(), (QList<QVariant>{0, 0}));
    QCOMPARE(m_sim->accepted().size(), 1);
}

void TstModemDevice::refusedNumbersSayWhy_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("line");
    // Each of these numbers is refused before anything is queued. The refusal gives one console
    // line quoting the number, and the waiting count stays 0.
    QTest::newRow("21 digits") << QStringLiteral("123456789012345678901")
                               << QStringLiteral(
                                      "Номер \"123456789012345678901\" не принят: SMS не отправлено.");
    // A number carrying a quote and a line break followed by another command is refused as a
    // whole.
    QTest::newRow("a command riding along")
        << QStringLiteral("123\"\r\nATD1;")
        << QStringLiteral("Номер \"123\"\r\nATD1;\" не принят: SMS не отправлено.");
    QTest::newRow("empty") << QString() << QStringLiteral("Номер \"\" не принят: SMS не отправлено.");
}

void TstModemDevice::refusedNumbersSayWhy()
{
    QFETCH(QString, number);
    QFETCH(QString, line);
    QSignalSpy lines(m_device.get(), &ModemDevice::consoleLine);
    const SmsStatus status = m_device->sendSms(number, QStringLiteral("text"));
    QCOMPARE(status.kind, SmsStatus::Kind::Refused);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.first().at(0).toString(), line);
    QCOMPARE(m_device->waitingCount(), 0);
}

void TstModemDevice::aCallButtonWaitsForTheSmsBeingSent_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("atReport"); // clicked while the report is awaited, else the prompt
    QTest::addColumn<QByteArray>("command");
    // Each button is pressed at two points of a text-mode send: while the prompt is awaited, and
    // while the send report is awaited.
    for (const bool atReport : {false, true}) {
        const char* when = atReport ? ", awaiting the report" : ", awaiting the prompt";
        QTest::addRow("reset%s", when) << "reset" << atReport << QByteArray("ATH\r\n");
        QTest::addRow("call%s", when) << "call" << atReport << QByteArray("ATD+79007654321;\r\n");
        QTest::addRow("redial%s", when) << "redial" << atReport << QByteArray("ATDL\r\n");
    }
}

void TstModemDevice::aCallButtonWaitsForTheSmsBeingSent()
{
    QFETCH(QString, button);
    QFETCH(bool, atReport);
    QFETCH(QByteArray, command);
    // A modem that aborts a send on any byte before its report, as the manuals describe.
    m_sim->setStrict(atReport);
    m_device->switchOn();
    QVERIFY(tickUntil([this] { return m_device->atDialogue()->count() == 0; }));
    // A delay of -1 holds the simulator's later answers, so the send stays waiting for its report
    // until releaseLater is called below.
    if (atReport) m_sim->setLaterDelay(-1);
    m_device->sendSms(QStringLiteral("+79001234567"), QStringLiteral("Pump 3 stopped"));
    const AtAwait moment = atReport ? AtAwait::SmsReport : AtAwait::Prompt;
    QVERIFY(tickUntil([&] {
        const std::optional<AtEntry> out = m_device->atDialogue()->inFlight();
        return out && awaitFor(out->bytes) == moment;
    }));
    // The transmissions are counted before the button is pressed, so that only what follows is
    // checked.
    const int before = int(m_sim->transmissions().size());

    if (button == "reset")
        m_device->hangUp();
    else if (button == "call")
        QVERIFY(m_device->dial(QStringLiteral("+79007654321")));
    else
        m_device->redial();
    m_sim->setLaterDelay(0);
    m_sim->releaseLater();
    QVERIFY(tickUntil([this] { return m_device->waitingCount() == 0 && m_device->atDialogue()->count() == 0; }));

    const QList<QPair<QByteArray, QByteArray>> texts{{"+79001234567", "Pump 3 stopped"}};
    // The text goes out once with no aborted send. The button's command comes last, right after
    // the return to text mode, and the message body ending in Ctrl-Z is sent before both, so the
    // button waited for the send to finish.
    QCOMPARE(m_sim->textMessages(), texts);
    QCOMPARE(m_sim->abortedSends(), 0);
    const QList<QByteArray> after = m_sim->transmissions().mid(before);
    QCOMPARE(after.mid(after.size() - 2), (QList<QByteArray>{"AT+CMGF=1\r\n", command}));
    QVERIFY(m_sim->transmissions().indexOf("Pump 3 stopped\x1a") < m_sim->transmissions().size() - 2);
}

void TstModemDevice::aPduSendEndsInTextMode()
{
    m_device->switchOn();
    QVERIFY(tickUntil([this] { return m_device->atDialogue()->count() == 0; }));
    const int before = int(m_sim->transmissions().size());
    // Cyrillic text is sent as a PDU. The four transmissions begin by switching to PDU mode and
    // end by switching back to text mode, and the simulator is left out of PDU mode.
    m_device->sendSms(QStringLiteral("+79001234567"), QStringLiteral("Насос 3 остановлен"));
    QVERIFY(tickUntil([this] { return m_device->waitingCount() == 0 && m_device->atDialogue()->count() == 0; }));
    QCOMPARE(m_sim->pdus().size(), 1);
    const QList<QByteArray> sent = m_sim->transmissions().mid(before);
    QCOMPARE(sent.size(), 4);
    QCOMPARE(sent.first(), QByteArray("AT+CMGF=0\r\n"));
    QCOMPARE(sent.last(), QByteArray("AT+CMGF=1\r\n"));
    QVERIFY(!m_sim->pduMode());
}

QTEST_GUILESS_MAIN(TstModemDevice)
#include "tst_modemdevice.moc"
