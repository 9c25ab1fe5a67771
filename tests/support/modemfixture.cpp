/*
 * Drives a control against the modem simulator in tests. The fixture opens the simulator, holds
 * the network's later answers and types in the PIN, and tests then fire the control's timer by
 * hand. Whether an exchange has settled is judged by comparing byte counts of the control's port
 * with the simulator's, with the counts of earlier control instances carried across restarts.
 */
#include "support/modemfixture.h"

#include "modem/atdialogue.h"

#include <QTest>

ModemFixture::ModemFixture(std::function<QDateTime()> clock)
    : m_control(std::move(clock)), m_sim(std::make_unique<ModemSim>())
{
    if (!m_sim->open()) qWarning("the modem simulator found no pseudo-terminal");
    m_sim->setLaterDelay(-1); // the test sends the network's answers itself
    m_sim->setStrict(true);   // a byte during a send aborts it, as on a real modem
    m_control.create()->pin->setText(QStringLiteral("1234"));
}

void ModemFixture::restart()
{
    // The new control's port counts from zero; the simulator goes on counting.
    if (form()) {
        // Added before create() replaces the form, since the new port's counters restart at zero
        // while the simulator's keep running.
        m_writtenBefore += form()->modem().port().bytesWritten();
        m_readBefore += form()->modem().port().bytesRead();
    }
    m_control.create()->pin->setText(QStringLiteral("1234"));
}

ModemFixture::~ModemFixture()
{
    m_control.destroy();
    m_sim.reset();
}

void ModemFixture::switchOn()
{
    form()->gsm_port->setCurrentText(m_sim->slavePath());
    form()->en_gsm->setChecked(true);
    form()->en_gsmClick();
}

void ModemFixture::settle()
{
    const SerialPort& port = form()->modem().port();
    // Settled means the simulator took in everything the port wrote, has no timed or buffered
    // output left, and everything it wrote has been read or sits unread in the port.
    QVERIFY(QTest::qWaitFor([&] {
        return m_sim->bytesReceived() == m_writtenBefore + port.bytesWritten() &&
               m_sim->pendingAnswers() == 0 &&
               m_readBefore + port.bytesRead() + port.bytesAvailable() == m_sim->bytesWritten();
    }));
}

void ModemFixture::tick()
{
    form()->tr_comTimer();
    settle();
}

void ModemFixture::step()
{
    form()->tr_comTimer();
    // Held answers go out only when the port has nothing unread, so a network report never
    // overtakes an echo.
    if (m_sim->heldAnswers() > 0 && form()->modem().port().bytesAvailable() == 0) m_sim->releaseLater();
    settle();
}

bool ModemFixture::drained() const
{
    return form()->modem().atQueue()->count() == 0 && m_sim->heldAnswers() == 0 &&
           form()->modem().port().bytesAvailable() == 0;
}

bool ModemFixture::drain(int maxTicks, bool releaseFirst)
{
    for (int i = 0; i < maxTicks; ++i) {
        if (releaseFirst) {
            if (m_sim->heldAnswers() > 0 && form()->modem().port().bytesAvailable() == 0) {
                m_sim->releaseLater();
                settle();
            }
            tick();
        } else {
            step();
        }
        if (drained()) return true;
    }
    return false;
}
