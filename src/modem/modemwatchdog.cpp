/*
 * Tracks the modem port as a state machine of Off, Open, Reconnecting and Closed. The switch-on
 * and switch-off calls set the state directly; tick is called periodically with what was seen and
 * answers whether to close or reopen the port, and reopened reports a reopen's outcome. Every user
 * report passes through tell, which drops one equal to the last, so a repeated loss is announced
 * once.
 */
#include "modem/modemwatchdog.h"

void ModemWatchdog::switchedOn(Clock::time_point now)
{
    m_state = State::Open;
    // Switching on is the user's doing and is not announced; only a loss and a return are.
    m_reported = {Link::Online, Cause::None};
    m_silentSince = now;
    m_wasWaiting = false;
    m_reopen.reset();
}

std::optional<ModemWatchdog::Report> ModemWatchdog::switchedOnWithoutPort(Clock::time_point now)
{
    m_state = State::Closed;
    m_reopen.reset();
    m_lastAttempt = now;
    m_reopenDelay = m_reopen.next();
    return tell({Link::Lost, Cause::NotOpened});
}

void ModemWatchdog::switchedOff()
{
    m_state = State::Off;
    m_reported = {Link::Off, Cause::None};
}

ModemWatchdog::Decision ModemWatchdog::tick(Clock::time_point now, const Observation& seen)
{
    switch (m_state) {
    case State::Off:
        return {};
    case State::Closed:
        // While Closed only time counts: with a 5 s delay, a tick 3 s after closing does nothing
        // and one at 5 s asks for a reopen and starts the next wait.
        if (now - m_lastAttempt < m_reopenDelay) return {};
        m_lastAttempt = now;
        m_reopenDelay = m_reopen.next();
        return {Action::ReopenPort, std::nullopt};
    case State::Open:
    case State::Reconnecting:
        break;
    }

    if (seen.fault == PortFault::HungUp) return close(now, Cause::HungUp);
    if (seen.fault == PortFault::Error) return close(now, Cause::PortError);

    Decision decision;
    // Silence counts from the last byte, from the moment commands began to wait, and from the end
    // of a wait for an SMS report, whichever came last.
    if (seen.bytesArrived || seen.awaitingSmsReport || (seen.commandsWaiting && !m_wasWaiting))
        m_silentSince = now;
    // Kept so silence restarts only when commands begin waiting, not on every tick they keep
    // waiting.
    m_wasWaiting = seen.commandsWaiting;
    if (seen.bytesArrived && m_state == State::Reconnecting) {
        m_state = State::Open;
        m_reopen.reset();
        decision.report = tell({Link::Online, Cause::None});
    }
    // Awaiting an SMS report resets m_silentSince each tick, so it never trips this; with commands
    // waiting and nothing arriving since t=0, the tick at t=30 s closes with NoAnswer.
    if (seen.commandsWaiting && now - m_silentSince >= kSilenceLimit) return close(now, Cause::NoAnswer);
    return decision;
}

void ModemWatchdog::reopened(Clock::time_point now, bool opened)
{
    // A result arriving after a switch-off or switch-on is dropped; a failed open stays Closed, so
    // the next due tick asks again.
    if (m_state != State::Closed) return;
    if (!opened) return;
    m_state = State::Reconnecting;
    m_silentSince = now;
    m_wasWaiting = false;
}

ModemWatchdog::Decision ModemWatchdog::close(Clock::time_point now, Cause cause)
{
    m_state = State::Closed;
    m_lastAttempt = now;
    m_reopenDelay = m_reopen.next();
    return {Action::ClosePort, tell({Link::Lost, cause})};
}

std::optional<ModemWatchdog::Report> ModemWatchdog::tell(const Report& report)
{
    if (report == m_reported) return std::nullopt;
    m_reported = report;
    return report;
}

QString modemLinkText(const ModemWatchdog::Report& report)
{
    using Link = ModemWatchdog::Link;
    using Cause = ModemWatchdog::Cause;
    // The texts state 30 s and 5 s literally; they match kSilenceLimit and kReopenEvery only while
    // those stay unchanged.
    switch (report.link) {
    case Link::Off:
        return QStringLiteral("Модем выключен.");
    case Link::Online:
        return QStringLiteral("Модем снова на связи.");
    case Link::Lost:
        switch (report.cause) {
        case Cause::NoAnswer:
            return QStringLiteral("Модем не отвечает 30 с: порт закрыт, повтор каждые 5 с.");
        case Cause::HungUp:
            return QStringLiteral("Модем отключён от порта: порт закрыт, повтор каждые 5 с.");
        case Cause::NotOpened:
            return QStringLiteral("Порт модема не открывается: повтор каждые 5 с.");
        case Cause::PortError:
        case Cause::None:
            return QStringLiteral("Ошибка порта модема: порт закрыт, повтор каждые 5 с.");
        }
    }
    return {};
}
