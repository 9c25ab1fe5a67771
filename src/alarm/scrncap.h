#pragma once

#include <QImage>
#include <QList>
#include <QRgb>

class QRect;

// Copies of screen pixels: a rectangle, the primary screen, or the area a chart covers on screen
// (in global coordinates).
// Each returns a null image when there is no screen to copy from.
QImage CaptureRect(int left, int top, int right, int bottom);
QImage CaptureScreen();
QImage CaptureChart(const QRect& onScreen);

// The screen's palette for a captured picture. Screens here are true-colour, so it has no entries.
QList<QRgb> CopySystemPalette();
