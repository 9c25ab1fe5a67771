/*
 * Runs one timed multicast DNS browse through Avahi on the Qt loop via AvahiQtPoll. start frees
 * any earlier Avahi objects, clears the results, and creates a client with one service browser per
 * configured type. Each new service is resolved once for its host name and port, and each new host
 * once for its address. The static callbacks free every finished resolver and pass results to
 * resolved and addressResolved, which update FoundHosts and emit signals only while a browse runs.
 * stop, reached by the timer, a daemon failure or a direct call, frees every Avahi object and
 * emits finished once per browse.
 */
#include "discovery/hostbrowser.h"

#include "net/netlog.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>

#include <net/if.h>

struct HostBrowserCallbacks
{
    static void client(AvahiClient* client, AvahiClientState state, void* userdata)
    {
        auto* self = static_cast<HostBrowser*>(userdata);
        // A failure after the browse has stopped is ignored, because m_running is already false.
        if (state == AVAHI_CLIENT_FAILURE && self->m_running) {
            qCDebug(lcNet).noquote() << "host browse ended: the Avahi daemon went away:"
                                     << avahi_strerror(avahi_client_errno(client));
            // Not from inside Avahi's own callback: the client is freed on the next turn of the loop.
            QMetaObject::invokeMethod(self, &HostBrowser::stop, Qt::QueuedConnection);
        }
    }

    static void browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<HostBrowser*>(userdata);
        if (event == AVAHI_BROWSER_FAILURE) {
            qCDebug(lcNet).noquote() << "browsing" << type << "failed:"
                                     << avahi_strerror(
                                            avahi_client_errno(avahi_service_browser_get_client(browser)));
            return;
        }
        if (event != AVAHI_BROWSER_NEW) return;
        // The same service seen on several interfaces or protocols is looked up once.
        const QString key = QString::fromUtf8(type) + QLatin1Char('|') + QString::fromUtf8(name) +
                            QLatin1Char('|') + QString::fromUtf8(domain);
        // Keys are cleared only by start, so a service that disappears and returns during one
        // browse is not resolved again.
        if (self->m_resolving.contains(key)) return;
        self->m_resolving.insert(key);
        // Only the host name and port are wanted: no address lookup.
        if (AvahiServiceResolver* r =
                avahi_service_resolver_new(self->m_client, interface, protocol, name, type, domain,
                                           AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS, resolve, self))
            self->m_resolvers.append(r);
    }

    static void resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiResolverEvent event, const char*, const char* type, const char*,
                        const char* hostName, const AvahiAddress*, uint16_t port, AvahiStringList*,
                        AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<HostBrowser*>(userdata);
        // A failed resolution, or one without a host name, still frees its resolver but lists
        // nothing.
        const bool found = event == AVAHI_RESOLVER_FOUND && hostName;
        const QString serviceType = QString::fromUtf8(type);
        const QString host = found ? QString::fromUtf8(hostName) : QString();
        // Freed before anyone hears of the result, since a listener may stop the browse.
        self->m_resolvers.removeOne(resolver);
        avahi_service_resolver_free(resolver);
        if (!found) return;
        // The address is asked for apart, so that a host without one is listed all the same: a
        // name that only multicast DNS knows cannot be looked up when connecting.
        const QString key = plainHostName(host).toLower();
        if (!self->m_addressing.contains(key)) {
            self->m_addressing.insert(key);
            if (AvahiHostNameResolver* r =
                    avahi_host_name_resolver_new(self->m_client, interface, protocol, hostName,
                                                 AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), address, self))
                self->m_hostResolvers.append(r);
        }
        // An address for a host not yet listed is dropped by setAddress, so the entry made here is
        // what later lets it be kept.
        self->resolved(serviceType, host, port);
    }

    static void address(AvahiHostNameResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                        AvahiResolverEvent event, const char* hostName, const AvahiAddress* a,
                        AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<HostBrowser*>(userdata);
        QString text;
        if (event == AVAHI_RESOLVER_FOUND && hostName && a) {
            char buffer[AVAHI_ADDRESS_STR_MAX];
            text = QString::fromLatin1(avahi_address_snprint(buffer, sizeof buffer, a));
            // A link-local IPv6 address is reachable only through the interface it was seen on.
            char name[IF_NAMESIZE];
            // For example, fe80::1 seen on eth0 becomes fe80::1%eth0; other addresses are kept as
            // printed.
            if (a->proto == AVAHI_PROTO_INET6 &&
                text.startsWith(QLatin1String("fe80:"), Qt::CaseInsensitive) &&
                if_indextoname(unsigned(interface), name))
                text += QLatin1Char('%') + QString::fromLocal8Bit(name);
        }
        const QString host = hostName ? QString::fromUtf8(hostName) : QString();
        self->m_hostResolvers.removeOne(resolver);
        avahi_host_name_resolver_free(resolver);
        // A failed lookup frees its resolver and reports nothing.
        if (!text.isEmpty()) self->addressResolved(host, text);
    }
};

HostBrowser::HostBrowser(QObject* parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    // The single-shot timer ends every browse that was not stopped earlier.
    connect(&m_timer, &QTimer::timeout, this, &HostBrowser::stop);
}

HostBrowser::~HostBrowser()
{
    release();
}

QStringList HostBrowser::defaultServiceTypes()
{
    return {QStringLiteral("_workstation._tcp"), QStringLiteral("_smb._tcp"),
            QLatin1String(gatewayServiceType)};
}

void HostBrowser::start(std::chrono::milliseconds duration)
{
    // Restarting mid-browse frees the old objects without emitting finished, since m_running stays
    // true.
    release();
    m_found.clear();
    m_resolving.clear();
    m_addressing.clear();
    m_running = true;
    int error = 0;
    m_client =
        avahi_client_new(m_poll.poll(), AvahiClientFlags(0), HostBrowserCallbacks::client, this, &error);
    if (!m_client) {
        qCDebug(lcNet).noquote() << "no hosts to list: no Avahi daemon to ask:" << avahi_strerror(error);
        // Queued so that finished reaches the caller after start has returned.
        QMetaObject::invokeMethod(this, &HostBrowser::stop, Qt::QueuedConnection);
        return;
    }
    // A type that cannot be browsed is logged and skipped; the other types are still browsed.
    for (const QString& type : m_types) {
        const QByteArray t = type.toUtf8();
        if (AvahiServiceBrowser* b =
                avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.constData(),
                                          nullptr, AvahiLookupFlags(0), HostBrowserCallbacks::browse, this))
            m_browsers.append(b);
        else
            qCDebug(lcNet).noquote() << "cannot browse" << type << ":"
                                     << avahi_strerror(avahi_client_errno(m_client));
    }
    m_timer.start(duration);
}

void HostBrowser::stop()
{
    m_timer.stop();
    release();
    // release runs even when idle, so calling stop twice is harmless; finished is emitted only on
    // the change from running to stopped.
    if (!m_running) return;
    m_running = false;
    emit finished();
}

void HostBrowser::resolved(const QString& type, const QString& hostName, quint16 port)
{
    // Results that arrive after stop are dropped.
    if (!m_running) return;
    switch (m_found.add(type, hostName, port)) {
    case FoundHosts::Change::Added:
        emit hostAdded(m_found.hosts().last());
        break;
    case FoundHosts::Change::PortKnown:
        // Looking up the plain name returns the entry that add just gave a port.
        emit gatewayPortFound(*m_found.find(plainHostName(hostName)));
        break;
    case FoundHosts::Change::None:
        break;
    }
}

void HostBrowser::addressResolved(const QString& hostName, const QString& address)
{
    // No signal when the host is unlisted or already has an address.
    if (!m_running || !m_found.setAddress(hostName, address)) return;
    emit addressFound(*m_found.find(hostName));
}

void HostBrowser::release()
{
    // Resolvers and browsers are freed before the client that created them; std::exchange empties
    // each member first, so no member ever holds a freed pointer.
    for (AvahiHostNameResolver* r : std::exchange(m_hostResolvers, {}))
        avahi_host_name_resolver_free(r);
    for (AvahiServiceResolver* r : std::exchange(m_resolvers, {}))
        avahi_service_resolver_free(r);
    for (AvahiServiceBrowser* b : std::exchange(m_browsers, {}))
        avahi_service_browser_free(b);
    if (m_client) avahi_client_free(std::exchange(m_client, nullptr));
}
