#pragma once

#include "support/controlfixture.h"
#include "support/modemsim.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <functional>
#include <memory>

// A control whose modem is the strict simulator on a pseudo-terminal, with the PIN 1234 typed in
// and the network's later answers held until the test lets them through. Tests tick the pump themselves.
class ModemFixture
{
public:
    // clock: the control's clock (the system clock when none is given).
    explicit ModemFixture(std::function<QDateTime()> clock = {});
    ~ModemFixture();
    // Makes the control afresh in the same host folder, as after a restart of the host (also after
    // control().destroy()).
    void restart();

    TTSMS* form() const { return m_control.form(); }
    ModemSim* sim() const { return m_sim.get(); }
    ControlFixture& control() { return m_control; }

    // Opens the simulator's port from the control and runs the switch's handler.
    void switchOn();
    // Waits until everything written either way has been taken in and answered.
    void settle();
    // One tick of the pump, then settle.
    void tick();
    // One tick; a held answer of the network is let through once everything written has been read,
    // as a real modem's report comes after its echo.
    void step();
    // Ticks until the queue is empty, nothing is held back and nothing is left to read; false when it
    // does not drain within maxTicks. Held answers go out before a tick when releaseFirst is set.
    bool drain(int maxTicks, bool releaseFirst);
    QList<QByteArray> sentSince(int first) const { return m_sim->transmissions().mid(first); }

private:
    bool drained() const;

    ControlFixture m_control;
    std::unique_ptr<ModemSim> m_sim;
    // What the ports of the controls before the last restart wrote and read.
    qint64 m_writtenBefore = 0;
    qint64 m_readBefore = 0;
};
