// Modem dialogue handlers: switch, pump and reply rules, signal poll, AT console and log,
// SMS and SIM consoles.
#include "ttsms.h"

#include "atpump.h"
#include "pdu.h"
#include "replyrules.h"

#include <QPainter>
#include <QRegularExpression>

namespace {

constexpr char kCtrlZ = 26;
constexpr char kEsc = 27;
const QByteArray kTextMode = QByteArrayLiteral("AT+CMGF=1\r\n");
const QByteArray kPduMode = QByteArrayLiteral("AT+CMGF=0\r\n");
// The concatenation header numbers the parts in one octet.
constexpr int kMaxSmsParts = 255;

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

void TTSMS::AtQueueDeleter::operator()(AtCommandQueue* queue) const
{
    delete queue;
}

void TTSMS::CreateAtQueue()
{
    m_atQueue.reset(new AtCommandQueue);
    // Besides COM1..COM9 the port box offers the serial ports present (USB modems included).
    for (const QString& name : SerialPort::portNames()) {
        if (gsm_port->findText(name) < 0) gsm_port->addItem(name);
    }
}

void TTSMS::FreeAtQueue()
{
    m_atQueue.reset();
}

void TTSMS::AppendAt(const QByteArray& entry)
{
    if (m_atQueue) m_atQueue->append(entry);
}

void TTSMS::SetCsqPoll(bool enabled)
{
    m_csqEnabled = enabled;
    if (!enabled)
        tmr_csq->stop();
    else if (m_startTimers && !tmr_csq->isActive())
        tmr_csq->start();
}

void TTSMS::en_gsmClick()
{
    if (en_gsm->isChecked()) {
        if (port.OpenPort(gsm_port->currentText(), 2048, 2048, 230400)) {
            ind_com->setBrushColor(QColor(0, 255, 0));
            AppendAt(kTextMode);
            AppendAt("AT+CPIN=" + EncodeModemText(pin->text()) + "\r\n");
            AppendAt("AT+COPS?\r\n");
            AppendAt("AT+CSQ\r\n");
            AppendAt("AT+CGMI\r\n");
            AppendAt("AT+CGMM\r\n");
            AppendAt("AT+CGSN\r\n");
            AppendAt("ATD*111#;\r\n");
        } else {
            ind_com->setBrushColor(Qt::white);
            // Unchecking the box is a click of its own.
            en_gsm->setChecked(false);
            en_gsmClick();
        }
    } else {
        if (m_atQueue) m_atQueue->clear();
        ClearLines(lb);
        ind_com->setBrushColor(Qt::white);
    }
    gsm_port->setEnabled(!en_gsm->isChecked());
}

void TTSMS::tr_comTimer()
{
    if (!en_gsm->isChecked() || !m_atQueue) return;
    gsm2->setHidden(!gsm2->isHidden());
    ast->setText(QStringLiteral("status..."));

    const QByteArray chunk = TrimChunk(port.ReadPort());
    const AtCommandQueue::Step step = m_atQueue->pumpStep(chunk);
    if (!step.proceed) return;
    if (step.write) port.WritePort(*step.write);

    const QString reply = DecodeModemText(chunk);
    ModemDisplay d;
    d.g1 = g1->text();
    d.g4 = g4->text();
    d.bss = bss->text();
    d.rss = rss->text();
    d.signalImage = m_signalImage;
    d.spin = spin->text();
    d.ast = ast->text();
    d.usd = usd->text();
    d.csqEnabled = m_csqEnabled;
    ApplyReplyRules(reply, d);

    g1->setText(d.g1);
    g4->setText(d.g4);
    bss->setText(d.bss);
    rss->setText(d.rss);
    spin->setText(d.spin);
    ast->setText(d.ast);
    usd->setText(d.usd);
    for (const QString& line : d.lbLines)
        AddLine(lb, line);
    for (const QString& prompt : d.prompts)
        PlayVoice(prompt);
    SetCsqPoll(d.csqEnabled);
    if (d.signalDrawn) {
        m_signalImage = d.signalImage;
        QPixmap picture(gsm3->size());
        picture.fill(Qt::white);
        if (m_signalImage < il.size()) {
            QPainter painter(&picture);
            painter.drawPixmap(0, 0, il.at(m_signalImage));
        }
        gsm3->setPixmap(picture);
    }

    if (latc->isChecked()) AddLine(lb2, MemoLines(MaskPin(reply)));
}

void TTSMS::tmr_csqTimer()
{
    if (en_gsm->isChecked() && m_atQueue && m_atQueue->count() == 0) AppendAt("AT+CSQ\r\n");
}

void TTSMS::atcKeyPress(char key)
{
    if (key != 13 || atc->text().isEmpty()) return;
    // The console sends what the user types, unchecked: that is its purpose.
    AppendAt(EncodeModemText(atc->text()) + "\r\n");
    atc->clear();
}

void TTSMS::latcClick()
{
    if (!latc->isChecked()) ClearLines(lb2);
}

bool TTSMS::IsSmsNumber(const QString& number)
{
    // The number goes between the quotes of a command line: only an international or national
    // number is let through, so nothing else can ride along to the modem.
    static const QRegularExpression phoneNumber(QStringLiteral("^\\+?[0-9]+$"));
    return phoneNumber.match(number).hasMatch();
}

void TTSMS::SendSms(const QString& number, const QString& text)
{
    if (!IsSmsNumber(number)) {
        AddLine(lb, QStringLiteral("Номер \"%1\" не принят: SMS не отправлено.").arg(number));
        return;
    }
    // Ctrl-Z would end the message early and ESC would abort it.
    QString body = text;
    body.remove(QChar(kCtrlZ));
    body.remove(QChar(kEsc));

    // Text mode only carries what the modem's code page can hold; a GSM character missing from
    // it (Greek capitals, most accented letters) would arrive as '?', so such texts go as PDUs.
    const QByteArray textModeBody = EncodeModemText(body);
    const bool textMode = !NeedsPduMode(body) && DecodeModemText(textModeBody) == body;
    if (!textMode && MeasureSms(body).parts > kMaxSmsParts) {
        AddLine(lb, QStringLiteral("Текст длиннее %1 SMS: SMS не отправлено.").arg(kMaxSmsParts));
        return;
    }

    AddLine(lb, QString());
    AddLine(lb, body);
    AddLine(lb, QStringLiteral("Отправляем..."));
    if (textMode) {
        AppendAt(kTextMode);
        AppendAt("AT+CMGS=\"" + number.toLatin1() + "\"\r\n");
        AppendAt(textModeBody + kCtrlZ);
        return;
    }
    const quint8 reference = ++m_smsReference;
    for (const SmsPdu& pdu : EncodeSmsSubmit(number, body, reference)) {
        AppendAt(kPduMode);
        AppendAt("AT+CMGS=" + QByteArray::number(pdu.tpduLength) + "\r\n");
        AppendAt(pdu.hex + kCtrlZ);
    }
}

void TTSMS::tsmsKeyPress(char key)
{
    if (key != 13 || tsms->text().isEmpty()) return;
    SendSms(nsms->text(), tsms->text());
    tsms->clear();
}

void TTSMS::tsmsChange()
{
    csms->setText(SmsCounterText(tsms->text()));
}

void TTSMS::z1Click()
{
    AppendAt(kTextMode);
    AppendAt("AT+CMGL=\"REC UNREAD\"\r\n");
}

void TTSMS::z2Click()
{
    AppendAt(kTextMode);
    AppendAt("AT+CMGL=\"REC READ\"\r\n");
}

void TTSMS::z3Click()
{
    AppendAt(kTextMode);
    AppendAt("AT+CMGL=\"ALL\"\r\n");
}

void TTSMS::z4Click()
{
    AppendAt(kTextMode);
    AppendAt("AT+CMGL=\"STO SENT\"\r\n");
}

void TTSMS::z5Click()
{
    AppendAt(kTextMode);
    AppendAt("AT+CMGL=\"STO UNSENT\"\r\n");
}

void TTSMS::z7Click()
{
    AppendAt("ATA\r\n");
}

void TTSMS::z8Click()
{
    port.WritePort(kTextMode);
    AppendAt("ATH\r\n");
}

void TTSMS::z9Click()
{
    // The dial string becomes part of a command line: only dialling characters pass.
    static const QRegularExpression dialString(QStringLiteral("^[0-9+*#,]*$"));
    const QString number = ncall->text();
    if (!dialString.match(number).hasMatch()) {
        AddLine(lb, QStringLiteral("Номер \"%1\" не принят: звонок не выполнен.").arg(number));
        return;
    }
    port.WritePort(kTextMode);
    AppendAt("ATD" + number.toLatin1() + ";\r\n");
}

void TTSMS::z10Click()
{
    port.WritePort(kTextMode);
    AppendAt("ATDL\r\n");
}

void TTSMS::z1MouseMove(QWidget* panel)
{
    SetTextColour(panel, QPalette::WindowText, Qt::black);
}

void TTSMS::nsmsMouseMove(QWidget* edit)
{
    SetTextColour(edit, QPalette::Text, Qt::black);
}

void TTSMS::gtest1MouseMove()
{
    const QList<QWidget*> all = findChildren<QWidget*>();
    for (QWidget* w : all) {
        if (w->property("tag").toInt() != 1) continue;
        if (qobject_cast<PanelButton*>(w))
            SetTextColour(w, QPalette::WindowText, Qt::gray);
        else if (qobject_cast<QLineEdit*>(w))
            SetTextColour(w, QPalette::Text, Qt::gray);
    }
}

void TTSMS::Panel4Resize()
{
    // Anchors of the design (panel 732 wide): gtest1 stretches, gtest3 keeps its width on the
    // right, usd runs along the bottom.
    const int w = Panel4->width();
    const int h = Panel4->height();
    usd->setGeometry(0, h - 28, w, usd->height());
    gtest1->setGeometry(gtest1->x(), gtest1->y(), qMax(0, w - 312), h - 45);
    gtest3->setGeometry(w - 302, gtest3->y(), gtest3->width(), gtest1->height());
}
