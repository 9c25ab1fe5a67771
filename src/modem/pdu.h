#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// SMS-SUBMIT PDUs (3GPP TS 23.040) for sending through a modem in PDU mode (AT+CMGF=0).
//
// Fields written by the encoder:
// - SMSC part "00": the modem's stored service centre is used.
// - First octet 0x11 (SMS-SUBMIT, relative validity period), 0x51 when a user-data header follows.
// - TP-MR 00: the modem assigns the message reference.
// - TP-DA: type 0x91 (international, ISDN plan) when the number starts with "+", otherwise 0x81
//   (unknown type, ISDN plan). Digits 0-9, '*', '#', 'a', 'b', 'c' are coded; any other
//   character (blanks, dashes, brackets used to format a number) is left out.
// - TP-PID 00, TP-DCS 00 (GSM 7-bit default alphabet) or 08 (UCS2).
// - TP-VP A7: one day, after which an alarm still undelivered is stale.
// - Concatenated messages carry the header 05 00 03 <reference> <total> <part> (8-bit
//   reference, IEI 00); parts hold 153 septets or 67 UCS2 code units. An escape sequence of the
//   extension table or a surrogate pair is never split between parts.
// UCS2 texts are sent as UTF-16 code units, so characters outside the BMP take two units.

// One PDU ready for the modem: `hex` goes after "AT+CMGS=<tpduLength>" and before Ctrl-Z.
struct SmsPdu
{
    QByteArray hex;     // upper-case hex digits, starting with the SMSC length octet "00"
    int tpduLength = 0; // octets after the SMSC part
};

// How much of the SMS capacity a text takes.
struct SmsCapacity
{
    bool ucs2 = false; // false: GSM 7-bit default alphabet
    int used = 0;      // septets (extension characters count 2) or UCS2 code units
    int perSms = 160;  // capacity of a single SMS: 160 septets or 70 UCS2 code units
    int parts = 1;     // number of SMS the text is sent as
};

// A decoded SMS-SUBMIT or SMS-DELIVER PDU.
struct DecodedSms
{
    QString number; // with a leading "+" for the international type
    int numberType = 0; // the address's type of number (bits 6-4 of its type octet): 1 international, 5 alphanumeric
    QString text;
    QDateTime sent; // SMS-DELIVER: the service centre's time stamp (invalid when garbled)
    bool ucs2 = false;
    int reference = -1; // concatenation reference, -1 when the PDU stands alone
    int part = 1;       // 1-based
    int total = 1;
};

// Every character is in the GSM 03.38 default alphabet or its extension table.
bool FitsGsm7(const QString& text);
// Septets the text takes in the GSM 7-bit alphabet (extension characters count 2); -1 when it
// does not fit the alphabet.
int Gsm7SeptetCount(const QString& text);
// True unless the text can go in text mode: all GSM 7-bit and at most 160 septets.
bool NeedsPduMode(const QString& text);

SmsCapacity MeasureSms(const QString& text);
// Counter text: characters left in one SMS ("160" for an empty text), or "<n> SMS" past one.
QString SmsCounterText(const QString& text);

// One PDU per part; a single PDU without a header when the text fits one SMS. statusReport sets
// TP-SRR (first octet 0x31/0x71): the network reports what became of each part.
QList<SmsPdu> EncodeSmsSubmit(const QString& number, const QString& text, quint8 reference,
                              bool statusReport = false);

// Decodes a PDU as written by EncodeSmsSubmit (SMSC part first); nullopt when malformed or not an
// SMS-SUBMIT. GSM 7-bit and UCS2 user data are understood, 16-bit references (IEI 08) too.
std::optional<DecodedSms> DecodeSmsSubmit(const QByteArray& hex);

// An SMS-DELIVER PDU as the modem stores it (AT+CMGR/AT+CMGL in PDU mode, SMSC part first):
// GSM 7-bit (default table and its extension), 8-bit data (as Latin-1) and UCS2 user data;
// every length is checked, nullopt when anything is cut short or it is no SMS-DELIVER.
std::optional<DecodedSms> DecodeSmsDeliver(const QByteArray& hex);

// An SMS-STATUS-REPORT: what became of the message the modem numbered `reference`.
struct SmsStatusReport
{
    int reference = -1; // TP-MR, the number "+CMGS: <mr>" gave
    QString recipient;
    QDateTime submitted;
    QDateTime discharged;
    int status = 0; // TP-ST
    // 0x00-0x1F: the transaction is over, 0x00-0x02 delivered; 0x20-0x3F: still trying.
    bool delivered() const { return status <= 0x02; }
    bool final() const { return status < 0x20 || status >= 0x40; }
};
std::optional<SmsStatusReport> DecodeSmsStatusReport(const QByteArray& hex);

// The whole text of a concatenated message when `parts` are exactly parts 1..total of one
// message (any order); nullopt otherwise. A single stand-alone PDU gives its own text.
std::optional<QString> JoinSmsParts(QList<DecodedSms> parts);

// Collects concatenated parts as they arrive and hands out each message once complete.
class SmsReassembler final
{
public:
    // Returns the whole message (part 1 of 1, reference -1) when `part` completes one.
    // `arrived` dates the part for takeIncomplete().
    std::optional<DecodedSms> add(const DecodedSms& part, const QDateTime& arrived = {});
    // Parts waiting for the rest of their message.
    int pendingParts() const { return int(m_pending.size()); }
    // Takes out the messages whose first part came before `before` and which are still
    // incomplete: their parts' texts in order, "[...]" for each missing part.
    QList<DecodedSms> takeIncomplete(const QDateTime& before);

private:
    struct Pending
    {
        DecodedSms sms;
        QDateTime arrived;
    };
    QList<Pending> m_pending;
};
