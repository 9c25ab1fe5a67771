#pragma once

#include "discovery/avahiqtpoll.h"
#include "discovery/foundhosts.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <chrono>

struct AvahiClient;
struct AvahiHostNameResolver;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;

// Finds the hosts of the local network that announce themselves over multicast DNS, through the
// Avahi daemon, on the calling thread's event loop: each browse starts afresh and ends by itself.
class HostBrowser final : public QObject
{
    Q_OBJECT
public:
    explicit HostBrowser(QObject* parent = nullptr);
    ~HostBrowser() override;

    // Linux hosts, file servers and our own gateways.
    static QStringList defaultServiceTypes();
    void setServiceTypes(const QStringList& types) { m_types = types; }

    // Forgets what the last browse found and browses for the given time. Without a daemon it
    // finishes at once with nothing found.
    void start(std::chrono::milliseconds duration = std::chrono::seconds(2));
    void stop();
    bool isRunning() const { return m_running; }
    const FoundHosts& found() const { return m_found; }

signals:
    void hostAdded(const FoundHost& host);
    // A host already listed turned out to run a gateway.
    void gatewayPortFound(const FoundHost& host);
    // The address of a listed host came in.
    void addressFound(const FoundHost& host);
    void finished();

private:
    friend struct HostBrowserCallbacks;
    void resolved(const QString& type, const QString& hostName, quint16 port);
    void addressResolved(const QString& hostName, const QString& address);
    void release();

    AvahiQtPoll m_poll;
    AvahiClient* m_client = nullptr;
    QList<AvahiServiceBrowser*> m_browsers;
    QList<AvahiServiceResolver*> m_resolvers;
    QList<AvahiHostNameResolver*> m_hostResolvers;
    QSet<QString> m_addressing; // host names whose address is asked for in this browse
    QSet<QString> m_resolving;  // type, name and domain of the services met in this browse
    QStringList m_types = defaultServiceTypes();
    FoundHosts m_found;
    QTimer m_timer;
    bool m_running = false;
};
