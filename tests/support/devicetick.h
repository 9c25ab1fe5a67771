#pragma once

#include "engine/modemdevice.h"
#include "modem/atdialogue.h"

#include <QTest>

#include <functional>

// Ticks the modem device until cond holds (and `alsoEachTick` after each tick); after a tick that
// left a command out it waits for the modem's answer, otherwise it lets the event loop run once.
inline bool tickDeviceUntil(ModemDevice& device, const std::function<bool()>& cond, int maxTicks = 300,
                            const std::function<void()>& alsoEachTick = {})
{
    for (int i = 0; i < maxTicks; ++i) {
        if (cond()) return true;
        device.tick();
        if (alsoEachTick) alsoEachTick();
        const AtDialogue* dialogue = device.atDialogue();
        if (dialogue && dialogue->count() > 0 && device.port().isOpen())
            QTest::qWaitFor([&device] { return device.port().bytesAvailable() > 0; }, 5000);
        else
            QTest::qWait(2);
    }
    return cond();
}
