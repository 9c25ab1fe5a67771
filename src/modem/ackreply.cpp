/*
 * Reads a duty person's SMS reply and hides its PIN. ParseAckReply cuts the text into words, then
 * matches the word list against a few fixed shapes: STATUS last, or a four-digit code last with at
 * most two words before it. MaskAckPin runs the same parse to learn which digits are the PIN, so
 * the two always agree on what counts as one.
 */
#include "modem/ackreply.h"

#include <QStringList>

#include <algorithm>

namespace {

// A longer text is Unknown at once, before it is split.
constexpr int kMaxReplyChars = 200;

// For example, "12345" passes with 4 to 8 but "123a" fails, and an empty word always fails because
// minSize is at least 4.
bool allDigits(const QString& word, int minSize, int maxSize)
{
    return word.size() >= minSize && word.size() <= maxSize &&
           std::all_of(word.begin(), word.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

// A run of separators yields no empty words, since an empty word is never appended; "ACK,,1234"
// gives ["ACK", "1234"].
QStringList words(const QString& text)
{
    QStringList out;
    QString word;
    for (QChar c : text) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c == u',' || c == u':' || c == u';' ||
            c == u'.') {
            if (!word.isEmpty()) out.append(word);
            word.clear();
        } else {
            word.append(c);
        }
    }
    if (!word.isEmpty()) out.append(word);
    return out;
}

} // namespace

AckReply ParseAckReply(const QString& text)
{
    AckReply reply;
    if (text.size() > kMaxReplyChars) return reply;
    QStringList w = words(text);
    if (w.isEmpty()) return reply;

    // STATUS counts only as the last word: "1234 STATUS" is Status with PIN 1234, while "STATUS
    // 1234" falls through to the code shapes and ends Unknown.
    if (w.back().compare(QLatin1String("STATUS"), Qt::CaseInsensitive) == 0) {
        if (w.size() == 1) return {AckReply::Kind::Status, {}, {}};
        if (w.size() == 2 && allDigits(w.front(), 4, 8)) return {AckReply::Kind::Status, {}, w.front()};
        return reply;
    }

    // The code is always the last word and exactly four digits; "5678 ACK 1234" gives code 1234
    // with ["5678", "ACK"] left, so the PIN is 5678.
    if (!allDigits(w.back(), 4, 4)) return reply;
    const QString code = w.takeLast();
    QString pin;
    const auto isAck = [](const QString& s) {
        return s.compare(QLatin1String("ACK"), Qt::CaseInsensitive) == 0;
    };
    if (w.isEmpty() || (w.size() == 1 && isAck(w.at(0)))) {
        // the code alone
    } else if (w.size() == 1 && allDigits(w.at(0), 4, 8)) {
        pin = w.at(0);
    } else if (w.size() == 2 && isAck(w.at(0)) && allDigits(w.at(1), 4, 8)) {
        pin = w.at(1);
    } else if (w.size() == 2 && allDigits(w.at(0), 4, 8) && isAck(w.at(1))) {
        pin = w.at(0);
    } else {
        return reply;
    }
    return {AckReply::Kind::Ack, code, pin};
}

QString MaskAckPin(const QString& text)
{
    const AckReply reply = ParseAckReply(text);
    if (reply.pin.isEmpty()) return text;
    // The PIN always comes before the code, so its first stand-alone occurrence is the PIN.
    for (qsizetype at = text.indexOf(reply.pin); at >= 0; at = text.indexOf(reply.pin, at + 1)) {
        const qsizetype end = at + reply.pin.size();
        const bool digitBefore = at > 0 && text.at(at - 1).isDigit();
        const bool digitAfter = end < text.size() && text.at(end).isDigit();
        if (!digitBefore && !digitAfter) return QString(text).replace(at, reply.pin.size(), QStringLiteral("****"));
    }
    return text;
}
