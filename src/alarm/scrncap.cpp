#include "scrncap.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

QList<QRgb> CopySystemPalette()
{
    return {};
}

QImage CaptureRect(int left, int top, int right, int bottom)
{
    QScreen* screen = QGuiApplication::primaryScreen();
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

QImage CaptureChart(const QWidget* chart)
{
    if (!chart) return {};
    const QPoint origin = chart->mapToGlobal(QPoint(0, 0));
    return CaptureRect(origin.x(), origin.y(), origin.x() + chart->width(), origin.y() + chart->height());
}
