#pragma once

#include "common/dialogs.h"
#include "modem/voice.h"
#include "opc/opcserver.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

class FolderLock;
class QLabel;

// What every subsystem of the control shares: the dialogs, the clock, the voice, whether timers
// run, the host folder, and one place to report a failure (status strip and log).
class ControlContext final
{
public:
    ControlContext(std::unique_ptr<Dialogs> dialogs, std::function<QDateTime()> clock,
                   std::unique_ptr<VoicePlayer> voice, bool startTimers);
    ~ControlContext();

    Dialogs* dialogs() const { return m_dialogs.get(); }
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }
    // A clock for time-outs: the test's clock when one is given, else one that never jumps.
    std::chrono::steady_clock::time_point steadyNow() const;
    VoicePlayer* voice() const { return m_voice.get(); }
    void playVoice(const QString& name) const;
    // Tests drive the timer handlers themselves.
    bool startTimers() const { return m_startTimers; }

    // The folder of the host executable, with a trailing separator; set when the control is made.
    QString hostFolder;
    // Held while the control runs on the host folder; not locked when another process holds it.
    std::unique_ptr<FolderLock> folderLock;

    // Shows a failure in the status strip's message field, in red (the whole text as its tool
    // tip), and logs it.
    void showFailure(const QString& text) const;
    // Shows news that is no failure (a link came back) in the status strip, and logs it.
    void showStatus(const QString& text) const;
    // The same without the log line, for what its source logged already.
    void showLoggedStatus(const QString& text) const;
    void showLoggedFailure(const QString& text) const { show(text, true); }
    void setStatusLabel(QLabel* label) { m_status = label; }

    // How a failure that leaves a handler is reported (a message box, or the status strip while
    // the settings load); set by the form.
    std::function<void(const char* handler, const QString& text)> handlerFailed;
    // Runs a handler; a failure that leaves it is reported through handlerFailed.
    template <class F> void guarded(const char* handler, F&& f) const;

private:
    void show(const QString& text, bool failure) const;

    std::unique_ptr<Dialogs> m_dialogs;
    std::function<QDateTime()> m_clock;
    std::unique_ptr<VoicePlayer> m_voice;
    bool m_startTimers;
    QLabel* m_status = nullptr;
};

template <class F> void ControlContext::guarded(const char* handler, F&& f) const
{
    auto fail = [&](const QString& text) {
        if (handlerFailed) handlerFailed(handler, text);
    };
    try {
        f();
    } catch (const OpcError& e) {
        fail(e.text());
    } catch (const std::exception& e) {
        fail(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        fail(QStringLiteral("unknown error"));
    }
}
