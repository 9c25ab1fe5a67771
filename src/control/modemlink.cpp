// Modem dialogue handlers: switch, pump and reply rules, signal poll, AT console and log,
// SMS and SIM consoles.
#include "control/modemlink.h"

#include "common/applog.h"
#include "modem/atdialogue.h"
#include "modem/modeminput.h"
#include "modem/outbox.h"
#include "modem/pdu.h"
#include "modem/replyrules.h"
#include "modem/smsaddress.h"
#include "ui/widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTimer>

namespace {

constexpr char kCtrlZ = 26;
constexpr char kEsc = 27;
const QByteArray kTextMode = QByteArrayLiteral("AT+CMGF=1\r\n");
// The concatenation header numbers the parts in one octet.
constexpr int kMaxSmsParts = Outbox::kMaxParts;
// The consoles keep their last lines only: a signal poll logged all day adds some 86,000.
constexpr int kConsoleLines = 5000;

// A line of modem output shown in a memo: CR CR LF, CR LF and a lone CR each end one line.
QString MemoLines(QString text)
{
    text.replace(QLatin1String("\r\r\n"), QLatin1String("\n"));
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(u'\r', u'\n');
    return text;
}

// Adds one line to a console memo, an empty one included (appendPlainText drops an empty first
// line); the memo counts its lines from the last clear.
void AddLine(QPlainTextEdit* memo, const QString& line)
{
    const int lines = memo->property("modemLines").toInt();
    if (lines == 0 && memo->document()->isEmpty()) {
        memo->setPlainText(line);
    } else {
        QTextCursor end(memo->document());
        end.movePosition(QTextCursor::End);
        end.insertBlock();
        end.insertText(line);
    }
    memo->setProperty("modemLines", lines + 1);
    memo->moveCursor(QTextCursor::End);
    memo->ensureCursorVisible();
}

void ClearLines(QPlainTextEdit* memo)
{
    memo->clear();
    memo->setProperty("modemLines", 0);
}

const QColor kPortOpen(0, 255, 0);
const QColor kPortLost(255, 0, 0);

void SetTextColour(QWidget* w, QPalette::ColorRole role, const QColor& colour)
{
    QPalette p = w->palette();
    if (p.color(role) == colour) return;
    p.setColor(role, colour);
    w->setPalette(p);
}

} // namespace

ModemLink::ModemLink(ControlContext& context, const ModemLinkWidgets& w, std::unique_ptr<SerialPort> port)
    : m_context(context), m_w(w), m_port(port ? std::move(port) : std::make_unique<SerialPort>())
{
    m_w.lb->setMaximumBlockCount(kConsoleLines);
    m_w.lb2->setMaximumBlockCount(kConsoleLines);
}

ModemLink::~ModemLink() = default;

void ModemLink::shutDown()
{
    m_port->ClosePort();
}

void ModemLink::createAtQueue()
{
    m_atQueue = std::make_unique<AtDialogue>([this] { return m_context.steadyNow(); });
    // The spool lives beside the host; messages accepted before a stop go out once the modem is on.
    m_outbox = std::make_unique<Outbox>(m_context.hostFolder + QStringLiteral("outbox"));
    for (const OutboxEvent& event : m_outbox->load())
        tell(event);
    // What waited over a stop goes first thing, whatever the clock said when it was stored.
    m_outbox->retryAllNow(m_context.now());
    showWaiting();
    // Besides COM1..COM9 the port box offers the serial ports present (USB modems included).
    for (const QString& name : SerialPort::portNames()) {
        if (m_w.gsm_port->findText(name) < 0) m_w.gsm_port->addItem(name);
    }
}

void ModemLink::freeAtQueue()
{
    m_atQueue.reset();
    m_outbox.reset();
}

bool ModemLink::appendAt(const QByteArray& entry)
{
    if (!m_atQueue) return false;
    if (m_atQueue->append(entry)) {
        m_queueFullShown = false;
        return true;
    }
    // A full queue means the modem has not answered for a long time; the user hears of it once.
    if (!m_queueFullShown) {
        m_queueFullShown = true;
        AddLine(m_w.lb, QStringLiteral("Очередь команд модема полна (%1): команда не принята.")
                            .arg(AtDialogue::kCapacity));
    }
    qCWarning(lcGateway).noquote() << "AT queue full, dropped:" << MaskPin(DecodeModemText(entry)).trimmed();
    return false;
}

void ModemLink::queueStartUp()
{
    // A modem may still wait for the body of an SMS whose sender was killed at the "> " prompt:
    // it is brought back to its commands first, so no command ends up in a message. A part cut
    // short this way is sent again whole.
    if (m_atQueue && !m_atQueue->resynchronise().isEmpty() && m_outbox) m_outbox->interruptAttempt();
    appendAt(kTextMode);
    // A CR or LF in the PIN would start a second command: only 4 to 8 digits are sent.
    if (isValidPin(m_w.pin->text()))
        appendAt("AT+CPIN=" + EncodeModemText(m_w.pin->text()) + "\r\n");
    else
        m_context.showFailure(QStringLiteral("PIN не принят (4-8 цифр): AT+CPIN не отправлен."));
    appendAt("AT+COPS?\r\n");
    appendAt("AT+CSQ\r\n");
    appendAt("AT+CGMI\r\n");
    appendAt("AT+CGMM\r\n");
    appendAt("AT+CGSN\r\n");
    appendAt("ATD*111#;\r\n");
}

void ModemLink::feedOutbox()
{
    if (!m_outbox || !m_atQueue || !m_w.en_gsm->isChecked() || !m_watchdog.portOpen()) return;
    // After a loss nothing is sent before the modem answers again, so the order accepted holds.
    if (m_watchdog.lastReport().link != ModemWatchdog::Link::Online) return;
    const QList<AtEntry> entries = m_outbox->nextEntries(m_context.now());
    if (m_atQueue->count() + entries.size() > AtDialogue::kCapacity) {
        // No room for the whole part: it goes out on a later tick.
        m_outbox->interruptAttempt();
        return;
    }
    for (const AtEntry& entry : entries)
        m_atQueue->append(entry);
}

void ModemLink::tell(const OutboxEvent& event)
{
    const QString text = outboxEventText(event);
    switch (event.kind) {
    case OutboxEvent::Kind::Delivered:
        qCInfo(lcGateway).noquote() << text;
        break;
    case OutboxEvent::Kind::GivenUp:
        m_context.showFailure(text);
        if (smsGivenUp) smsGivenUp(text);
        break;
    case OutboxEvent::Kind::RetryScheduled:
    case OutboxEvent::Kind::Damaged:
    case OutboxEvent::Kind::StoreFailed:
        m_context.showFailure(text);
        break;
    }
    showWaiting();
}

void ModemLink::showWaiting()
{
    const int waiting = m_outbox ? m_outbox->waitingCount() : 0;
    m_w.smsWaiting->setText(waiting ? QStringLiteral("SMS: %1").arg(waiting) : QString());
    m_w.smsWaiting->setToolTip(QStringLiteral("SMS в очереди на отправку: %1").arg(waiting));
    const int unsaved = m_outbox ? m_outbox->unsavedCount() : 0;
    m_w.smsUnsaved->setText(unsaved ? QStringLiteral("SMS не сохранено на диск: %1").arg(unsaved)
                                    : QString());
    m_w.smsUnsaved->setToolTip(unsaved ? QStringLiteral("SMS хранятся только в памяти и будут отправлены; "
                                                        "запись на диск повторяется.")
                                       : QString());
    m_w.smsUnsaved->setVisible(unsaved > 0);
}

void ModemLink::storeUnsaved()
{
    if (!m_outbox || m_outbox->unsavedCount() == 0) return;
    QString why;
    if (m_outbox->storeUnsaved(&why) == 0)
        qCInfo(lcGateway).noquote() << "SMS kept in memory are on disk now";
    showWaiting();
}

void ModemLink::setCsqPoll(bool enabled)
{
    m_csqEnabled = enabled;
    if (!enabled)
        m_w.tmr_csq->stop();
    else if (m_context.startTimers() && !m_w.tmr_csq->isActive())
        m_w.tmr_csq->start();
}

void ModemLink::en_gsmClick()
{
    if (m_w.en_gsm->isChecked()) {
        if (m_port->OpenPort(m_w.gsm_port->currentText(), 2048, 2048, 230400)) {
            m_w.ind_com->setBrushColor(kPortOpen);
            m_watchdog.switchedOn(m_context.steadyNow());
            queueStartUp();
            feedOutbox();
        } else {
            // A port missing at switch-on (a USB modem still enumerating after boot) is tried
            // again every 5 s, as one lost while running; the switch stays on.
            m_w.ind_com->setBrushColor(kPortLost);
            QString why = m_w.gsm_port->currentText();
            if (m_port->openError() != 0) why += QStringLiteral(": ") + qt_error_string(m_port->openError());
            why = QStringLiteral(" (") + why + QStringLiteral(")");
            if (const auto report = m_watchdog.switchedOnWithoutPort(m_context.steadyNow()))
                m_context.showFailure(modemLinkText(*report) + why);
            else
                qCDebug(lcGateway).noquote() << modemLinkText(m_watchdog.lastReport()) + why;
        }
    } else {
        if (m_atQueue) m_atQueue->clear();
        // A part cut short by the switch is sent again, whole, when the modem is back on.
        if (m_outbox) m_outbox->interruptAttempt();
        m_watchdog.switchedOff();
        ClearLines(m_w.lb);
        m_w.ind_com->setBrushColor(Qt::white);
    }
    m_w.gsm_port->setEnabled(!m_w.en_gsm->isChecked());
}

void ModemLink::tr_comTimer()
{
    storeUnsaved();
    if (!m_w.en_gsm->isChecked() || !m_atQueue) return;
    m_w.gsm2->setHidden(!m_w.gsm2->isHidden());
    m_w.ast->setText(QStringLiteral("status..."));

    if (!m_watchdog.portOpen()) {
        retryPort();
        return;
    }
    // All that arrived since the last tick: a long reply must not run into its time-out 255
    // bytes per second.
    const QByteArray chunk = m_port->readWaiting();
    if (!watchPort(chunk)) return;
    feedOutbox();
    const AtDialogue::Step step = m_atQueue->step(chunk);
    if (step.answered && m_outbox) {
        if (const std::optional<OutboxEvent> event = m_outbox->applyAnswer(*step.answered, m_context.now()))
            tell(*event);
        feedOutbox();
    }
    if (!step.proceed) return;
    if (step.write) m_port->WritePort(*step.write);
    applyReplyRules(step.reply);
}

bool ModemLink::watchPort(const QByteArray& chunk)
{
    ModemWatchdog::Observation seen;
    seen.bytesArrived = !chunk.isEmpty();
    seen.commandsWaiting = m_atQueue->count() > 0 || m_atQueue->isSynchronising();
    seen.awaitingSmsReport = m_atQueue->awaitingSmsReport();
    if (m_port->hungUp())
        seen.fault = ModemWatchdog::PortFault::HungUp;
    else if (m_port->lastError() != 0)
        seen.fault = ModemWatchdog::PortFault::Error;
    const ModemWatchdog::Decision decision = m_watchdog.tick(m_context.steadyNow(), seen);
    if (decision.action == ModemWatchdog::Action::ClosePort) {
        portLost(decision.report);
        return false;
    }
    if (decision.report) {
        m_context.showStatus(modemLinkText(*decision.report));
        // The modem answers again: what waited for it goes now, in the order accepted.
        if (decision.report->link == ModemWatchdog::Link::Online && m_outbox)
            m_outbox->retryAllNow(m_context.now());
    }
    return true;
}

void ModemLink::portLost(const std::optional<ModemWatchdog::Report>& report)
{
    m_port->ClosePort();
    m_w.ind_com->setBrushColor(kPortLost);
    m_atQueue->clear();
    if (m_outbox) {
        if (const std::optional<OutboxEvent> event =
                m_outbox->failAttempt(QStringLiteral("порт модема недоступен"), m_context.now()))
            tell(*event);
    }
    // The link's state is what the status strip keeps, told once while it stays lost; the
    // message's retry is in the log.
    const QString where = QStringLiteral(" (") + m_w.gsm_port->currentText() + QStringLiteral(")");
    if (report)
        m_context.showFailure(modemLinkText(*report) + where);
    else
        qCDebug(lcGateway).noquote() << modemLinkText(m_watchdog.lastReport()) + where;
}

void ModemLink::retryPort()
{
    const auto now = m_context.steadyNow();
    const ModemWatchdog::Decision decision = m_watchdog.tick(now, {});
    if (decision.report) m_context.showStatus(modemLinkText(*decision.report));
    if (decision.action != ModemWatchdog::Action::ReopenPort) return;
    const bool opened = m_port->OpenPort(m_w.gsm_port->currentText(), 2048, 2048, 230400);
    m_watchdog.reopened(now, opened);
    if (!opened) return;
    qCInfo(lcGateway).noquote() << "modem port reopened:" << m_w.gsm_port->currentText();
    m_w.ind_com->setBrushColor(kPortOpen);
    queueStartUp();
    feedOutbox();
}

void ModemLink::applyReplyRules(const QByteArray& reply)
{
    const QString text = DecodeModemText(reply);
    ModemDisplay d;
    d.g1 = m_w.g1->text();
    d.g4 = m_w.g4->text();
    d.bss = m_w.bss->text();
    d.rss = m_w.rss->text();
    d.signalImage = m_signalImage;
    d.spin = m_w.spin->text();
    d.ast = m_w.ast->text();
    d.usd = m_w.usd->text();
    d.csqEnabled = m_csqEnabled;
    ApplyReplyRules(text, d);

    m_w.g1->setText(d.g1);
    m_w.g4->setText(d.g4);
    m_w.bss->setText(d.bss);
    m_w.rss->setText(d.rss);
    m_w.spin->setText(d.spin);
    m_w.ast->setText(d.ast);
    m_w.usd->setText(d.usd);
    for (const QString& line : d.lbLines)
        AddLine(m_w.lb, line);
    for (const QString& prompt : d.prompts)
        m_context.playVoice(prompt);
    setCsqPoll(d.csqEnabled);
    if (d.signalDrawn) {
        m_signalImage = d.signalImage;
        QPixmap picture(m_w.gsm3->size());
        picture.fill(Qt::white);
        if (m_signalImage < m_w.il->size()) {
            QPainter painter(&picture);
            painter.drawPixmap(0, 0, m_w.il->at(m_signalImage));
        }
        m_w.gsm3->setPixmap(picture);
    }

    if (m_w.latc->isChecked()) AddLine(m_w.lb2, MemoLines(MaskPin(text)));
}

void ModemLink::tmr_csqTimer()
{
    if (m_w.en_gsm->isChecked() && m_atQueue && m_atQueue->count() == 0) appendAt("AT+CSQ\r\n");
}

void ModemLink::atcKeyPress(char key)
{
    if (key != 13 || m_w.atc->text().isEmpty()) return;
    // The console sends what the user types, unchecked: that is its purpose.
    appendAt(EncodeModemText(m_w.atc->text()) + "\r\n");
    m_w.atc->clear();
}

void ModemLink::latcClick()
{
    if (!m_w.latc->isChecked()) ClearLines(m_w.lb2);
}

SmsStatus ModemLink::SendSms(const QString& number, const QString& text)
{
    if (!isSmsNumber(number)) {
        AddLine(m_w.lb, QStringLiteral("Номер \"%1\" не принят: SMS не отправлено.").arg(number));
        return SmsStatus::refused(QStringLiteral("номер не принят"));
    }
    // Ctrl-Z would end the message early and ESC would abort it.
    QString body = text;
    body.remove(QChar(kCtrlZ));
    body.remove(QChar(kEsc));
    if (!fitsTextMode(body) && MeasureSms(body).parts > kMaxSmsParts) {
        AddLine(m_w.lb, QStringLiteral("Текст длиннее %1 SMS: SMS не отправлено.").arg(kMaxSmsParts));
        return SmsStatus::refused(QStringLiteral("текст длиннее %1 SMS").arg(kMaxSmsParts));
    }
    if (!m_outbox) return SmsStatus::refused(QStringLiteral("модем не создан"));

    // The message is on disk before anything goes to the modem: it survives a stop, a switched
    // off or pulled modem and refusals, until the modem took every part or it is given up. When
    // the disk refuses it, it is sent from memory while the write is tried again.
    QString why;
    const std::optional<OutboxMessage> accepted = m_outbox->accept(number, body, m_context.now(), &why);
    if (!accepted) {
        AddLine(m_w.lb, QStringLiteral("SMS не принято: %1.").arg(why));
        m_context.showFailure(QStringLiteral("SMS на %1 не принято: %2.").arg(number, why));
        return SmsStatus::refused(why);
    }
    if (!accepted->onDisk) {
        AddLine(m_w.lb, QStringLiteral("SMS не сохранено на диск: %1.").arg(why));
        m_context.showFailure(
            QStringLiteral("SMS на %1 не сохранено на диск (%2): отправляется из памяти.").arg(number, why));
    }
    AddLine(m_w.lb, QString());
    AddLine(m_w.lb, body);
    AddLine(m_w.lb, QStringLiteral("Отправляем..."));
    showWaiting();
    feedOutbox();
    return {accepted->onDisk ? SmsStatus::Kind::Stored : SmsStatus::Kind::NotStored, {}};
}

void ModemLink::tsmsKeyPress(char key)
{
    if (key != 13 || m_w.tsms->text().isEmpty()) return;
    SendSms(m_w.nsms->text(), m_w.tsms->text());
    m_w.tsms->clear();
}

void ModemLink::tsmsChange()
{
    m_w.csms->setText(SmsCounterText(m_w.tsms->text()));
}

void ModemLink::z1Click()
{
    appendAt(kTextMode);
    appendAt("AT+CMGL=\"REC UNREAD\"\r\n");
}

void ModemLink::z2Click()
{
    appendAt(kTextMode);
    appendAt("AT+CMGL=\"REC READ\"\r\n");
}

void ModemLink::z3Click()
{
    appendAt(kTextMode);
    appendAt("AT+CMGL=\"ALL\"\r\n");
}

void ModemLink::z4Click()
{
    appendAt(kTextMode);
    appendAt("AT+CMGL=\"STO SENT\"\r\n");
}

void ModemLink::z5Click()
{
    appendAt(kTextMode);
    appendAt("AT+CMGL=\"STO UNSENT\"\r\n");
}

void ModemLink::z7Click()
{
    appendAt("ATA\r\n");
}

void ModemLink::z8Click()
{
    m_port->WritePort(kTextMode);
    appendAt("ATH\r\n");
}

void ModemLink::z9Click()
{
    // The dial string becomes part of a command line: only dialling characters pass.
    const QString number = m_w.ncall->text();
    if (!isDialString(number)) {
        AddLine(m_w.lb, QStringLiteral("Номер \"%1\" не принят: звонок не выполнен.").arg(number));
        return;
    }
    m_port->WritePort(kTextMode);
    appendAt("ATD" + number.toLatin1() + ";\r\n");
}

void ModemLink::z10Click()
{
    m_port->WritePort(kTextMode);
    appendAt("ATDL\r\n");
}

void ModemLink::z1MouseMove(QWidget* panel)
{
    SetTextColour(panel, QPalette::WindowText, Qt::black);
}

void ModemLink::nsmsMouseMove(QWidget* edit)
{
    SetTextColour(edit, QPalette::Text, Qt::black);
}

void ModemLink::gtest1MouseMove()
{
    const QList<QWidget*> all = m_w.gsmPage->findChildren<QWidget*>();
    for (QWidget* w : all) {
        if (w->property("tag").toInt() != 1) continue;
        if (qobject_cast<PanelButton*>(w))
            SetTextColour(w, QPalette::WindowText, Qt::gray);
        else if (qobject_cast<QLineEdit*>(w))
            SetTextColour(w, QPalette::Text, Qt::gray);
    }
}

void ModemLink::Panel4Resize()
{
    // Anchors of the design (panel 732 wide): gtest1 stretches, gtest3 keeps its width on the
    // right, usd runs along the bottom.
    const int w = m_w.Panel4->width();
    const int h = m_w.Panel4->height();
    m_w.usd->setGeometry(0, h - 28, w, m_w.usd->height());
    m_w.gtest1->setGeometry(m_w.gtest1->x(), m_w.gtest1->y(), qMax(0, w - 312), h - 45);
    m_w.gtest3->setGeometry(w - 302, m_w.gtest3->y(), m_w.gtest3->width(), m_w.gtest1->height());
}
