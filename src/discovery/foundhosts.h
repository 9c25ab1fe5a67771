#pragma once

#include <QList>
#include <QString>

// One host a browse has found: its plain name, the name multicast DNS knows it by (the one the list
// shows and a user can type), the port of the gateway it runs (0 when it announces no gateway), and
// its address once multicast DNS has told it ("" until then).
struct FoundHost
{
    QString name;
    QString mdnsName;
    quint16 gatewayPort = 0;
    QString address;
    bool operator==(const FoundHost&) const = default;
};

// The service type a gateway announces while it listens.
inline constexpr char gatewayServiceType[] = "_opcgsm._tcp";

// A host's plain name: no leading backslashes, no trailing dot, no ".local" domain.
QString plainHostName(const QString& name);

// The hosts found so far: each plain name once (letter case ignored), in the order found; a
// gateway's port is kept with its host, whichever service of that host came first.
class FoundHosts final
{
public:
    enum class Change { None, Added, PortKnown };

    Change add(const QString& serviceType, const QString& hostName, quint16 port);
    // Keeps the first address found for a listed host; false when nothing changed.
    bool setAddress(const QString& hostName, const QString& address);
    void clear() { m_hosts.clear(); }
    const QList<FoundHost>& hosts() const { return m_hosts; }
    // The host of a plain or multicast DNS name.
    const FoundHost* find(const QString& name) const;

private:
    QList<FoundHost> m_hosts;
};
