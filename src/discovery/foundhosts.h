#pragma once

#include <QList>
#include <QString>

// One host a browse has found: the name the list shows, the name multicast DNS knows it by, and
// the port of the gateway it runs (0 when it announces no gateway).
struct FoundHost
{
    QString name;
    QString mdnsName;
    quint16 gatewayPort = 0;
    bool operator==(const FoundHost&) const = default;
};

// The service type a gateway announces while it listens.
inline constexpr char gatewayServiceType[] = "_opcgsm._tcp";

// A host name as the list shows it: no leading backslashes, no trailing dot, no ".local" domain.
QString plainHostName(const QString& name);

// The hosts found so far: each plain name once (letter case ignored), in the order found; a
// gateway's port is kept with its host, whichever service of that host came first.
class FoundHosts final
{
public:
    enum class Change { None, Added, PortKnown };

    Change add(const QString& serviceType, const QString& hostName, quint16 port);
    void clear() { m_hosts.clear(); }
    const QList<FoundHost>& hosts() const { return m_hosts; }
    const FoundHost* find(const QString& name) const;

private:
    QList<FoundHost> m_hosts;
};
