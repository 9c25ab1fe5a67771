#include "engine/modemdevice.h"

#include "common/textcodec.h"
#include "modem/atdialogue.h"
#include "modem/modeminput.h"
#include "modem/modemlog.h"
#include "modem/outbox.h"
#include "modem/pdu.h"
#include "modem/smsaddress.h"

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <utility>

namespace {

constexpr char kCtrlZ = 26;
constexpr char kEsc = 27;
const QByteArray kTextMode = QByteArrayLiteral("AT+CMGF=1\r\n");
const QByteArray kReadCommand = QByteArrayLiteral("AT+CMGR=");
const QByteArray kDeleteCommand = QByteArrayLiteral("AT+CMGD=");
const QByteArray kListAll = QByteArrayLiteral("AT+CMGL=4\r\n");
// Housekeeping of the SIM storage, all in PDU mode but the deletion, which takes any.
AtEntry storageEntry(const QByteArray& bytes, AtFormat format = AtFormat::Pdu)
{
    return {bytes, {}, 0, format, true};
}
// +CMS ERROR codes the SMS storage answers with (3GPP TS 27.005).
constexpr int kInvalidIndex = 321;
constexpr int kStorageFull = 322;
constexpr int kBusy = 512;

// The index of an "AT+CMGR=<n>" or "AT+CMGD=<n>" line, -1 for any other.
int storageIndex(const QByteArray& sent, const QByteArray& command)
{
    if (!sent.startsWith(command)) return -1;
    bool ok = false;
    const int n = sent.mid(command.size()).trimmed().toInt(&ok);
    return ok ? n : -1;
}
// The concatenation header numbers the parts in one octet.
constexpr int kMaxSmsParts = Outbox::kMaxParts;

// Reply text as the AT log shows it: CR CR LF, CR LF and a lone CR each end one line.
QString logLines(QString text)
{
    text.replace(QLatin1String("\r\r\n"), QLatin1String("\n"));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

// What the AT traffic log shows of some modem bytes: the PIN masked, on one line.
QString traffic(const QByteArray& bytes)
{
    return textcodec::escaped(MaskPin(DecodeModemText(bytes)));
}

} // namespace

ModemDevice::ModemDevice(std::unique_ptr<SerialPort> port, std::function<QDateTime()> now,
                         std::function<SteadyClock::time_point()> steadyNow, QObject* parent)
    : QObject(parent), m_port(port ? std::move(port) : std::make_unique<SerialPort>()), m_now(std::move(now)),
      m_steadyNow(std::move(steadyNow)), m_stateSince(this->steadyNow())
{
}

ModemDevice::~ModemDevice()
{
    stopWatchingReplies();
}

QDateTime ModemDevice::now() const
{
    return m_now ? m_now() : QDateTime::currentDateTime();
}

ModemDevice::SteadyClock::time_point ModemDevice::steadyNow() const
{
    return m_steadyNow ? m_steadyNow() : SteadyClock::now();
}

void ModemDevice::setState(State state)
{
    if (state == m_state) return;
    m_state = state;
    m_stateSince = steadyNow();
    emit stateChanged(state);
}

void ModemDevice::closePort()
{
    stopWatchingReplies();
    m_port->ClosePort();
}

void ModemDevice::create(const QString& outboxPath)
{
    m_dialogue = std::make_unique<AtDialogue>([this] { return steadyNow(); });
    // Two-way SMS reads and sends in PDU mode only, so the modem stays there; otherwise it rests in
    // text mode, the console's, and goes back to it after every PDU-mode send.
    m_dialogue->setRestFormat(m_twoWay ? AtFormat::Pdu : AtFormat::Text);
    // Messages accepted before a stop go out once the modem is on.
    m_outbox = std::make_unique<Outbox>(outboxPath);
    m_lastWaiting = m_lastUnsaved = -1;
    for (const OutboxEvent& event : m_outbox->load())
        tell(event);
    // What waited over a stop goes first thing, whatever the clock said when it was stored.
    m_outbox->retryAllNow(now());
    showWaiting();
    m_outbox->setStatusReports(m_twoWay);
    if (m_twoWay) {
        if (!m_writer) m_writer = std::make_unique<WriterThread>();
        ++m_inboxGeneration;
        m_inbox = std::make_unique<Inbox>(QFileInfo(outboxPath).dir().filePath(QStringLiteral("inbox")));
        // What was spooled before a stop and not dealt with is handed out again.
        emit inboxReady();
    }
}

void ModemDevice::release()
{
    m_dialogue.reset();
    m_outbox.reset();
    if (m_writer) m_writer->drain();
    ++m_inboxGeneration;
    m_inbox.reset();
}

bool ModemDevice::created() const
{
    return m_dialogue != nullptr;
}

int ModemDevice::waitingCount() const
{
    return m_outbox ? m_outbox->waitingCount() : 0;
}

int ModemDevice::unsavedCount() const
{
    return m_outbox ? m_outbox->unsavedCount() : 0;
}

void ModemDevice::startTimers()
{
    if (!m_tickTimer) {
        m_tickTimer = new QTimer(this);
        m_tickTimer->setInterval(kTickInterval);
        connect(m_tickTimer, &QTimer::timeout, this, &ModemDevice::tick);
        m_pollTimer = new QTimer(this);
        m_pollTimer->setInterval(kSignalPollInterval);
        connect(m_pollTimer, &QTimer::timeout, this, &ModemDevice::pollSignal);
    }
    m_tickTimer->start();
    if (m_signalPoll) m_pollTimer->start();
    setQuickReplies(true);
}

void ModemDevice::stopTimers()
{
    if (!m_tickTimer) return;
    m_tickTimer->stop();
    m_pollTimer->stop();
}

bool ModemDevice::appendAt(const QByteArray& bytes)
{
    return appendAt(AtEntry{bytes});
}

bool ModemDevice::appendAt(const AtEntry& entry)
{
    if (!m_dialogue) return false;
    if (m_dialogue->append(entry)) {
        m_queueFullShown = false;
        startSoon();
        return true;
    }
    // A full queue means the modem has not answered for a long time; the user hears of it once.
    if (!m_queueFullShown) {
        m_queueFullShown = true;
        emit consoleLine(QStringLiteral("Очередь команд модема полна (%1): команда не принята.")
                             .arg(AtDialogue::kCapacity));
    }
    qCWarning(lcModem).noquote() << "AT queue full, dropped:" << MaskPin(DecodeModemText(entry.bytes)).trimmed();
    return false;
}

void ModemDevice::queueStartUp()
{
    // A modem may still wait for the body of an SMS whose sender was killed at the "> " prompt:
    // it is brought back to its commands first, so no command ends up in a message. A part cut
    // short this way is sent again whole.
    if (m_dialogue && !m_dialogue->resynchronise().isEmpty() && m_outbox) m_outbox->interruptAttempt();
    appendAt(kTextMode);
    // A CR or LF in the PIN would start a second command: only 4 to 8 digits are sent.
    if (isValidPin(m_pin))
        appendAt("AT+CPIN=" + EncodeModemText(m_pin) + "\r\n");
    else
        emit failure(QStringLiteral("PIN не принят (4-8 цифр): AT+CPIN не отправлен."));
    appendAt("AT+COPS?\r\n");
    appendAt("AT+CSQ\r\n");
    appendAt("AT+CGMI\r\n");
    appendAt("AT+CGMM\r\n");
    appendAt("AT+CGSN\r\n");
    appendAt("ATD*111#;\r\n");
    if (!m_twoWay) return;
    // SIM storage for reading, writing and receiving; "+CMTI" per stored message, status reports
    // stored and indicated with "+CDSI".
    appendAt("AT+CPMS=\"SM\",\"SM\",\"SM\"\r\n");
    appendAt("AT+CNMI=2,1,0,2,1\r\n");
    // Text-mode sends ask for a status report too (TP-SRR, validity one day as in PDU mode).
    appendAt("AT+CSMP=49,167,0,0\r\n");
    // Indications are lost while the port is closed or the storage is full: the storage is read
    // whole.
    queueReconcile();
}

std::optional<ModemDevice::SentPart> ModemDevice::sentPart(int reference) const
{
    const auto it = m_sentParts.constFind(reference);
    return it == m_sentParts.cend() ? std::nullopt : std::optional<SentPart>(*it);
}

void ModemDevice::queueReconcile()
{
    // Listed again every kRelistEvery from now on, whatever asked for this one.
    m_nextRelist = steadyNow() + kRelistEvery;
    if (m_dialogue && m_dialogue->entries().contains(kListAll)) return;
    appendAt(storageEntry(kListAll));
}

void ModemDevice::queueRead(int index)
{
    const QByteArray read = kReadCommand + QByteArray::number(index) + "\r\n";
    if (m_dialogue && m_dialogue->entries().contains(read)) return;
    appendAt(storageEntry(read));
}

void ModemDevice::takeStorageLines(const QByteArray& chunk)
{
    const std::optional<AtEntry> inFlight = m_dialogue->inFlight();
    const QByteArray sent = inFlight ? inFlight->bytes : QByteArray();
    for (const SmsStorageEvent& e : m_storageLines.feed(chunk)) {
        switch (e.kind) {
        case SmsStorageEvent::Kind::Indicated:
        case SmsStorageEvent::Kind::Reported:
            queueRead(e.index);
            break;
        case SmsStorageEvent::Kind::Read:
            // Only the answer to our own PDU-mode read: the console reads in text mode.
            if (const int index = storageIndex(sent, kReadCommand); index >= 0) {
                m_readTaken = true;
                spoolStored(index, e.pdu);
            }
            break;
        case SmsStorageEvent::Kind::Listed:
            if (sent == kListAll) spoolStored(e.index, e.pdu);
            break;
        case SmsStorageEvent::Kind::Routed:
            spoolStored(-1, e.pdu);
            break;
        }
    }
}

void ModemDevice::spoolStored(int index, const QByteArray& pdu)
{
    const std::optional<Inbox::SpoolFile> file = m_inbox->prepareSpool(pdu, now().toUTC());
    if (!file) {
        // On disk already, or on its way there: the message is deleted once it is.
        qCInfo(lcModem).noquote() << "incoming SMS already in the inbox, index" << index;
        if (index >= 0)
            m_writer->post([] {}, this, [this, index, pdu, generation = m_inboxGeneration] {
                if (generation == m_inboxGeneration && m_inbox && m_inbox->holds(pdu))
                    appendAt(storageEntry(kDeleteCommand + QByteArray::number(index) + "\r\n", AtFormat::Any));
            });
        return;
    }
    // The file is written (and synced) on the writer thread; the SIM's copy is deleted after.
    auto why = std::make_shared<QString>();
    auto written = std::make_shared<bool>(false);
    m_writer->post([file = *file, why, written] { *written = Inbox::writeSpoolFile(file, why.get()); }, this,
                   [this, index, file = *file, why, written, generation = m_inboxGeneration] {
                       if (generation != m_inboxGeneration || !m_inbox) return;
                       m_inbox->spooled(file, *written);
                       spoolDone(index, *written, *why);
                   });
}

void ModemDevice::spoolDone(int index, bool written, const QString& why)
{
    if (!written) {
        // Left on the SIM: the next reconciliation tries again.
        emit failure(QStringLiteral("Входящее SMS не сохранено (%1): оставлено в памяти SIM.").arg(why));
        return;
    }
    if (index >= 0) appendAt(storageEntry(kDeleteCommand + QByteArray::number(index) + "\r\n", AtFormat::Any));
    emit inboxReady();
}

void ModemDevice::readFailed(const QByteArray& sent)
{
    qCWarning(lcModem).noquote() << "SIM storage: no message read at" << DecodeModemText(sent).trimmed()
                                 << "- the storage is listed again";
    queueReconcile();
}

void ModemDevice::storageAnswered(const QByteArray& sent, const AtFinalResult& result)
{
    // A read answered without a message that could be taken (garbled, cut short, no answer) leaves
    // the message on the SIM: listing the storage finds it.
    if (sent.startsWith(kReadCommand)) {
        const bool taken = std::exchange(m_readTaken, false);
        const bool elsewhere = result.kind == AtFinal::CmsError &&
                               (result.errorCode == kInvalidIndex || result.errorCode == kBusy);
        if (!taken && !elsewhere) readFailed(sent);
    }
    if (result.kind != AtFinal::CmsError) return;
    const QString line = DecodeModemText(sent).trimmed();
    switch (result.errorCode) {
    case kInvalidIndex:
        qCInfo(lcModem).noquote() << "SIM storage: no message at" << line;
        break;
    case kStorageFull:
        qCWarning(lcModem).noquote() << "SIM storage full at" << line << "- read and emptied";
        queueReconcile();
        break;
    case kBusy:
        // A command collided with a message coming in: a storage command goes again after the
        // rest, a send is the outbox's to retry.
        qCWarning(lcModem).noquote() << "modem busy with an incoming message at" << line;
        if (sent.startsWith(kReadCommand)) {
            appendAt(storageEntry(sent));
        } else if (sent.startsWith(kDeleteCommand)) {
            appendAt(storageEntry(sent, AtFormat::Any));
        } else if (sent == kListAll) {
            queueReconcile();
        }
        break;
    default:
        break;
    }
}

void ModemDevice::feedOutbox()
{
    if (!m_outbox || !m_dialogue || !m_on || !m_watchdog.portOpen()) return;
    // After a loss nothing is sent before the modem answers again, so the order accepted holds.
    if (m_watchdog.lastReport().link != ModemWatchdog::Link::Online) return;
    QList<AtEntry> entries = m_outbox->nextEntries(now());
    if (m_twoWay) entries = inPduMode(entries);
    if (m_dialogue->foregroundCount() + entries.size() > AtDialogue::kCapacity) {
        // No room for the whole part: it goes out on a later tick.
        m_outbox->interruptAttempt();
        return;
    }
    for (const AtEntry& entry : entries)
        m_dialogue->append(entry);
    if (!entries.isEmpty()) startSoon();
}

QList<AtEntry> ModemDevice::inPduMode(QList<AtEntry> entries) const
{
    if (entries.isEmpty()) return entries;
    // A text-mode message goes as one GSM 7-bit PDU: its characters are all in the default alphabet.
    if (entries.first().bytes == kTextMode) {
        std::optional<OutboxMessage> m = m_outbox->message(entries.first().messageId);
        if (!m) return entries;
        m->pdu = true;
        entries = smsPartEntries(*m, entries.first().part, true);
    }
    // The pump switches the format itself, and only where the modem is not in PDU mode already.
    QList<AtEntry> out;
    for (AtEntry entry : std::as_const(entries)) {
        if (formatSetBy(entry.bytes)) continue;
        entry.format = AtFormat::Pdu;
        out.append(entry);
    }
    return out;
}

void ModemDevice::tell(const OutboxEvent& event)
{
    const QString text = outboxEventText(event);
    switch (event.kind) {
    case OutboxEvent::Kind::Delivered:
        qCInfo(lcModem).noquote() << text;
        emit smsDelivered(text);
        break;
    case OutboxEvent::Kind::GivenUp:
        emit failure(text);
        emit smsGivenUp(text);
        emit smsGivenUpTo(event.number, event.text);
        break;
    case OutboxEvent::Kind::RetryScheduled:
    case OutboxEvent::Kind::Damaged:
    case OutboxEvent::Kind::StoreFailed:
        emit failure(text);
        break;
    }
    showWaiting();
}

void ModemDevice::showWaiting()
{
    const int waiting = waitingCount();
    const int unsaved = unsavedCount();
    if (waiting == m_lastWaiting && unsaved == m_lastUnsaved) return;
    m_lastWaiting = waiting;
    m_lastUnsaved = unsaved;
    emit outboxChanged(waiting, unsaved);
}

void ModemDevice::storeUnsaved()
{
    if (!m_outbox || m_outbox->unsavedCount() == 0) return;
    QString why;
    if (m_outbox->storeUnsaved(&why) == 0) qCInfo(lcModem).noquote() << "SMS kept in memory are on disk now";
    showWaiting();
}

void ModemDevice::setSignalPoll(bool enabled)
{
    if (enabled == m_signalPoll) return;
    m_signalPoll = enabled;
    if (m_pollTimer && m_tickTimer->isActive()) {
        if (enabled)
            m_pollTimer->start();
        else
            m_pollTimer->stop();
    }
    emit signalPollChanged(enabled);
}

bool ModemDevice::openPort()
{
    // Opening closes the port held before: its descriptor is not watched any more.
    stopWatchingReplies();
    const bool opened = m_port->OpenPort(m_portName, 2048, 2048, 230400);
    if (opened) qCDebug(lcModem).noquote() << "port open:" << m_portName;
    if (opened) watchReplies();
    return opened;
}

void ModemDevice::switchOn()
{
    m_on = true;
    setState(State::Opening);
    if (openPort()) {
        m_watchdog.switchedOn(steadyNow());
        setState(State::Ready);
        queueStartUp();
        feedOutbox();
        return;
    }
    // A port missing at switch-on (a USB modem still enumerating after boot) is tried again every
    // 5 s, as one lost while running; the device stays on.
    setState(State::Lost);
    QString why = m_portName;
    if (m_port->openError() != 0) why += QStringLiteral(": ") + qt_error_string(m_port->openError());
    why = QStringLiteral(" (") + why + QStringLiteral(")");
    if (const auto report = m_watchdog.switchedOnWithoutPort(steadyNow()))
        emit failure(modemLinkText(*report) + why);
    else
        qCDebug(lcModem).noquote() << modemLinkText(m_watchdog.lastReport()) + why;
}

void ModemDevice::switchOff()
{
    m_on = false;
    stopWatchingReplies();
    if (m_dialogue) m_dialogue->clear();
    // A part cut short by the switch is sent again, whole, when the modem is back on.
    if (m_outbox) m_outbox->interruptAttempt();
    m_watchdog.switchedOff();
    emit consoleCleared();
    setState(State::Off);
}

void ModemDevice::tick()
{
    storeUnsaved();
    if (!m_on || !m_dialogue) return;
    m_display.ast = QStringLiteral("status...");

    if (!m_watchdog.portOpen()) {
        retryPort();
        return;
    }
    // A message whose indication or read went wrong is found by listing the storage again.
    if (m_inbox && steadyNow() >= m_nextRelist && !m_dialogue->isSynchronising() &&
        m_watchdog.lastReport().link == ModemWatchdog::Link::Online)
        queueReconcile();
    pump();
    if (m_reader) m_reader->setEnabled(true);
}

void ModemDevice::setQuickReplies(bool on)
{
    m_quick = on;
    if (on && m_watchdog.portOpen())
        watchReplies();
    else
        stopWatchingReplies();
}

void ModemDevice::watchReplies()
{
    stopWatchingReplies();
    if (!m_quick || !m_twoWay || m_port->descriptor() < 0) return;
    m_reader = new QSocketNotifier(m_port->descriptor(), QSocketNotifier::Read, this);
    connect(m_reader, &QSocketNotifier::activated, this, [this] {
        // Input left unread would wake the loop for ever: the notifier waits for the next tick. So
        // does a descriptor that is readable with nothing to read (a line hanging up): the tick
        // closes the port.
        if (!m_on || !m_dialogue || !m_watchdog.portOpen()) {
            m_reader->setEnabled(false);
            return;
        }
        const qint64 before = m_port->bytesRead();
        pump();
        if (m_reader && m_port->bytesRead() == before) m_reader->setEnabled(false);
    });
}

void ModemDevice::stopWatchingReplies()
{
    // Also from inside the notifier's own signal (the port was lost on a read it woke).
    if (QSocketNotifier* reader = std::exchange(m_reader, nullptr)) {
        reader->setEnabled(false);
        reader->deleteLater();
    }
}

void ModemDevice::startSoon()
{
    // Only while quick replies watch the port; otherwise the next tick starts the pump.
    if (!m_reader || m_startPending || !m_dialogue->isIdle()) return;
    m_startPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_startPending = false;
            if (m_reader && m_on && m_dialogue && m_watchdog.portOpen() && m_dialogue->isIdle() &&
                m_dialogue->count() > 0)
                pump(false);
        },
        Qt::QueuedConnection);
}

void ModemDevice::pump(bool rulesOnNothing)
{
    // All that arrived since the last tick: a long reply must not run into its time-out 255 bytes
    // per second.
    const QByteArray chunk = m_port->readWaiting();
    if (!chunk.isEmpty()) qCDebug(lcModem).noquote() << "<-" << traffic(chunk);
    if (!watchPort(chunk)) return;
    if (m_inbox) takeStorageLines(chunk);
    feedOutbox();
    const AtDialogue::Step step = m_dialogue->step(chunk);
    if (m_inbox) {
        for (const AtEntry& dropped : step.dropped)
            if (dropped.bytes.startsWith(kReadCommand)) readFailed(dropped.bytes);
    }
    if (step.answered && m_inbox) {
        storageAnswered(step.answered->entry.bytes, step.answered->result);
        if (step.answered->confirmsPart() && m_outbox)
            if (const auto m = m_outbox->message(step.answered->entry.messageId))
                m_sentParts.insert(step.answered->result.messageReference, {m->number, m->text, now()});
    }
    if (step.answered && m_outbox) {
        if (const std::optional<OutboxEvent> event = m_outbox->applyAnswer(*step.answered, now()))
            tell(*event);
        feedOutbox();
    }
    if (!step.proceed) return;
    if (step.write) {
        qCDebug(lcModem).noquote() << "->" << traffic(*step.write);
        m_port->WritePort(*step.write);
    }
    // A pump started between ticks has read nothing: the rules and the log see nothing new.
    if (rulesOnNothing || !step.reply.isEmpty()) applyReplyRules(step.reply);
}

bool ModemDevice::watchPort(const QByteArray& chunk)
{
    ModemWatchdog::Observation seen;
    seen.bytesArrived = !chunk.isEmpty();
    seen.commandsWaiting = m_dialogue->count() > 0 || m_dialogue->isSynchronising();
    seen.awaitingSmsReport = m_dialogue->awaitingSmsReport();
    if (m_port->hungUp())
        seen.fault = ModemWatchdog::PortFault::HungUp;
    else if (m_port->lastError() != 0)
        seen.fault = ModemWatchdog::PortFault::Error;
    const ModemWatchdog::Decision decision = m_watchdog.tick(steadyNow(), seen);
    if (decision.action == ModemWatchdog::Action::ClosePort) {
        portLost(decision.report);
        return false;
    }
    if (decision.report) {
        emit status(modemLinkText(*decision.report));
        // The modem answers again: what waited for it goes now, in the order accepted.
        if (decision.report->link == ModemWatchdog::Link::Online) {
            setState(State::Ready);
            if (m_outbox) m_outbox->retryAllNow(now());
        }
    }
    return true;
}

void ModemDevice::portLost(const std::optional<ModemWatchdog::Report>& report)
{
    stopWatchingReplies();
    m_port->ClosePort();
    setState(State::Lost);
    m_dialogue->clear();
    m_storageLines.clear();
    if (m_outbox) {
        if (const std::optional<OutboxEvent> event =
                m_outbox->failAttempt(QStringLiteral("порт модема недоступен"), now()))
            tell(*event);
    }
    // The link's state is what the user is told, once while it stays lost; the message's retry is
    // in the log.
    const QString where = QStringLiteral(" (") + m_portName + QStringLiteral(")");
    if (report)
        emit failure(modemLinkText(*report) + where);
    else
        qCDebug(lcModem).noquote() << modemLinkText(m_watchdog.lastReport()) + where;
}

void ModemDevice::retryPort()
{
    const auto at = steadyNow();
    const ModemWatchdog::Decision decision = m_watchdog.tick(at, {});
    if (decision.report) emit status(modemLinkText(*decision.report));
    if (decision.action != ModemWatchdog::Action::ReopenPort) return;
    const bool opened = openPort();
    m_watchdog.reopened(at, opened);
    if (!opened) return;
    qCInfo(lcModem).noquote() << "modem port reopened:" << m_portName;
    setState(m_watchdog.lastReport().link == ModemWatchdog::Link::Online ? State::Ready : State::Retrying);
    queueStartUp();
    feedOutbox();
}

void ModemDevice::applyReplyRules(const QByteArray& reply)
{
    const QString text = DecodeModemText(reply);
    const QString operatorBefore = m_display.bss;
    m_display.csqEnabled = m_signalPoll;
    ApplyReplyRules(text, m_display);

    for (const QString& line : std::as_const(m_display.lbLines))
        emit consoleLine(line);
    for (const QString& prompt : std::as_const(m_display.prompts))
        emit voicePrompt(prompt);
    emit displayChanged(m_display);
    setSignalPoll(m_display.csqEnabled);
    if (m_display.signalDrawn) emit signalLevel(m_display.signalImage, m_display.rss);
    if (m_display.bss != operatorBefore) emit operatorChanged(m_display.bss);
    emit replyText(logLines(MaskPin(text)));
}

void ModemDevice::pollSignal()
{
    if (m_on && m_dialogue && m_dialogue->count() == 0) appendAt("AT+CSQ\r\n");
}

void ModemDevice::sendCommand(const QString& line)
{
    // The console reads its answers in text mode.
    appendAt(AtEntry{EncodeModemText(line) + "\r\n", {}, 0, AtFormat::Text});
}

SmsStatus ModemDevice::sendSms(const QString& number, const QString& text)
{
    if (!isSmsNumber(number)) {
        emit consoleLine(QStringLiteral("Номер \"%1\" не принят: SMS не отправлено.").arg(number));
        return SmsStatus::refused(QStringLiteral("номер не принят"));
    }
    // Ctrl-Z would end the message early and ESC would abort it.
    QString body = text;
    body.remove(QChar(kCtrlZ));
    body.remove(QChar(kEsc));
    if (!fitsTextMode(body) && MeasureSms(body).parts > kMaxSmsParts) {
        emit consoleLine(QStringLiteral("Текст длиннее %1 SMS: SMS не отправлено.").arg(kMaxSmsParts));
        return SmsStatus::refused(QStringLiteral("текст длиннее %1 SMS").arg(kMaxSmsParts));
    }
    if (!m_outbox) return SmsStatus::refused(QStringLiteral("модем не создан"));

    // The message is on disk before anything goes to the modem: it survives a stop, a switched off
    // or pulled modem and refusals, until the modem took every part or it is given up. When the
    // disk refuses it, it is sent from memory while the write is tried again.
    QString why;
    const std::optional<OutboxMessage> accepted = m_outbox->accept(number, body, now(), &why);
    if (!accepted) {
        emit consoleLine(QStringLiteral("SMS не принято: %1.").arg(why));
        emit failure(QStringLiteral("SMS на %1 не принято: %2.").arg(number, why));
        return SmsStatus::refused(why);
    }
    if (!accepted->onDisk) {
        emit consoleLine(QStringLiteral("SMS не сохранено на диск: %1.").arg(why));
        emit failure(
            QStringLiteral("SMS на %1 не сохранено на диск (%2): отправляется из памяти.").arg(number, why));
    }
    emit consoleLine(QString());
    emit consoleLine(body);
    emit consoleLine(QStringLiteral("Отправляем..."));
    showWaiting();
    feedOutbox();
    return {accepted->onDisk ? SmsStatus::Kind::Stored : SmsStatus::Kind::NotStored, {}};
}

void ModemDevice::listSms(SmsList which)
{
    static const char* const kinds[] = {"REC UNREAD", "REC READ", "ALL", "STO SENT", "STO UNSENT"};
    appendAt(kTextMode);
    appendAt(AtEntry{QByteArray("AT+CMGL=\"") + kinds[int(which)] + "\"\r\n", {}, 0, AtFormat::Text});
}

void ModemDevice::answerCall()
{
    appendAt("ATA\r\n");
}

void ModemDevice::writeTextModeAhead()
{
    // The call buttons' text mode goes at once, as always, but never into a reply awaited or an
    // SMS being sent: there it would become part of the message. It then goes right after.
    if (!m_on || !m_dialogue) {
        m_port->WritePort(kTextMode);
        return;
    }
    const std::optional<QByteArray> now = m_dialogue->sendAhead(AtEntry{kTextMode}, m_watchdog.portOpen());
    if (!now) return;
    qCDebug(lcModem).noquote() << "->" << traffic(*now);
    m_port->WritePort(*now);
}

void ModemDevice::hangUp()
{
    writeTextModeAhead();
    appendAt("ATH\r\n");
}

bool ModemDevice::dial(const QString& number)
{
    // The dial string becomes part of a command line: only dialling characters pass.
    if (!isDialString(number)) {
        emit consoleLine(QStringLiteral("Номер \"%1\" не принят: звонок не выполнен.").arg(number));
        return false;
    }
    writeTextModeAhead();
    appendAt("ATD" + number.toLatin1() + ";\r\n");
    return true;
}

void ModemDevice::redial()
{
    writeTextModeAhead();
    appendAt("ATDL\r\n");
}
