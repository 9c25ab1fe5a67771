/*
 * Runs the unattended gateway. start() takes the folder lock and loads the settings and channels,
 * then builds the engine's outlets in a fixed order, because later steps read members that earlier
 * ones set (the modem, the two-way SMS object, the OPC connection). Modem and OPC state changes
 * record in a shared WatchdogGate when each link was first lost, and refresh a status line for the
 * service manager that is only sent when it changes. ready() is sent once, when the OPC connect is
 * decided or OPC is off, and it starts the watchdog pings. stop() halts the timers and outlets,
 * saves the channels and settings, releases the lock and emits stopped.
 */
#include "service/gatewayservice.h"

#include "common/applog.h"
#include "common/folderlock.h"
#include "engine/engine.h"
#include "engine/gatewayoutlet.h"
#include "engine/gatewaysettings.h"
#include "engine/mqttfeed.h"
#include "engine/twowaysms.h"
#include "net/allowlist.h"
#include "opc/opcserver.h"
#include "service/journallog.h"
#include "service/servicenotifier.h"
#include "web/webmodel.h"
#include "web/webserver.h"

#include <QMetaEnum>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

namespace {

// The anti-bounce hold counts in 100 ms ticks; a TCP client tries its peer again every second.
constexpr std::chrono::milliseconds kHoldTick{100};
constexpr std::chrono::milliseconds kClientRetry{1000};

// Gives the lowercased key of a Qt-registered enum value; for example State::Lost gives "lost".
template <class E> QString stateName(E state)
{
    return QString::fromLatin1(QMetaEnum::fromType<E>().valueToKey(int(state))).toLower();
}

// A path as one word of a shell command line.
QString shellWord(const QString& text)
{
    // Text made only of these characters is passed through unquoted; anything else is
    // single-quoted, with each embedded quote written as '\''. For example, /srv/my gw becomes
    // '/srv/my gw'.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:@%+=,-]+$"));
    if (plain.match(text).hasMatch()) return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace

GatewayService::GatewayService(ConfigFolder config, ServiceNotifier& notifier, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_notifier(notifier)
{
    // Tests shorten both recovery times so that a lost link ends the pings soon.
    bool ok = false;
    // A missing, non-numeric or non-positive value keeps the gate's default recovery times.
    const int recoveryMs = qEnvironmentVariableIntValue("GATEWAY_RECOVERY_MS", &ok);
    if (ok && recoveryMs > 0)
        m_gate.opcRecovery = m_gate.modemRecovery = std::chrono::milliseconds(recoveryMs);
}

GatewayService::~GatewayService()
{
    // stop() does nothing when start() never took the lock, so destroying an unstarted or failed
    // service touches no outlet.
    stop();
}

QString GatewayService::statusText(OpcConnection::State opc, bool opcOn, ModemDevice::State modem,
                                   int smsWaiting)
{
    // Example: OPC off, modem Retrying and 2 SMS waiting give "OPC: off, modem: retrying, SMS
    // waiting: 2"; the OPC state is ignored while opcOn is false.
    return QStringLiteral("OPC: %1, modem: %2, SMS waiting: %3")
        .arg(opcOn ? stateName(opc) : QStringLiteral("off"), stateName(modem))
        .arg(smsWaiting);
}

bool GatewayService::start(QString* error)
{
    // The lock comes first. When it cannot be taken, nothing else is built and m_lock is cleared,
    // which also keeps stop() from running.
    m_lock = std::make_unique<FolderLock>(m_config.folder);
    if (!m_lock->isLocked()) {
        if (error) *error = m_lock->error();
        m_lock.reset();
        return false;
    }
    qCInfo(lcGateway).noquote() << "gateway service on" << m_config.folder << "with" << m_config.settingsPath;
    m_settings = std::make_unique<GatewaySettings>(GatewaySettings::load(m_config.settingsPath));
    const GatewaySettings& s = *m_settings;
    // The passwords are registered with the log before any later step can write text that contains
    // them; addSecret ignores empty ones.
    journallog::addSecret(s.serverPassword);
    journallog::addSecret(s.mqttPassword);
    journallog::addSecret(QUrl(s.mqttUrl).password());

    m_engine = std::make_unique<Engine>();
    m_server = new OpcServer(this);
    m_server->setDriverFolder(m_config.folder);
    // The folder is shell-quoted so that the command keeps it as one argument even when its path
    // has spaces or quotes.
    m_server->setToolCommand(QStringLiteral("gateway-service --config %1").arg(shellWord(m_config.folder)));
    m_opc = std::make_unique<OpcConnection>(m_server, m_engine->items());
    // The order matters. The alarms' sendSms calls the m_modem that startModem creates. startModem
    // may create m_twoWay, which the gateway, MQTT and web steps check. startWeb hands on the
    // pointers built before it.
    loadChannels();
    startAlarms();
    startModem();
    startGateway();
    startMqtt();
    startOpc();
    startWeb();
    return true;
}

void GatewayService::loadChannels()
{
    m_channelFile = std::make_unique<ChannelFileStore>(
        m_config.channelPath, [](const QString& text) { qCWarning(lcGateway).noquote() << text; });
    ChannelListState state;
    // The check-mark count is passed to the load. The layout keeps everything but the rows, which
    // save() rebuilds from the channel table.
    m_channelFile->load(state, int(m_settings->checkMarks.size()));
    std::vector<ChannelRow> rows = ChannelRow::fromFile(state.rows);
    m_channelLayout = state;
    m_channelLayout.rows.clear();
    ChannelTable& channels = m_engine->channels();
    channels.reset(std::move(rows));
    // Marks are matched by index, and rows beyond the stored marks start unchecked; for example, 5
    // rows and 3 marks leave rows 3 and 4 unchecked.
    for (int i = 0; i < channels.count(); ++i)
        channels.setChecked(i, m_settings->checkMarks.value(i, false));
    qCInfo(lcGateway).noquote() << channels.count() << "channel rows from" << m_config.channelPath;
}

void GatewayService::startAlarms()
{
    AlarmState& alarms = m_engine->alarms();
    alarms.folder = m_config.folder;
    alarms.reportOn = m_settings->alarmLog;
    alarms.picturesOn = m_settings->alarmPictures;
    alarms.smsOn = m_settings->gsmOn;
    // This callback is only usable once startModem has created m_modem.
    alarms.sendSms = [this](const QString& number, const QString& text) {
        return m_modem->sendSms(number, text);
    };
    m_holdTimer = new QTimer(this);
    m_holdTimer->setInterval(kHoldTick);
    // The timer ticks every 100 ms, only between holdStarted and holdEnded; each tick passes
    // gsmTime to the alarms.
    connect(m_holdTimer, &QTimer::timeout, this, [this] { m_engine->alarms().tick(m_settings->gsmTime); });
    connect(&alarms, &AlarmState::holdStarted, m_holdTimer, qOverload<>(&QTimer::start));
    connect(&alarms, &AlarmState::holdEnded, m_holdTimer, &QTimer::stop);
    connect(&alarms, &AlarmState::actionFailed, this,
            [](const QString& text) { qCWarning(lcGateway).noquote() << text; });
    connect(&alarms, &AlarmState::screenshotWanted, this, [this] {
        // std::exchange returns the old flag, so the note is logged on the first request only.
        if (std::exchange(m_screenshotsTold, true)) return;
        qCInfo(lcGateway) << "alarm screenshots are skipped: the service has no screen";
    });
}

void GatewayService::startModem()
{
    m_modem = std::make_unique<ModemDevice>(nullptr);
    m_modem->setTwoWay(m_settings->ack.on);
    m_modem->create(m_config.outboxPath);
    m_modem->setPortName(m_settings->gsmPort);
    m_modem->setPin(m_settings->pin);
    connect(m_modem.get(), &ModemDevice::stateChanged, this, [this](ModemDevice::State state) {
        // The loss time is set on the first Lost or Retrying state and kept through the ones that
        // follow, so the gate measures from the first loss; any other state clears it.
        const bool lost = state == ModemDevice::State::Lost || state == ModemDevice::State::Retrying;
        if (!lost)
            m_gate.modemLostSince.reset();
        else if (!m_gate.modemLostSince)
            m_gate.modemLostSince = WatchdogGate::Clock::now();
        publishStatus();
    });
    connect(m_modem.get(), &ModemDevice::outboxChanged, this, [this] { publishStatus(); });
    connect(m_modem.get(), &ModemDevice::smsGivenUp, this,
            [this](const QString& text) { m_engine->alarms().smsGivenUp(text); });
    connect(m_modem.get(), &ModemDevice::failure, this,
            [](const QString& text) { qCWarning(lcGateway).noquote() << "modem:" << text; });
    connect(m_modem.get(), &ModemDevice::status, this,
            [](const QString& text) { qCInfo(lcGateway).noquote() << "modem:" << text; });
    if (m_settings->ack.on) startTwoWay();
    // The modem is created and given its outbox even when GSM is off; only switchOn depends on
    // gsmOn.
    if (m_settings->gsmOn) m_modem->switchOn();
    m_modem->startTimers();
}

void GatewayService::startTwoWay()
{
    m_twoWay = std::make_unique<TwoWaySms>(m_engine->channels(), m_engine->alarms(), *m_modem);
    m_twoWay->configure(m_settings->ack);
    m_engine->alarms().notifySms = [this](const ChannelRow& row, const QString& text) {
        return m_twoWay->notify(row.caption, row.phone, text);
    };
    connect(m_twoWay.get(), &TwoWaySms::acknowledged, this, [](const QString& caption, const QString& who) {
        qCInfo(lcGateway).noquote() << "alarm acknowledged:" << caption << who;
    });
    connect(m_twoWay.get(), &TwoWaySms::unnotified, this,
            [](const QString& caption) { qCWarning(lcGateway).noquote() << "no one notified:" << caption; });
    m_twoWay->startTimer();
}

void GatewayService::startGateway()
{
    const GatewaySettings& s = *m_settings;
    m_gateway = std::make_unique<GatewayOutlet>(m_engine->items(), m_engine->channels(), m_server);
    // ackState is left unset when two-way SMS is off, since m_twoWay is then null.
    if (m_twoWay)
        m_gateway->ackState = [this](const QString& caption) { return m_twoWay->ackState(caption); };
    m_gateway->setOn(s.tcpOn);
    m_gateway->setAllItems(s.tcpAllChannels);
    m_gateway->setMode(s.tcpServerMode ? GatewayOutlet::Mode::Server : GatewayOutlet::Mode::Client);
    m_gateway->setPort(s.tcpPort);
    m_gateway->setPageOn(s.tcpHttp);
    m_gateway->setHost(s.tcpServer);
    m_gateway->setAllowList(AllowList::parse(s.tcpAllow));
    m_gateway->setRefreshMs(s.receiveMs);
    m_engine->router().setFrameOutlet(m_gateway.get());
    QString reason;
    // A refused start is logged, and the service carries on without the TCP gateway.
    if (!m_gateway->switchOn(&reason)) qCWarning(lcGateway).noquote() << "TCP gateway not started:" << reason;
    // Only a TCP client needs the retry timer, which calls retryClient once a second for the whole
    // run.
    if (s.tcpOn && !s.tcpServerMode) {
        m_clientTimer = new QTimer(this);
        m_clientTimer->setInterval(kClientRetry);
        connect(m_clientTimer, &QTimer::timeout, this, [this] { m_gateway->retryClient(); });
        m_clientTimer->start();
    }
}

void GatewayService::startMqtt()
{
    const GatewaySettings& s = *m_settings;
    m_mqtt = std::make_unique<MqttFeed>(m_engine->items(), m_engine->channels(), m_engine->alarms());
    m_mqtt->bdSeqPath = m_config.folder + QStringLiteral("mqtt-bdseq.txt");
    m_mqtt->setInterval(s.receiveMs);
    // Both callbacks read live state on each call: browsing comes from the OPC connection, and
    // connecting holds while OPC is on in the settings but the server is not active.
    m_mqtt->browsing = [this] { return m_opc->browsing(); };
    m_mqtt->connecting = [this] { return m_settings->opcOn && !m_server->isActive(); };
    connect(m_mqtt.get(), &MqttFeed::stateText, this, [](const QString& text) {
        if (!text.isEmpty()) qCInfo(lcGateway).noquote() << text;
    });
    connect(m_mqtt.get(), &MqttFeed::problem, this,
            [](const QString& text) { qCWarning(lcGateway).noquote() << text; });
    m_engine->router().setMqttOutlet(m_mqtt.get());
    if (m_twoWay) m_twoWay->publishTo(*m_mqtt);
    // In the order of the settings file: "en", the last, starts the feed.
    const std::pair<const char*, QString> keys[] = {
        {"url", s.mqttUrl},           {"group", s.mqttGroup}, {"node", s.mqttNode},     {"user", s.mqttUser},
        {"password", s.mqttPassword}, {"ca", s.mqttCa},       {"writes", s.mqttWrites}, {"en", s.mqttOn}};
    for (const auto& [key, value] : keys)
        m_mqtt->setSetting(QString::fromLatin1(key), value);
}

void GatewayService::startOpc()
{
    const GatewaySettings& s = *m_settings;
    m_opc->setServerLoginPart(QStringLiteral("user"), s.serverUser);
    m_opc->setServerLoginPart(QStringLiteral("password"), s.serverPassword);
    m_opc->setServerLoginPart(QStringLiteral("security"), s.serverSecurity);
    m_opc->setServerLoginPart(QStringLiteral("crl"), s.serverCrl);
    m_opc->setServerLoginPart(QStringLiteral("checkhost"), s.serverCheckHost);
    m_opc->setServerLoginPart(QStringLiteral("checkexpiry"), s.serverCheckExpiry);
    m_opc->setUpdateRate(s.receiveMs);
    m_opc->followServer(&m_engine->router());
    connect(m_opc.get(), &OpcConnection::stateChanged, this, [this](OpcConnection::State state) {
        // This is the same loss bookkeeping as for the modem, but only Lost counts as lost here.
        if (state != OpcConnection::State::Lost)
            m_gate.opcLostSince.reset();
        else if (!m_gate.opcLostSince)
            m_gate.opcLostSince = WatchdogGate::Clock::now();
        publishStatus();
        // Any state other than Connecting decides the connect; ready() ignores repeated calls
        // itself.
        if (state != OpcConnection::State::Connecting) ready();
    });
    connect(m_opc.get(), &OpcConnection::browseFinished, this,
            [](int items) { qCInfo(lcGateway) << "OPC browse finished:" << items << "items"; });
    // An attempt that failed decides the connect as well; the session goes on trying by itself. The
    // component has logged the error already.
    connect(m_server, &OpcServer::error, this, [this](const QString&, bool&) { ready(); });
    // With OPC off or no server name, the connect counts as decided at once.
    if (!s.opcOn || s.server.trimmed().isEmpty()) {
        qCInfo(lcGateway) << "OPC is off in the settings";
        ready();
        return;
    }
    // A throwing connect is logged and the service keeps running. If the state is then not
    // Connecting, ready() is sent now; otherwise stateChanged or a server error sends it later.
    try {
        m_opc->connectTo(s.server);
    } catch (const OpcError& e) {
        qCWarning(lcGateway).noquote() << "OPC: connecting to" << s.server << "failed:" << e.text();
    }
    if (m_opc->state() != OpcConnection::State::Connecting) ready();
}

void GatewayService::startWeb()
{
    const GatewaySettings& s = *m_settings;
    // Without the web view enabled, nothing is created and m_web stays null, which stop() checks.
    if (!s.web.on) return;
    m_web = std::make_unique<WebServer>(*m_engine);
    WebModel& model = m_web->model();
    model.setOpc(m_opc.get());
    model.setModem(m_modem.get());
    model.setGateway(m_gateway.get());
    model.setMqtt(m_mqtt.get());
    if (m_twoWay) {
        m_web->acknowledge = [this](int row, const QString& user, QString* reason) {
            return m_twoWay->acknowledgeRow(row, user, reason);
        };
    }
    QString reason;
    if (!m_web->start(WebOptionsOf(s.web, s.receiveMs), &reason))
        qCWarning(lcGateway).noquote() << "web view not started:" << reason;
}

void GatewayService::ready()
{
    // It runs once: later calls, and calls made while stopping, return early.
    if (m_ready || m_stopping) return;
    m_ready = true;
    publishStatus();
    m_notifier.notify("READY=1");
    qCInfo(lcGateway) << "gateway service ready";
    // Pings start only when the notifier reports an interval, and the first one goes out at once
    // instead of after one interval.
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
    // The status waits until both the modem and the OPC objects exist.
    if (!m_modem || !m_opc) return;
    const QString status =
        statusText(m_opc->state(), m_settings->opcOn, m_modem->state(), m_modem->waitingCount());
    // Unchanged text is not sent again, so repeated signals with the same states send nothing.
    if (status == m_lastStatus) return;
    m_lastStatus = status;
    qCInfo(lcGateway).noquote() << status;
    m_notifier.notify("STATUS=" + status.toUtf8());
}

void GatewayService::pingWatchdog()
{
    // There is no ping while stopping, or when the gate refuses one based on the loss times
    // recorded by the state handlers.
    if (m_stopping || !m_gate.mayPing(WatchdogGate::Clock::now())) return;
    m_notifier.notify("WATCHDOG=1");
}

void GatewayService::stop()
{
    // Repeated calls, and calls without a held lock, do nothing; past this point every outlet used
    // below exists, apart from the optional web server.
    if (m_stopping || !m_lock) return;
    m_stopping = true;
    m_notifier.notify("STOPPING=1");
    qCInfo(lcGateway) << "gateway service stopping";
    // The timers stop first, so no hold tick, client retry or ping runs while the outlets are shut
    // down.
    if (m_watchdogTimer) m_watchdogTimer->stop();
    if (m_holdTimer) m_holdTimer->stop();
    if (m_clientTimer) m_clientTimer->stop();
    m_modem->stopTimers();
    m_modem->closePort();
    m_mqtt->shutDown();
    if (m_web) m_web->stop();
    m_opc->shutDown();
    m_gateway->setOn(false);
    QString reason;
    m_gateway->switchOn(&reason);
    // The files are saved while the folder lock is still held; then the modem is released and the
    // lock dropped, and stopped lets the caller exit.
    save();
    m_modem->release();
    m_lock.reset();
    emit stopped();
}

void GatewayService::save()
{
    const ChannelTable& channels = m_engine->channels();
    // The rows are rebuilt from the live table into the layout kept at load time.
    ChannelListState state = m_channelLayout;
    state.rows.reserve(channels.count());
    for (int i = 0; i < channels.count(); ++i) {
        const ChannelRow& row = channels.row(i);
        state.rows.append({row.caption, row.cells(), row.imageIndex});
    }
    QString error;
    if (!m_channelFile->save(state, &error))
        qCWarning(lcGateway).noquote() << QStringLiteral("channels.ini не сохранён: ") + error;
    // While the list is empty because its file was damaged and kept aside, the check marks stay.
    if (m_channelFile->keepCheckMarks() && channels.count() > 0) m_channelFile->listFilledAgain();
    if (!m_channelFile->keepCheckMarks()) {
        // Marks are stored by row index, which matches how loadChannels reads them back.
        m_settings->checkMarks.clear();
        for (int i = 0; i < channels.count(); ++i)
            m_settings->checkMarks.append(channels.row(i).checked);
    }
    // The settings are saved even when the channel file could not be.
    if (!m_settings->save(m_config.settingsPath, &error))
        qCWarning(lcGateway).noquote() << QStringLiteral("настройки не сохранены: ") + error;
    else
        qCInfo(lcGateway).noquote() << "saved" << m_config.settingsPath << "and" << m_config.channelPath;
}
