#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

// Removes every leading and trailing byte of code 0 to 32 (line ends, blanks, NUL, controls).
QByteArray TrimChunk(const QByteArray& chunk);

// The AT command queue and its pump: each entry is one complete transmission to the modem, sent
// one per reply chunk; the list is cleared as a whole once the walk passes its end.
class AtCommandQueue
{
public:
    // What one pump step decided on a tick.
    struct Step
    {
        // False: the tick ends here (no reply rules, no log).
        bool proceed = false;
        // The entry to write to the port now, if any.
        std::optional<QByteArray> write;
    };

    void append(const QByteArray& entry) { m_entries.append(entry); }
    int count() const { return static_cast<int>(m_entries.size()); }
    QByteArray at(int index) const { return m_entries.at(index); }
    const QList<QByteArray>& entries() const { return m_entries; }
    // Empties the queue and makes the pump idle.
    void clear();

    // -1 while idle; otherwise the position of the entry sent last, whose reply is awaited.
    int pumpIndex() const { return m_index; }
    bool isIdle() const { return m_index < 0; }

    // One tick's pump on the trimmed reply chunk read on that tick.
    Step pumpStep(const QByteArray& chunk);

private:
    QList<QByteArray> m_entries;
    int m_index = -1;
};
