/*
 * feed passes each read through cut, which finds '@' marks, decodes 15-byte windows and returns
 * how many leading bytes it is done with. The tail that may still become a frame stays in m_buffer
 * for the next read. skip counts skipped bytes and lost frames, with m_runBytes holding the
 * current stretch of skipped bytes, which each accepted frame resets to 0.
 */
#include "net/framereassembler.h"

#include <cstring>

using channelframe::frameSize;

void FrameReassembler::feed(QByteArrayView bytes, QList<channelframe::Frame>& frames)
{
    while (!bytes.isEmpty()) {
        if (m_buffer.isEmpty()) {
            // With an empty buffer the read is cut in place, and only its unfinished tail is
            // copied.
            const QByteArrayView slice = bytes.first(qMin(bytes.size(), maxBuffered));
            const qsizetype used = cut(slice, frames);
            m_buffer = slice.sliced(used).toByteArray();
            bytes = bytes.sliced(slice.size());
        } else {
            // The buffer never grows past maxBuffered; each pass appends at most the room left,
            // then cuts and trims the front.
            const qsizetype room = maxBuffered - m_buffer.size();
            m_buffer.append(bytes.first(qMin(bytes.size(), room)));
            bytes = bytes.sliced(qMin(bytes.size(), room));
            const qsizetype used = cut(m_buffer, frames);
            m_buffer.remove(0, used);
        }
    }
}

// Returns how many bytes at the front are done with; the rest is the start of a frame.
qsizetype FrameReassembler::cut(QByteArrayView data, QList<channelframe::Frame>& frames)
{
    const char* d = data.data();
    const qsizetype n = data.size();
    qsizetype pos = 0;
    for (;;) {
        if (pos < n && d[pos] != channelframe::startMark) {
            const void* at = std::memchr(d + pos, channelframe::startMark, size_t(n - pos));
            const qsizetype next = at ? static_cast<const char*>(at) - d : n;
            skip(next - pos);
            pos = next;
        }
        if (n - pos < frameSize) break;
        if (const auto f = channelframe::decode(QByteArrayView(d + pos, frameSize))) {
            frames.append(*f);
            ++m_accepted;
            m_runBytes = 0;
            pos += frameSize;
        } else {
            // A window that fails drops only its '@' and scanning resumes, so a real frame
            // starting inside the bad window is still found.
            skip(1);
            ++pos;
        }
    }
    return pos;
}

void FrameReassembler::skip(qsizetype count)
{
    if (count <= 0) return;
    // Frames are counted per started 15 bytes of one stretch: skipping 1 byte counts 1, and 15
    // more bytes in the same stretch bring it to 16 bytes, or 2 frames.
    const quint64 before = (m_runBytes + frameSize - 1) / frameSize;
    m_runBytes += quint64(count);
    m_dropped += (m_runBytes + frameSize - 1) / frameSize - before;
    m_skippedBytes += quint64(count);
}
