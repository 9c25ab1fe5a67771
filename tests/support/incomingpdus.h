#pragma once

#include <QByteArray>

// Incoming PDUs as a modem stores them (SMSC part "00"), written field by field after 3GPP TS 23.040.
namespace incomingpdus {

// "ACK 1234" from +79161234567, GSM 7-bit.
inline const QByteArray ack("00040B919761214365F700006221419003502108C1E1121493CD68");
// "Авария" from 89161234567, UCS2.
inline const QByteArray ucs2("00040B819861214365F70008622141900350210C04100432043004400438044F");
// "Hello world" from +79161234567 in two parts, 16-bit reference 0x1234.
inline const QByteArray part1("00440B919761214365F70000622141900350210E06080412340201C8329BFD0601");
inline const QByteArray part2("00440B919761214365F70000622141900350210D06080412340202F7B79C4D06");
// Message reference 0x2A delivered to +79161234567.
inline const QByteArray report("00062A0B919761214365F7622141900350216221419003902100");

// The SMS-DELIVER (hex, SMSC part "00") with its sender replaced by an alphanumeric one, as a bulk
// SMS service sends it: name (letters and digits, the same codes in the GSM alphabet) packed in
// septets, type of number 0xD0.
inline QByteArray withAlphanumericSender(const QByteArray& deliverHex, const QByteArray& name)
{
    const QByteArray pdu = QByteArray::fromHex(deliverHex);
    const int oldOctets = 2 + (static_cast<unsigned char>(pdu.at(2)) + 1) / 2;
    QByteArray packed;
    unsigned acc = 0;
    int bits = 0;
    for (char c : name) {
        acc |= unsigned(c & 0x7F) << bits;
        bits += 7;
        for (; bits >= 8; bits -= 8, acc >>= 8)
            packed.append(char(acc & 0xFF));
    }
    if (bits > 0) packed.append(char(acc & 0xFF));
    const QByteArray address = QByteArray(1, char((name.size() * 7 + 3) / 4)) + char(0xD0) + packed;
    return (pdu.left(2) + address + pdu.mid(2 + oldOctets)).toHex().toUpper();
}

} // namespace incomingpdus
