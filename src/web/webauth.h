#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

// Whether two secrets are equal, in a time that does not tell where they differ.
bool SecretsEqual(const QByteArray& a, const QByteArray& b);

// Whether viewing needs the login: only the loopback binding is open.
bool LoginNeededFor(const QString& bind);

// Whether a request's Host field names this server, against DNS rebinding: "localhost", one of the
// names, or the bound address (for a bind to every address: a loopback or local address); the port
// is not looked at. A request without the field comes from no browser and passes.
bool HostNamesServer(const QByteArray& hostField, const QHostAddress& bound, const QStringList& names,
                     const QList<QHostAddress>& localAddresses);

// Failed logins per address: after maxFailures within the window the address is refused until the
// window has passed since its last failure.
class LoginLimiter final
{
public:
    using Clock = std::chrono::steady_clock;
    explicit LoginLimiter(std::function<Clock::time_point()> now = {}) : m_now(std::move(now)) {}

    bool blocked(const QString& address) const;
    void failed(const QString& address);
    void succeeded(const QString& address) { m_failures.remove(address); }

    int maxFailures = 5;
    std::chrono::seconds window{60};
    int maxAddresses = 10000; // the table forgets its oldest entries beyond this

private:
    struct Failures
    {
        int count = 0;
        Clock::time_point last;
    };
    Clock::time_point now() const { return m_now ? m_now() : Clock::now(); }
    void forgetOld();

    std::function<Clock::time_point()> m_now;
    QHash<QString, Failures> m_failures;
};

// The sessions of logged-in browsers: a random id for the cookie and a random token every write
// must carry; sessions end after a time without use.
class WebSessions final
{
public:
    using Clock = std::chrono::steady_clock;
    explicit WebSessions(std::function<Clock::time_point()> now = {}) : m_now(std::move(now)) {}

    // A new session: its id; csrf is set to its token.
    QByteArray open(QByteArray* csrf);
    bool valid(const QByteArray& id);
    // The session's write token, or empty when there is no such session.
    QByteArray csrf(const QByteArray& id);
    // Whether the session is there and not idle past the limit; unlike valid() it is not a use.
    bool alive(const QByteArray& id) const;
    void close(const QByteArray& id) { m_sessions.remove(id); }

    std::chrono::seconds idleLimit{8 * 3600};
    int maxSessions = 1000;

private:
    struct Session
    {
        QByteArray csrf;
        Clock::time_point used;
    };
    Clock::time_point now() const { return m_now ? m_now() : Clock::now(); }
    Session* find(const QByteArray& id);

    std::function<Clock::time_point()> m_now;
    QHash<QByteArray, Session> m_sessions;
};
