#pragma once

#include "common/dialogs.h"
#include "control/ttsms.h"

#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

// Dialogs answered by a test: queued answers, and a record of every dialog shown.
class ScriptedDialogs final : public Dialogs
{
public:
    struct Shown
    {
        QString kind; // "input" or "message"
        QString caption;
        QString text; // the prompt or the message
        QString preset;
    };
    QStringList inputAnswers;     // taken in order; none left answers like Cancel
    QList<Button> messageAnswers; // taken in order; none left answers Ok/Yes
    QList<Shown> shown;
    // Runs while a message box is open, as events delivered by its own event loop would.
    std::function<void()> whileMessageOpen;

    QString inputBox(const QString& caption, const QString& prompt, const QString& preset) override;
    Button messageBox(const QString& text, const QString& caption, int buttons, Icon icon) override;
};

// A control in a temporary host folder, with scripted dialogs and without running timers.
class ControlFixture
{
public:
    ControlFixture();
    ~ControlFixture();
    // Creates the control (again, after destroying the last one); the host is "<dir>/host".
    TTSMS* create(bool startTimers = false);
    void destroy();
    TTSMS* form() const { return m_form.get(); }
    ScriptedDialogs* dialogs() const { return m_dialogs; }
    QString hostFolder() const { return m_dir.path() + QLatin1Char('/'); }
    QString hostExecutable() const { return m_dir.path() + QStringLiteral("/host"); }
    // Given to the dialogs of every control created later.
    std::function<void()> whileMessageOpen;

private:
    QTemporaryDir m_dir;
    ScriptedDialogs* m_dialogs = nullptr;
    std::unique_ptr<TTSMS> m_form;
};
