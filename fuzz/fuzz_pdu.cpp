// SMS PDUs: any octets are decoded (SMS-SUBMIT, SMS-DELIVER, status report), as hex text and as raw
// octets; a run of length-prefixed PDUs goes through the reassembler; any text is encoded and
// decoded back to itself.
#include "modem/pdu.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    DecodeSmsSubmit(bytes);
    DecodeSmsSubmit(bytes.toHex());
    DecodeSmsDeliver(bytes.toHex());
    DecodeSmsStatusReport(bytes.toHex());

    SmsReassembler reassembler;
    for (qsizetype at = 0; at < bytes.size();) {
        const qsizetype length = quint8(bytes.at(at++));
        const auto sms = DecodeSmsDeliver(bytes.mid(at, length).toHex());
        at += length;
        if (!sms) continue;
        const auto whole = reassembler.add(*sms, QDateTime::fromSecsSinceEpoch(at));
        if (whole && (whole->part != 1 || whole->total != 1)) std::abort();
    }
    for (const DecodedSms& stale :
         reassembler.takeIncomplete(QDateTime::fromSecsSinceEpoch(bytes.size() / 2)))
        if (stale.text.isNull() && stale.total < 1) std::abort();

    if (bytes.size() % 2 == 0 && bytes.size() <= 2000) {
        const QString text(reinterpret_cast<const QChar*>(bytes.constData()), bytes.size() / 2);
        QList<DecodedSms> parts;
        for (const SmsPdu& pdu : EncodeSmsSubmit(QStringLiteral("+79161234567"), text, 7)) {
            if (pdu.hex.size() != 2 + 2 * pdu.tpduLength) std::abort();
            const auto part = DecodeSmsSubmit(pdu.hex);
            if (!part) std::abort();
            parts.append(*part);
        }
        const auto joined = JoinSmsParts(parts);
        if (!joined || *joined != text) std::abort();
    }
    return 0;
}
