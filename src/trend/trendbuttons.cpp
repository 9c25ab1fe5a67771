// Where the chart's image buttons stand.
#include "trend/trendbuttons.h"

#include <QSize>

QPoint trendButtonPlace(TrendButton button, const QSize& chart, int h)
{
    // The design chart is 708 pixels wide; these buttons keep their distance from its right edge.
    constexpr int designWidth = 708;
    const int w = chart.width();
    const int ht = chart.height();
    switch (button) {
    case TrendButton::Save:
        return {w - (designWidth - 659), ht - h - 5};
    case TrendButton::Print:
        return {w - (designWidth - 682), ht - h - 5};
    case TrendButton::Oscilloscope:
        return {w - (designWidth - 635), ht - h - 4};
    case TrendButton::Left:
        return {w / 2 - 92, ht - h - 1};
    case TrendButton::Right:
        return {w / 2 + 55, ht - h - 1};
    case TrendButton::Up:
        return {15, ht / 2 - h - 25};
    case TrendButton::Down:
        return {15, ht / 2 + 45};
    case TrendButton::Spare:
        return {w - (designWidth - 611), ht - h - 5};
    }
    return {};
}
