/*
 * Keeps one DNS-SD service announced through Avahi for as long as it is wanted, across daemon
 * restarts and name collisions. announce records the name, type and port, then either connects a
 * client or publishes at once. The client callback publishes whenever the daemon runs, and resets
 * the entry group while the host name is being registered. publish makes or resets the single
 * entry group, adds the service and commits it. A collision takes Avahi's alternative name and
 * publishes again on the next loop turn; a lost daemon is answered with a fresh client while the
 * service is still wanted.
 */
#include "discovery/serviceannouncer.h"

#include "net/netlog.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>

struct ServiceAnnouncerCallbacks
{
    static void client(AvahiClient* client, AvahiClientState state, void* userdata)
    {
        auto* self = static_cast<ServiceAnnouncer*>(userdata);
        // Called from inside avahi_client_new() as well, before it has returned the client.
        self->m_client = client;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // m_client is already set by the line above, which publish needs when this runs inside
            // avahi_client_new.
            self->publish();
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon's host name changes: the service is announced again once it runs.
            if (self->m_group) avahi_entry_group_reset(self->m_group);
            // Stays false until the group reports itself established again.
            self->m_established = false;
            break;
        case AVAHI_CLIENT_FAILURE:
            qCDebug(lcNet).noquote() << "gateway announcement: Avahi daemon lost:"
                                     << avahi_strerror(avahi_client_errno(client));
            // The client cannot be freed inside its own callback; a new one waits for the daemon.
            QMetaObject::invokeMethod(
                self,
                [self] {
                    self->release();
                    // Checked after release, so a withdraw in between stops the reconnection.
                    if (self->m_wanted) self->connectDaemon();
                },
                Qt::QueuedConnection);
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    static void group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata)
    {
        auto* self = static_cast<ServiceAnnouncer*>(userdata);
        // Callbacks from an earlier group are ignored; while m_group is still null, as inside
        // avahi_entry_group_new, the callback is accepted.
        if (group != self->m_group && self->m_group) return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->m_established = true;
            qCDebug(lcNet).noquote() << "gateway announced as" << self->m_name << self->m_type << "port"
                                     << self->m_port;
            emit self->established(self->m_name);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->collided();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE: {
            const QString reason =
                QString::fromUtf8(avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
            qCDebug(lcNet).noquote() << "gateway announcement failed:" << reason;
            emit self->failed(reason);
            break;
        }
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }
};

ServiceAnnouncer::ServiceAnnouncer(QObject* parent) : QObject(parent) {}

ServiceAnnouncer::~ServiceAnnouncer()
{
    release();
}

void ServiceAnnouncer::announce(const QString& name, const QString& type, quint16 port)
{
    // Repeating the current request does nothing, which keeps an established announcement
    // untouched.
    const bool same = m_wanted && name == m_name && type == m_type && port == m_port;
    if (same) return;
    m_wanted = true;
    m_name = name;
    m_type = type;
    m_port = port;
    m_established = false;
    // Without a client, its first running callback publishes; a client that exists but is not
    // running publishes through that callback later.
    if (!m_client) {
        connectDaemon();
        return;
    }
    if (avahi_client_get_state(m_client) == AVAHI_CLIENT_S_RUNNING) publish();
}

void ServiceAnnouncer::withdraw()
{
    m_wanted = false;
    m_established = false;
    // Freeing the group sends the goodbye; the client goes too, so no daemon is watched for nothing.
    release();
}

void ServiceAnnouncer::connectDaemon()
{
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one to appear on the bus.
    AvahiClient* c = avahi_client_new(m_poll.poll(), AVAHI_CLIENT_NO_FAIL, ServiceAnnouncerCallbacks::client,
                                      this, &error);
    if (!c) {
        qCDebug(lcNet).noquote() << "gateway not announced: no D-Bus system bus for Avahi:"
                                 << avahi_strerror(error);
        // m_client stays null, so only an announce with different values tries to connect again.
        emit failed(QString::fromUtf8(avahi_strerror(error)));
        return;
    }
    // Assigned again after the callback may already have stored the same pointer.
    m_client = c;
}

void ServiceAnnouncer::publish()
{
    if (!m_wanted || !m_client) return;
    // One group per client, reset on reuse, so publishing again replaces the old entry instead of
    // adding a second one.
    if (!m_group) {
        m_group = avahi_entry_group_new(m_client, ServiceAnnouncerCallbacks::group, this);
        if (!m_group) {
            const QString reason = QString::fromUtf8(avahi_strerror(avahi_client_errno(m_client)));
            qCDebug(lcNet).noquote() << "gateway not announced:" << reason;
            emit failed(reason);
            return;
        }
    } else {
        avahi_entry_group_reset(m_group);
    }
    const QByteArray name = m_name.toUtf8();
    const QByteArray type = m_type.toUtf8();
    int r =
        avahi_entry_group_add_service(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                      name.constData(), type.constData(), nullptr, nullptr, m_port, nullptr);
    // A name already taken goes to collided, which picks another name and publishes again.
    if (r == AVAHI_ERR_COLLISION) {
        collided();
        return;
    }
    // Commit only after a successful add; either failure is reported through failed with Avahi's
    // error text.
    if (r >= 0) r = avahi_entry_group_commit(m_group);
    if (r < 0) {
        qCDebug(lcNet).noquote() << "gateway not announced:" << avahi_strerror(r);
        emit failed(QString::fromUtf8(avahi_strerror(r)));
    }
}

void ServiceAnnouncer::collided()
{
    const QByteArray old = m_name.toUtf8();
    // Avahi derives a new name from the old one, for example by appending a number.
    char* other = avahi_alternative_service_name(old.constData());
    m_name = QString::fromUtf8(other);
    avahi_free(other);
    qCDebug(lcNet).noquote() << "gateway service name taken on the network; now" << m_name;
    // Not from inside the group's own callback.
    QMetaObject::invokeMethod(this, &ServiceAnnouncer::publish, Qt::QueuedConnection);
}

void ServiceAnnouncer::release()
{
    // The group goes before the client that owns it.
    if (m_group) avahi_entry_group_free(std::exchange(m_group, nullptr));
    if (m_client) avahi_client_free(std::exchange(m_client, nullptr));
}
