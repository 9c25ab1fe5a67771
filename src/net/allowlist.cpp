/*
 * Parses the allow-list text into address and prefix-length pairs and decides whether a peer may
 * write.
 */
#include "net/allowlist.h"

#include <QRegularExpression>

AllowList AllowList::parse(const QString& text)
{
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    AllowList list;
    for (const QString& entry : text.split(separators, Qt::SkipEmptyParts)) {
        QPair<QHostAddress, int> net;
        if (entry.contains(QLatin1Char('/'))) {
            // parseSubnet returns a null address and -1 for text it cannot read, which sends the
            // entry to badEntries.
            net = QHostAddress::parseSubnet(entry);
        } else {
            const QHostAddress a(entry);
            // A lone address gets a full-length prefix, 32 for IPv4 and 128 otherwise.
            net = {a, a.protocol() == QAbstractSocket::IPv4Protocol ? 32 : 128};
        }
        if (net.first.isNull() || net.second < 0)
            list.m_badEntries.append(entry);
        else
            list.m_entries.append(net);
    }
    return list;
}

bool AllowList::allows(const QHostAddress& peer) const
{
    const QHostAddress plain = plainAddress(peer);
    if (isEmpty()) return plain.isLoopback();
    for (const auto& net : m_entries)
        if (plain.isInSubnet(net) || peer.isInSubnet(net)) return true;
    return false;
}

QHostAddress plainAddress(const QHostAddress& address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        if (mapped) return QHostAddress(v4);
    }
    return address;
}
