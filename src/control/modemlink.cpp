// Modem dialogue handlers: switch, pump and reply rules, signal poll, AT console and log,
// SMS and SIM consoles.
#include "control/modemlink.h"

#include "common/applog.h"
#include "modem/atpump.h"
#include "modem/modeminput.h"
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
const QByteArray kPduMode = QByteArrayLiteral("AT+CMGF=0\r\n");
// The concatenation header numbers the parts in one octet.
constexpr int kMaxSmsParts = 255;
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
    m_atQueue = std::make_unique<AtCommandQueue>();
    // Besides COM1..COM9 the port box offers the serial ports present (USB modems included).
    for (const QString& name : SerialPort::portNames()) {
        if (m_w.gsm_port->findText(name) < 0) m_w.gsm_port->addItem(name);
    }
}

void ModemLink::freeAtQueue()
{
    m_atQueue.reset();
}

void ModemLink::appendAt(const QByteArray& entry)
{
    if (m_atQueue) m_atQueue->append(entry);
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
            m_w.ind_com->setBrushColor(QColor(0, 255, 0));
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
        } else {
            m_w.ind_com->setBrushColor(Qt::white);
            // Unchecking the box is a click of its own.
            m_w.en_gsm->setChecked(false);
            en_gsmClick();
        }
    } else {
        if (m_atQueue) m_atQueue->clear();
        ClearLines(m_w.lb);
        m_w.ind_com->setBrushColor(Qt::white);
    }
    m_w.gsm_port->setEnabled(!m_w.en_gsm->isChecked());
}

void ModemLink::tr_comTimer()
{
    if (!m_w.en_gsm->isChecked() || !m_atQueue) return;
    m_w.gsm2->setHidden(!m_w.gsm2->isHidden());
    m_w.ast->setText(QStringLiteral("status..."));

    const QByteArray chunk = TrimChunk(m_port->ReadPort());
    const AtCommandQueue::Step step = m_atQueue->pumpStep(chunk);
    if (!step.proceed) return;
    if (step.write) m_port->WritePort(*step.write);

    const QString reply = DecodeModemText(chunk);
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
    ApplyReplyRules(reply, d);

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

    if (m_w.latc->isChecked()) AddLine(m_w.lb2, MemoLines(MaskPin(reply)));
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

void ModemLink::SendSms(const QString& number, const QString& text)
{
    if (!isSmsNumber(number)) {
        AddLine(m_w.lb, QStringLiteral("Номер \"%1\" не принят: SMS не отправлено.").arg(number));
        return;
    }
    // Ctrl-Z would end the message early and ESC would abort it.
    QString body = text;
    body.remove(QChar(kCtrlZ));
    body.remove(QChar(kEsc));

    // Text mode only for the characters every modem's default set agrees on; everything else
    // (Cyrillic, "@", "_", accented letters...) goes as PDUs.
    const QByteArray textModeBody = EncodeModemText(body);
    const bool textMode = fitsTextMode(body);
    if (!textMode && MeasureSms(body).parts > kMaxSmsParts) {
        AddLine(m_w.lb, QStringLiteral("Текст длиннее %1 SMS: SMS не отправлено.").arg(kMaxSmsParts));
        return;
    }

    AddLine(m_w.lb, QString());
    AddLine(m_w.lb, body);
    AddLine(m_w.lb, QStringLiteral("Отправляем..."));
    if (textMode) {
        appendAt(kTextMode);
        appendAt("AT+CMGS=\"" + number.toLatin1() + "\"\r\n");
        appendAt(textModeBody + kCtrlZ);
        return;
    }
    const quint8 reference = ++m_smsReference;
    for (const SmsPdu& pdu : EncodeSmsSubmit(number, body, reference)) {
        appendAt(kPduMode);
        appendAt("AT+CMGS=" + QByteArray::number(pdu.tpduLength) + "\r\n");
        appendAt(pdu.hex + kCtrlZ);
    }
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
