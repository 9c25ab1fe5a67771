/*
 * Asks the user through Qt's standard input and message boxes, parented to m_parent. On the
 * offscreen and minimal platforms nothing is shown: each call logs the question and returns what a
 * plain confirmation would give, the preset text or the first offered button in the order Ok, Yes,
 * No, Cancel.
 */
#include "ui/widgetdialogs.h"

#include "common/applog.h"

#include <QGuiApplication>
#include <QInputDialog>
#include <QMessageBox>

namespace {

// On a platform without a screen nobody can answer a modal dialog: it would wait for ever.
bool nobodyToAsk()
{
    const QString platform = QGuiApplication::platformName();
    // Only these two platform names count; every other platform gets real dialogs.
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

// The button a message box takes when it is simply confirmed, as QMessageBox picks it.
Dialogs::Button defaultButton(int buttons)
{
    // Checked in this order, so Yes|No gives Yes, No|Cancel gives No, and no flags at all give Ok.
    for (Dialogs::Button b : {Dialogs::Ok, Dialogs::Yes, Dialogs::No, Dialogs::Cancel})
        if (buttons & b) return b;
    return Dialogs::Ok;
}

} // namespace

QString WidgetDialogs::inputBox(const QString& caption, const QString& prompt, const QString& preset)
{
    if (nobodyToAsk()) {
        qCWarning(lcGateway).noquote()
            << "no screen to ask:" << caption << "-" << prompt << "- kept" << preset;
        return preset;
    }
    bool ok = false;
    const QString text = QInputDialog::getText(m_parent, caption, prompt, QLineEdit::Normal, preset, &ok);
    // A cancelled dialog returns the preset, not empty text.
    return ok ? text : preset;
}

Dialogs::Button WidgetDialogs::messageBox(const QString& text, const QString& caption, int buttons, Icon icon)
{
    if (nobodyToAsk()) {
        const Button answer = defaultButton(buttons);
        qCWarning(lcGateway).noquote() << "no screen to ask:" << caption << "-" << text << "- answered"
                                       << (answer == Yes      ? "Yes"
                                           : answer == No     ? "No"
                                           : answer == Cancel ? "Cancel"
                                                              : "OK");
        return answer;
    }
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
    // Each Dialogs flag is mapped to its QMessageBox button; other bits are ignored.
    QMessageBox::StandardButtons sb;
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
    // Ok and any result not listed above come back as Ok.
    default:
        return Ok;
    }
}
