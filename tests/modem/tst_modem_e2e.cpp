/*
 * Runs the modem form against ModemSim through ModemFixture, checking the bytes the simulator
 * received against kSync and kStartUp. A test usually calls switchOn, then tick to move the AT
 * queue on by one entry per reply, settle to let written bytes cross the pseudo-terminal, and
 * drain to run the queue empty while the network's answers are sent. m_now is the clock the
 * fixture reads through a lambda, so tickLater and the loops that move it make simulated time pass
 * for time-outs and the 5 s port retry. init builds a fresh fixture for every test and cleanup
 * drops it, so no state carries over between tests.
 */
#include "settings/inifile.h"
#include "control/ttsms.h"
#include "modem/atdialogue.h"
#include "support/modemfixture.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>

namespace {

// What brings the modem back to its commands before the start-up sequence (an idle modem
// records the ESC with the CR behind it as a line of its own).
const QList<QByteArray> kSync = {"\x1b\r", "AT\r\n"};

// Entries that switch-on queues, in this order. With kSync in front, the PIN command is at index 3
// of kSync + kStartUp, which pinRefusedBeforeItIsSent relies on; unless its PIN field is changed,
// the form sends 1234.
const QList<QByteArray> kStartUp = {
    "AT+CMGF=1\r\n", "AT+CPIN=1234\r\n", "AT+COPS?\r\n", "AT+CSQ\r\n",
    "AT+CGMI\r\n",   "AT+CGMM\r\n",      "AT+CGSN\r\n",  "ATD*111#;\r\n",
};

// A real port that counts the attempts to open it.
class CountingPort final : public SerialPort
{
public:
    explicit CountingPort(int* opens) : m_opens(opens) {}
    // The count goes up before the real open, so failed attempts are counted too, which is what
    // the retry tests rely on.
    bool OpenPort(const QString& name, int inQueue, int outQueue, int baudRate) override
    {
        ++*m_opens;
        return SerialPort::OpenPort(name, inQueue, outQueue, baudRate);
    }

private:
    // Points to a counter owned by the test; the counter must outlive every port made with it.
    int* m_opens;
};

} // namespace

// The modem side of the control end to end: the form's handlers against the modem simulator on
// a pseudo-terminal, with the timer handlers called by the test.
class TstModemE2e : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startUpFillsTheSimConsole_data();
    void startUpFillsTheSimConsole();
    void silentModem();
    void pinRefusedBeforeItIsSent_data();
    void pinRefusedBeforeItIsSent();
    void consolesKeepTheirLastLines();
    void signalPollPausesAndResumes();
    void longReplyMovesThePumpPerChunk();
    void longReplyIsReadWhole();
    void switchingOff();
    void portMissingAtStartIsTriedUntilItComes();
    void uncheckingStopsTheRetries();
    void atConsoleAndLog();
    void smsFromTheConsole_data();
    void smsFromTheConsole();
    void enterOnEmptyTextSendsNothing();
    void listRequests_data();
    void listRequests();
    void callButtons_data();
    void callButtons();
    void callProgressAndRing();
    void refusedNumbers_data();
    void refusedNumbers();
    void refusedDialStrings_data();
    void refusedDialStrings();
    void hoverColours();
    void panel4Resize_data();
    void panel4Resize();

private:
    void switchOn();
    // Waits until everything written either way has been taken in and answered.
    void settle();
    void tick();
    // Ticks until the queue is empty and the pump idle, sending the network's answers on the way.
    void drain();
    QList<QByteArray> sentSince(int first) const;

    QStringList played() const;
    // One tick one simulated second after the last.
    void tickLater();
    // Makes the control afresh with a port that counts its opening attempts.
    void restartCounting(int* opens);

    // Read by the fixture through the lambda in init, so changing it later moves the fixture's
    // time too.
    QDateTime m_now;
    std::unique_ptr<ModemFixture> m_modem;
    // Both point into m_modem and are not owned; cleanup clears them before the fixture goes.
    ModemSim* m_sim = nullptr;
    TTSMS* m_form = nullptr;
};

void TstModemE2e::init()
{
    m_now = QDateTime(QDate(2026, 12, 13), QTime(10, 0), Qt::UTC);
    // The lambda captures this, so the fixture sees every later change to m_now rather than a copy
    // taken here.
    m_modem = std::make_unique<ModemFixture>([this] { return m_now; });
    m_sim = m_modem->sim();
    QVERIFY(m_sim->isOpen());
    m_form = m_modem->form();
}

void TstModemE2e::cleanup()
{
    m_form = nullptr;
    m_sim = nullptr;
    m_modem.reset();
}

QStringList TstModemE2e::played() const
{
    QStringList names;
    // Names are lower-cased so the comparison in callProgressAndRing does not depend on letter
    // case.
    for (const QString& name : RecordingSound::names(m_modem->control().played()))
        names << name.toLower();
    return names;
}

void TstModemE2e::switchOn()
{
    m_modem->switchOn();
}

void TstModemE2e::settle()
{
    m_modem->settle();
}

void TstModemE2e::tick()
{
    m_modem->tick();
}

void TstModemE2e::tickLater()
{
    // The clock moves first, so the timer handler sees one more second when it decides on a retry.
    m_now = m_now.addSecs(1);
    m_form->tr_comTimer();
}

void TstModemE2e::restartCounting(int* opens)
{
    // The factory is replaced before the restart so the new form's port counts. m_form must be
    // fetched again afterwards, because restart makes a new form.
    m_modem->control().makePort = [opens] { return std::make_unique<CountingPort>(opens); };
    m_modem->restart();
    m_form = m_modem->form();
}

void TstModemE2e::drain()
{
    // At most 40 ticks, with the network's answers sent on the way; if the queue has not emptied
    // by then, the test fails here.
    if (!m_modem->drain(40, true)) QFAIL("the queue did not drain");
}

QList<QByteArray> TstModemE2e::sentSince(int first) const
{
    return m_modem->sentSince(first);
}

void TstModemE2e::startUpFillsTheSimConsole_data()
{
    QTest::addColumn<QByteArray>("simPin");
    QTest::addColumn<bool>("ucs2");
    QTest::addColumn<QString>("spin");
    QTest::addColumn<QString>("usd");
    // One row has the right PIN and a GSM-coded USSD answer, the other a wrong PIN and a UCS2
    // answer. spin holds the PIN result text and usd the raw answer payload.
    QTest::newRow("right PIN, balance in GSM coding") << QByteArray("1234") << false << "correct..."
                                                      << "0,\"Balance: 12.34 r\",15";
    QTest::newRow("wrong PIN, balance in UCS2")
        << QByteArray("4321") << true << "incorrect..." << u"0,\"Баланс: 12,34 р\",72"_qs;
}

void TstModemE2e::startUpFillsTheSimConsole()
{
    QFETCH(QByteArray, simPin);
    QFETCH(bool, ucs2);
    QFETCH(QString, spin);
    QFETCH(QString, usd);
    m_sim->setPin(simPin);
    if (ucs2) m_sim->setUssd(u"Баланс: 12,34 р"_qs, true);
    // Turns on the AT log in lb2, which is checked at the end.
    m_form->latc->setChecked(true);

    switchOn();
    // Right after switch-on the indicator is green, the port choice is locked and every start-up
    // entry is queued before any tick.
    QCOMPARE(m_form->ind_com->brushColor(), QColor(0, 255, 0));
    QVERIFY(!m_form->gsm_port->isEnabled());
    QCOMPARE(m_form->modem().atQueue()->entries(), kStartUp);

    // First the modem is brought back to its commands, then one entry per tick, each after the
    // reply to the one before.
    tick();
    QCOMPARE(m_sim->transmissions(), kSync.mid(0, 1));
    tick();
    QCOMPARE(m_sim->transmissions(), kSync);
    for (int i = 0; i < kStartUp.size(); ++i) {
        tick();
        QCOMPARE(m_sim->transmissions(), kSync + kStartUp.mid(0, i + 1));
    }
    tick(); // the balance request's echo: the walk ends, the poll pauses
    QCOMPARE(m_form->modem().atQueue()->count(), 0);
    QVERIFY(m_form->modem().atQueue()->isIdle());
    QVERIFY(!m_form->modem().csqPollEnabled());
    // Once the simulator releases what it held back and settle lets it arrive, the next tick reads
    // the USSD answer.
    m_sim->releaseLater();
    settle();
    tick(); // the USSD answer

    QCOMPARE(m_form->g1->text(), u" Тип модема: SIEMENS   TC65"_qs);
    QCOMPARE(m_form->g4->text(), QStringLiteral(" 351234567890123"));
    QCOMPARE(m_form->bss->text(), QStringLiteral("\"NET\""));
    // A signal of 17 gives image index 6, and the indicator's pixel must match entry 6 of il.
    QCOMPARE(m_form->rss->text(), QStringLiteral("17 dB\n99     "));
    QCOMPARE(m_form->modem().signalImage(), 6);
    QCOMPARE(m_form->gsm3->pixmap().toImage().pixelColor(8, 8), m_form->il.at(6).toImage().pixelColor(8, 8));
    QCOMPARE(m_form->spin->text(), spin);
    QCOMPARE(m_form->usd->text(), usd);
    // The poll is enabled again once the USSD answer has come.
    QVERIFY(m_form->modem().csqPollEnabled());
    QCOMPARE(m_sim->transmissions(), kSync + kStartUp);

    // The log shows every chunk, the PIN only masked.
    const QString log = m_form->lb2->toPlainText();
    // On failure the whole log is printed.
    QVERIFY2(log.contains(QStringLiteral("AT+CPIN=****")), qPrintable(log));
    QVERIFY(!log.contains(QStringLiteral("CPIN=1234")));
    QVERIFY(log.contains(QStringLiteral("+CSQ: 17,99")));
}

void TstModemE2e::silentModem()
{
    // A silent simulator never answers the bare AT, so the queue stays synchronising.
    m_sim->setSilent(true);
    switchOn();
    for (int i = 0; i < 4; ++i) {
        tick();
        // The signal timer is also called each round, and its entries must not be queued either:
        // the count stays at kStartUp.size().
        m_form->tmr_csqTimer();
    }
    // Nothing of the start-up sequence goes out before the modem answered the bare AT.
    QCOMPARE(m_sim->transmissions(), kSync);
    QCOMPARE(m_form->modem().atQueue()->count(), kStartUp.size());
    QVERIFY(m_form->modem().atQueue()->isSynchronising());
    QCOMPARE(m_form->ind_com->brushColor(), QColor(0, 255, 0));
    // The status text has not changed from its starting value.
    QCOMPARE(m_form->ast->text(), QStringLiteral("status..."));
}

void TstModemE2e::signalPollPausesAndResumes()
{
    switchOn();
    m_form->tmr_csqTimer(); // the queue is busy: nothing added
    QCOMPARE(m_form->modem().atQueue()->count(), kStartUp.size());
    drain();
    QVERIFY(m_form->modem().csqPollEnabled());

    const int before = int(m_sim->transmissions().size());
    m_form->tmr_csqTimer();
    // With the queue empty, one poll queues exactly one AT+CSQ.
    QCOMPARE(m_form->modem().atQueue()->entries(), QList<QByteArray>{"AT+CSQ\r\n"});
    tick();
    QCOMPARE(sentSince(before), QList<QByteArray>{"AT+CSQ\r\n"});

    m_form->z3Click(); // SMS commands: their replies pause the poll
    drain();
    QVERIFY(!m_form->modem().csqPollEnabled());
    m_sim->sendRaw("\r\nOK\r\n"); // any other reply resumes it
    settle();
    tick();
    QVERIFY(m_form->modem().csqPollEnabled());

    m_form->z7Click(); // no call waiting: "ATA" is answered by NO CARRIER
    tick();
    tick();
    QVERIFY(!m_form->modem().csqPollEnabled());
    // The NO CARRIER answer to ATA pauses the poll again and sets the status text.
    QCOMPARE(m_form->ast->text(), u"не берут..."_qs);
}

void TstModemE2e::longReplyMovesThePumpPerChunk()
{
    // A long reply arrives over several ticks; the pump moves on at its final result, not per piece.
    m_sim->setSilent(true);
    switchOn();
    tick();
    tick();
    // The simulator is silent, so the answer to the bare AT is sent by hand.
    m_sim->sendRaw("AT\r\r\nOK\r\n");
    settle();
    tick(); // sends the first entry
    // 600 bytes with no final result: the three ticks that follow must not move the queue, so only
    // the first entry has gone out.
    m_sim->sendRaw(QByteArray(600, 'x'));
    settle();
    tick();
    tick();
    tick();
    QCOMPARE(m_sim->transmissions(), kSync + kStartUp.mid(0, 1));
    // The final OK lets the second entry go.
    m_sim->sendRaw("\r\nOK\r\n");
    settle();
    tick();
    QCOMPARE(m_sim->transmissions(), kSync + kStartUp.mid(0, 2));
    // Only the answered entry has left the queue; the one just sent still counts.
    QCOMPARE(m_form->modem().atQueue()->count(), kStartUp.size() - 1);
}

// A reply of some kilobytes is taken as it stands in the port, not 255 bytes a second, so it does
// not run into its 10 s time-out and the next command gets its own answer.
void TstModemE2e::longReplyIsReadWhole()
{
    // Thirty stored messages of about 40 characters each make a listing of some kilobytes.
    for (int i = 1; i <= 30; ++i)
        m_sim->addStoredMessage("REC READ", "+79001112233",
                                QStringLiteral("Message %1 ").arg(i) + QString(30, u'x'));
    switchOn();
    drain();
    // Cleared so that the IMEI seen later can only come from this AT+CGSN.
    m_form->g4->clear();
    m_form->latc->setChecked(true);
    // Queues text mode and the full list (z3 is "all" in listRequests).
    m_form->z3Click();
    m_form->atc->setText(QStringLiteral("AT+CGSN"));
    // Key code 13 is Enter; the typed command goes in behind the list.
    m_form->atcKeyPress(13);

    // Text mode, the list, the IMEI: one tick each and one for the last answer.
    int ticks = 0;
    // Each tick is a simulated second later, so a reply read too slowly would run into its
    // time-out; the 30-tick bound only ends the loop.
    while (ticks < 30 && m_form->modem().atQueue()->count() > 0) {
        m_now = m_now.addSecs(1);
        tick();
        ++ticks;
    }
    QVERIFY2(ticks <= 4, qPrintable(QStringLiteral("%1 ticks").arg(ticks)));
    QCOMPARE(m_form->g4->text(), QStringLiteral(" 351234567890123"));
    QVERIFY(m_form->lb->toPlainText().startsWith(u"Все: +CMGL: 1,\"REC READ\""_qs));
    QVERIFY(m_form->lb2->toPlainText().contains(QStringLiteral("Message 30 ") + QString(30, u'x')));
}

void TstModemE2e::switchingOff()
{
    m_sim->setSilent(true);
    switchOn();
    tick();
    // Even on a silent modem the send is written to lb and queued.
    m_form->SendSms(QStringLiteral("+79001234567"), QStringLiteral("Test"));
    QVERIFY(!m_form->lb->toPlainText().isEmpty());

    // The box is unchecked and then its handler is called, as a user's click would do.
    m_form->en_gsm->setChecked(false);
    m_form->en_gsmClick();
    QCOMPARE(m_form->modem().atQueue()->count(), 0);
    QVERIFY(m_form->modem().atQueue()->isIdle());
    QCOMPARE(m_form->lb->toPlainText(), QString());
    QCOMPARE(m_form->ind_com->brushColor(), QColor(Qt::white));
    QVERIFY(m_form->gsm_port->isEnabled());
    // Switching off empties the queue and clears lb but leaves the port open.
    QVERIFY(m_form->modem().port().isOpen());

    // The timer does nothing while the modem is off.
    m_form->tr_comTimer();
    m_form->tmr_csqTimer();
    QCOMPARE(m_form->modem().atQueue()->count(), 0);
    QCOMPARE(m_form->ast->text(), QStringLiteral("status..."));
}

// A modem port missing at start (a USB modem that enumerates seconds after boot) keeps the switch
// on, says why, and is tried every 5 s until the device is there; then the start-up runs.
void TstModemE2e::portMissingAtStartIsTriedUntilItComes()
{
    const QString link = m_modem->control().hostFolder() + QStringLiteral("ttyModem");
    const QString ini = m_modem->control().hostFolder() + QStringLiteral("host.ini");
    // The simulator serves its terminal at this link, and unplug removes it, so opening the
    // configured port fails.
    m_sim->setLink(link);
    m_sim->unplug(); // not there yet
    m_form = nullptr;
    m_modem->control().destroy(); // it saves its settings
    {
        // host.ini is written after destroy, so the settings it saved do not overwrite these: the
        // port is the link and the modem is on.
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[GSM]\nport=" + link.toUtf8() + "\nen=1\n");
    }
    // The warning about the port that will not open must appear; matching it keeps it out of the
    // test output.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Порт модема не открывается.*") +
                                                          QRegularExpression::escape(link)));
    int opens = 0;
    restartCounting(&opens);

    QVERIFY(m_form->en_gsm->isChecked());
    QCOMPARE(m_form->ind_com->brushColor(), QColor(255, 0, 0));
    QVERIFY(!m_form->gsm_port->isEnabled());
    const QString said = m_form->statusMessage->text();
    QVERIFY2(said.contains(link) && said.contains(u"повтор каждые 5 с"_qs), qPrintable(said));
    // At least one open was tried while the form was built.
    QVERIFY(opens > 0);

    // A save in between keeps the switch on.
    m_form->SaveSettings();
    QCOMPARE(IniFile(ini).readInteger(QStringLiteral("GSM"), QStringLiteral("en"), 0), 1);

    // Tried again every 5 s.
    const int atStart = opens;
    // Four simulated seconds make no new attempt and the fifth makes one, so the interval is
    // counted on m_now.
    for (int i = 0; i < 4; ++i)
        tickLater();
    QCOMPARE(opens, atStart);
    tickLater();
    QCOMPARE(opens, atStart + 1);
    QCOMPARE(m_form->statusMessage->text(), said);

    // The device comes: the port opens at the next try and the start-up sequence runs.
    QVERIFY(m_sim->replug());
    // At most five one-second ticks, one retry interval, before the port must be open.
    for (int i = 0; i < 5 && !m_form->modem().port().isOpen(); ++i)
        tickLater();
    QVERIFY(m_form->modem().port().isOpen());
    // Exactly one more attempt was needed, and it succeeded.
    QCOMPARE(opens, atStart + 2);
    QCOMPARE(m_form->ind_com->brushColor(), QColor(0, 255, 0));
    drain();
    QCOMPARE(m_sim->transmissions(), kSync + kStartUp);
    QVERIFY(m_sim->simReady());
    QVERIFY(m_form->statusMessage->text() != said);
}

void TstModemE2e::uncheckingStopsTheRetries()
{
    int opens = 0;
    restartCounting(&opens);
    // A path that does not exist: the switch stays checked after exactly one attempt.
    m_form->gsm_port->setCurrentText(m_modem->control().hostFolder() + QStringLiteral("no-such-modem"));
    m_form->en_gsm->setChecked(true);
    m_form->en_gsmClick();
    QVERIFY(m_form->en_gsm->isChecked());
    QCOMPARE(opens, 1);

    m_form->en_gsm->setChecked(false);
    m_form->en_gsmClick();
    QCOMPARE(m_form->ind_com->brushColor(), QColor(Qt::white));
    QVERIFY(m_form->gsm_port->isEnabled());
    QCOMPARE(m_form->modem().atQueue()->count(), 0);
    // Twelve simulated seconds, more than two retry intervals, bring no new attempt after
    // unchecking.
    for (int i = 0; i < 12; ++i)
        tickLater();
    QCOMPARE(opens, 1);
}

void TstModemE2e::atConsoleAndLog()
{
    m_form->latc->setChecked(true);
    m_form->latcClick();
    switchOn();
    tick(); // ESC: an empty read, an empty line in the log
    tick(); // the bare AT, after the ESC's empty echo
    tick();
    tick();
    // The first two log lines come from ESC and its echo; then the bare AT, its OK, text mode and
    // its OK.
    QCOMPARE(m_form->lb2->toPlainText(), QStringLiteral("\n\nAT\nOK\nAT+CMGF=1\nOK"));

    const int queued = m_form->modem().atQueue()->count();
    m_form->atcKeyPress(13); // empty line: nothing
    QCOMPARE(m_form->modem().atQueue()->count(), queued);
    m_form->atc->setText(QStringLiteral("ati"));
    m_form->atcKeyPress(13);
    QCOMPARE(m_form->atc->text(), QString());
    // The typed command is sent as typed, lower case included, with CR LF added, and the input
    // line is cleared.
    QCOMPARE(m_form->modem().atQueue()->entries().last(), QByteArray("ati\r\n"));
    drain();
    QVERIFY(m_sim->transmissions().contains("ati\r\n"));
    QVERIFY(m_form->lb2->toPlainText().contains(QStringLiteral("ati\nSIEMENS\nTC65")));

    m_form->latc->setChecked(false);
    m_form->latcClick();
    // Unchecking clears the log, and later lines such as RING are not logged.
    QCOMPARE(m_form->lb2->toPlainText(), QString());
    m_sim->sendRaw("RING");
    settle();
    tick();
    QCOMPARE(m_form->lb2->toPlainText(), QString());
}

void TstModemE2e::smsFromTheConsole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("Latin") << "Test"
                           << "Test" << QByteArray("Test\x1a");
    // Ctrl-Z and ESC typed in the text are removed; only the Ctrl-Z that ends the body is sent.
    QTest::newRow("Ctrl-Z and ESC removed") << "A\x1a"
                                               "B\x1b"
                                               "C"
                                            << "ABC" << QByteArray("ABC\x1a");
}

void TstModemE2e::smsFromTheConsole()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QFETCH(QByteArray, body);
    switchOn();
    drain();
    const int before = int(m_sim->transmissions().size());

    m_form->nsms->setText(QStringLiteral("+79001234567"));
    m_form->tsms->setText(text);
    m_form->tsmsKeyPress(13);
    QCOMPARE(m_form->tsms->text(), QString());
    // After queuing, the input is cleared and the counter goes back to 160.
    QCOMPARE(m_form->csms->text(), QStringLiteral("160"));
    // The line with the number ends with CR alone and the body with Ctrl-Z.
    const QList<QByteArray> entries{"AT+CMGF=1\r\n", "AT+CMGS=\"+79001234567\"\r", body};
    QCOMPARE(m_form->modem().atQueue()->entries(), entries);
    QCOMPARE(m_form->lb->toPlainText(), QStringLiteral("\n") + shown + u"\nОтправляем..."_qs);

    tick(); // text mode
    tick(); // the number; the modem prompts
    tick(); // the body
    tick(); // its echo
    QCOMPARE(sentSince(before), entries);
    // No confirmation yet: the final reply is still held by the simulator.
    QVERIFY(!m_form->lb->toPlainText().contains(u"Cообщение отправлено."_qs));
    m_sim->releaseLater();
    settle();
    tick();
    QCOMPARE(m_form->lb->toPlainText(),
             QStringLiteral("\n") + shown + u"\nОтправляем...\nCообщение отправлено."_qs);
    QCOMPARE(m_sim->textMessages().last().first, QByteArray("+79001234567"));
    // The simulator stores the body without its closing Ctrl-Z.
    QCOMPARE(m_sim->textMessages().last().second, body.chopped(1));
}

void TstModemE2e::enterOnEmptyTextSendsNothing()
{
    // Without switch-on, Enter on empty text queues nothing and writes nothing to lb.
    m_form->tsmsKeyPress(13);
    QCOMPARE(m_form->modem().atQueue()->count(), 0);
    QCOMPARE(m_form->lb->toPlainText(), QString());
}

void TstModemE2e::listRequests_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QString>("line");
    QTest::newRow("unread")
        << 1 << QByteArray("AT+CMGL=\"REC UNREAD\"\r\n")
        << u"Непрочитанные: +CMGL: 1,\"REC UNREAD\",\"+79001112233\",,\"24/12/11,09:05:03+12\""_qs;
    QTest::newRow("read") << 2 << QByteArray("AT+CMGL=\"REC READ\"\r\n") << u"Прочитанные: OK"_qs;
    QTest::newRow("all") << 3 << QByteArray("AT+CMGL=\"ALL\"\r\n")
                         << u"Все: +CMGL: 1,\"REC UNREAD\",\"+79001112233\",,\"24/12/11,09:05:03+12\""_qs;
    QTest::newRow("sent") << 4 << QByteArray("AT+CMGL=\"STO SENT\"\r\n")
                          << u"Отправленные: +CMGL: 2,\"STO SENT\",\"+7900\","_qs;
    QTest::newRow("unsent") << 5 << QByteArray("AT+CMGL=\"STO UNSENT\"\r\n") << u"Исходящие: OK"_qs;
}

void TstModemE2e::listRequests()
{
    QFETCH(int, button);
    QFETCH(QByteArray, command);
    QFETCH(QString, line);
    m_sim->addStoredMessage("REC UNREAD", "+79001112233", QStringLiteral("Hi"));
    m_sim->addStoredMessage("STO SENT", "+7900", QStringLiteral("Sent"));
    // The button number 1 to 5 selects z1Click to z5Click.
    const std::array<void (TTSMS::*)(), 5> clicks{&TTSMS::z1Click, &TTSMS::z2Click, &TTSMS::z3Click,
                                                  &TTSMS::z4Click, &TTSMS::z5Click};
    switchOn();
    drain();
    const int before = int(m_sim->transmissions().size());
    (m_form->*clicks[button - 1])();
    (m_form->*clicks[button - 1])(); // twice quickly: four entries
    // Each click queues text mode and the list command, and a repeated click is not merged with
    // the first.
    const QList<QByteArray> entries{"AT+CMGF=1\r\n", command, "AT+CMGF=1\r\n", command};
    QCOMPARE(m_form->modem().atQueue()->entries(), entries);
    drain();
    QCOMPARE(sentSince(before), entries);
    const QStringList lines = m_form->lb->toPlainText().split(u'\n');
    QCOMPARE(lines.size(), 4); // one line and an empty line per answer
    // The line is the label plus the first line of the answer; a list with nothing in it shows OK.
    QCOMPARE(lines.at(0), line);
    QCOMPARE(lines.at(1), QString());
    QCOMPARE(lines.at(3), QString());
}

void TstModemE2e::callButtons_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QList<QByteArray>>("written");
    QTest::addColumn<QByteArray>("queued");
    const QList<QByteArray> textMode{"AT+CMGF=1\r\n"};
    QTest::newRow("answer") << "z7"
                            << "" << QList<QByteArray>{} << QByteArray("ATA\r\n");
    QTest::newRow("reset") << "z8"
                           << "" << textMode << QByteArray("ATH\r\n");
    QTest::newRow("call") << "z9"
                          << "+79001234567" << textMode << QByteArray("ATD+79001234567;\r\n");
    QTest::newRow("call, USSD code") << "z9"
                                     << "*100#" << textMode << QByteArray("ATD*100#;\r\n");
    QTest::newRow("call with an empty number") << "z9"
                                               << "" << textMode << QByteArray("ATD;\r\n");
    QTest::newRow("redial") << "z10"
                            << "" << textMode << QByteArray("ATDL\r\n");
}

void TstModemE2e::callButtons()
{
    QFETCH(QString, button);
    QFETCH(QString, number);
    QFETCH(QList<QByteArray>, written);
    QFETCH(QByteArray, queued);
    QVERIFY(
        m_form->modem().port().OpenPort(m_sim->slavePath(), 2048, 2048, 230400)); // open, modem switched off
    m_form->ncall->setText(number);
    const QMap<QString, void (TTSMS::*)()> clicks{
        {"z7", &TTSMS::z7Click}, {"z8", &TTSMS::z8Click}, {"z9", &TTSMS::z9Click}, {"z10", &TTSMS::z10Click}};
    (m_form->*clicks.value(button))();
    settle();
    QCOMPARE(m_sim->transmissions(), written);
    // Each button queues exactly one command; an empty number still gives "ATD;".
    QCOMPARE(m_form->modem().atQueue()->entries(), QList<QByteArray>{queued});
}

void TstModemE2e::callProgressAndRing()
{
    // The simulator answers the dial with BUSY once it is released.
    m_sim->setDialResult("BUSY");
    switchOn();
    drain();
    const int before = int(m_sim->transmissions().size());
    m_form->ncall->setText(QStringLiteral("+79001234567"));
    m_form->z9Click();
    settle();
    tick(); // the reply to the direct write moves the pump: the dial goes out
    tick(); // its echo
    QCOMPARE(sentSince(before), (QList<QByteArray>{"AT+CMGF=1\r\n", "ATD+79001234567;\r\n"}));
    QCOMPARE(m_form->ast->text(), u"звоним..."_qs);
    m_sim->releaseLater();
    settle();
    tick();
    // After BUSY the status shows the "no answer" text for one tick and then goes back to
    // "status...".
    QCOMPARE(m_form->ast->text(), u"не отвечает..."_qs);
    tick();
    QCOMPARE(m_form->ast->text(), QStringLiteral("status..."));

    m_sim->ring(); // unsolicited, with nothing queued
    settle();
    const int sent = int(m_sim->transmissions().size());
    tick();
    QCOMPARE(m_form->ast->text(), u"входящий..."_qs);
    // The ring writes nothing to the modem.
    QCOMPARE(m_sim->transmissions().size(), sent);
    // Sounds in order: wait while dialling, busy, then ring.
    QCOMPARE(played(), (QStringList{"wait", "busy", "ring"}));
}

void TstModemE2e::refusedNumbers_data()
{
    QTest::addColumn<QString>("number");
    // The quote and CR LF would carry a second dial command; the number is refused.
    QTest::newRow("command riding along") << "+7900\"\r\nATD+7901;";
    QTest::newRow("empty") << "";
    QTest::newRow("plus alone") << "+";
    QTest::newRow("letters") << "12ab";
    QTest::newRow("plus inside") << "12+34";
    // A number is refused at 21 digits.
    QTest::newRow("21 digits") << "123456789012345678901";
}

void TstModemE2e::refusedNumbers()
{
    QFETCH(QString, number);
    m_form->SendSms(number, QStringLiteral("Test"));
    // Nothing is queued; lb ends with the refusal and never shows the sending line.
    QCOMPARE(m_form->modem().atQueue()->count(), 0);
    QVERIFY(m_form->lb->toPlainText().endsWith(u"\" не принят: SMS не отправлено."_qs));
    QVERIFY(!m_form->lb->toPlainText().contains(u"Отправляем..."_qs));
}

void TstModemE2e::refusedDialStrings_data()
{
    QTest::addColumn<QString>("number");
    QTest::newRow("second command") << "123;H";
    QTest::newRow("blank") << "12 34";
    QTest::newRow("letters") << "ABC";
}

void TstModemE2e::refusedDialStrings()
{
    QFETCH(QString, number);
    QVERIFY(m_form->modem().port().OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    m_form->ncall->setText(number);
    m_form->z9Click();
    settle();
    // The port is open, so any direct write would show in bytesWritten; a refused dial string
    // writes nothing and queues nothing.
    QCOMPARE(m_form->modem().port().bytesWritten(), 0);
    QCOMPARE(m_form->modem().atQueue()->count(), 0);
    QCOMPARE(m_form->lb->toPlainText(), u"Номер \"%1\" не принят: звонок не выполнен."_qs.arg(number));
}

void TstModemE2e::hoverColours()
{
    const auto text = [](QWidget* w) {
        // Line edits are checked on their Text colour, other widgets on WindowText.
        return w->palette().color(qobject_cast<QLineEdit*>(w) ? QPalette::Text : QPalette::WindowText);
    };
    // The hover handlers get the widget as sender; after these two calls the widgets checked show
    // black text.
    m_form->z1MouseMove(m_form->z3);
    m_form->nsmsMouseMove(m_form->tsms);
    QCOMPARE(text(m_form->z3), QColor(Qt::black));
    QCOMPARE(text(m_form->tsms), QColor(Qt::black));
    QCOMPARE(text(m_form->atc), QColor(Qt::black));

    // Hovering gtest1 greys every listed widget.
    m_form->gtest1MouseMove();
    for (QWidget* w : {static_cast<QWidget*>(m_form->z3), static_cast<QWidget*>(m_form->z10),
                       static_cast<QWidget*>(m_form->tsms), static_cast<QWidget*>(m_form->atc),
                       static_cast<QWidget*>(m_form->g1), static_cast<QWidget*>(m_form->g4),
                       static_cast<QWidget*>(m_form->pin)})
        QCOMPARE(text(w), QColor(Qt::gray));
}

void TstModemE2e::panel4Resize_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("usd");
    QTest::addColumn<QRect>("gtest1");
    QTest::addColumn<QRect>("gtest3");
    // usd spans the full width with y = height - 28 (300 gives 272). gtest3 keeps width 290 and
    // gtest1 gets width - 312 (732 gives 420) and height - 45 (300 gives 255). gtest3 starts 6 px
    // after gtest1 (4 + 420 + 6 = 430).
    QTest::newRow("design width, 300 high")
        << QSize(732, 300) << QRect(0, 272, 732, 24) << QRect(4, 4, 420, 255) << QRect(430, 4, 290, 255);
    QTest::newRow("wider") << QSize(900, 400) << QRect(0, 372, 900, 24) << QRect(4, 4, 588, 355)
                           << QRect(598, 4, 290, 355);
}

void TstModemE2e::panel4Resize()
{
    QFETCH(QSize, size);
    QFETCH(QRect, usd);
    QFETCH(QRect, gtest1);
    QFETCH(QRect, gtest3);
    m_form->Panel4->resize(size);
    m_form->Panel4Resize();
    QCOMPARE(m_form->usd->geometry(), usd);
    QCOMPARE(m_form->gtest1->geometry(), gtest1);
    QCOMPARE(m_form->gtest3->geometry(), gtest3);
}

void TstModemE2e::pinRefusedBeforeItIsSent_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("sent");
    // Four and eight digits are sent; 3 or 9 digits, a letter, CR, LF and empty input are not.
    QTest::newRow("4 digits") << "1234" << true;
    QTest::newRow("8 digits") << "12345678" << true;
    QTest::newRow("3 digits") << "123" << false;
    QTest::newRow("9 digits") << "123456789" << false;
    QTest::newRow("a letter") << "12a4" << false;
    QTest::newRow("CR and a command") << "1234\rATD112;" << false;
    QTest::newRow("LF") << "1234\n" << false;
    QTest::newRow("empty") << "" << false;
}

// A PIN that is not 4 to 8 digits never reaches the modem; the rest of the start-up still does.
void TstModemE2e::pinRefusedBeforeItIsSent()
{
    QFETCH(QString, pin);
    QFETCH(bool, sent);
    m_form->pin->setText(pin);
    switchOn();
    drain();
    // Index 3 is the PIN entry of kSync + kStartUp; a refused PIN is left out while the other
    // entries keep their order.
    QList<QByteArray> expected = kSync + kStartUp;
    if (sent)
        expected[3] = "AT+CPIN=" + pin.toLatin1() + "\r\n";
    else
        expected.removeAt(3);
    QCOMPARE(m_sim->transmissions(), expected);
    // The status line mentions the PIN only when it was refused.
    QCOMPARE(m_form->statusMessage->text().contains(QStringLiteral("PIN")), !sent);
}

void TstModemE2e::consolesKeepTheirLastLines()
{
    m_form->latc->setChecked(true);
    // "+" alone is refused, so each call only adds a refusal to lb; after 5003 calls lb keeps 5000
    // blocks, and its first block is still a refusal.
    for (int i = 0; i < 5003; ++i)
        m_form->SendSms(QStringLiteral("+"), QString());
    QCOMPARE(m_form->lb->document()->blockCount(), 5000);
    QVERIFY(m_form->lb->document()->firstBlock().text().startsWith(QStringLiteral("Номер")));
}

// The form's widgets need a full application object.
QTEST_MAIN(TstModemE2e)
#include "tst_modem_e2e.moc"
