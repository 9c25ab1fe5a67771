/*
 * Cuts modem output into lines across feed calls and turns the SMS storage ones into events. A
 * +CMTI or +CDSI line yields an event at once. A +CMGR, +CDS or +CMGL line only stores a header,
 * which the next line completes when it is hex. The partial line, its overlong flag and the
 * pending header carry over between calls, so clear is needed when the stream starts over.
 */
#include "modem/smsstoragelines.h"

#include <algorithm>
#include <optional>

namespace {

// 176 octets (SMSC part and the longest TPDU) in hex, with room to spare.
constexpr int kMaxLine = 600;

// Accepts only a non-negative decimal number, ignoring blanks around it; anything else is nullopt.
std::optional<int> number(const QByteArray& field)
{
    bool ok = false;
    const int n = field.trimmed().toInt(&ok);
    return ok && n >= 0 ? std::optional<int>(n) : std::nullopt;
}

bool isHex(const QByteArray& text)
{
    return !text.isEmpty() && text.size() % 2 == 0 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
}

} // namespace

QList<SmsStorageEvent> SmsStorageLines::feed(const QByteArray& bytes)
{
    QList<SmsStorageEvent> out;
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            // CR LF and blank lines give empty lines, which are skipped. The overlong flag is
            // still set at this point, so line() can tell whether this line was cut.
            if (!m_line.isEmpty()) line(m_line, out);
            m_line.clear();
            m_overlong = false;
        } else if (m_line.size() < kMaxLine) {
            m_line.append(c);
        } else {
            m_overlong = true;
        }
    }
    return out;
}

void SmsStorageLines::clear()
{
    m_line.clear();
    m_overlong = false;
    m_awaitingPdu = false;
}

void SmsStorageLines::line(const QByteArray& text, QList<SmsStorageEvent>& out)
{
    if (m_awaitingPdu) {
        m_awaitingPdu = false;
        // Any line after a header ends the wait. A header whose next line is not a whole hex PDU
        // is therefore dropped, and that line is then parsed as a possible header itself.
        if (!m_overlong && isHex(text)) {
            m_header.pdu = text.toUpper();
            out.append(m_header);
            return;
        }
    }
    using Kind = SmsStorageEvent::Kind;
    const int colon = text.indexOf(':');
    if (colon < 0) return;
    const QByteArray tag = text.left(colon);
    const QList<QByteArray> fields = text.mid(colon + 1).split(',');
    if (tag == "+CMTI" || tag == "+CDSI") {
        if (fields.size() != 2) return;
        if (const auto index = number(fields[1]))
            out.append({tag == "+CMTI" ? Kind::Indicated : Kind::Reported, *index, {}});
    } else if (tag == "+CMGR" || tag == "+CDS") {
        m_header = {tag == "+CMGR" ? Kind::Read : Kind::Routed, -1, {}};
        m_awaitingPdu = true;
    } else if (tag == "+CMGL") {
        const auto index = number(fields.value(0));
        if (!index) return;
        m_header = {Kind::Listed, *index, {}};
        m_awaitingPdu = true;
    }
}
