/*
 * Runs the gateway-service executable as a child process of a test and gives it a notify socket to
 * report to. NotifySocket binds a nonblocking datagram socket in its own temporary folder, and a
 * socket notifier drains it into a list of messages. ServiceProcess passes that socket's path and
 * an optional watchdog time-out through the child's environment, then starts it on a configuration
 * folder. The socket must exist before start so that its name can be handed over.
 */
#include "support/servicerun.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

NotifySocket::NotifySocket()
{
    m_name = QFile::encodeName(m_dir.filePath(QStringLiteral("notify")));
    sockaddr_un address{};
    // The path must fit in sun_path with room for the terminating zero, so a name of exactly that
    // size is refused too; any failure leaves m_fd at -1, which isValid reports.
    if (!m_dir.isValid() || m_name.size() >= qsizetype(sizeof(address.sun_path))) return;
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, m_name.constData(), size_t(m_name.size()));
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0) return;
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NotifySocket::read);
}

NotifySocket::~NotifySocket()
{
    if (m_fd >= 0) ::close(m_fd);
}

QList<QByteArray> NotifySocket::lines(const QByteArray& key) const
{
    QList<QByteArray> out;
    for (const QByteArray& message : m_messages)
        for (const QByteArray& line : message.split('\n'))
            if (line.startsWith(key)) out << line;
    return out;
}

void NotifySocket::read()
{
    char buffer[4096];
    // Reads until recv fails, which on this nonblocking socket includes having nothing left, so
    // one notifier activation drains every queued datagram; a datagram longer than the buffer is
    // cut to 4096 bytes.
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0) return;
        m_messages << QByteArray(buffer, int(n));
        emit received(m_messages.last());
    }
}

ServiceProcess::ServiceProcess(const QString& configFolder) : m_config(configFolder) {}

ServiceProcess::~ServiceProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        signal(SIGCONT);
        m_process.kill();
        m_process.waitForFinished(30000);
    }
}

void ServiceProcess::start(const NotifySocket* notify, int watchdogUsec)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Notify, watchdog and journal variables inherited from the test's own environment are
    // dropped, so the child sees only the ones the test sets.
    env.remove(QStringLiteral("NOTIFY_SOCKET"));
    env.remove(QStringLiteral("WATCHDOG_USEC"));
    env.remove(QStringLiteral("WATCHDOG_PID"));
    env.remove(QStringLiteral("JOURNAL_STREAM"));
    if (notify) env.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(notify->name()));
    if (watchdogUsec > 0) env.insert(QStringLiteral("WATCHDOG_USEC"), QString::number(watchdogUsec));
    // Extra entries are applied last, so they override the notify and watchdog values set above.
    for (const QString& entry : environment) {
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    m_process.setProcessEnvironment(env);
    m_process.setProgram(QStringLiteral(GW_BIN_DIR "/gateway-service"));
    m_process.setArguments({QStringLiteral("--config"), m_config});
    m_process.start();
}

void ServiceProcess::signal(int number) const
{
    if (m_process.processId() > 0) ::kill(pid_t(m_process.processId()), number);
}

QString ServiceProcess::log()
{
    // stderr is accumulated here because readAllStandardError hands each byte out only once; every
    // call returns the full text so far.
    m_log += m_process.readAllStandardError();
    return QString::fromUtf8(m_log);
}
