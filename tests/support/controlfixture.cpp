/*
 * Test support behind ControlFixture. ScriptedDialogs answers dialogs from queued answers and
 * records each one shown. ControlFixture builds a TTSMS from a ControlEnv holding those dialogs, a
 * sound that records into the shared m_played list, the fixture's clock and an optional port. It
 * can also connect that control to the simulation server.
 */
#include "support/controlfixture.h"

#include "opc/simserver.h"

#include <QTest>

QString ScriptedDialogs::inputBox(const QString& caption, const QString& prompt, const QString& preset)
{
    shown.append({QStringLiteral("input"), caption, prompt, preset});
    // With no queued answer, the preset comes back as the reply.
    return inputAnswers.isEmpty() ? preset : inputAnswers.takeFirst();
}

Dialogs::Button ScriptedDialogs::messageBox(const QString& text, const QString& caption, int buttons, Icon)
{
    shown.append({QStringLiteral("message"), caption, text, QString()});
    // The hook runs before an answer is taken, as if the box were still open.
    if (whileMessageOpen) whileMessageOpen();
    if (!messageAnswers.isEmpty()) return messageAnswers.takeFirst();
    // With no queued answer, Yes is returned when the buttons offer it, Ok otherwise.
    return (buttons & Yes) ? Yes : Ok;
}

ControlFixture::ControlFixture(std::function<QDateTime()> clock) : m_clock(std::move(clock)) {}

ControlFixture::~ControlFixture()
{
    destroy();
}

TTSMS* ControlFixture::create(bool startTimers)
{
    // The old control is destroyed before the new one is built.
    destroy();
    ControlEnv env;
    env.hostExecutable = hostExecutable();
    auto dialogs = std::make_unique<ScriptedDialogs>();
    // The control owns the dialogs; this pointer is cleared in destroy.
    m_dialogs = dialogs.get();
    // The hook is copied now, so later changes reach only controls created afterwards.
    m_dialogs->whileMessageOpen = whileMessageOpen;
    env.dialogs = std::move(dialogs);
    env.sound = std::make_unique<RecordingSound>(m_played);
    env.clock = m_clock;
    if (makePort) env.port = makePort();
    env.startTimers = startTimers;
    m_form = std::make_unique<TTSMS>(std::move(env));
    return m_form.get();
}

void ControlFixture::destroy()
{
    m_form.reset();
    m_dialogs = nullptr;
}

bool ControlFixture::connectSimulation(const QString& space)
{
    if (!m_form) return false;
    auto* driver = dynamic_cast<SimulationDriver*>(m_form->sopc->driver(QStringLiteral("Simulator.OPC.1")));
    if (!driver) return false;
    QString error;
    driver->setAddressSpace(SimAddressSpace::parse(space, QStringLiteral("t"), &error));
    // A parse error returns false before the control is touched.
    if (!error.isEmpty()) return false;
    driver->setStartPaused(true);
    m_form->srv->setCurrentText(QStringLiteral("Simulator.OPC.1"));
    m_form->bcn->setChecked(true);
    m_form->bcnClick();
    // Waits up to 20 seconds for browsing to end, then also requires the server to be active.
    return QTest::qWaitFor([this] { return !m_form->opcLink().browsing(); }, 20000) &&
           m_form->sopc->isActive();
}

SimulationSession* ControlFixture::simulation() const
{
    return m_form ? dynamic_cast<SimulationSession*>(m_form->sopc->session()) : nullptr;
}
