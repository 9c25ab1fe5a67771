#pragma once

#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// The peers allowed to write values: addresses and networks, IPv4 and IPv6; empty allows this
// computer only (the loopback addresses).
class AllowList
{
public:
    // Reads a list such as "127.0.0.1, 192.168.10.0/24, ::1" (separated by commas, semicolons or
    // blanks). An entry that is no address or network is left out and listed in badEntries(); a list
    // of bad entries alone still restricts, so a mistyped list never opens the gateway to everyone.
    static AllowList parse(const QString& text);

    // True when the text held no entry at all.
    bool isEmpty() const { return m_entries.isEmpty() && m_badEntries.isEmpty(); }
    // True only for a loopback peer when the list is empty; an IPv4-mapped IPv6 peer matches IPv4
    // entries.
    bool allows(const QHostAddress& peer) const;
    QStringList badEntries() const { return m_badEntries; }

private:
    QList<QPair<QHostAddress, int>> m_entries;
    QStringList m_badEntries;
};

// The address as people write it: an IPv4-mapped IPv6 address in dotted decimal form.
QHostAddress plainAddress(const QHostAddress& address);
