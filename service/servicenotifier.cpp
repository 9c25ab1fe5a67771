/*
 * Reports the process's state to a service manager by sending text datagrams over a Unix socket.
 * The default constructor reads the socket name and watchdog settings from the environment once,
 * and watchdogTimeout() turns them into a time-out or none. Each notify() builds the address anew,
 * opens one datagram socket on its first send and reuses it until the destructor closes it.
 * pingInterval() gives the caller a period for repeated notify() calls.
 */
#include "service/servicenotifier.h"

#include <QtGlobal>

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The environment is read only here, so later changes to these variables are not seen.
ServiceNotifier::ServiceNotifier()
    : ServiceNotifier(qgetenv("NOTIFY_SOCKET"),
                      watchdogTimeout(qgetenv("WATCHDOG_USEC"), qgetenv("WATCHDOG_PID"), qint64(::getpid())))
{
}

ServiceNotifier::ServiceNotifier(QByteArray socketName, std::optional<std::chrono::microseconds> timeout)
    : m_socketName(std::move(socketName)), m_watchdogTimeout(timeout)
{
}

ServiceNotifier::~ServiceNotifier()
{
    if (m_fd >= 0) ::close(m_fd);
}

// Half the time-out leaves one spare ping: a 30 s time-out gives a ping every 15 s.
std::optional<std::chrono::microseconds> ServiceNotifier::pingInterval() const
{
    if (!enabled() || !m_watchdogTimeout) return std::nullopt;
    return *m_watchdogTimeout / 2;
}

std::optional<std::chrono::microseconds>
ServiceNotifier::watchdogTimeout(const QByteArray& usec, const QByteArray& pid, qint64 ownPid)
{
    // A WATCHDOG_PID that is set but unparsable or names another process means no watchdog for
    // this one; when it is unset, WATCHDOG_USEC alone decides.
    if (!pid.isEmpty()) {
        bool ok = false;
        const qint64 watched = pid.toLongLong(&ok);
        if (!ok || watched != ownPid) return std::nullopt;
    }
    bool ok = false;
    const qulonglong value = usec.toULongLong(&ok);
    // The upper bound keeps the qint64 conversion below from going negative.
    if (!ok || value == 0 || value > qulonglong(std::chrono::microseconds::max().count()))
        return std::nullopt;
    return std::chrono::microseconds(qint64(value));
}

bool ServiceNotifier::notify(const QByteArray& state)
{
    if (!enabled()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // "@name" is the abstract namespace: a leading NUL byte and no terminator.
    const bool abstract = m_socketName.startsWith('@');
    // enabled() makes the name non-empty here; a name the size of sun_path or longer, or one
    // starting with neither '/' nor '@', is refused.
    if (m_socketName.size() >= qsizetype(sizeof(address.sun_path)) || (m_socketName[0] != '/' && !abstract))
        return false;
    std::memcpy(address.sun_path, m_socketName.constData(), size_t(m_socketName.size()));
    if (abstract) address.sun_path[0] = '\0';
    // The length covers only the name's bytes, so an abstract name is not padded with the
    // address's trailing zeroes, which would make it a different name.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(m_socketName.size()));
    // A failed socket() leaves m_fd at -1, so the next call tries again.
    if (m_fd < 0) m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    const ssize_t sent = ::sendto(m_fd, state.constData(), size_t(state.size()), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), length);
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short send counts as failure.
    return sent == ssize_t(state.size());
}
