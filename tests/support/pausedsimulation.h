#pragma once

#include "opc/opcserver.h"
#include "opc/simserver.h"

#include <QtGlobal>

// Makes the component's simulation server serve the address space given as text, with generation
// paused so that the test drives it with tick(); the next connection gets it.
inline void pausedSimulation(OpcServer& server, const QString& space)
{
    auto* driver = dynamic_cast<SimulationDriver*>(server.driver(SimulationDriver::programId()));
    driver->setStartPaused(true);
    QString error;
    auto parsed = SimAddressSpace::parse(space, QStringLiteral("test"), &error);
    if (!parsed) qFatal("the test's address space: %s", qPrintable(error));
    driver->setAddressSpace(std::move(parsed));
}
