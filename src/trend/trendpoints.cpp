// The bounded point store of one trend series.
#include "trend/trendpoints.h"

#include "trend/trendrules.h"

#include <algorithm>
#include <cmath>

TrendPoints::TrendPoints(int bound) : m_bound(std::max(1, bound))
{
    setAutoSqueeze(false);
}

int TrendPoints::slack() const
{
    return std::max(64, m_bound / 32);
}

void TrendPoints::setBound(int bound)
{
    m_bound = std::max(1, bound);
    if (size() > m_bound) dropOldest(size() - m_bound);
    squeeze(true, false);
    if (mData.capacity() > m_bound + slack()) {
        QVector<QCPGraphData> kept(mData.constBegin(), mData.constEnd());
        kept.reserve(m_bound + slack());
        mData.swap(kept);
    }
}

void TrendPoints::append(double x, double y)
{
    if (mData.size() == mData.capacity()) {
        if (mPreallocSize > 0)
            squeeze(true, false); // the front freed by dropped points takes the new ones
        else
            mData.reserve(std::clamp<qsizetype>(mData.capacity() * 2, 16, m_bound + slack()));
    }
    if (isEmpty()) {
        m_range = QCPRange(qQNaN(), qQNaN());
        m_rangeValid = true;
    }
    if (m_rangeValid && !std::isnan(y)) {
        if (std::isnan(m_range.lower)) {
            m_range = QCPRange(y, y);
        } else {
            m_range.lower = std::min(m_range.lower, y);
            m_range.upper = std::max(m_range.upper, y);
        }
    }
    add(QCPGraphData(x, y));
    if (size() > m_bound) dropOldest(size() - m_bound);
}

const QCPGraphData& TrendPoints::point(int i) const
{
    if (i < 0 || i >= size()) throw TrendError("List index out of bounds");
    return *(constBegin() + i);
}

void TrendPoints::dropOldest(int count)
{
    count = std::min(count, size());
    for (auto it = constBegin(); m_rangeValid && it != constBegin() + count; ++it)
        if (it->value <= m_range.lower || it->value >= m_range.upper) m_rangeValid = false;
    mPreallocSize += count;
}

QCPRange TrendPoints::keptValueRange(bool& found) const
{
    found = !isEmpty();
    if (!found) return {};
    if (!m_rangeValid) {
        bool any = false;
        QCPRange r;
        for (auto it = constBegin(); it != constEnd(); ++it) {
            if (std::isnan(it->value)) continue;
            r.lower = any ? std::min(r.lower, it->value) : it->value;
            r.upper = any ? std::max(r.upper, it->value) : it->value;
            any = true;
        }
        m_range = r;
        m_rangeValid = true;
        // Only values that are no number: nothing to scale to.
        if (!any) m_range = QCPRange(qQNaN(), qQNaN());
    }
    found = !std::isnan(m_range.lower);
    return m_range;
}
