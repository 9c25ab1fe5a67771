/*
 * Answers Dialogs questions with on-screen Qt dialogs parented to the widget passed in, which is
 * kept as a plain pointer and never deleted.
 */
#pragma once

#include "common/dialogs.h"

class QWidget;

// Real dialogs on screen, parented to the control.
class WidgetDialogs final : public Dialogs
{
public:
    explicit WidgetDialogs(QWidget* parent) : m_parent(parent) {}
    QString inputBox(const QString& caption, const QString& prompt, const QString& preset) override;
    Button messageBox(const QString& text, const QString& caption, int buttons, Icon icon) override;

private:
    QWidget* m_parent;
};
