/*
 * Copies pixels of the primary screen with grabWindow on window 0; CaptureScreen and CaptureChart
 * reduce to CaptureRect, whose right and bottom edges are exclusive.
 */
#include "alarm/scrncap.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QRect>

QList<QRgb> CopySystemPalette()
{
    return {};
}

QImage CaptureRect(int left, int top, int right, int bottom)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    // An empty or inverted rectangle gives a null image, as a missing screen does.
    if (!screen || right <= left || bottom <= top) return {};
    QImage picture = screen->grabWindow(0, left, top, right - left, bottom - top).toImage();
    const QList<QRgb> palette = CopySystemPalette();
    if (!palette.isEmpty() && picture.format() == QImage::Format_Indexed8) picture.setColorTable(palette);
    return picture;
}

QImage CaptureScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QSize size = screen->geometry().size();
    return CaptureRect(0, 0, size.width(), size.height());
}

QImage CaptureChart(const QRect& onScreen)
{
    if (onScreen.isEmpty()) return {};
    // left + width is one past QRect::right(), matching the exclusive edge; passing right() would
    // lose a column, and bottom() a row.
    return CaptureRect(onScreen.left(), onScreen.top(), onScreen.left() + onScreen.width(),
                       onScreen.top() + onScreen.height());
}
