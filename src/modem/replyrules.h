#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Modem bytes are Windows Cyrillic (code page 1251); these convert at the port's edge.
QString DecodeModemText(const QByteArray& bytes);
QByteArray EncodeModemText(const QString& text);

// Line 1: the echo line (the command this reply answers); line 2: the answer line.
QString ReplyLine(const QString& reply, int line);

enum class SignalPart { Level, Rate };
// A field of a "+CSQ: <level>,<rate>" answer line; "0" when the line has no such field.
QString SignalField(const QString& answerLine, SignalPart part);

// Index (2 to 6) of the signal picture for a received-signal level as AT+CSQ reports it:
// higher is stronger, 99 is unknown.
int SignalImage(int level);

// The new text of the USSD panel: what follows the last "+CUSD: " in the reply, with a UCS2
// (data coding scheme 72) message shown as text; the current text when the reply has none.
QString UssdText(const QString& reply, const QString& current);

// UCS2 hex digits (four per UTF-16 unit, big-endian) as text; ok false when they are not that.
QString DecodeUcs2Hex(const QString& hex, bool* ok = nullptr);

// Every "AT+CPIN=<pin>" in the text with the PIN (up to the line end) replaced by one
// asterisk per character, so a PIN never reaches a log or the screen.
QString MaskPin(const QString& text);

// What the GSM tab shows from the modem's replies, plus what one reply chunk asked for.
struct ModemDisplay
{
    QString g1 = QStringLiteral(" Тип модема:");
    QString g4;
    QString bss;
    QString rss = QStringLiteral("0 dB");
    int signalImage = 2;
    QString spin = QStringLiteral("correct...");
    QString ast = QStringLiteral("status...");
    QString usd;
    bool csqEnabled = true;

    // Effects of the last chunk only: lines to add to the SMS console, prompts to play, and
    // whether the signal picture is to be redrawn.
    QStringList lbLines;
    QStringList prompts;
    bool signalDrawn = false;
};

// Applies the reply rules, in order, to one trimmed reply chunk.
void ApplyReplyRules(const QString& reply, ModemDisplay& display);
