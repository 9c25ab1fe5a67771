/*
 * Carries a session's notices to the component as posted Qt events, keeping at most one
 * data-change event waiting per group. postDataChange, from any thread, finds the group's waiting
 * event in the shared OpcWaitingChanges under its mutex and folds the new changes into it, or else
 * registers and posts a new one. An event leaves that map when its changes are taken or when it is
 * destroyed; shutdown and reconnect notices are posted as they come, without folding.
 */
#include "opc/opcdriver.h"

#include "opc/simserver.h"
#include "opc/uadriver.h"

#include <QCoreApplication>

#include <mutex>

// The data-change events of one session still queued for the component, one per group. Shared with
// the events, which the receiver's queue may keep or drop after the session is gone.
struct OpcWaitingChanges
{
    std::mutex mutex;
    // An entry is erased by its own event when taken or destroyed, so a value here names an event
    // whose changes are still waiting.
    std::unordered_map<int, OpcDataChangeEvent*> events; // group handle -> its queued event
};

OpcDataChangeEvent::OpcDataChangeEvent(quint64 connection, int groupHandle,
                                       std::vector<OpcItemChange> changes)
    : QEvent(eventType()), connection(connection), groupHandle(groupHandle), m_changes(std::move(changes))
{
}

OpcDataChangeEvent::~OpcDataChangeEvent()
{
    // An event whose changes were already taken has no waiting list to leave.
    if (!m_waiting) return;
    std::lock_guard lock(m_waiting->mutex);
    leaveWaiting();
}

// With the waiting list's lock held.
void OpcDataChangeEvent::leaveWaiting()
{
    const auto it = m_waiting->events.find(groupHandle);
    if (it != m_waiting->events.end() && it->second == this) m_waiting->events.erase(it);
}

std::vector<OpcItemChange> OpcDataChangeEvent::takeChanges()
{
    if (!m_waiting) return std::move(m_changes);
    std::lock_guard lock(m_waiting->mutex);
    // The entry goes under the lock before the changes move out, so no fold can reach them
    // afterward and later posts start a new event.
    leaveWaiting();
    m_waiting.reset();
    return std::move(m_changes);
}

void OpcDataChangeEvent::fold(std::vector<OpcItemChange>&& newer)
{
    // Positions are built on the first fold only. Example: changes for handles 3 and 5, then newer
    // 5 and 7, give {3:0, 5:1}; 5 is replaced at 1 and 7 appended at 2.
    if (m_positions.empty())
        for (size_t i = 0; i < m_changes.size(); ++i)
            m_positions.emplace(m_changes[i].clientHandle, i);
    for (OpcItemChange& c : newer) {
        const auto [it, added] = m_positions.try_emplace(c.clientHandle, m_changes.size());
        if (added)
            m_changes.push_back(std::move(c));
        else
            m_changes[it->second] = std::move(c);
    }
}

QEvent::Type OpcDataChangeEvent::eventType()
{
    // Registered once on first use, so every event of this class carries the same type number.
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

QEvent::Type OpcShutdownEvent::eventType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

QEvent::Type OpcReconnectedEvent::eventType()
{
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

bool OpcDriver::serves(const QString& serverName) const
{
    // A name matches the program identifier, or the class identifier when there is one, in any
    // letter case.
    return serverName.compare(progId(), Qt::CaseInsensitive) == 0 ||
           (!classId().isEmpty() && serverName.compare(classId(), Qt::CaseInsensitive) == 0);
}

OpcSession::OpcSession(const OpcSessionContext& context)
    : m_context(context), m_waiting(std::make_shared<OpcWaitingChanges>())
{
}

void OpcSession::postDataChange(int groupHandle, std::vector<OpcItemChange> changes) const
{
    OpcDataChangeEvent* event = nullptr;
    {
        std::lock_guard lock(m_waiting->mutex);
        const auto it = m_waiting->events.find(groupHandle);
        if (it != m_waiting->events.end()) {
            // The receiver has not taken this group's event yet, so the changes join it instead of
            // queuing another.
            it->second->fold(std::move(changes));
            return;
        }
        event = new OpcDataChangeEvent(m_context.connection, groupHandle, std::move(changes));
        // Sharing the list lets the event drop its entry even after the session is gone.
        event->m_waiting = m_waiting;
        m_waiting->events.emplace(groupHandle, event);
    }
    // Posted outside the lock: a receiver that is gone makes Qt delete the event right here.
    QCoreApplication::postEvent(m_context.receiver, event);
}

void OpcSession::postShutdown(const QString& reason, bool reconnecting) const
{
    QCoreApplication::postEvent(m_context.receiver,
                                new OpcShutdownEvent(m_context.connection, reason, reconnecting));
}

void OpcSession::postReconnected() const
{
    QCoreApplication::postEvent(m_context.receiver, new OpcReconnectedEvent(m_context.connection));
}

std::vector<std::unique_ptr<OpcDriver>> makeBuiltInDrivers()
{
    std::vector<std::unique_ptr<OpcDriver>> drivers;
    drivers.push_back(std::make_unique<SimulationDriver>());
    drivers.push_back(std::make_unique<UaDriver>());
    return drivers;
}
