#pragma once

#include "modem/modemwatchdog.h"

#include <chrono>
#include <optional>

// Decides whether the service tells the service manager it is alive. The ping is sent from a timer
// on the event loop, so a blocked loop sends none; besides, a link lost for longer than its own
// recovery takes means the gateway is wedged, and the manager is left to restart it.
struct WatchdogGate
{
    using Clock = std::chrono::steady_clock;

    // The OPC UA session waits at most 30 s between reconnect attempts, and an attempt gives up
    // after its 10 s request time-out (the driver's defaults).
    static constexpr std::chrono::milliseconds kOpcRecovery{30'000 + 10'000};
    // The modem's port is reopened every 5 s, and a reopened modem counts as lost again after
    // 30 s of silence.
    static constexpr std::chrono::milliseconds kModemRecovery =
        ModemWatchdog::kReopenEvery + ModemWatchdog::kSilenceLimit;

    // Since when each link has been lost; none while it is not.
    std::optional<Clock::time_point> opcLostSince;
    std::optional<Clock::time_point> modemLostSince;
    std::chrono::milliseconds opcRecovery = kOpcRecovery;
    std::chrono::milliseconds modemRecovery = kModemRecovery;

    // Whether a ping may go out now.
    bool mayPing(Clock::time_point now) const;
};
