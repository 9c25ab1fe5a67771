/*
 * Shows the Dialogs prompts as modal Qt dialogs with m_parent as their parent.
 */
#include "dialogs.h"

#include <QInputDialog>
#include <QMessageBox>

QString WidgetDialogs::inputBox(const QString& caption, const QString& prompt, const QString& preset)
{
    bool ok = false;
    const QString text = QInputDialog::getText(m_parent, caption, prompt, QLineEdit::Normal, preset, &ok);
    // Cancel, or closing the box, returns the preset rather than whatever was typed.
    return ok ? text : preset;
}

Dialogs::Button WidgetDialogs::messageBox(const QString& text, const QString& caption, int buttons, Icon icon)
{
    QMessageBox box(m_parent);
    box.setWindowTitle(caption);
    box.setText(text);
    switch (icon) {
    case Icon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case Icon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case Icon::Error:
        box.setIcon(QMessageBox::Critical);
        break;
    case Icon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case Icon::None:
        break;
    }
    QMessageBox::StandardButtons sb;
    // Button flags combine: Yes | No (0xC) shows a Yes and a No button.
    if (buttons & Ok) sb |= QMessageBox::Ok;
    if (buttons & Cancel) sb |= QMessageBox::Cancel;
    if (buttons & Yes) sb |= QMessageBox::Yes;
    if (buttons & No) sb |= QMessageBox::No;
    box.setStandardButtons(sb);
    switch (box.exec()) {
    case QMessageBox::Yes:
        return Yes;
    case QMessageBox::No:
        return No;
    case QMessageBox::Cancel:
        return Cancel;
    // Any other result, Ok included, maps to Ok.
    default:
        return Ok;
    }
}
