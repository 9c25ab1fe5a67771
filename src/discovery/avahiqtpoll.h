#pragma once

#include <QObject>

#include <avahi-common/watch.h>

// Avahi's main-loop interface over the calling thread's Qt event loop: watches are socket
// notifiers and timeouts are single-shot timers, so Avahi's callbacks run between other events.
class AvahiQtPoll final
{
public:
    AvahiQtPoll();
    ~AvahiQtPoll();
    AvahiQtPoll(const AvahiQtPoll&) = delete;
    AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

    const AvahiPoll* poll() const { return &m_poll; }

private:
    AvahiPoll m_poll;
    // Parent of the notifiers and timers, so none outlives the poll even when no event loop runs
    // after Avahi has freed it.
    QObject m_owner;
};
