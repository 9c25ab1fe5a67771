#pragma once

#include <QByteArray>
#include <QList>

// What the modem said about its SMS storage, line by line.
struct SmsStorageEvent
{
    enum class Kind {
        Indicated, // "+CMTI: <mem>,<index>": a new message is stored
        Reported,  // "+CDSI: <mem>,<index>": a new status report is stored
        Read,      // "+CMGR: <stat>,[<alpha>],<length>" and its PDU line
        Listed,    // "+CMGL: <index>,<stat>,[<alpha>],<length>" and its PDU line
        Routed,    // "+CDS: <length>" and its PDU line (a status report not stored)
    };
    Kind kind = Kind::Indicated;
    int index = -1; // -1 for Read and Routed (the command tells)
    QByteArray pdu; // Read, Listed, Routed: the hex PDU, SMSC part first
    bool operator==(const SmsStorageEvent&) const = default;
};

// Picks the SMS storage lines out of the bytes read from the modem, whatever pieces they come in.
// A header whose PDU line is not hex is dropped; lines longer than a PDU can be are cut off.
class SmsStorageLines final
{
public:
    QList<SmsStorageEvent> feed(const QByteArray& bytes);
    void clear();

private:
    void line(const QByteArray& text, QList<SmsStorageEvent>& out);

    QByteArray m_line;
    bool m_overlong = false;
    // The header seen, waiting for its PDU line.
    bool m_awaitingPdu = false;
    SmsStorageEvent m_header;
};
