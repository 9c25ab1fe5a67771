#pragma once

#include <QString>

// What a person on duty replied to an alarm SMS.
struct AckReply
{
    enum class Kind { Unknown, Ack, Status };
    Kind kind = Kind::Unknown;
    QString code; // Ack: the four digits
    QString pin;  // the PIN that came first, empty when none
};

// Reads a reply: "NNNN", "ACK NNNN" or "STATUS", each optionally after a PIN of 4 to 8 digits
// ("PIN NNNN", "PIN ACK NNNN", "ACK PIN NNNN", "PIN STATUS"). Words are separated by blanks,
// commas, colons, semicolons, full stops or control characters; case does not matter. Anything
// else is Unknown.
AckReply ParseAckReply(const QString& text);

// The text with the PIN a reply carries (as ParseAckReply reads it) replaced by "****", for
// every file and list the text goes to.
QString MaskAckPin(const QString& text);
