#pragma once

#include <QString>

// The one seam for every modal dialog of the control, so tests can script the answers.
class Dialogs
{
public:
    enum class Icon { None, Information, Warning, Error, Question };
    enum Button { Ok = 0x1, Cancel = 0x2, Yes = 0x4, No = 0x8 };

    virtual ~Dialogs() = default;
    // Modal input box with OK and Cancel; Cancel returns the preset text.
    virtual QString inputBox(const QString& caption, const QString& prompt, const QString& preset) = 0;
    // Modal message box; returns the button pressed.
    virtual Button messageBox(const QString& text, const QString& caption, int buttons, Icon icon) = 0;
};
