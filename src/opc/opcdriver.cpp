#include "opcdriver.h"

#include "simserver.h"

#include <QCoreApplication>

QEvent::Type OpcDataChangeEvent::eventType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

QEvent::Type OpcShutdownEvent::eventType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

void OpcSession::postDataChange(int groupHandle, std::vector<OpcItemChange> changes) const
{
    QCoreApplication::postEvent(
        m_context.receiver, new OpcDataChangeEvent(m_context.connection, groupHandle, std::move(changes)));
}

void OpcSession::postShutdown(const QString& reason) const
{
    QCoreApplication::postEvent(m_context.receiver, new OpcShutdownEvent(m_context.connection, reason));
}

std::vector<std::unique_ptr<OpcDriver>> makeBuiltInDrivers()
{
    std::vector<std::unique_ptr<OpcDriver>> drivers;
    drivers.push_back(std::make_unique<SimulationDriver>());
    return drivers;
}
