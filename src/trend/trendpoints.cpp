// The bounded point store of one trend series.
#include "trend/trendpoints.h"

#include "trend/trendrules.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool keyLess(const TrendPoint& a, const TrendPoint& b)
{
    return a.key < b.key;
}
} // namespace

TrendPoints::TrendPoints(int bound) : m_bound(std::max(1, bound)) {}

int TrendPoints::slack() const
{
    // Extra room allowed above the bound: at least 64 points, or a 32nd of the bound; for the
    // default 250000 that is 7812.
    return std::max(64, m_bound / 32);
}

void TrendPoints::compact()
{
    // Moves the kept points to the front of the vector; this costs a pass over them, but append
    // calls it only when the storage is full.
    if (m_start == 0) return;
    m_data.erase(m_data.begin(), m_data.begin() + m_start);
    m_start = 0;
}

void TrendPoints::setBound(int bound)
{
    m_bound = std::max(1, bound);
    if (size() > m_bound) dropOldest(size() - m_bound);
    ++m_reshapes;
    compact();
    // Storage left larger than bound plus slack by an earlier, larger bound is given back by
    // copying into an exactly reserved vector and swapping.
    if (m_data.capacity() > size_t(m_bound + slack())) {
        std::vector<TrendPoint> kept;
        kept.reserve(size_t(m_bound + slack()));
        kept.assign(m_data.cbegin(), m_data.cend());
        m_data.swap(kept);
    }
}

void TrendPoints::append(double x, double y)
{
    // When the storage is full, the front freed by dropped points is reused if there is any;
    // otherwise capacity doubles, at least to 16 and at most to bound plus slack, so growth stops
    // near the bound.
    if (m_data.size() == m_data.capacity()) {
        if (m_start > 0)
            compact(); // the front freed by dropped points takes the new ones
        else
            m_data.reserve(std::clamp<size_t>(m_data.capacity() * 2, 16, size_t(m_bound + slack())));
    }
    // An empty store starts a fresh range, with NaN meaning no number has been seen yet.
    if (isEmpty()) {
        m_range = {kNaN, kNaN};
        m_rangeValid = true;
    }
    if (m_rangeValid && !std::isnan(y)) {
        if (std::isnan(m_range.lower)) {
            m_range = {y, y};
        } else {
            m_range.lower = std::min(m_range.lower, y);
            m_range.upper = std::max(m_range.upper, y);
        }
    }
    const TrendPoint p{x, y};
    // A time equal to the newest counts as in order, so the point goes after the points with that
    // time.
    if (isEmpty() || !(x < m_data.back().key)) {
        m_data.push_back(p);
    } else if (x < constBegin()->key) {
        // Older than every kept point: it becomes the first.
        ++m_reshapes;
        if (m_start > 0)
            m_data[--m_start] = p;
        else
            m_data.insert(m_data.begin(), p);
    } else {
        ++m_reshapes;
        // lower_bound places the new point before any kept points with the same time.
        const auto at = std::lower_bound(constBegin(), constEnd(), p, keyLess);
        m_data.insert(at, p);
    }
    // A point older than all kept ones, added when the store is at its bound, is dropped again at
    // once.
    if (size() > m_bound) dropOldest(size() - m_bound);
}

const TrendPoint& TrendPoints::point(int i) const
{
    if (i < 0 || i >= size()) throw TrendError("List index out of bounds");
    return m_data[size_t(m_start + i)];
}

int TrendPoints::firstAtOrAfter(double x) const
{
    return int(std::lower_bound(constBegin(), constEnd(), TrendPoint{x, 0}, keyLess) - constBegin());
}

void TrendPoints::dropOldest(int count)
{
    count = std::min(count, size());
    // Losing a value at or beyond a cached extreme makes the range unknown until keptValueRange
    // scans again; NaN values never do this.
    for (auto it = constBegin(); m_rangeValid && it != constBegin() + count; ++it)
        if (it->value <= m_range.lower || it->value >= m_range.upper) m_rangeValid = false;
    m_start += count;
    m_dropped += quint64(count);
}

TrendRange TrendPoints::keptKeyRange(bool& found) const
{
    auto first = constBegin();
    while (first != constEnd() && std::isnan(first->value))
        ++first;
    auto last = constEnd();
    while (last != first && std::isnan((last - 1)->value))
        --last;
    found = first != last;
    return found ? TrendRange{first->key, (last - 1)->key} : TrendRange{};
}

TrendRange TrendPoints::keptValueRange(bool& found) const
{
    found = !isEmpty();
    if (!found) return {};
    if (!m_rangeValid) {
        bool any = false;
        TrendRange r;
        for (auto it = constBegin(); it != constEnd(); ++it) {
            if (std::isnan(it->value)) continue;
            r.lower = any ? std::min(r.lower, it->value) : it->value;
            r.upper = any ? std::max(r.upper, it->value) : it->value;
            any = true;
        }
        m_range = r;
        m_rangeValid = true;
        // Only values that are no number: nothing to scale to.
        if (!any) m_range = {kNaN, kNaN};
    }
    found = !std::isnan(m_range.lower);
    return m_range;
}
