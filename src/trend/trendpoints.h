#pragma once

#include <qcustomplot.h>

// The points of one trend series in ascending time order, two doubles each, keeping at most the
// newest `bound` of them: the oldest leave by moving the start, and the freed front is reused once
// the storage is full, so an append costs O(1) amortised and the storage stays near the bound.
class TrendPoints final : public QCPGraphDataContainer
{
public:
    explicit TrendPoints(int bound);

    int bound() const { return m_bound; }
    // A smaller bound drops the oldest points at once.
    void setBound(int bound);
    // Adds a point in time order; beyond the bound the oldest point goes.
    void append(double x, double y);
    // Point i counted from the oldest; fails outside 0 to size - 1.
    const QCPGraphData& point(int i) const;
    // The smallest and largest value kept; found is false when there is none.
    QCPRange keptValueRange(bool& found) const;
    // Bytes held for points, used or free.
    qint64 storageBytes() const { return qint64(mData.capacity()) * qint64(sizeof(QCPGraphData)); }

private:
    int slack() const;
    void dropOldest(int count);

    int m_bound;
    // The value range, kept up to date while it is cheap; found again after an extreme leaves.
    mutable QCPRange m_range;
    mutable bool m_rangeValid = true;
};
