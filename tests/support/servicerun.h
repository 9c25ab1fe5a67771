#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>

class QSocketNotifier;

// A service manager's notify socket as a test owns it: a datagram socket in a temporary folder that
// keeps every message the service sends.
class NotifySocket final : public QObject
{
    Q_OBJECT
public:
    NotifySocket();
    ~NotifySocket() override;
    bool isValid() const { return m_fd >= 0; }
    // The NOTIFY_SOCKET value naming it.
    QByteArray name() const { return m_name; }
    // Every datagram so far, as sent.
    const QList<QByteArray>& messages() const { return m_messages; }
    // The lines of all datagrams that start with key ("READY=1", "STATUS=", "WATCHDOG=1").
    QList<QByteArray> lines(const QByteArray& key) const;
    void clear() { m_messages.clear(); }

signals:
    void received(const QByteArray& message);

private:
    void read();

    QTemporaryDir m_dir;
    QByteArray m_name;
    int m_fd = -1;
    QSocketNotifier* m_notifier = nullptr;
    QList<QByteArray> m_messages;
};

// The gateway-service executable as a process of the test, started on a configuration folder with
// the notify socket and a watchdog time-out given.
class ServiceProcess final
{
public:
    explicit ServiceProcess(const QString& configFolder);
    ~ServiceProcess();
    QProcess& process() { return m_process; }
    // Extra variables for the service's environment ("NAME=value").
    QStringList environment;
    void start(const NotifySocket* notify, int watchdogUsec = 0);
    qint64 pid() const { return m_process.processId(); }
    // Sends a signal to the process.
    void signal(int number) const;
    // stderr so far.
    QString log();

private:
    QString m_config;
    QProcess m_process;
    QByteArray m_log;
};
