/*
 * Builds and checks the 15-byte channel frames laid out in the header. body and appendEncoded
 * write the same layout: one into a new array, the other straight onto a caller's buffer. check
 * tests a received frame in a fixed order, and decode reads its little-endian fields only when
 * check passes.
 */
#include "net/channelframe.h"

namespace channelframe {

QByteArray body(quint8 command, quint16 index, qint32 value)
{
    // The value goes as its unsigned bit pattern, so -1 becomes the bytes FF FF FF FF.
    const auto v = quint32(value);
    QByteArray b(bodySize, '\0');
    b[0] = startMark;
    b[1] = 0x02;
    b[2] = char(command);
    b[3] = 0x00;
    b[4] = char(index & 0xFF);
    b[5] = char(index >> 8);
    b[6] = 0x01;
    b[7] = 0x00;
    b[8] = char(v & 0xFF);
    b[9] = char((v >> 8) & 0xFF);
    b[10] = char((v >> 16) & 0xFF);
    b[11] = char((v >> 24) & 0xFF);
    // The checksum has to come after bytes 1 to 11 are set, since it covers them.
    b[12] = char(checksum(b));
    b[13] = endMark;
    return b;
}

QByteArray appendLineEnd(QByteArray bytes)
{
    bytes.append(lineEnd);
    return bytes;
}

QByteArray encode(quint8 command, quint16 index, qint32 value)
{
    return appendLineEnd(body(command, index, value));
}

void appendEncoded(QByteArray& out, quint8 command, quint16 index, qint32 value)
{
    const auto v = quint32(value);
    char f[frameSize] = {startMark,
                         0x02,
                         char(command),
                         0x00,
                         char(index & 0xFF),
                         char(index >> 8),
                         0x01,
                         0x00,
                         char(v & 0xFF),
                         char((v >> 8) & 0xFF),
                         char((v >> 16) & 0xFF),
                         char((v >> 24) & 0xFF),
                         0,
                         endMark,
                         lineEnd};
    // The checksum is taken over the stack array before it is appended, with no temporary
    // QByteArray.
    f[12] = char(checksum(QByteArrayView(f, frameSize)));
    out.append(f, frameSize);
}

quint8 checksum(QByteArrayView bytes)
{
    quint8 sum = 0;
    // The start mark, checksum byte, end mark and line end are outside the sum.
    for (qsizetype i = 1; i <= 11; ++i)
        sum ^= quint8(bytes[i]);
    return sum;
}

Check check(QByteArrayView bytes)
{
    // The order decides which fault is reported: a 15-byte frame with a wrong start mark reports
    // StartMark even when its checksum is also wrong.
    if (bytes.size() != frameSize) return Check::Length;
    if (bytes[0] != startMark) return Check::StartMark;
    if (bytes[13] != endMark) return Check::EndMark;
    if (bytes[14] != lineEnd) return Check::LineEnd;
    if (bytes[1] != 0x02 || bytes[3] != 0x00 || bytes[6] != 0x01 || bytes[7] != 0x00) return Check::FixedByte;
    if (quint8(bytes[12]) != checksum(bytes)) return Check::Checksum;
    // A well-formed frame with any command other than 3 is reported as Command.
    if (quint8(bytes[2]) != valueReport) return Check::Command;
    return Check::Ok;
}

std::optional<Frame> decode(QByteArrayView bytes)
{
    if (check(bytes) != Check::Ok) return std::nullopt;
    const auto u = [&](qsizetype i) { return quint32(quint8(bytes[i])); };
    Frame f;
    f.command = quint8(bytes[2]);
    f.index = quint16(u(4) | (u(5) << 8));
    // Example: value bytes FE FF FF FF give -2.
    f.value = qint32(u(8) | (u(9) << 8) | (u(10) << 16) | (u(11) << 24));
    return f;
}

} // namespace channelframe
