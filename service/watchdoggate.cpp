#include "service/watchdoggate.h"

bool WatchdogGate::mayPing(Clock::time_point now) const
{
    // Within its recovery time a lost link may still come back on its own.
    const auto recovering = [now](const std::optional<Clock::time_point>& since,
                                  std::chrono::milliseconds budget) {
        return !since || now - *since <= budget;
    };
    return recovering(opcLostSince, opcRecovery) && recovering(modemLostSince, modemRecovery);
}
