/*
 * Normalises host names and keeps the hosts a browse found. Every lookup compares plain names
 * case-insensitively, so names differing only in leading backslashes, trailing dots, a ".local"
 * suffix or letter case share one entry. add creates entries and fills in a gateway port once;
 * setAddress fills in an address once.
 */
#include "discovery/foundhosts.h"

QString plainHostName(const QString& name)
{
    QString plain = name.trimmed();
    while (plain.startsWith(QLatin1Char('\\')))
        plain.remove(0, 1);
    while (plain.endsWith(QLatin1Char('.')))
        plain.chop(1);
    static const QString local = QStringLiteral(".local");
    // The size check keeps a bare domain intact: "Host.local." becomes "Host", but ".local" stays
    // ".local".
    if (plain.size() > local.size() && plain.endsWith(local, Qt::CaseInsensitive)) plain.chop(local.size());
    return plain;
}

const FoundHost* FoundHosts::find(const QString& name) const
{
    const QString plain = plainHostName(name);
    for (const FoundHost& h : m_hosts)
        if (h.name.compare(plain, Qt::CaseInsensitive) == 0) return &h;
    return nullptr;
}

bool FoundHosts::setAddress(const QString& hostName, const QString& address)
{
    const QString plain = plainHostName(hostName);
    for (FoundHost& h : m_hosts) {
        if (h.name.compare(plain, Qt::CaseInsensitive) != 0) continue;
        // An empty address is never stored, and a known address is never replaced.
        if (!h.address.isEmpty() || address.isEmpty()) return false;
        h.address = address;
        return true;
    }
    return false;
}

FoundHosts::Change FoundHosts::add(const QString& serviceType, const QString& hostName, quint16 port)
{
    const QString name = plainHostName(hostName);
    if (name.isEmpty()) return Change::None;
    const bool gateway = serviceType == QLatin1String(gatewayServiceType);
    for (FoundHost& h : m_hosts) {
        if (h.name.compare(name, Qt::CaseInsensitive) != 0) continue;
        // A listed host takes a port only from a gateway service with a nonzero port, and only
        // when it has none yet.
        if (!gateway || h.gatewayPort != 0 || port == 0) return Change::None;
        h.gatewayPort = port;
        return Change::PortKnown;
    }
    // The shown name keeps leading backslashes and the ".local" domain, losing only surrounding
    // spaces and trailing dots.
    QString mdns = hostName.trimmed();
    while (mdns.endsWith(QLatin1Char('.')))
        mdns.chop(1);
    m_hosts.append({name, mdns, gateway ? port : quint16(0)});
    return Change::Added;
}
