#pragma once

#include "trend/trendbuttons.h"

#include <QPixmap>

// The 16x16 picture of a chart button, drawn here; transparent around the figure.
QPixmap trendButtonImage(TrendButton button);
