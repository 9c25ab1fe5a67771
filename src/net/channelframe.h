#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

// The channel frame: one value report of 14 bytes followed by a line end, 15 bytes on the wire.
// Offsets: 0 "@", 1 0x02, 2 command, 3 0x00, 4-5 row index (LE), 6 0x01, 7 0x00, 8-11 value (LE),
// 12 XOR of bytes 1..11, 13 "*", 14 LF.
namespace channelframe {

inline constexpr qsizetype bodySize = 14;
inline constexpr qsizetype frameSize = 15;
inline constexpr char startMark = '@';
inline constexpr char endMark = '*';
inline constexpr char lineEnd = '\n';
inline constexpr quint8 valueReport = 3;

// What is wrong with a received frame; Ok when it may be applied.
enum class Check { Ok, Length, StartMark, EndMark, LineEnd, FixedByte, Checksum, Command };

struct Frame
{
    quint8 command = valueReport;
    quint16 index = 0;
    qint32 value = 0;
};

// The 14 bytes of a frame, without the line end.
QByteArray body(quint8 command, quint16 index, qint32 value);
// The input followed by the single byte LF.
QByteArray appendLineEnd(QByteArray bytes);
// The 15 bytes that go on the wire.
QByteArray encode(quint8 command, quint16 index, qint32 value);
// The same 15 bytes appended to out (a run of frames for one write).
void appendEncoded(QByteArray& out, quint8 command, quint16 index, qint32 value);

// XOR of the bytes at offsets 1 to 11 (the input must hold at least 12 bytes).
quint8 checksum(QByteArrayView bytes);

// Checks 15 received bytes: marks, line end, fixed bytes, checksum and command 3.
Check check(QByteArrayView bytes);
// The frame in 15 received bytes, or nothing when check() is not Ok.
std::optional<Frame> decode(QByteArrayView bytes);

} // namespace channelframe
