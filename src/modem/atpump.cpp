/*
 * Trims reply chunks and pumps the plain AT queue: each non-empty chunk, or the first tick of a
 * filled idle queue, moves the index one on and writes that entry.
 */
#include "atpump.h"

QByteArray TrimChunk(const QByteArray& chunk)
{
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    qsizetype begin = 0;
    qsizetype end = chunk.size();
    while (begin < end && blank(chunk.at(begin)))
        ++begin;
    while (end > begin && blank(chunk.at(end - 1)))
        --end;
    return chunk.mid(begin, end - begin);
}

void AtCommandQueue::clear()
{
    m_entries.clear();
    m_index = -1;
}

AtCommandQueue::Step AtCommandQueue::pumpStep(const QByteArray& chunk)
{
    Step step;
    if (chunk.isEmpty() && !(m_index == -1 && !m_entries.isEmpty())) return step;
    step.proceed = true;
    ++m_index;
    // With two entries the index goes -1, 0, 1, then 2 clears the queue, so the third chunk writes
    // nothing.
    if (m_index > count() - 1) clear();
    if (!m_entries.isEmpty()) step.write = m_entries.at(m_index);
    return step;
}
