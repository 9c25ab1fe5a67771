#pragma once

#include <QByteArray>

#include <chrono>
#include <optional>

// Tells the service manager how the gateway is doing: the sd_notify datagram protocol on the
// socket named by NOTIFY_SOCKET (a path, or "@name" in the abstract namespace). Without that
// variable every call does nothing.
class ServiceNotifier final
{
public:
    // Takes NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID from the environment.
    ServiceNotifier();
    ServiceNotifier(QByteArray socketName, std::optional<std::chrono::microseconds> watchdogTimeout);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    bool enabled() const { return !m_socketName.isEmpty(); }
    // How often to ping: half the watchdog time-out the manager set for this process; none when
    // no watchdog is asked for.
    std::optional<std::chrono::microseconds> pingInterval() const;

    // Sends one or more "KEY=value" lines ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1").
    // Returns false when the datagram did not go out (or no manager listens).
    bool notify(const QByteArray& state);

    // The watchdog time-out the manager asks of this process: WATCHDOG_USEC, when WATCHDOG_PID is
    // unset or names ownPid; none for anything unparsable or zero.
    static std::optional<std::chrono::microseconds> watchdogTimeout(const QByteArray& usec,
                                                                    const QByteArray& pid, qint64 ownPid);

private:
    QByteArray m_socketName;
    std::optional<std::chrono::microseconds> m_watchdogTimeout;
    int m_fd = -1;
};
