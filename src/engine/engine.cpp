/*
 * Builds the alarm state and data-change router and hands alarms to the router.
 */
#include "engine/engine.h"

Engine::Engine(QObject* parent) : QObject(parent), m_alarms(m_channels), m_router(m_items, m_channels)
{
    m_router.setAlarmState(&m_alarms);
}
