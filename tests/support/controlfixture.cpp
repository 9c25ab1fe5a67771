#include "support/controlfixture.h"

QString ScriptedDialogs::inputBox(const QString& caption, const QString& prompt, const QString& preset)
{
    shown.append({QStringLiteral("input"), caption, prompt, preset});
    return inputAnswers.isEmpty() ? preset : inputAnswers.takeFirst();
}

Dialogs::Button ScriptedDialogs::messageBox(const QString& text, const QString& caption, int buttons, Icon)
{
    shown.append({QStringLiteral("message"), caption, text, QString()});
    if (whileMessageOpen) whileMessageOpen();
    if (!messageAnswers.isEmpty()) return messageAnswers.takeFirst();
    return (buttons & Yes) ? Yes : Ok;
}

ControlFixture::ControlFixture() = default;

ControlFixture::~ControlFixture()
{
    destroy();
}

TTSMS* ControlFixture::create(bool startTimers)
{
    destroy();
    ControlEnv env;
    env.hostExecutable = hostExecutable();
    auto dialogs = std::make_unique<ScriptedDialogs>();
    m_dialogs = dialogs.get();
    m_dialogs->whileMessageOpen = whileMessageOpen;
    env.dialogs = std::move(dialogs);
    env.startTimers = startTimers;
    m_form = std::make_unique<TTSMS>(std::move(env));
    return m_form.get();
}

void ControlFixture::destroy()
{
    m_form.reset();
    m_dialogs = nullptr;
}
