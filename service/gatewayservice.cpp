#include "service/gatewayservice.h"

#include "common/applog.h"
#include "common/folderlock.h"
#include "service/servicenotifier.h"

#include <QTimer>

GatewayService::GatewayService(ConfigFolder config, ServiceNotifier& notifier, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_notifier(notifier)
{
}

GatewayService::~GatewayService() = default;

QString GatewayService::statusText(const QString& opcState, const QString& modemState, int smsWaiting)
{
    return QStringLiteral("OPC: %1, modem: %2, SMS waiting: %3").arg(opcState, modemState).arg(smsWaiting);
}

bool GatewayService::start(QString* error)
{
    m_lock = std::make_unique<FolderLock>(m_config.folder);
    if (!m_lock->isLocked()) {
        if (error) *error = m_lock->error();
        return false;
    }
    qCInfo(lcGateway).noquote() << "gateway service on" << m_config.folder << "settings"
                                << m_config.settingsPath;
    ready();
    return true;
}

void GatewayService::ready()
{
    if (m_ready) return;
    m_ready = true;
    publishStatus();
    m_notifier.notify("READY=1");
    if (const auto interval = m_notifier.pingInterval()) {
        m_watchdogTimer = new QTimer(this);
        m_watchdogTimer->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(*interval));
        connect(m_watchdogTimer, &QTimer::timeout, this, &GatewayService::pingWatchdog);
        m_watchdogTimer->start();
        pingWatchdog();
    }
}

void GatewayService::publishStatus()
{
    const QString status = statusText(m_opcState, m_modemState, m_smsWaiting);
    if (status == m_lastStatus) return;
    m_lastStatus = status;
    qCInfo(lcGateway).noquote() << status;
    m_notifier.notify("STATUS=" + status.toUtf8());
}

void GatewayService::pingWatchdog()
{
    if (m_stopping || !m_gate.mayPing(WatchdogGate::Clock::now())) return;
    m_notifier.notify("WATCHDOG=1");
}

void GatewayService::stop()
{
    if (m_stopping) return;
    m_stopping = true;
    m_notifier.notify("STOPPING=1");
    qCInfo(lcGateway).noquote() << "gateway service stopping";
    if (m_watchdogTimer) m_watchdogTimer->stop();
    m_lock.reset();
    emit stopped();
}
