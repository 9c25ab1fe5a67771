/*
 * Small custom widgets: an indicator lamp, a label that cuts one line of text to fit, a label that
 * acts as a button, a combo box and a tab bar that call owner hooks, and a tab widget that puts
 * that tab bar at the bottom.
 */
#include "ui/widgets.h"

#include <QMouseEvent>
#include <QPainter>

Shape::Shape(QWidget* parent) : QWidget(parent)
{
    setFixedSize(7, 7);
}

void Shape::setBrushColor(const QColor& color)
{
    m_color = color;
    update();
}

void Shape::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::black);
    p.setBrush(m_color);
    // One pixel off the right and bottom, so the antialiased outline stays inside the 7x7 widget.
    p.drawEllipse(rect().adjusted(0, 0, -1, -1));
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    // An ignored width lets layouts shrink the label below its text; paintEvent then elides.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(text()), fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {0, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    const QRect r = contentsRect();
    QString line = text();
    // Line breaks become spaces so the text is drawn as one line.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter,
               fontMetrics().elidedText(line, Qt::ElideRight, r.width()));
}

PanelButton::PanelButton(const QString& caption, QWidget* parent) : QLabel(caption, parent)
{
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setAutoFillBackground(true);
    setFrameShape(QFrame::Box);
    setMouseTracking(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::gray);
    setPalette(pal);
}

void PanelButton::mouseReleaseEvent(QMouseEvent* e)
{
    QLabel::mouseReleaseEvent(e);
    // A click only when the left button is released inside the panel; pressing and dragging off
    // the panel cancels it.
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
}

void DropDownCombo::showPopup()
{
    // The hook runs before the list opens, so the owner can fill it first.
    if (onDropDown) onDropDown();
    QComboBox::showPopup();
}

void OwnerDrawTabBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    for (int i = 0; i < count(); ++i) {
        // Nothing is drawn when no hook is set.
        if (onDrawTab) onDrawTab(p, i, tabRect(i), i == currentIndex());
    }
}

QSize OwnerDrawTabBar::tabSizeHint(int index) const
{
    QSize s = QTabBar::tabSizeHint(index);
    // A fixed tab height; the width is what the base bar computes.
    s.setHeight(17);
    return s;
}

PageControl::PageControl(QWidget* parent) : QTabWidget(parent), m_bar(new OwnerDrawTabBar(this))
{
    setTabBar(m_bar);
    setTabPosition(QTabWidget::South);
}
