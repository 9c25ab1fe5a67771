#pragma once

#include <QtGlobal>

#include <vector>

// One point of a trend series: the time in days since 30 December 1899 and the value.
struct TrendPoint
{
    double key = 0;
    double value = 0;
};

// The smallest and largest of a set of values.
struct TrendRange
{
    double lower = 0;
    double upper = 0;
};

// The points of one trend series in ascending time order, two doubles each, keeping at most the
// newest `bound` of them: the oldest leave by moving the start, and the freed front is reused once
// the storage is full, so an append costs O(1) amortised and the storage stays near the bound.
class TrendPoints final
{
public:
    using const_iterator = std::vector<TrendPoint>::const_iterator;

    explicit TrendPoints(int bound);

    int bound() const { return m_bound; }
    // A smaller bound drops the oldest points at once.
    void setBound(int bound);
    // Adds a point in time order; beyond the bound the oldest point goes.
    void append(double x, double y);
    int size() const { return int(m_data.size()) - m_start; }
    bool isEmpty() const { return size() == 0; }
    const_iterator constBegin() const { return m_data.cbegin() + m_start; }
    const_iterator constEnd() const { return m_data.cend(); }
    // Point i counted from the oldest; fails outside 0 to size - 1.
    const TrendPoint& point(int i) const;
    // The index of the first point at or after the time x (size() when there is none).
    int firstAtOrAfter(double x) const;
    // The times of the first and last kept point with a value that is a number; found is false when
    // there is none.
    TrendRange keptKeyRange(bool& found) const;
    // The smallest and largest value kept; found is false when there is none.
    TrendRange keptValueRange(bool& found) const;
    // How many points have left from the front so far: point i is the (dropped() + i)-th point kept
    // since the last reshape.
    quint64 dropped() const { return m_dropped; }
    // Goes up when a point goes anywhere but the end, or the bound drops points: the numbering of
    // dropped() starts anew.
    quint64 reshapes() const { return m_reshapes; }
    // Bytes held for points, used or free.
    qint64 storageBytes() const { return qint64(m_data.capacity()) * qint64(sizeof(TrendPoint)); }

private:
    int slack() const;
    void dropOldest(int count);
    void compact();

    std::vector<TrendPoint> m_data;
    int m_start = 0; // points before it have left
    quint64 m_dropped = 0;
    quint64 m_reshapes = 0;
    int m_bound;
    // The value range, kept up to date while it is cheap; found again after an extreme leaves.
    mutable TrendRange m_range;
    mutable bool m_rangeValid = true;
};
