// The bounded point store of one trend series.
#include "trend/trendpoints.h"

#include "trend/trendrules.h"

#include <algorithm>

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
    mPreallocSize += std::min(count, size());
}
