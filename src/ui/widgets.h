#pragma once

#include <QComboBox>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

#include <functional>

// A small filled circle used as an indicator lamp.
class Shape final : public QWidget
{
    Q_OBJECT
public:
    explicit Shape(QWidget* parent = nullptr);
    QColor brushColor() const { return m_color; }
    void setBrushColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor m_color = Qt::white;
};

// A flat panel with a caption that works as a button: it reports clicks and mouse moves.
class PanelButton final : public QLabel
{
    Q_OBJECT
public:
    explicit PanelButton(const QString& caption, QWidget* parent = nullptr);

signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;
};

// A one-line label that takes the room it is given and cuts its text there with "…"; the whole
// text stays its text().
class ElidedLabel final : public QLabel
{
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// A combo box that tells its owner before it shows its list.
class DropDownCombo final : public QComboBox
{
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    std::function<void()> onDropDown;
    void showPopup() override;
};

// A tab bar whose tabs are drawn by the owner.
class OwnerDrawTabBar final : public QTabBar
{
    Q_OBJECT
public:
    using QTabBar::QTabBar;
    std::function<void(QPainter&, int index, const QRect& rect, bool active)> onDrawTab;

protected:
    void paintEvent(QPaintEvent*) override;
    QSize tabSizeHint(int index) const override;
};

// A page control with owner-drawn tabs.
class PageControl final : public QTabWidget
{
    Q_OBJECT
public:
    explicit PageControl(QWidget* parent = nullptr);
    OwnerDrawTabBar* drawBar() const { return m_bar; }

private:
    OwnerDrawTabBar* m_bar;
};
