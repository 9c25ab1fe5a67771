// Modem dialogue handlers: switch, pump and reply rules, signal poll, AT console and log,
// SMS and SIM consoles.
#include "control/modemlink.h"

#include "modem/pdu.h"
#include "modem/serialportnames.h"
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

// The consoles keep their last lines only: a signal poll logged all day adds some 86,000.
constexpr int kConsoleLines = 5000;

// Adds one line to a console memo, an empty one included (appendPlainText drops an empty first
// line); the memo counts its lines from the last clear.
void AddLine(QPlainTextEdit* memo, const QString& line)
{
    // The count, not isEmpty, decides between replacing and appending, because an empty first line
    // leaves the document empty. For lines "" then "OK": the first call sees 0 and an empty
    // document and sets the text to ""; the second sees 1 and inserts a new block, giving a blank
    // first line above "OK".
    const int lines = memo->property("modemLines").toInt();
    if (lines == 0 && memo->document()->isEmpty()) {
        memo->setPlainText(line);
    } else {
        QTextCursor end(memo->document());
        end.movePosition(QTextCursor::End);
        end.insertBlock();
        end.insertText(line);
    }
    // The count only ever grows until ClearLines; the block limit trims old lines at the top
    // without touching it.
    memo->setProperty("modemLines", lines + 1);
    // Moving the cursor to the end scrolls the memo so the newest line stays in view.
    memo->moveCursor(QTextCursor::End);
    memo->ensureCursorVisible();
}

// Resetting the count matters: without it, the first line after a clear would be inserted as a
// second block below an empty one.
void ClearLines(QPlainTextEdit* memo)
{
    memo->clear();
    memo->setProperty("modemLines", 0);
}

// Indicator colours: green while the port is ready or retrying, red when it is lost.
const QColor kPortOpen(0, 255, 0);
const QColor kPortLost(255, 0, 0);

// The early return skips setPalette, and the repaint it brings, when the colour is already set,
// since the hover handlers call this on every mouse move.
void SetTextColour(QWidget* w, QPalette::ColorRole role, const QColor& colour)
{
    QPalette p = w->palette();
    if (p.color(role) == colour) return;
    p.setColor(role, colour);
    w->setPalette(p);
}

} // namespace

// The two clocks read the context through a captured reference, so the context must outlive the
// link and its device.
ModemLink::ModemLink(ControlContext& context, const ModemLinkWidgets& w, std::unique_ptr<SerialPort> port)
    : m_context(context), m_w(w),
      m_device(std::make_unique<ModemDevice>(
          std::move(port), [&context] { return context.now(); }, [&context] { return context.steadyNow(); }))
{
    // Both consoles keep at most kConsoleLines blocks; Qt drops the oldest from the top.
    m_w.lb->setMaximumBlockCount(kConsoleLines);
    m_w.lb2->setMaximumBlockCount(kConsoleLines);

    ModemDevice* d = m_device.get();
    // Each connection uses the device as its context, so it ends when the device, owned by this
    // link, is destroyed.
    QObject::connect(d, &ModemDevice::stateChanged, d, [this](ModemDevice::State s) { showState(s); });
    QObject::connect(d, &ModemDevice::consoleLine, d, [this](const QString& line) { AddLine(m_w.lb, line); });
    QObject::connect(d, &ModemDevice::consoleCleared, d, [this] { ClearLines(m_w.lb); });
    // Replies reach the second console only while latc is checked.
    QObject::connect(d, &ModemDevice::replyText, d, [this](const QString& text) {
        if (m_w.latc->isChecked()) AddLine(m_w.lb2, text);
    });
    QObject::connect(d, &ModemDevice::displayChanged, d, [this](const ModemDisplay& s) { showDisplay(s); });
    QObject::connect(d, &ModemDevice::voicePrompt, d,
                     [this](const QString& name) { m_context.playVoice(name); });
    QObject::connect(d, &ModemDevice::signalPollChanged, d, [this](bool enabled) { setCsqPoll(enabled); });
    QObject::connect(d, &ModemDevice::outboxChanged, d,
                     [this](int waiting, int unsaved) { showWaiting(waiting, unsaved); });
    // The callback is optional: with none set, a given-up SMS is not passed on.
    QObject::connect(d, &ModemDevice::smsGivenUp, d, [this](const QString& text) {
        if (smsGivenUp) smsGivenUp(text);
    });
    QObject::connect(d, &ModemDevice::failure, d,
                     [this](const QString& text) { m_context.showFailure(text); });
    QObject::connect(d, &ModemDevice::status, d, [this](const QString& text) { m_context.showStatus(text); });
}

ModemLink::~ModemLink() = default;

void ModemLink::shutDown()
{
    m_device->closePort();
}

void ModemLink::syncDevice()
{
    // Called before each switch and each tick, so edits to the port box and the PIN take effect
    // without a separate apply.
    m_device->setPortName(m_w.gsm_port->currentText());
    m_device->setPin(m_w.pin->text());
}

void ModemLink::createAtQueue()
{
    // The spool lives beside the host; messages accepted before a stop go out once the modem is on.
    m_device->create(m_context.hostFolder + QStringLiteral("outbox"));
    // Driven by the form's running timers, replies are taken as they come (two-way SMS only).
    m_device->setQuickReplies(m_context.startTimers());
    // Besides COM1..COM9 the port box offers the serial ports present (USB modems included).
    for (const QString& name : serialPortNames()) {
        // findText keeps a port that is already listed, such as one of COM1..COM9, from being
        // added twice.
        if (m_w.gsm_port->findText(name) < 0) m_w.gsm_port->addItem(name);
    }
}

void ModemLink::freeAtQueue()
{
    m_device->release();
}

void ModemLink::showState(ModemDevice::State state)
{
    // Opening leaves the indicator as it was; Retrying shows the same green as Ready.
    switch (state) {
    case ModemDevice::State::Off:
        m_w.ind_com->setBrushColor(Qt::white);
        break;
    case ModemDevice::State::Opening:
        break;
    case ModemDevice::State::Ready:
    case ModemDevice::State::Retrying:
        m_w.ind_com->setBrushColor(kPortOpen);
        break;
    case ModemDevice::State::Lost:
        m_w.ind_com->setBrushColor(kPortLost);
        break;
    }
}

void ModemLink::showWaiting(int waiting, int unsaved)
{
    // With no SMS waiting the label is blank, though its tooltip still shows the count (0). For
    // waiting 3 and unsaved 0 it reads "SMS: 3" and the unsaved warning is hidden.
    m_w.smsWaiting->setText(waiting ? QStringLiteral("SMS: %1").arg(waiting) : QString());
    m_w.smsWaiting->setToolTip(QStringLiteral("SMS в очереди на отправку: %1").arg(waiting));
    m_w.smsUnsaved->setText(unsaved ? QStringLiteral("SMS не сохранено на диск: %1").arg(unsaved)
                                    : QString());
    m_w.smsUnsaved->setToolTip(unsaved ? QStringLiteral("SMS хранятся только в памяти и будут отправлены; "
                                                        "запись на диск повторяется.")
                                       : QString());
    m_w.smsUnsaved->setVisible(unsaved > 0);
}

void ModemLink::setCsqPoll(bool enabled)
{
    // Disabling always stops the poll. Enabling starts it only while the form's timers run, and
    // never restarts an active timer, which would reset its interval.
    if (!enabled)
        m_w.tmr_csq->stop();
    else if (m_context.startTimers() && !m_w.tmr_csq->isActive())
        m_w.tmr_csq->start();
}

void ModemLink::en_gsmClick()
{
    syncDevice();
    if (m_w.en_gsm->isChecked())
        m_device->switchOn();
    else
        m_device->switchOff();
    // The port box is locked while the switch is on, so the port name cannot change under an open
    // port.
    m_w.gsm_port->setEnabled(!m_w.en_gsm->isChecked());
}

void ModemLink::tr_comTimer()
{
    if (m_w.en_gsm->isChecked() && m_device->created()) {
        // While switched on with a created queue, each tick toggles gsm2's visibility, making it
        // blink. "status..." then stands in ast until a display update replaces it.
        m_w.gsm2->setHidden(!m_w.gsm2->isHidden());
        m_w.ast->setText(QStringLiteral("status..."));
    }
    syncDevice();
    m_device->tick();
}

void ModemLink::showDisplay(const ModemDisplay& d)
{
    m_w.g1->setText(d.g1);
    m_w.g4->setText(d.g4);
    m_w.bss->setText(d.bss);
    m_w.rss->setText(d.rss);
    m_w.spin->setText(d.spin);
    m_w.ast->setText(d.ast);
    m_w.usd->setText(d.usd);
    // The texts are always refreshed; the picture is redrawn only when the device says the signal
    // was drawn.
    if (!d.signalDrawn) return;
    QPixmap picture(m_w.gsm3->size());
    picture.fill(Qt::white);
    // An index at or beyond il's size leaves gsm3 showing a plain white picture of its own size.
    if (d.signalImage < m_w.il->size()) {
        QPainter painter(&picture);
        painter.drawPixmap(0, 0, m_w.il->at(d.signalImage));
    }
    m_w.gsm3->setPixmap(picture);
}

void ModemLink::tmr_csqTimer()
{
    m_device->pollSignal();
}

void ModemLink::atcKeyPress(char key)
{
    // Only Enter (13) on a non-empty line sends; the command is then cleared from the edit.
    if (key != 13 || m_w.atc->text().isEmpty()) return;
    m_device->sendCommand(m_w.atc->text());
    m_w.atc->clear();
}

void ModemLink::latcClick()
{
    // Unchecking clears the reply console; checking it again does not bring back earlier replies.
    if (!m_w.latc->isChecked()) ClearLines(m_w.lb2);
}

SmsStatus ModemLink::SendSms(const QString& number, const QString& text)
{
    return m_device->sendSms(number, text);
}

void ModemLink::tsmsKeyPress(char key)
{
    // The text goes to the number in nsms; the text box is cleared whatever status the outbox
    // returns.
    if (key != 13 || m_w.tsms->text().isEmpty()) return;
    SendSms(m_w.nsms->text(), m_w.tsms->text());
    m_w.tsms->clear();
}

void ModemLink::tsmsChange()
{
    // The counter is refreshed on every edit of the message text.
    m_w.csms->setText(SmsCounterText(m_w.tsms->text()));
}

void ModemLink::z1Click()
{
    // Each of z1 to z5 asks the device for one kind of stored-message list.
    m_device->listSms(ModemDevice::SmsList::Unread);
}

void ModemLink::z2Click()
{
    m_device->listSms(ModemDevice::SmsList::Read);
}

void ModemLink::z3Click()
{
    m_device->listSms(ModemDevice::SmsList::All);
}

void ModemLink::z4Click()
{
    m_device->listSms(ModemDevice::SmsList::StoredSent);
}

void ModemLink::z5Click()
{
    m_device->listSms(ModemDevice::SmsList::StoredUnsent);
}

void ModemLink::z7Click()
{
    m_device->answerCall();
}

void ModemLink::z8Click()
{
    m_device->hangUp();
}

void ModemLink::z9Click()
{
    // The number is dialled exactly as typed in ncall.
    m_device->dial(m_w.ncall->text());
}

void ModemLink::z10Click()
{
    m_device->redial();
}

void ModemLink::z1MouseMove(QWidget* panel)
{
    // Hovering a panel turns its text back to black after gtest1MouseMove greyed it.
    SetTextColour(panel, QPalette::WindowText, Qt::black);
}

void ModemLink::nsmsMouseMove(QWidget* edit)
{
    SetTextColour(edit, QPalette::Text, Qt::black);
}

void ModemLink::gtest1MouseMove()
{
    // findChildren searches the whole page, so nested tagged widgets are included.
    const QList<QWidget*> all = m_w.gsmPage->findChildren<QWidget*>();
    for (QWidget* w : all) {
        // A widget without a "tag" property reads as 0 and is skipped.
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
    // gtest1 is resized first because gtest3 takes its new height. For a 732-wide panel, gtest1
    // gets width 420 and gtest3 starts at x 430; qMax keeps gtest1's width from going negative on
    // panels narrower than 312.
    m_w.gtest1->setGeometry(m_w.gtest1->x(), m_w.gtest1->y(), qMax(0, w - 312), h - 45);
    m_w.gtest3->setGeometry(w - 302, m_w.gtest3->y(), m_w.gtest3->width(), m_w.gtest1->height());
}
