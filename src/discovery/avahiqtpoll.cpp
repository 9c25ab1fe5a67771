/*
 * Implements Avahi's AvahiPoll interface on Qt. Each watch gets a read and a write
 * QSocketNotifier, and each timeout gets a single-shot precise QTimer, all parented to the QObject
 * passed as the poll's userdata. An activated notifier records its event and calls Avahi's
 * callback, which can read that event back through watch_get_events. The free functions disconnect
 * the Qt objects and defer their deletion before deleting the Avahi struct, because Avahi may free
 * a watch or timeout from inside its own callback. AvahiQtPoll itself only fills the function
 * table.
 */
#include "discovery/avahiqtpoll.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <avahi-common/timeval.h>

#include <algorithm>
#include <sys/time.h>

// Avahi's opaque watch and timeout types, defined here as the poll implementation must.
struct AvahiWatch
{
    int fd;
    AvahiWatchEvent wanted;
    // Holds the last event fired; it starts empty and is read back by watchGetEvents.
    AvahiWatchEvent happened = AvahiWatchEvent(0);
    AvahiWatchCallback callback;
    void* userdata;
    QSocketNotifier* read = nullptr;
    QSocketNotifier* write = nullptr;
};

struct AvahiTimeout
{
    AvahiTimeoutCallback callback;
    void* userdata;
    QTimer* timer = nullptr;
};

namespace {

void fire(AvahiWatch* w, AvahiWatchEvent event)
{
    // Stored before the callback, so that watch_get_events called from inside the callback returns
    // this event.
    w->happened = event;
    // The callback may free the watch: nothing touches it afterwards.
    w->callback(w, w->fd, event, w->userdata);
}

void applyEvents(AvahiWatch* w, AvahiWatchEvent event)
{
    w->wanted = event;
    // Bits other than AVAHI_WATCH_IN and AVAHI_WATCH_OUT enable no notifier.
    w->read->setEnabled(event & AVAHI_WATCH_IN);
    w->write->setEnabled(event & AVAHI_WATCH_OUT);
}

QObject* owner(const AvahiPoll* api)
{
    return static_cast<QObject*>(api->userdata);
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void* userdata)
{
    auto* w = new AvahiWatch{fd, event, AvahiWatchEvent(0), callback, userdata};
    w->read = new QSocketNotifier(fd, QSocketNotifier::Read, owner(api));
    w->write = new QSocketNotifier(fd, QSocketNotifier::Write, owner(api));
    // The notifier is its own context object, so the connection ends when the notifier is deleted.
    QObject::connect(w->read, &QSocketNotifier::activated, w->read, [w] { fire(w, AVAHI_WATCH_IN); });
    QObject::connect(w->write, &QSocketNotifier::activated, w->write, [w] { fire(w, AVAHI_WATCH_OUT); });
    applyEvents(w, event);
    return w;
}

void watchUpdate(AvahiWatch* w, AvahiWatchEvent event)
{
    applyEvents(w, event);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* w)
{
    return w->happened;
}

void watchFree(AvahiWatch* w)
{
    // Freed from inside its own notifier's signal: the notifiers go once control is back in the loop.
    for (QSocketNotifier* n : {w->read, w->write}) {
        n->setEnabled(false);
        // Disconnecting first means an activation still queued cannot reach the watch deleted
        // below.
        QObject::disconnect(n, nullptr, nullptr, nullptr);
        n->deleteLater();
    }
    delete w;
}

void timeoutArm(AvahiTimeout* t, const struct timeval* tv)
{
    // A null time disarms the timeout; the timer object stays for a later update.
    if (!tv) {
        t->timer->stop();
        return;
    }
    // Avahi gives an absolute time of day; the timer wants what is left of it.
    const AvahiUsec left = -avahi_age(tv);
    // Rounds up to whole milliseconds and clamps to between 0 and one day. For example, 1500 µs
    // left gives (1500+999)/1000 = 2 ms, while -300 µs gives 699/1000 = 0, which fires on the next
    // loop turn.
    t->timer->start(int(std::clamp<AvahiUsec>((left + 999) / 1000, 0, 24 * 3600 * 1000)));
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv, AvahiTimeoutCallback callback,
                         void* userdata)
{
    auto* t = new AvahiTimeout{callback, userdata};
    t->timer = new QTimer(owner(api));
    t->timer->setSingleShot(true);
    t->timer->setTimerType(Qt::PreciseTimer);
    // The timer is the context object, so the connection ends with it.
    QObject::connect(t->timer, &QTimer::timeout, t->timer, [t] { t->callback(t, t->userdata); });
    timeoutArm(t, tv);
    return t;
}

void timeoutUpdate(AvahiTimeout* t, const struct timeval* tv)
{
    timeoutArm(t, tv);
}

void timeoutFree(AvahiTimeout* t)
{
    t->timer->stop();
    QObject::disconnect(t->timer, nullptr, nullptr, nullptr);
    t->timer->deleteLater();
    delete t;
}

} // namespace

AvahiQtPoll::AvahiQtPoll()
{
    // Every callback takes the parent for new Qt objects from this userdata through owner().
    m_poll.userdata = &m_owner;
    m_poll.watch_new = watchNew;
    m_poll.watch_update = watchUpdate;
    m_poll.watch_get_events = watchGetEvents;
    m_poll.watch_free = watchFree;
    m_poll.timeout_new = timeoutNew;
    m_poll.timeout_update = timeoutUpdate;
    m_poll.timeout_free = timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() = default;
