#pragma once

#include <chrono>

// Delays between attempts to reach something: the first delay doubles with each attempt, up to the
// last (equal first and last give a fixed period).
class Backoff
{
public:
    using Delay = std::chrono::milliseconds;

    constexpr Backoff(Delay first, Delay last) : m_first(first), m_last(last) {}

    // The delay after the given number of earlier failures: first * 2^failures, at most last.
    Delay delay(int failures) const;
    // The delay before the next attempt; each call counts one more failure.
    Delay next() { return delay(m_failures++); }
    // After a success the delays start again from the first.
    void reset() { m_failures = 0; }
    int failures() const { return m_failures; }
    void setLast(Delay last) { m_last = last; }

private:
    Delay m_first;
    Delay m_last;
    int m_failures = 0;
};
