#pragma once

#include "common/dialogs.h"
#include "control/ttsms.h"
#include "support/recordingsound.h"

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

class SimulationSession;

// A control in a temporary host folder, with scripted dialogs, a recorded sound, the clock given
// (the system clock when none is) and without running timers.
class ControlFixture
{
public:
    explicit ControlFixture(std::function<QDateTime()> clock = {});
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
    // Makes the serial port of every control created later (the real one when not set).
    std::function<std::unique_ptr<SerialPort>()> makePort;
    // The prompts every control made here has played.
    QList<PlayedSound>& played() const { return *m_played; }

    // Connects the control to the simulation server "Simulator.OPC.1" serving this address space,
    // with its values held until the test ticks the session, and waits for the browse to end.
    bool connectSimulation(const QString& space);
    SimulationSession* simulation() const;

private:
    QTemporaryDir m_dir;
    std::function<QDateTime()> m_clock;
    std::shared_ptr<QList<PlayedSound>> m_played = std::make_shared<QList<PlayedSound>>();
    ScriptedDialogs* m_dialogs = nullptr;
    std::unique_ptr<TTSMS> m_form;
};
