#pragma once

#include "service/configfolder.h"
#include "service/watchdoggate.h"

#include <QObject>
#include <QString>

#include <memory>

class FolderLock;
class QTimer;
class ServiceNotifier;

// Runs the gateway unattended from a configuration folder and keeps the service manager told:
// ready once the settings are loaded and the OPC connect is decided, a status line with the OPC
// and modem states and the SMS waiting, watchdog pings while the gateway is healthy, and stopping
// (then the files saved) on a stop signal.
class GatewayService final : public QObject
{
    Q_OBJECT
public:
    GatewayService(ConfigFolder config, ServiceNotifier& notifier, QObject* parent = nullptr);
    ~GatewayService() override;

    // Takes the folder, loads the settings and starts the outlets. False, with the reason in error,
    // when the gateway cannot run.
    bool start(QString* error);
    // Says it is stopping, saves the files and shuts the outlets down.
    void stop();

    // The status line shown by the service manager.
    static QString statusText(const QString& opcState, const QString& modemState, int smsWaiting);

signals:
    void stopped();

private:
    void ready();
    void publishStatus();
    void pingWatchdog();

    ConfigFolder m_config;
    ServiceNotifier& m_notifier;
    std::unique_ptr<FolderLock> m_lock;
    WatchdogGate m_gate;
    QTimer* m_watchdogTimer = nullptr;
    QString m_opcState = QStringLiteral("off");
    QString m_modemState = QStringLiteral("off");
    int m_smsWaiting = 0;
    QString m_lastStatus;
    bool m_ready = false;
    bool m_stopping = false;
};
