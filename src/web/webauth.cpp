/*
 * Guards the web view. It compares secrets through their SHA-256 hashes, decides from the bind
 * address whether a login is needed, and checks a request's Host field against the server's names
 * and addresses. It also counts failed logins per address and keeps browser sessions with their
 * write tokens. LoginLimiter and WebSessions read time through an optional injected clock and keep
 * their entries in a hash. They have no timers of their own: stale entries go when looked up or
 * when the table reaches its bound.
 */
#include "web/webauth.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// Takes 32 random bytes from the system generator and returns them as 64 hex characters; both
// session ids and write tokens come from here.
QByteArray randomToken()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex();
}

} // namespace

bool SecretsEqual(const QByteArray& a, const QByteArray& b)
{
    // Hashes first, so the loop runs over the same length whatever the inputs are.
    const QByteArray ha = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray hb = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    // Both hashes are 32 bytes, so indexing hb by ha's indices stays in range; the byte
    // differences are ORed together, so the loop never stops early.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < ha.size(); ++i)
        diff |= static_cast<unsigned char>(ha[i] ^ hb[i]);
    return diff == 0;
}

bool LoginNeededFor(const QString& bind)
{
    const QString b = bind.trimmed();
    // "localhost" counts as loopback; any other text that does not parse as an address (a null
    // QHostAddress) needs the login, as does a wildcard or network address.
    if (b.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return false;
    const QHostAddress address(b);
    return address.isNull() || !address.isLoopback();
}

bool HostNamesServer(const QByteArray& hostField, const QHostAddress& bound, const QStringList& names,
                     const QList<QHostAddress>& localAddresses)
{
    if (hostField.isEmpty()) return true;
    QString host = QString::fromLatin1(hostField).trimmed();
    // Strips the port: "[::1]:8080" gives "::1" and "gw.local:8080" gives "gw.local"; an opening
    // bracket without a closing one is refused.
    if (host.startsWith(QLatin1Char('['))) {
        const qsizetype end = host.indexOf(QLatin1Char(']'));
        if (end < 0) return false;
        host = host.mid(1, end - 1);
    } else if (const qsizetype colon = host.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        host.truncate(colon);
    }
    // A trailing dot of a fully qualified name is dropped before comparing, so "gw.local." matches
    // "gw.local".
    if (host.endsWith(QLatin1Char('.'))) host.chop(1);
    if (host.isEmpty()) return false;
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    for (const QString& name : names)
        if (host.compare(name.trimmed(), Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    // Only an address written out in full: "127.1" or a number alone are names a resolver may take.
    if (!address.setAddress(host) ||
        (address.protocol() == QAbstractSocket::IPv4Protocol && host.count(QLatin1Char('.')) != 3))
        return false;
    if (bound == QHostAddress::Any || bound == QHostAddress::AnyIPv4 || bound == QHostAddress::AnyIPv6)
        return address.isLoopback() || localAddresses.contains(address);
    return address.isEqual(bound);
}

bool LoginLimiter::blocked(const QString& address) const
{
    const auto it = m_failures.constFind(address);
    if (it == m_failures.constEnd()) return false;
    // Blocked only while at least maxFailures are on record and the last is younger than window:
    // with the defaults, five failures and then 60 s without one unblock the address.
    return it->count >= maxFailures && now() - it->last < window;
}

void LoginLimiter::failed(const QString& address)
{
    // Making room before inserting keeps the table at no more than maxAddresses entries.
    if (m_failures.size() >= maxAddresses) forgetOld();
    Failures& f = m_failures[address];
    // A failure after a full quiet window starts a new count instead of adding to the old one.
    if (f.count > 0 && now() - f.last >= window) f.count = 0;
    ++f.count;
    f.last = now();
}

void LoginLimiter::forgetOld()
{
    const Clock::time_point t = now();
    m_failures.removeIf([&](const auto& entry) { return t - entry.value().last >= window; });
    // If every entry is still within the window, entries go in hash order until there is room for
    // one more.
    while (m_failures.size() >= maxAddresses)
        m_failures.erase(m_failures.begin());
}

QByteArray WebSessions::open(QByteArray* csrf)
{
    // At maxSessions the least recently used session is evicted, so a new login is not refused for
    // lack of room.
    if (m_sessions.size() >= maxSessions) {
        auto oldest = std::min_element(m_sessions.begin(), m_sessions.end(),
                                       [](const Session& a, const Session& b) { return a.used < b.used; });
        m_sessions.erase(oldest);
    }
    const QByteArray id = randomToken();
    Session s{randomToken(), now()};
    if (csrf) *csrf = s.csrf;
    m_sessions.insert(id, s);
    return id;
}

WebSessions::Session* WebSessions::find(const QByteArray& id)
{
    if (id.isEmpty()) return nullptr;
    auto it = m_sessions.find(id);
    if (it == m_sessions.end()) return nullptr;
    // Checks and refreshes in one step: an idle session is removed on sight, and a live one has
    // its use set to now, so valid() and csrf() extend a session.
    if (now() - it->used > idleLimit) {
        m_sessions.erase(it);
        return nullptr;
    }
    it->used = now();
    return &*it;
}

bool WebSessions::valid(const QByteArray& id)
{
    return find(id) != nullptr;
}

bool WebSessions::alive(const QByteArray& id) const
{
    const auto it = m_sessions.constFind(id);
    return !id.isEmpty() && it != m_sessions.constEnd() && now() - it->used <= idleLimit;
}

QByteArray WebSessions::csrf(const QByteArray& id)
{
    const Session* s = find(id);
    return s ? s->csrf : QByteArray();
}
