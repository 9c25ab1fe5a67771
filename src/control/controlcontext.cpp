/*
 * Holds what the control's subsystems share and routes their messages. showStatus and showFailure
 * write the text to the status label through show and also log it, while the Logged variants skip
 * the log. steadyNow follows the injected clock whenever one was given.
 */
#include "control/controlcontext.h"

#include "common/applog.h"
#include "common/folderlock.h"

#include <QLabel>

ControlContext::ControlContext(std::unique_ptr<Dialogs> dialogs, std::function<QDateTime()> clock,
                               std::unique_ptr<VoicePlayer> voice, bool startTimers)
    : m_dialogs(std::move(dialogs)), m_clock(std::move(clock)), m_voice(std::move(voice)),
      m_startTimers(startTimers)
{
}

ControlContext::~ControlContext() = default;

void ControlContext::playVoice(const QString& name) const
{
    if (m_voice) m_voice->PlayVoice(name);
}

std::chrono::steady_clock::time_point ControlContext::steadyNow() const
{
    if (!m_clock) return std::chrono::steady_clock::now();
    // The injected clock's epoch milliseconds become a steady_clock time point, so a test that
    // advances its clock also advances the time-outs.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(m_clock().toMSecsSinceEpoch()));
}

void ControlContext::showStatus(const QString& text) const
{
    showLoggedStatus(text);
    qCInfo(lcGateway).noquote() << text;
}

void ControlContext::showLoggedStatus(const QString& text) const
{
    show(text, false);
}

void ControlContext::showFailure(const QString& text) const
{
    show(text, true);
    qCWarning(lcGateway).noquote() << text;
}

void ControlContext::show(const QString& text, bool failure) const
{
    // Nothing is shown until setStatusLabel provides a label.
    if (!m_status) return;
    m_status->setText(text);
    m_status->setToolTip(text);
    QPalette p = m_status->palette();
    p.setColor(QPalette::WindowText, failure ? QColor(192, 0, 0) : QColor(Qt::gray));
    m_status->setPalette(p);
}
