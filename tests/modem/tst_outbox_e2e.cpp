#include "control/ttsms.h"
#include "modem/atdialogue.h"
#include "modem/outbox.h"
#include "modem/pdu.h"
#include "support/fulldisk.h"
#include "support/modemfixture.h"
#include "support/smstexts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringDecoder>
#include <QTest>
#include <QThread>

namespace {

const QString kNumber = QStringLiteral("+79001234567");
const QString kSent = QStringLiteral("Cообщение отправлено.");
const char* const kChildFolder = "GW_OUTBOX_CHILD_FOLDER";

QStringList filesIn(const QString& folder)
{
    return QDir(folder).entryList({QStringLiteral("*.sms")}, QDir::Files, QDir::Name);
}

} // namespace

// The SMS outbox, the waiting pump and the modem watchdog through the whole control, against the
// strict modem simulator on a pseudo-terminal, with the control's clock driven by the test.
class TstOutboxE2e : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void partsWaitForEachOkWhileEchoesComeInPieces();
    void refusedTwiceThenDelivered();
    void givenUpAfterFourFailures();
    void waitingMessagesSurviveARestart();
    void queuedMessageSurvivesSigkill();
    void lostModemIsReopenedAndServed();
    void silentModemTimesOutAndRetries();
    void damagedFileMovedAside();
    void fullDiskMessageIsSentFromMemory();
    void unsavedMessageIsStoredWhenSpaceReturns();
    void modemLeftAtThePrompt_data();
    void modemLeftAtThePrompt();

private:
    void advance(int seconds) { m_now = m_now.addSecs(seconds); }
    // Ticks, one simulated second each, until cond holds; false after maxTicks.
    bool tickUntil(const std::function<bool()>& cond, int maxTicks = 200);
    QString outboxFolder() const { return m_modem->control().hostFolder() + QStringLiteral("outbox"); }
    Outbox* outbox() const { return m_modem->form()->modem().outbox(); }
    QList<QByteArray> texts() const;

    QDateTime m_now;
    std::unique_ptr<ModemFixture> m_modem;
    ModemSim* m_sim = nullptr;
};

void TstOutboxE2e::init()
{
    m_now = QDateTime(QDate(2026, 12, 13), QTime(10, 0), Qt::UTC);
    m_modem = std::make_unique<ModemFixture>([this] { return m_now; });
    m_sim = m_modem->sim();
    QVERIFY(m_sim->isOpen());
    m_sim->setLaterDelay(0); // the network answers at once
}

void TstOutboxE2e::cleanup()
{
    m_sim = nullptr;
    m_modem.reset();
}

bool TstOutboxE2e::tickUntil(const std::function<bool()>& cond, int maxTicks)
{
    for (int i = 0; i < maxTicks; ++i) {
        if (cond()) return true;
        m_modem->form()->tr_comTimer();
        advance(1);
        QTest::qWait(2); // what the simulator answers arrives meanwhile
    }
    return cond();
}

QList<QByteArray> TstOutboxE2e::texts() const
{
    QList<QByteArray> list;
    for (const auto& message : m_sim->textMessages())
        list << message.second;
    return list;
}

void TstOutboxE2e::partsWaitForEachOkWhileEchoesComeInPieces()
{
    m_sim->setChunkSize(16, 3);
    m_modem->switchOn();
    QVERIFY(tickUntil([this] { return m_modem->form()->modem().atQueue()->count() == 0; }));
    const int before = int(m_sim->transmissions().size());

    const QString text = cyrillicText(150);
    m_modem->form()->SendSms(kNumber, text);
    QCOMPARE(m_modem->form()->smsWaiting->text(), QStringLiteral("SMS: 1"));
    QVERIFY(tickUntil(
        [this] { return outbox()->waitingCount() == 0 && m_modem->form()->modem().atQueue()->count() == 0; },
        400));

    // The strict modem aborts a send on any byte before its report: three clean parts mean that
    // nothing went out early. Text mode comes back after each part.
    const QList<QByteArray> sent = m_modem->sentSince(before);
    QCOMPARE(sent.size(), 12);
    QCOMPARE(m_sim->pdus().size(), 3);
    SmsReassembler reassembler;
    std::optional<DecodedSms> whole;
    for (const QByteArray& pdu : m_sim->pdus())
        whole = reassembler.add(*DecodeSmsSubmit(pdu));
    QVERIFY(whole);
    QCOMPARE(whole->text, text);
    QCOMPARE(m_modem->form()->lb->toPlainText().count(kSent), 3);
    QVERIFY(!m_modem->form()->lb->toPlainText().contains(QStringLiteral("ERROR")));
    QCOMPARE(m_modem->form()->smsWaiting->text(), QString());
    QVERIFY(filesIn(outboxFolder()).isEmpty());
}

void TstOutboxE2e::refusedTwiceThenDelivered()
{
    m_sim->setSmsErrorsBeforeSuccess(2);
    m_modem->switchOn();
    m_modem->form()->SendSms(kNumber, QStringLiteral("Pump 3 stopped"));
    QVERIFY(tickUntil([this] { return outbox()->waiting().value(0).attempts == 1; }));
    QVERIFY(m_modem->form()->statusMessage->text().contains(QStringLiteral("попытка 1 из 4")));
    QVERIFY(m_modem->form()->statusMessage->text().contains(QStringLiteral("+CMS ERROR: 500")));

    // Nothing more goes out before the retry time.
    const int before = int(m_sim->transmissions().size());
    for (int i = 0; i < 20; ++i)
        m_modem->form()->tr_comTimer();
    QCOMPARE(m_sim->transmissions().size(), before);

    QVERIFY(tickUntil([this] { return outbox()->waiting().value(0).attempts == 2; }, 60));
    QVERIFY(tickUntil([this] { return outbox()->waitingCount() == 0; }, 200));
    // Three submissions reached the modem; it took the third.
    QCOMPARE(texts(), QList<QByteArray>(3, "Pump 3 stopped"));
    QCOMPARE(m_modem->form()->lb->toPlainText().count(kSent), 1);
    QVERIFY(filesIn(outboxFolder()).isEmpty());
}

void TstOutboxE2e::givenUpAfterFourFailures()
{
    m_modem->form()->en_avar->setChecked(true);
    m_sim->setSmsError(500);
    m_modem->switchOn();
    m_modem->form()->SendSms(kNumber, QStringLiteral("Pump 3 stopped"));
    // 30 s, 2 min and 10 min between the four attempts.
    QVERIFY(tickUntil([this] { return outbox()->waitingCount() == 0; }, 60 * 14));
    QCOMPARE(filesIn(outboxFolder() + QStringLiteral("/failed")).size(), 1);
    QVERIFY(filesIn(outboxFolder()).isEmpty());
    QVERIFY(m_modem->form()->statusMessage->text().contains(QStringLiteral("после 4 попыток")));
    QFile report(m_modem->control().hostFolder() + QStringLiteral("отчет тревог.txt"));
    QVERIFY(report.open(QIODevice::ReadOnly));
    QStringDecoder cp1251("windows-1251");
    const QString lines = cp1251(report.readAll());
    QVERIFY2(lines.contains(QStringLiteral("SMS на +79001234567 не отправлено после 4 попыток")),
             qPrintable(lines));
    QCOMPARE(texts().size(), 4);
    QCOMPARE(m_modem->form()->lb->toPlainText().count(kSent), 0);
}

void TstOutboxE2e::waitingMessagesSurviveARestart()
{
    m_modem->switchOn();
    QVERIFY(tickUntil([this] { return m_modem->form()->modem().atQueue()->count() == 0; }));
    m_modem->form()->en_gsm->setChecked(false);
    m_modem->form()->en_gsmClick();
    m_modem->form()->SendSms(kNumber, QStringLiteral("first"));
    m_modem->form()->SendSms(kNumber, QStringLiteral("second"));
    QCOMPARE(filesIn(outboxFolder()).size(), 2);

    m_modem->restart();
    QCOMPARE(m_modem->form()->smsWaiting->text(), QStringLiteral("SMS: 2"));
    m_modem->switchOn();
    QVERIFY(tickUntil([this] { return outbox()->waitingCount() == 0; }));
    QCOMPARE(texts(), (QList<QByteArray>{"first", "second"}));
}

void TstOutboxE2e::queuedMessageSurvivesSigkill()
{
    // One gateway per folder: this control leaves it to the child, and takes it back after the kill.
    const QString folder = m_modem->control().hostFolder();
    m_modem->control().destroy();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildFolder), folder);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForReadyRead(20000));
    QCOMPARE(child.readAll().trimmed(), QByteArray("accepted"));
    child.kill(); // SIGKILL: no handler runs
    QVERIFY(child.waitForFinished());

    m_modem->restart();
    m_modem->switchOn();
    QVERIFY(tickUntil([this] { return outbox()->waitingCount() == 0; }));
    QCOMPARE(texts(), QList<QByteArray>{"sent before the kill"});
}

void TstOutboxE2e::lostModemIsReopenedAndServed()
{
    const QString link = m_modem->control().hostFolder() + QStringLiteral("ttyModem");
    m_sim->setLink(link);
    QVERIFY(m_sim->replug());
    TTSMS* form = m_modem->form();
    form->gsm_port->setCurrentText(link);
    form->en_gsm->setChecked(true);
    form->en_gsmClick();
    QVERIFY(tickUntil([form] { return form->modem().atQueue()->count() == 0; }));

    m_sim->unplug();
    form->SendSms(kNumber, QStringLiteral("first"));
    form->SendSms(kNumber, QStringLiteral("second"));
    QVERIFY(tickUntil([form] { return !form->modem().port().isOpen(); }, 10));
    QCOMPARE(form->ind_com->brushColor(), QColor(255, 0, 0));
    const QString lost = form->statusMessage->text();
    QVERIFY2(lost.contains(link), qPrintable(lost));
    QVERIFY(form->en_gsm->isChecked());

    // Reopening fails while the device is away, and the status strip says nothing new.
    QVERIFY(!tickUntil([form] { return form->modem().port().isOpen(); }, 12));
    QCOMPARE(form->statusMessage->text(), lost);

    const int before = int(m_sim->transmissions().size());
    QVERIFY(m_sim->replug());
    QVERIFY(tickUntil([form] { return form->modem().port().isOpen(); }, 6));
    QCOMPARE(form->ind_com->brushColor(), QColor(0, 255, 0));
    QVERIFY(tickUntil([this] { return outbox()->waitingCount() == 0; }));
    // The start-up sequence runs again first, then what waited, in the order accepted.
    const QList<QByteArray> sent = m_modem->sentSince(before);
    QCOMPARE(sent.mid(0, 4), (QList<QByteArray>{"\x1b\r", "AT\r\n", "AT+CMGF=1\r\n", "AT+CPIN=1234\r\n"}));
    QCOMPARE(texts(), (QList<QByteArray>{"first", "second"}));
    QVERIFY(form->statusMessage->text() != lost);
}

void TstOutboxE2e::silentModemTimesOutAndRetries()
{
    m_sim->setSilent(true);
    m_modem->switchOn();
    TTSMS* form = m_modem->form();
    form->SendSms(kNumber, QStringLiteral("Pump 3 stopped"));
    // Each command of the start-up sequence waits 10 s for its answer; after 30 s of silence the
    // port is given up, which fails the message's attempt.
    QVERIFY(tickUntil([form] { return !form->modem().port().isOpen(); }, 40));
    QCOMPARE(outbox()->waiting().value(0).attempts, 1);
    QCOMPARE(form->ind_com->brushColor(), QColor(255, 0, 0));
    // The port is tried again 5 s later and the start-up sequence with it.
    QVERIFY(tickUntil([form] { return form->modem().port().isOpen(); }, 6));
    const int before = int(m_sim->transmissions().size());
    m_sim->setSilent(false);
    QVERIFY(tickUntil([this] { return outbox()->waitingCount() == 0; }));
    QCOMPARE(m_modem->sentSince(before).mid(0, 3), (QList<QByteArray>{"\x1b\r", "AT\r\n", "AT+CMGF=1\r\n"}));
    QCOMPARE(texts(), QList<QByteArray>{"Pump 3 stopped"});
}

void TstOutboxE2e::damagedFileMovedAside()
{
    TTSMS* form = m_modem->form();
    form->SendSms(kNumber, QStringLiteral("first"));
    form->SendSms(kNumber, QStringLiteral("second"));
    const QStringList files = filesIn(outboxFolder());
    QCOMPARE(files.size(), 2);
    // The first one is cut short, as by a disk that failed.
    QFile first(outboxFolder() + u'/' + files.first());
    QVERIFY(first.open(QIODevice::ReadWrite));
    QVERIFY(first.resize(first.size() / 2));
    first.close();

    m_modem->restart();
    form = m_modem->form();
    QVERIFY(form->statusMessage->text().contains(QStringLiteral("повреждён")));
    QCOMPARE(filesIn(outboxFolder() + QStringLiteral("/damaged")), QStringList{files.first()});
    m_modem->switchOn();
    QVERIFY(tickUntil([this] { return outbox()->waitingCount() == 0; }));
    QCOMPARE(texts(), QList<QByteArray>{"second"});
}

void TstOutboxE2e::fullDiskMessageIsSentFromMemory()
{
    FullDisk disk(outboxFolder());
    QString why;
    if (!disk.mount(&why)) QSKIP(qPrintable(why));
    QVERIFY(disk.fill());
    TTSMS* form = m_modem->form();
    m_modem->switchOn();
    QVERIFY(tickUntil([form] { return form->modem().atQueue()->count() == 0; }));

    const SmsStatus status = form->SendSms(kNumber, QStringLiteral("Pump 3 stopped"));
    QCOMPARE(status.kind, SmsStatus::Kind::NotStored);
    QVERIFY(filesIn(outboxFolder()).isEmpty());
    QCOMPARE(outbox()->waitingCount(), 1);
    QVERIFY2(form->smsUnsaved->text().contains(QStringLiteral("не сохранено")),
             qPrintable(form->smsUnsaved->text()));
    QVERIFY(form->smsUnsaved->isVisibleTo(form));

    QVERIFY(tickUntil([this] { return outbox()->waitingCount() == 0; }));
    QCOMPARE(texts(), QList<QByteArray>{"Pump 3 stopped"});
    QCOMPARE(form->smsUnsaved->text(), QString());
    QVERIFY(!form->smsUnsaved->isVisibleTo(form));
}

void TstOutboxE2e::unsavedMessageIsStoredWhenSpaceReturns()
{
    FullDisk disk(outboxFolder());
    QString why;
    if (!disk.mount(&why)) QSKIP(qPrintable(why));
    QVERIFY(disk.fill());
    TTSMS* form = m_modem->form();
    QCOMPARE(form->SendSms(kNumber, QStringLiteral("first")).kind, SmsStatus::Kind::NotStored);
    const QString warning = form->smsUnsaved->text();
    for (int i = 0; i < 3; ++i) {
        form->statusMessage->setText(QStringLiteral("other news"));
        form->tr_comTimer();
        advance(1);
    }
    // Still in memory only, and the warning stays.
    QVERIFY(filesIn(outboxFolder()).isEmpty());
    QCOMPARE(form->smsUnsaved->text(), warning);

    QVERIFY(disk.free());
    QVERIFY(tickUntil([this] { return filesIn(outboxFolder()).size() == 1; }, 10));
    QCOMPARE(form->smsUnsaved->text(), QString());
    QCOMPARE(outbox()->waitingCount(), 1);
    m_modem->switchOn();
    QVERIFY(tickUntil([this] { return outbox()->waitingCount() == 0; }));
    QCOMPARE(texts(), QList<QByteArray>{"first"});
    QVERIFY(filesIn(outboxFolder()).isEmpty());
}

void TstOutboxE2e::modemLeftAtThePrompt_data()
{
    QTest::addColumn<bool>("restart");
    QTest::newRow("gateway gone at the prompt") << true;
    QTest::newRow("modem switched off and on at the prompt") << false;
}

// A gateway killed (or a modem switched off) after the "> " prompt and before the body leaves the
// modem waiting for a body; it keeps waiting while the port is closed. Afterwards nothing of the
// start-up sequence may end up in a message, and what waits goes out.
void TstOutboxE2e::modemLeftAtThePrompt()
{
    QFETCH(bool, restart);
    m_modem->switchOn();
    QVERIFY(m_modem->drain(40, true));
    m_modem->form()->SendSms(kNumber, QStringLiteral("first"));
    m_modem->form()->SendSms(kNumber, QStringLiteral("second"));
    // Up to the prompt: the "AT+CMGS" line is out and the modem has prompted.
    for (int i = 0; i < 10 && !m_sim->transmissions().last().startsWith("AT+CMGS="); ++i) {
        m_modem->tick();
        advance(1);
    }
    QVERIFY(m_sim->transmissions().last().startsWith("AT+CMGS="));
    QVERIFY(m_modem->form()->modem().port().bytesAvailable() > 0); // the prompt, not yet read

    if (restart) {
        m_modem->restart(); // the port closes without a word to the modem
    } else {
        m_modem->form()->en_gsm->setChecked(false);
        m_modem->form()->en_gsmClick();
    }
    m_modem->switchOn();
    for (int i = 0; i < 200 && outbox()->waitingCount() > 0 && !QTest::currentTestFailed(); ++i) {
        m_modem->tick();
        advance(1);
    }
    QCOMPARE(outbox()->waitingCount(), 0);
    QCOMPARE(texts(), (QList<QByteArray>{"first", "second"}));
    QVERIFY(m_sim->simReady());
    // The half-started message was cancelled with ESC, before any start-up line could join it.
    const QList<QByteArray> all = m_sim->transmissions();
    const qsizetype cancelled = all.indexOf(QByteArray("\x1b"));
    QVERIFY(cancelled > 0);
    QVERIFY(all.indexOf(QByteArray("AT+CPIN=1234\r\n"), cancelled) > cancelled);
    QCOMPARE(m_sim->abortedSends(), 0);
}

// The child of queuedMessageSurvivesSigkill: a control in the given host folder accepts an SMS
// with the modem off, says so and waits to be killed.
static int runChild(const QString& folder)
{
    ControlEnv env;
    env.hostExecutable = folder + QStringLiteral("host");
    env.startTimers = false;
    TTSMS form(std::move(env));
    form.SendSms(kNumber, QStringLiteral("sent before the kill"));
    QFile out;
    out.open(stdout, QIODevice::WriteOnly);
    out.write("accepted\n");
    out.flush();
    for (;;)
        QThread::sleep(1);
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet(kChildFolder)) return runChild(qEnvironmentVariable(kChildFolder));
    TstOutboxE2e test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_outbox_e2e.moc"
