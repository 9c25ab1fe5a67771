#pragma once

#include <QPixmap>
#include <QPoint>

// The chart's image buttons.
enum class TrendButton { Left, Right, Up, Down, Oscilloscope, Save, Print, Spare };

// The 16x16 picture of a chart button, drawn here; transparent around the figure.
QPixmap trendButtonImage(TrendButton button);

class QSize;

// Where a chart button stands on a chart of the given size (image height h): the arrows keep to the
// bottom edge and the centre, or to the left edge and the middle; save, print and the oscilloscope
// keep their distance from the right edge.
QPoint trendButtonPlace(TrendButton button, const QSize& chart, int h);
