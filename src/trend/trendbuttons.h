#pragma once

#include <QPoint>

class QSize;

// The chart's image buttons.
enum class TrendButton { Left, Right, Up, Down, Oscilloscope, Save, Print, Spare };

// Where a chart button stands on a chart of the given size (image height h): the arrows keep to the
// bottom edge and the centre, or to the left edge and the middle; save, print and the oscilloscope
// keep their distance from the right edge.
QPoint trendButtonPlace(TrendButton button, const QSize& chart, int h);
