#pragma once

#include "net/channelframe.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Cuts one connection's byte stream into valid channel frames; bytes that do not line up are
// skipped up to the next "@".
class FrameReassembler
{
public:
    // The most bytes held at once; a longer read is taken in slices of this size.
    static constexpr qsizetype maxBuffered = 64 * 1024;

    // Takes the bytes of one read and appends every valid frame completed by them to `frames`.
    void feed(QByteArrayView bytes, QList<channelframe::Frame>& frames);

    quint64 accepted() const { return m_accepted; }
    // Frames lost: each stretch of skipped bytes counts one per started 15 bytes.
    quint64 dropped() const { return m_dropped; }
    quint64 skippedBytes() const { return m_skippedBytes; }
    // Bytes of a frame not yet complete (always fewer than 15 between reads).
    qsizetype buffered() const { return m_buffer.size(); }

private:
    qsizetype cut(QByteArrayView data, QList<channelframe::Frame>& frames);
    void skip(qsizetype count);

    QByteArray m_buffer;
    quint64 m_accepted = 0;
    quint64 m_dropped = 0;
    quint64 m_skippedBytes = 0;
    quint64 m_runBytes = 0;
};
