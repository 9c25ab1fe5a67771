// The pictures of the chart's image buttons.
#include "trend/trendicons.h"

#include <QPainter>
#include <QPainterPath>
#include <QSize>

namespace {

const QColor kInk(70, 70, 70);
const QColor kFill(150, 150, 150);

// The shaft is filled without a border first, and then the head is drawn with an ink outline over
// it, so the head's edge covers the joint; the brush stays kFill from the shaft.
void arrow(QPainter& g, QPolygonF head, QRectF shaft)
{
    g.setPen(Qt::NoPen);
    g.setBrush(kFill);
    g.drawRect(shaft);
    g.setPen(QPen(kInk, 1));
    g.drawPolygon(head);
}

} // namespace

QPixmap trendButtonImage(TrendButton button)
{
    // The half-pixel coordinates below put the 1-pixel antialiased outlines on pixel centres, so
    // they stay sharp inside the 16x16 square.
    QPixmap p(16, 16);
    p.fill(Qt::transparent);
    QPainter g(&p);
    g.setRenderHint(QPainter::Antialiasing);
    // These are the defaults for figures that set no brush or pen of their own: the arrows, the
    // printer's line and the delta outline all use the ink pen.
    g.setBrush(kFill);
    g.setPen(QPen(kInk, 1));
    switch (button) {
    case TrendButton::Left:
        arrow(g, QPolygonF{{1.5, 8}, {8.5, 1.5}, {8.5, 14.5}}, QRectF(8, 5.5, 6.5, 5));
        break;
    case TrendButton::Right:
        arrow(g, QPolygonF{{14.5, 8}, {7.5, 1.5}, {7.5, 14.5}}, QRectF(1.5, 5.5, 6.5, 5));
        break;
    case TrendButton::Up:
        arrow(g, QPolygonF{{8, 1.5}, {1.5, 8.5}, {14.5, 8.5}}, QRectF(5.5, 8, 5, 6.5));
        break;
    case TrendButton::Down:
        arrow(g, QPolygonF{{8, 14.5}, {1.5, 7.5}, {14.5, 7.5}}, QRectF(5.5, 1.5, 5, 6.5));
        break;
    case TrendButton::Oscilloscope: {
        // A screen with a sine trace.
        g.setBrush(QColor(30, 60, 30));
        g.drawRoundedRect(QRectF(0.5, 2.5, 15, 11), 2, 2);
        QPainterPath wave;
        wave.moveTo(2, 8);
        // Two cubic halves, from (2,8) to (8,8) and on to (14,8), bow up and then down to make one
        // period of the trace.
        wave.cubicTo(4, 2, 6, 2, 8, 8);
        wave.cubicTo(10, 14, 12, 14, 14, 8);
        // The brush is removed so the path is only stroked, not filled.
        g.setBrush(Qt::NoBrush);
        g.setPen(QPen(QColor(80, 230, 80), 1.3));
        g.drawPath(wave);
        break;
    }
    case TrendButton::Save:
        // A floppy disk: body, label and shutter.
        g.setBrush(QColor(60, 90, 160));
        g.drawRect(QRectF(1.5, 1.5, 13, 13));
        g.setBrush(Qt::white);
        g.drawRect(QRectF(4.5, 1.5, 7, 5));
        g.setBrush(QColor(200, 200, 200));
        g.drawRect(QRectF(4.5, 9.5, 7, 5));
        break;
    case TrendButton::Print:
        // A printer: paper, body and the printed sheet.
        g.setBrush(Qt::white);
        g.drawRect(QRectF(4.5, 0.5, 7, 6));
        g.setBrush(kFill);
        g.drawRect(QRectF(0.5, 5.5, 15, 6));
        g.setBrush(Qt::white);
        g.drawRect(QRectF(3.5, 9.5, 9, 6));
        // Drawn with the ink pen set at the start, as a line of print on the sheet.
        g.drawLine(QPointF(5, 12), QPointF(11, 12));
        break;
    case TrendButton::Spare:
        // A delta sign.
        g.setBrush(Qt::NoBrush);
        g.drawPolygon(QPolygonF{{8, 2}, {14, 14}, {2, 14}});
        break;
    }
    return p;
}
