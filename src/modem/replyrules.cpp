/*
 * Turns the modem's gathered reply chunks into what the GSM tab shows. ApplyReplyRules splits a
 * chunk into its echo line and answer line with ReplyLine, compares them with fixed commands and
 * answers, and writes the results into a ModemDisplay. Each chunk clears only the per-chunk lists
 * and the redraw flag, so the other fields keep what earlier chunks set. The helpers read the
 * signal answer, turn UCS2 USSD text into readable text, convert the port's code page and hide
 * PINs.
 */
#include "modem/replyrules.h"

#include "common/regional.h"

#include <QRegularExpression>
#include <QStringDecoder>

QString DecodeModemText(const QByteArray& bytes)
{
    // When the windows-1251 codec is not available, Latin-1 maps each byte to one character, so no
    // byte is lost.
    QStringDecoder decoder("windows-1251");
    if (!decoder.isValid()) return QString::fromLatin1(bytes);
    return decoder.decode(bytes);
}

QByteArray EncodeModemText(const QString& text)
{
    return regional::toCp1251(text);
}

QString ReplyLine(const QString& reply, int line)
{
    const qsizetype lf = reply.indexOf(u'\n'); // a = lf + 1 (1-based)
    if (line == 1) return lf + 1 > 3 ? reply.left(lf + 1 - 3) : QString();
    if (lf < 0) return reply;
    const qsizetype next = reply.indexOf(u'\n', lf + 1);
    if (next < 0) return reply.mid(lf + 1);
    // In the example above, the next LF is at index 21, so the length is 21 - 8 - 2 = 11, which
    // gives "+CSQ: 20,99".
    const qsizetype length = next - lf - 2; // without the closing CR LF
    return length > 0 ? reply.mid(lf + 1, length) : QString();
}

QString SignalField(const QString& answerLine, SignalPart part)
{
    QString level = QStringLiteral("0");
    QString rate = QStringLiteral("0");
    if (answerLine.size() < 7) return level;
    // Index 6 is just past "+CSQ: ". For "+CSQ: 20,99" the last comma is at 8, so the level is
    // "20" and the rate is "99"; with no comma past index 6, both stay "0".
    const qsizetype comma = answerLine.lastIndexOf(u',');
    if (comma >= 6) {
        level = answerLine.mid(6, comma - 6);
        rate = answerLine.mid(comma + 1);
    }
    return part == SignalPart::Level ? level : rate;
}

int SignalImage(int level)
{
    if (level >= 12 && level <= 31) return 6;
    if (level >= 8 && level <= 11) return 5;
    if (level >= 5 && level <= 7) return 4;
    if (level >= 3 && level <= 4) return 3;
    return 2; // 0 to 2, 99 (unknown) and anything out of range
}

QString DecodeUcs2Hex(const QString& hex, bool* ok)
{
    if (ok) *ok = false;
    // Each UTF-16 unit needs exactly four hex digits, so an empty or ragged string fails with ok
    // false.
    if (hex.isEmpty() || hex.size() % 4 != 0) return {};
    QString text;
    text.reserve(hex.size() / 4);
    for (qsizetype i = 0; i < hex.size(); i += 4) {
        bool digits = false;
        const ushort unit = hex.mid(i, 4).toUShort(&digits, 16);
        if (!digits) return {};
        text.append(QChar(unit));
    }
    if (ok) *ok = true;
    return text;
}

namespace {

// The answer after "+CUSD: ": status, the message in quotes and the coding scheme. A UCS2
// message (scheme 72) is replaced by its text; everything around it stays as it came.
QString ReadableUssd(const QString& answer)
{
    // The captures are the status with the opening quote, the hex message, the closing quote with
    // the comma, and the scheme. Only the message is replaced, so the status and the scheme keep
    // their place.
    static const QRegularExpression form(QStringLiteral(R"(^(\s*\d+\s*,\s*")([0-9A-Fa-f]*)("\s*,\s*)(\d+))"));
    const QRegularExpressionMatch m = form.match(answer);
    if (!m.hasMatch() || m.captured(4).toInt() != 72) return answer;
    bool ok = false;
    const QString text = DecodeUcs2Hex(m.captured(2), &ok);
    if (!ok) return answer;
    QString result = answer;
    result.replace(m.capturedStart(2), m.capturedLength(2), text);
    return result;
}

bool startsAnyLine(const QString& text, QStringView prefix)
{
    // Splitting on both LF and CR lets a prefix count after either kind of line break.
    for (QStringView line : QStringView(text).split(u'\n')) {
        for (QStringView part : line.split(u'\r')) {
            if (part.startsWith(prefix)) return true;
        }
    }
    return false;
}

} // namespace

QString UssdText(const QString& reply, const QString& current)
{
    // The last "+CUSD" wins, and the offset 7 skips "+CUSD: ".
    const qsizetype p = reply.lastIndexOf(QStringLiteral("+CUSD"));
    if (p < 0) return current;
    return ReadableUssd(reply.mid(p + 7));
}

QString MaskPin(const QString& text)
{
    static const QRegularExpression pin(QStringLiteral("AT\\+CPIN=([^\\r\\n]*)"),
                                        QRegularExpression::CaseInsensitiveOption);
    QString masked = text;
    QRegularExpressionMatchIterator it = pin.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Each replacement has the same length as the PIN it covers, so the match offsets, taken
        // on the unchanged text, still line up in the masked copy.
        masked.replace(m.capturedStart(1), m.capturedLength(1), QString(m.capturedLength(1), u'*'));
    }
    return masked;
}

void ApplyReplyRules(const QString& r, ModemDisplay& d)
{
    d.lbLines.clear();
    d.prompts.clear();
    d.signalDrawn = false;

    const QString e = ReplyLine(r, 1);
    const QString a = ReplyLine(r, 2);
    auto listLine = [&](const QString& caption) {
        d.lbLines << caption + a << QString(); // the added text ends in CR LF
    };

    if (e == u"AT+CGMI") d.g1 = QStringLiteral(" Тип модема: ") + a;
    if (e == u"AT+CGMM") d.g1 = d.g1 + QStringLiteral("   ") + a;
    if (e == u"AT+CGSN") d.g4 = QStringLiteral(" ") + a;
    if (e == u"AT+CMGL=\"STO UNSENT\"") listLine(QStringLiteral("Исходящие: "));
    if (e == u"AT+CMGL=\"STO SENT\"") listLine(QStringLiteral("Отправленные: "));
    if (e == u"AT+CMGL=\"REC READ\"") listLine(QStringLiteral("Прочитанные: "));
    if (e == u"AT+CMGL=\"REC UNREAD\"") listLine(QStringLiteral("Непрочитанные: "));
    if (e == u"AT+CMGL=\"ALL\"") listLine(QStringLiteral("Все: "));
    // The report may come behind the echo of the body in the same gathered reply.
    if (startsAnyLine(r, u"+CMGS:"))
        d.lbLines << QStringLiteral("Cообщение отправлено."); // the first letter is a Latin C
    if (r.startsWith(u"AT+CPIN") && a == u"ERROR") d.spin = QStringLiteral("incorrect...");

    // Signal polling is switched off only for chunks that answer, dial or use message commands,
    // and it comes back on with the next chunk.
    d.csqEnabled = true;
    if (r.startsWith(u"ATA") || r.startsWith(u"ATD") || r.startsWith(u"AT+CM")) d.csqEnabled = false;

    if ((r.startsWith(u"ATA") || r.startsWith(u"ATD")) && a == u"ERROR") d.ast = QStringLiteral("ошибка...");
    if (r == u"RING") {
        d.ast = QStringLiteral("входящий...");
        d.prompts << QStringLiteral("ring");
    }
    if (r == u"BUSY") {
        d.ast = QStringLiteral("не отвечает...");
        d.prompts << QStringLiteral("busy");
    }
    // Because the rules run in order, later rules override earlier ones. "ATD+..." answered with
    // "NO CARRIER" first sets "звоним...", then ends with "не берут...", while the "wait" prompt
    // stays.
    if (r.startsWith(u"ATD+")) {
        d.ast = QStringLiteral("звоним...");
        d.prompts << QStringLiteral("wait");
    }
    if (r.startsWith(u"ATD*")) d.ast = QStringLiteral("запрос баланса...");
    if (a == u"NO DIALTONE") d.ast = QStringLiteral("нет содинения...");
    if (a == u"NO CARRIER") d.ast = QStringLiteral("не берут...");

    d.usd = UssdText(r, d.usd);

    if (e == u"AT+COPS?") d.bss = a.mid(11);
    if (e == u"AT+CSQ") {
        const QString level = SignalField(a, SignalPart::Level);
        const QString rate = SignalField(a, SignalPart::Rate);
        // Two lines on the label: the level, and the bit error rate below it.
        d.rss = level + QStringLiteral(" dB\n") + rate + QStringLiteral("     ");
        bool ok = false;
        int n = level.toInt(&ok, 10);
        // A level that does not parse counts as 0, which gives signal image 2.
        if (!ok) n = 0;
        d.signalImage = SignalImage(n);
        d.signalDrawn = true;
    }
}
