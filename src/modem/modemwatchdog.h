#pragma once

#include "common/backoff.h"

#include <QString>

#include <chrono>
#include <optional>

// Decides when the modem's port is given up and when it is tried again: a port that reports an
// error or a hang-up (the USB stick was pulled) or a modem silent for 30 s while commands wait is
// closed, and reopened every 5 s while the modem stays switched on; so is a port that could not be
// opened at switch-on (a USB modem that appears seconds after boot). Each change of what the user
// is told comes out once.
class ModemWatchdog
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kSilenceLimit{30};
    static constexpr std::chrono::seconds kReopenEvery{5};

    // What the user is told about the link.
    enum class Link {
        Off,    // switched off by the user
        Online, // the port is open and the modem answers (or has not yet had the chance)
        Lost,   // the port was closed after a fault; reopening is under way
    };
    enum class Cause { None, NoAnswer, PortError, HungUp, NotOpened };
    struct Report
    {
        Link link = Link::Off;
        Cause cause = Cause::None;
        bool operator==(const Report&) const = default;
    };

    enum class PortFault { None, Error, HungUp };
    // What one tick saw while the modem is switched on and its port is open.
    struct Observation
    {
        bool bytesArrived = false;
        bool commandsWaiting = false;
        // An SMS body's report is awaited, which may take a minute of silence.
        bool awaitingSmsReport = false;
        PortFault fault = PortFault::None;
    };

    enum class Action { None, ClosePort, ReopenPort };
    struct Decision
    {
        Action action = Action::None;
        // Set only when what the user is told changes.
        std::optional<Report> report;
    };

    // The user switched the modem on and its port opened.
    void switchedOn(Clock::time_point now);
    // The user switched the modem on but its port did not open: it is tried again every 5 s.
    // Returns what the user is told, when that changed.
    std::optional<Report> switchedOnWithoutPort(Clock::time_point now);
    // The user switched the modem off: nothing more is decided until switched on again.
    void switchedOff();
    // One tick while switched on. With the port open it watches for faults and silence; with the
    // port closed it says when to try to reopen it.
    Decision tick(Clock::time_point now, const Observation& seen);
    // The result of a ReopenPort action. Once reopened the start-up sequence runs again; the
    // link counts as back when the modem answers.
    void reopened(Clock::time_point now, bool opened);

    bool portOpen() const { return m_state == State::Open || m_state == State::Reconnecting; }
    Report lastReport() const { return m_reported; }

private:
    enum class State { Off, Open, Reconnecting, Closed };

    Decision close(Clock::time_point now, Cause cause);
    std::optional<Report> tell(const Report& report);

    State m_state = State::Off;
    Report m_reported;
    Clock::time_point m_silentSince;
    Clock::time_point m_lastAttempt;
    // The port is tried again at a fixed period.
    Backoff m_reopen{kReopenEvery, kReopenEvery};
    Backoff::Delay m_reopenDelay = kReopenEvery;
    bool m_wasWaiting = false;
};

// What the status strip says about a report (Russian, one line).
QString modemLinkText(const ModemWatchdog::Report& report);
