#pragma once

#include "engine/modemdevice.h"
#include "engine/opcconnection.h"
#include "service/configfolder.h"
#include "service/watchdoggate.h"
#include "settings/channelfile.h"

#include <QObject>
#include <QString>

#include <memory>

class ChannelFileStore;
class Engine;
class FolderLock;
class GatewayOutlet;
class MqttFeed;
class OpcServer;
class QTimer;
class TwoWaySms;
class ServiceNotifier;
class WebServer;
struct GatewaySettings;

// Runs the gateway unattended from a configuration folder: the engine with every outlet the settings
// switch on (OPC, alarm SMS through the outbox, the alarm report, the TCP gateway and its page,
// MQTT), and keeps the service manager told: ready once the settings are loaded and the OPC connect
// is decided, a status line with the OPC and modem states and the SMS waiting, watchdog pings while
// the gateway is healthy, and stopping (then the files saved) on a stop signal.
class GatewayService final : public QObject
{
    Q_OBJECT
public:
    GatewayService(ConfigFolder config, ServiceNotifier& notifier, QObject* parent = nullptr);
    ~GatewayService() override;

    // Takes the folder, loads the settings and the channel file and starts the outlets. False, with
    // the reason in error, when the gateway cannot run.
    bool start(QString* error);
    // Says it is stopping, shuts the outlets down and saves the files.
    void stop();

    // The status line shown by the service manager.
    static QString statusText(OpcConnection::State opc, bool opcOn, ModemDevice::State modem, int smsWaiting);

signals:
    void stopped();

private:
    void loadChannels();
    void startAlarms();
    void startModem();
    void startTwoWay();
    void startGateway();
    void startMqtt();
    void startOpc();
    void startWeb();
    void save();
    void ready();
    void publishStatus();
    void pingWatchdog();

    ConfigFolder m_config;
    ServiceNotifier& m_notifier;
    std::unique_ptr<FolderLock> m_lock;
    std::unique_ptr<GatewaySettings> m_settings;
    std::unique_ptr<ChannelFileStore> m_channelFile;
    ChannelListState m_channelLayout;
    std::unique_ptr<Engine> m_engine;
    OpcServer* m_server = nullptr;
    std::unique_ptr<OpcConnection> m_opc;
    std::unique_ptr<ModemDevice> m_modem;
    std::unique_ptr<TwoWaySms> m_twoWay;
    std::unique_ptr<GatewayOutlet> m_gateway;
    std::unique_ptr<MqttFeed> m_mqtt;
    std::unique_ptr<WebServer> m_web;
    QTimer* m_holdTimer = nullptr;
    QTimer* m_clientTimer = nullptr;
    QTimer* m_watchdogTimer = nullptr;
    WatchdogGate m_gate;
    QString m_lastStatus;
    bool m_screenshotsTold = false;
    bool m_ready = false;
    bool m_stopping = false;
};
