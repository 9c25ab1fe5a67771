#include "common/backoff.h"

#include <algorithm>

Backoff::Delay Backoff::delay(int failures) const
{
    // The doubling stops after 15 failures, so it cannot overflow.
    const auto doubled = m_first.count() << std::clamp(failures, 0, 15);
    return std::min(Delay(doubled), m_last);
}
