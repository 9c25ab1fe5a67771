// The modem's replies: any bytes, cut into chunks at NUL bytes, go through the reply rules as the
// port delivers them; the helpers behind the rules see every chunk too, and so does the parser of
// the replies people send to alarm SMS.
#include "modem/ackreply.h"
#include "modem/replyrules.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    ModemDisplay display;
    for (const QByteArray& chunk : bytes.split('\0')) {
        const QString reply = DecodeModemText(chunk);
        ApplyReplyRules(reply.trimmed(), display);
        ApplyReplyRules(reply, display);
        if (display.signalImage < 2 || display.signalImage > 6) std::abort();
        const QString masked = MaskPin(reply);
        if (masked.size() != reply.size()) std::abort();
        DecodeUcs2Hex(reply);
        SignalField(reply, SignalPart::Rate);
        const AckReply ack = ParseAckReply(reply);
        if (ack.kind == AckReply::Kind::Ack && ack.code.size() != 4) std::abort();
        // Nothing the code page cannot hold turns into Ctrl-Z on the way back to the modem.
        if (EncodeModemText(reply).count('\x1A') != reply.count(QChar(0x1A))) std::abort();
    }
    return 0;
}
