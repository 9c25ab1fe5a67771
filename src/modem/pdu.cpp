/*
 * Encodes outgoing SMS as SMS-SUBMIT PDUs and decodes SUBMIT, DELIVER and STATUS-REPORT PDUs, with
 * the counting, splitting and reassembly around them. On the way out, gsmCode and septetCost
 * decide whether the text fits the GSM 7-bit alphabet (otherwise UCS2), splitParts cuts it into
 * part ranges, and each range gets a concatenation header and is packed by packGsm7 or toUcs2 into
 * a hex TPDU. On the way in, PduReader walks the decoded octets with a bounds check before each
 * field, and userData pulls the concatenation reference, total and part number from the header.
 * SmsReassembler holds pending parts keyed by reference, total and number until JoinSmsParts can
 * join them, or takeIncomplete flushes them.
 */
#include "modem/pdu.h"

#include <QHash>
#include <QTimeZone>

#include <algorithm>
#include <array>

namespace {

// A concatenated part loses 7 septets to its header: 6 header octets are 48 bits, rounded up to 7
// septets, so 160 - 7 = 153. For UCS2, 140 octets hold 70 characters, and 134 octets after the
// header hold 67.
constexpr int kSingleSeptets = 160;
constexpr int kPartSeptets = 153;
constexpr int kSingleUcs2 = 70;
constexpr int kPartUcs2 = 67;
constexpr quint8 kEscape = 0x1B;
// Marks the escape slot of kBasic, so gsmCode never maps any character to 0x1B.
constexpr char16_t kNone = 0xFFFF;

// GSM 03.38 default alphabet, indexed by septet; 0x1B is the escape to the extension table.
// clang-format off
constexpr std::array<char16_t, 128> kBasic = {
    u'@',    u'\u00A3', u'$',     u'\u00A5', u'\u00E8', u'\u00E9', u'\u00F9', u'\u00EC',
    u'\u00F2', u'\u00C7', u'\n',  u'\u00D8', u'\u00F8', u'\r',     u'\u00C5', u'\u00E5',
    u'\u0394', u'_',    u'\u03A6', u'\u0393', u'\u039B', u'\u03A9', u'\u03A0', u'\u03A8',
    u'\u03A3', u'\u0398', u'\u039E', kNone,   u'\u00C6', u'\u00E6', u'\u00DF', u'\u00C9',
    u' ',    u'!',      u'"',     u'#',      u'\u00A4', u'%',      u'&',      u'\'',
    u'(',    u')',      u'*',     u'+',      u',',      u'-',      u'.',      u'/',
    u'0',    u'1',      u'2',     u'3',      u'4',      u'5',      u'6',      u'7',
    u'8',    u'9',      u':',     u';',      u'<',      u'=',      u'>',      u'?',
    u'\u00A1', u'A',    u'B',     u'C',      u'D',      u'E',      u'F',      u'G',
    u'H',    u'I',      u'J',     u'K',      u'L',      u'M',      u'N',      u'O',
    u'P',    u'Q',      u'R',     u'S',      u'T',      u'U',      u'V',      u'W',
    u'X',    u'Y',      u'Z',     u'\u00C4', u'\u00D6', u'\u00D1', u'\u00DC', u'\u00A7',
    u'\u00BF', u'a',    u'b',     u'c',      u'd',      u'e',      u'f',      u'g',
    u'h',    u'i',      u'j',     u'k',      u'l',      u'm',      u'n',      u'o',
    u'p',    u'q',      u'r',     u's',      u't',      u'u',      u'v',      u'w',
    u'x',    u'y',      u'z',     u'\u00E4', u'\u00F6', u'\u00F1', u'\u00FC', u'\u00E0',
};
// clang-format on

struct ExtensionEntry
{
    // The septet that follows the escape septet.
    quint8 code;
    char16_t ch;
};

// Extension table: each character is sent as the escape septet followed by its code.
// clang-format off
constexpr std::array<ExtensionEntry, 10> kExtension = {{
    {0x0A, u'\f'}, {0x14, u'^'}, {0x28, u'{'}, {0x29, u'}'}, {0x2F, u'\\'},
    {0x3C, u'['}, {0x3D, u'~'}, {0x3E, u']'}, {0x40, u'|'}, {0x65, u'\u20AC'},
}};
// clang-format on

// Septet code of a character: 0..127 in the default table, 0x100 | code in the extension table,
// -1 when the alphabet has no such character.
int gsmCode(QChar c)
{
    // Built once on first use; extension characters are stored as 0x100 | code so callers can tell
    // them from default-table ones.
    static const QHash<char16_t, int> table = [] {
        QHash<char16_t, int> t;
        for (int i = 0; i < int(kBasic.size()); ++i)
            if (kBasic[i] != kNone) t.insert(kBasic[i], i);
        for (const auto& e : kExtension)
            t.insert(e.ch, 0x100 | e.code);
        return t;
    }();
    // Characters in neither table, such as Cyrillic letters, give -1, which makes the whole text
    // UCS2.
    return table.value(c.unicode(), -1);
}

int septetCost(int code)
{
    return (code & 0x100) ? 2 : 1;
}

// Splits the text into the QChar ranges of its parts; one range when it fits a single SMS.
QList<std::pair<int, int>> splitParts(const QString& text, bool ucs2)
{
    // For 200 plain 7-bit characters the total is 200 > 160, giving ranges {0,153} and {153,47};
    // for 100 Cyrillic characters it gives {0,67} and {67,33}. Empty text gives the single range
    // {0,0}.
    QList<std::pair<int, int>> parts;
    const int single = ucs2 ? kSingleUcs2 : kSingleSeptets;
    const int perPart = ucs2 ? kPartUcs2 : kPartSeptets;
    auto costAt = [&](int i) {
        // A surrogate pair costs 2 and is stepped over as a unit; a lone high surrogate at the end
        // costs 1.
        if (ucs2) return (text.at(i).isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        return septetCost(gsmCode(text.at(i)));
    };
    int total = 0;
    for (int i = 0; i < text.size(); ++i)
        total += ucs2 ? 1 : costAt(i);
    if (total <= single) {
        parts.append({0, int(text.size())});
        return parts;
    }
    int start = 0;
    int used = 0;
    for (int i = 0; i < text.size();) {
        const int cost = costAt(i);
        // A character that would overflow the part starts the next one, so an escape pair or
        // surrogate pair never straddles two parts, and a part can end one unit short of perPart.
        if (used + cost > perPart) {
            parts.append({start, i - start});
            start = i;
            used = 0;
        }
        used += cost;
        i += ucs2 ? cost : 1;
    }
    // The last part takes whatever remains after the final split.
    parts.append({start, int(text.size()) - start});
    return parts;
}

// Builds TP-DA: digit count, type of address, then digits as swapped semi-octets. Characters other
// than digits, *, #, and a to c, such as '+', spaces and dashes, are dropped. "+7912" gives 04 91
// 97 21; "123" gives 03 81 21 F3.
QByteArray encodeAddress(const QString& number)
{
    const bool international = number.startsWith(u'+');
    QByteArray digits;
    for (QChar c : number) {
        const char16_t u = c.unicode();
        if (u >= u'0' && u <= u'9')
            digits.append(char(u - u'0'));
        else if (u == u'*')
            digits.append(char(0xA));
        else if (u == u'#')
            digits.append(char(0xB));
        else if (u >= u'a' && u <= u'c')
            digits.append(char(0xC + (u - u'a')));
    }
    QByteArray out;
    // The length counts digits, not octets.
    out.append(char(digits.size()));
    out.append(char(international ? 0x91 : 0x81));
    for (int i = 0; i < digits.size(); i += 2) {
        const quint8 lo = quint8(digits.at(i));
        const quint8 hi = i + 1 < digits.size() ? quint8(digits.at(i + 1)) : 0xF;
        out.append(char(lo | (hi << 4)));
    }
    return out;
}

// User data for the 7-bit alphabet: the header (if any), fill bits up to a septet boundary,
// then the packed septets. Returns the octets and sets the length in septets.
QByteArray packGsm7(const QByteArray& header, const QByteArray& septets, int& udl)
{
    // The header is rounded up to whole septets, which leaves the fill bits as zeros. A 6-octet
    // header takes 7 septets (49 bits, 1 fill bit), so the first text septet starts at bit 49 and
    // udl is 7 plus the text septets.
    const int headerSeptets = (int(header.size()) * 8 + 6) / 7;
    udl = headerSeptets + int(septets.size());
    // Zero-filled so that each septet can be ORed into place.
    QByteArray out((udl * 7 + 7) / 8, '\0');
    std::copy(header.begin(), header.end(), out.begin());
    for (int i = 0; i < septets.size(); ++i) {
        const int bit = (headerSeptets + i) * 7;
        // After the shift a septet can spill past its octet: at bit 63 it is shifted by 7, and its
        // top 6 bits go into the next octet.
        const int value = quint8(septets.at(i)) << (bit % 8);
        out[bit / 8] = char(quint8(out.at(bit / 8)) | (value & 0xFF));
        if (value > 0xFF) out[bit / 8 + 1] = char(quint8(out.at(bit / 8 + 1)) | (value >> 8));
    }
    return out;
}

// Extension characters become the escape septet followed by their code; EncodeSmsSubmit only calls
// this for text that FitsGsm7 accepts.
QByteArray toSeptets(QStringView text)
{
    QByteArray out;
    for (QChar c : text) {
        const int code = gsmCode(c);
        if (code & 0x100) out.append(char(kEscape));
        out.append(char(code & 0x7F));
    }
    return out;
}

// Big-endian UTF-16 code units; a surrogate pair is written as its two units.
QByteArray toUcs2(QStringView text)
{
    QByteArray out;
    for (QChar c : text) {
        out.append(char(c.unicode() >> 8));
        out.append(char(c.unicode() & 0xFF));
    }
    return out;
}

// Septet i starts at bit i*7. When bit % 8 is above 1 it continues into the next octet; for i = 2
// (bit 14), 2 bits come from octet 1 and 5 from octet 2. An escape at the end of the text adds
// nothing.
QString fromSeptets(const QByteArray& ud, int firstSeptet, int udl)
{
    QString text;
    bool escaped = false;
    for (int i = firstSeptet; i < udl; ++i) {
        const int bit = i * 7;
        int value = quint8(ud.at(bit / 8)) >> (bit % 8);
        if (bit % 8 > 1) value |= quint8(ud.at(bit / 8 + 1)) << (8 - bit % 8);
        const quint8 code = quint8(value & 0x7F);
        if (escaped) {
            escaped = false;
            const auto ext = std::find_if(kExtension.begin(), kExtension.end(),
                                          [code](const ExtensionEntry& e) { return e.code == code; });
            // An unknown extension code shows as its default-table character.
            text.append(ext != kExtension.end() ? QChar(ext->ch) : QChar(kBasic[code]));
        } else if (code == kEscape) {
            escaped = true;
        } else {
            text.append(QChar(kBasic[code]));
        }
    }
    return text;
}

// Checked before QByteArray::fromHex, which would otherwise skip invalid characters instead of
// failing; empty input passes.
bool isHexText(const QByteArray& hex)
{
    if (hex.size() % 2 != 0) return false;
    return std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    });
}

// Semi-octets hold the tens in the low nibble: 0x21 reads as 12. Any nibble above 9 gives -1.
int fromSemiOctets(quint8 b)
{
    const int lo = b & 0x0F;
    const int hi = b >> 4;
    return lo <= 9 && hi <= 9 ? lo * 10 + hi : -1;
}

// Walks the octets of a PDU; every read is checked against the length first.
class PduReader
{
public:
    bool open(const QByteArray& hex)
    {
        if (!isHexText(hex)) return false;
        m_pdu = QByteArray::fromHex(hex);
        return true;
    }
    // Negative counts fail, so a computed skip can never move backwards.
    bool available(int n) const { return n >= 0 && m_pos + n <= m_pdu.size(); }
    // Unchecked; each caller tests available() before reading.
    quint8 octet() { return quint8(m_pdu.at(m_pos++)); }
    bool skip(int n)
    {
        if (!available(n)) return false;
        m_pos += n;
        return true;
    }
    // The first octet is the SMSC length in octets; the "00" prefix of EncodeSmsSubmit skips just
    // that one octet.
    bool skipSmsc() { return available(1) && skip(1 + quint8(m_pdu.at(m_pos))); }

    // TP-OA, TP-DA or TP-RA: "+" before the digits of an international number; an alphanumeric
    // sender as its GSM 7-bit text.
    bool address(QString& number, int* numberType = nullptr)
    {
        // The length counts semi-octets, so octets = (digits + 1) / 2. For an alphanumeric sender
        // (type 0x50) the same count gives the septets: 14 semi-octets are 7 octets, or 56 bits,
        // which is 8 septets.
        if (!available(2)) return false;
        const int digits = octet();
        const quint8 type = octet();
        if (numberType) *numberType = (type >> 4) & 0x07;
        const int octets = (digits + 1) / 2;
        if (!available(octets)) return false;
        const QByteArray field = m_pdu.mid(m_pos, octets);
        m_pos += octets;
        number.clear();
        if ((type & 0x70) == 0x50) {
            number = fromSeptets(field, 0, digits * 4 / 7);
            return true;
        }
        if ((type & 0x70) == 0x10) number = QStringLiteral("+");
        static constexpr char kDigits[] = "0123456789*#abc";
        for (int i = 0; i < digits; ++i) {
            const quint8 b = quint8(field.at(i / 2));
            const int nibble = (i % 2) ? (b >> 4) : (b & 0x0F);
            // The 0xF filler is only valid past the stated digit count; meeting it earlier fails
            // the read. With 3 digits, 21 F3 reads as "123".
            if (nibble > 0x0E) return false;
            number.append(QLatin1Char(kDigits[nibble]));
        }
        return true;
    }

    // TP-SCTS / TP-DT; a stamp with impossible fields reads as an invalid time.
    bool timestamp(QDateTime& at)
    {
        // Seven octets: year, month, day, hour, minute, second and zone. They are consumed even
        // when the fields are impossible.
        if (!available(7)) return false;
        int f[6];
        for (int& v : f)
            v = fromSemiOctets(octet());
        const quint8 tz = octet();
        // Bit 3 of the zone octet is the sign and is masked off before the quarter hours are read;
        // 0x21 reads as 12 quarters, that is 12 * 900 s = +3 h.
        const int quarters = fromSemiOctets(tz & 0xF7);
        const QDate date(2000 + f[0], f[1], f[2]);
        const QTime time(f[3], f[4], f[5]);
        at = {};
        // The year is tested on its own because -1 would still make the valid year 1999.
        if (quarters >= 0 && quarters <= 80 && date.isValid() && time.isValid() && f[0] >= 0)
            at = QDateTime(date, time, QTimeZone((tz & 0x08 ? -1 : 1) * quarters * 900));
        return true;
    }

    // TP-UDL and TP-UD: the concatenation header (8- or 16-bit reference) and the text in the
    // alphabet the coding scheme names.
    bool userData(bool udhi, quint8 dcs, DecodedSms& sms)
    {
        // TP-UDL counts septets for the 7-bit alphabet and octets otherwise: 160 septets take 140
        // octets.
        if (!available(1)) return false;
        const int udl = octet();
        int alphabet = 0; // 0: GSM 7-bit, 1: 8-bit data, 2: UCS2
        // In the general coding group bits 2 and 3 give the alphabet, and value 3 is rejected
        // below; the 0xF0 group uses bit 2 to pick 8-bit data; 0xE0 means UCS2. Any other group
        // reads as 7-bit.
        if ((dcs & 0x80) == 0x00) {
            if (dcs & 0x20) return false; // compressed
            alphabet = (dcs >> 2) & 0x03;
        } else if ((dcs & 0xF0) == 0xF0) {
            alphabet = (dcs & 0x04) ? 1 : 0;
        } else if ((dcs & 0xF0) == 0xE0) {
            alphabet = 2;
        }
        if (alphabet == 3) return false;

        const int udOctets = alphabet == 0 ? (udl * 7 + 7) / 8 : udl;
        if (!available(udOctets)) return false;
        const QByteArray ud = m_pdu.mid(m_pos, udOctets);
        m_pos += udOctets;

        int headerOctets = 0;
        if (udhi) {
            if (ud.isEmpty()) return false;
            // UDHL does not count itself, hence the 1 +.
            headerOctets = 1 + quint8(ud.at(0));
            if (headerOctets > ud.size()) return false;
            // Walks the information elements, skipping unknown ones; an element that runs past the
            // header fails the whole decode. A later concatenation element overwrites an earlier
            // one.
            for (int i = 1; i + 1 < headerOctets;) {
                const quint8 iei = quint8(ud.at(i));
                const int len = quint8(ud.at(i + 1));
                if (i + 2 + len > headerOctets) return false;
                const auto ie = [&](int k) { return quint8(ud.at(i + 2 + k)); };
                if (iei == 0x00 && len == 3) {
                    sms.reference = ie(0);
                    sms.total = ie(1);
                    sms.part = ie(2);
                } else if (iei == 0x08 && len == 4) {
                    sms.reference = (ie(0) << 8) | ie(1);
                    sms.total = ie(2);
                    sms.part = ie(3);
                }
                i += 2 + len;
            }
        }

        switch (alphabet) {
        case 0: {
            // The text starts after the header rounded up to septets: a 6-octet header leaves it
            // at septet 7.
            const int headerSeptets = (headerOctets * 8 + 6) / 7;
            if (headerSeptets > udl) return false;
            sms.text = fromSeptets(ud, headerSeptets, udl);
            break;
        }
        case 1:
            // 8-bit data is shown as Latin-1.
            sms.text = QString::fromLatin1(ud.mid(headerOctets));
            break;
        default: {
            const QByteArray body = ud.mid(headerOctets);
            // UCS2 needs whole code units, so an odd body fails.
            if (body.size() % 2 != 0) return false;
            sms.ucs2 = true;
            for (int i = 0; i < body.size(); i += 2)
                sms.text.append(QChar(char16_t((quint8(body.at(i)) << 8) | quint8(body.at(i + 1)))));
            break;
        }
        }
        return true;
    }

private:
    QByteArray m_pdu;
    int m_pos = 0;
};

} // namespace

// -1 as soon as one character is outside the alphabet; extension characters count 2, so "{a}"
// counts 5.
int Gsm7SeptetCount(const QString& text)
{
    int septets = 0;
    for (QChar c : text) {
        const int code = gsmCode(c);
        if (code < 0) return -1;
        septets += septetCost(code);
    }
    return septets;
}

bool FitsGsm7(const QString& text)
{
    return Gsm7SeptetCount(text) >= 0;
}

// True unless the text is 7-bit and fits one 160-septet SMS, the only case sent outside PDU mode.
bool NeedsPduMode(const QString& text)
{
    const int septets = Gsm7SeptetCount(text);
    return septets < 0 || septets > kSingleSeptets;
}

// For UCS2, used counts UTF-16 units. 200 plain characters give used 200, perSms 160 and 2 parts.
SmsCapacity MeasureSms(const QString& text)
{
    SmsCapacity c;
    const int septets = Gsm7SeptetCount(text);
    c.ucs2 = septets < 0;
    c.used = c.ucs2 ? int(text.size()) : septets;
    c.perSms = c.ucs2 ? kSingleUcs2 : kSingleSeptets;
    c.parts = c.used <= c.perSms ? 1 : int(splitParts(text, c.ucs2).size());
    return c;
}

// Characters left in a single SMS (150 septets show "10"), or the part count once the text is
// split.
QString SmsCounterText(const QString& text)
{
    const SmsCapacity c = MeasureSms(text);
    if (c.parts > 1) return QStringLiteral("%1 SMS").arg(c.parts);
    return QString::number(c.perSms - c.used);
}

// All parts share the one-octet reference; the header 05 00 03 is the 8-bit concatenation element,
// followed by reference, total and part number counting from 1.
QList<SmsPdu> EncodeSmsSubmit(const QString& number, const QString& text, quint8 reference, bool statusReport)
{
    const bool ucs2 = !FitsGsm7(text);
    const auto ranges = splitParts(text, ucs2);
    const bool concatenated = ranges.size() > 1;
    const QByteArray address = encodeAddress(number);

    QList<SmsPdu> pdus;
    for (int p = 0; p < ranges.size(); ++p) {
        const QStringView chunk = QStringView(text).mid(ranges[p].first, ranges[p].second);
        QByteArray header;
        if (concatenated)
            header = QByteArray::fromRawData("\x05\x00\x03", 3) + char(reference) + char(ranges.size()) +
                     char(p + 1);

        QByteArray ud;
        int udl = 0;
        if (ucs2) {
            ud = header + toUcs2(chunk);
            udl = int(ud.size());
        } else {
            ud = packGsm7(header, toSeptets(chunk), udl);
        }

        QByteArray tpdu;
        // 0x11 is SMS-SUBMIT with a one-octet relative validity period; 0x40 marks the user-data
        // header and 0x20 asks for a status report.
        tpdu.append(char((concatenated ? 0x51 : 0x11) | (statusReport ? 0x20 : 0x00)));
        // Zero lets the modem assign the reference it reports in "+CMGS".
        tpdu.append(char(0x00)); // TP-MR
        tpdu.append(address);
        tpdu.append(char(0x00)); // TP-PID
        tpdu.append(char(ucs2 ? 0x08 : 0x00));
        tpdu.append(char(0xA7)); // TP-VP
        tpdu.append(char(udl));
        tpdu.append(ud);
        // The "00" prefix is an empty SMSC field, so the modem's default centre is used; the
        // length is the TPDU alone, without the SMSC octet, as AT+CMGS wants it.
        pdus.append({QByteArray("00") + tpdu.toHex().toUpper(), int(tpdu.size())});
    }
    return pdus;
}

std::optional<DecodedSms> DecodeSmsSubmit(const QByteArray& hex)
{
    PduReader r;
    if (!r.open(hex)) return std::nullopt;
    if (!r.skipSmsc() || !r.available(2)) return std::nullopt; // first octet, TP-MR
    const quint8 first = r.octet();
    if ((first & 0x03) != 0x01) return std::nullopt;
    // The validity period format says what to skip: 0 means none, 2 means one relative octet, and
    // the other two mean 7 octets.
    const int vpf = (first >> 3) & 0x03;
    // Safe unchecked: available(2) above covered the first octet and TP-MR.
    r.skip(1); // TP-MR

    DecodedSms sms;
    if (!r.address(sms.number) || !r.available(2)) return std::nullopt;
    r.skip(1); // TP-PID
    const quint8 dcs = r.octet();
    if (!r.skip(vpf == 0 ? 0 : (vpf == 2 ? 1 : 7))) return std::nullopt;
    if (!r.userData(first & 0x40, dcs, sms)) return std::nullopt;
    return sms;
}

// SMS-DELIVER has no TP-MR and carries the centre's timestamp in place of a validity period.
std::optional<DecodedSms> DecodeSmsDeliver(const QByteArray& hex)
{
    PduReader r;
    if (!r.open(hex)) return std::nullopt;
    if (!r.skipSmsc() || !r.available(1)) return std::nullopt;
    const quint8 first = r.octet();
    if ((first & 0x03) != 0x00) return std::nullopt;

    DecodedSms sms;
    if (!r.address(sms.number, &sms.numberType) || !r.available(2)) return std::nullopt;
    r.skip(1); // TP-PID
    const quint8 dcs = r.octet();
    if (!r.timestamp(sms.sent)) return std::nullopt;
    if (!r.userData(first & 0x40, dcs, sms)) return std::nullopt;
    return sms;
}

std::optional<SmsStatusReport> DecodeSmsStatusReport(const QByteArray& hex)
{
    PduReader r;
    if (!r.open(hex)) return std::nullopt;
    if (!r.skipSmsc() || !r.available(2)) return std::nullopt;
    const quint8 first = r.octet();
    if ((first & 0x03) != 0x02) return std::nullopt;

    SmsStatusReport report;
    // TP-MR, the same reference "+CMGS" returned for the part; available(2) above covered it.
    report.reference = r.octet();
    if (!r.address(report.recipient)) return std::nullopt;
    if (!r.timestamp(report.submitted) || !r.timestamp(report.discharged)) return std::nullopt;
    if (!r.available(1)) return std::nullopt;
    report.status = r.octet();
    return report;
}

// Taken by value, so sorting leaves the caller's list alone. Exactly total parts with matching
// reference, total and number, numbered 1 to total after sorting, are required; a gap or a repeat
// gives nullopt. Parts 3, 1, 2 of 3 join in order 1, 2, 3.
std::optional<QString> JoinSmsParts(QList<DecodedSms> parts)
{
    if (parts.isEmpty()) return std::nullopt;
    const DecodedSms& head = parts.front();
    if (parts.size() == 1 && head.total <= 1) return head.text;
    if (head.total != parts.size()) return std::nullopt;
    for (const DecodedSms& p : parts) {
        if (p.reference != head.reference || p.total != head.total || p.number != head.number)
            return std::nullopt;
    }
    std::sort(parts.begin(), parts.end(),
              [](const DecodedSms& a, const DecodedSms& b) { return a.part < b.part; });
    QString text;
    for (int i = 0; i < parts.size(); ++i) {
        if (parts[i].part != i + 1) return std::nullopt;
        text += parts[i].text;
    }
    return text;
}

std::optional<DecodedSms> SmsReassembler::add(const DecodedSms& part, const QDateTime& arrived)
{
    // Messages without concatenation data pass straight through as a whole.
    if (part.total <= 1 || part.reference < 0) {
        DecodedSms whole = part;
        whole.reference = -1;
        whole.part = whole.total = 1;
        return whole;
    }
    auto sameMessage = [&](const Pending& p) {
        return p.sms.reference == part.reference && p.sms.total == part.total && p.sms.number == part.number;
    };
    // A repeated part replaces the earlier copy.
    m_pending.removeIf([&](const Pending& p) { return sameMessage(p) && p.sms.part == part.part; });
    m_pending.append({part, arrived});

    QList<DecodedSms> mine;
    for (const Pending& p : std::as_const(m_pending))
        if (sameMessage(p)) mine.append(p.sms);
    const std::optional<QString> text = JoinSmsParts(mine);
    if (!text) return std::nullopt;
    // Once joined, all parts of that message leave the pending list.
    m_pending.removeIf(sameMessage);
    // Fields other than the text come from the part that completed the message.
    DecodedSms whole = part;
    whole.text = *text;
    whole.reference = -1;
    whole.part = whole.total = 1;
    return whole;
}

// A message is flushed when any one of its parts arrived before the cutoff, taking its fresh parts
// with it; parts with an invalid arrival time are never stale. Parts 2 of 3 alone yield "[...]",
// its text, then "[...]".
QList<DecodedSms> SmsReassembler::takeIncomplete(const QDateTime& before)
{
    QList<DecodedSms> out;
    while (true) {
        const auto stale = std::find_if(m_pending.cbegin(), m_pending.cend(), [&](const Pending& p) {
            return p.arrived.isValid() && p.arrived < before;
        });
        // The search restarts after each removal, so a loop over the list is never invalidated.
        if (stale == m_pending.cend()) break;
        const DecodedSms key = stale->sms;
        auto sameMessage = [&](const Pending& p) {
            return p.sms.reference == key.reference && p.sms.total == key.total && p.sms.number == key.number;
        };
        DecodedSms whole = key;
        whole.text.clear();
        for (int n = 1; n <= key.total; ++n) {
            const auto found = std::find_if(m_pending.cbegin(), m_pending.cend(), [&](const Pending& p) {
                return sameMessage(p) && p.sms.part == n;
            });
            whole.text += found != m_pending.cend() ? found->sms.text : QStringLiteral("[...]");
        }
        m_pending.removeIf(sameMessage);
        whole.part = 1;
        out.append(whole);
    }
    return out;
}
