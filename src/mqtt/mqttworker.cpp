/*
 * Drives one libmosquitto client on the worker's thread without the library's own loop. Socket
 * notifiers and a one-second timer call its read, write and misc steps, and afterCall() then
 * handles the events the callbacks queued, drops the connection on errors and enables write
 * notification only while output waits. mqttTarget() checks the settings before any worker exists.
 * A session goes connectNow(), CONNACK, connected(), birth, then NDATA flushes that drain the
 * shared mailbox at most once per interval, with one NDATA in flight at a time. Every failure ends
 * in dropConnection(), which schedules connectNow() after a backoff.
 */
#include "mqttworker.h"

#include "mqtt/mqttlog.h"
#include "common/atomicfile.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QUrl>

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

using sparkplug::Payload;
using State = MqttEdgeNode::State;

namespace {

constexpr int kKeepAliveSeconds = 30;
// Time allowed from connectNow() to a CONNACK before the attempt is dropped and retried.
constexpr int kAnswerTimeoutMs = 10000;
// Upper bound for finish() to push NDEATH and the disconnect out of the non-blocking socket.
constexpr int kGoodbyeMs = 3000;
// Warnings about replaced values are logged at most this often, each with the count since the last
// warning.
constexpr int kDropLogEveryMs = 10000;
// Packets read at most per socket notification, so a flood cannot starve the thread's other work.
constexpr int kReadsPerWakeUp = 64;
// A connection the broker ends this soon after accepting it, twice in a row, is being taken over by
// another client with the same id: longer than the longest wait between attempts, so that two such
// clients backing off still see it.
constexpr qint64 kTakenOverWithinMs = 45000;

void initLibrary()
{
    // Runs once per process, however many workers are created.
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        // OpenSSL writes to the socket with write(): a broker gone away must not end the process.
        struct sigaction current = {};
        // SIGPIPE is ignored only while it still has its default action, so a handler the program
        // installed is kept.
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
    });
}

quint64 nowMs()
{
    return quint64(QDateTime::currentMSecsSinceEpoch());
}

QString idError(const QString& what, const QString& value)
{
    // Group and node IDs become topic levels, so an empty ID, or one with a level separator or a
    // wildcard, is refused. An empty return means the value is accepted.
    if (value.isEmpty()) return QStringLiteral("the %1 is empty").arg(what);
    if (value.contains(u'/') || value.contains(u'+') || value.contains(u'#'))
        return QStringLiteral("the %1 \"%2\" must not contain /, + or #").arg(what, value);
    return {};
}

// localhost, 127.0.0.0/8 or ::1.
bool isLoopback(const QString& host)
{
    // Digits only, one to three per part after 127. A host name other than localhost never
    // matches.
    static const QRegularExpression ipv4(QStringLiteral("^127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || host == QLatin1String("::1") ||
           ipv4.match(host).hasMatch();
}

} // namespace

std::optional<MqttTarget> mqttTarget(const MqttSettings& settings, QString* error)
{
    // Writes the reason when error is non-null and returns an empty optional, so each check below
    // can return fail(...) directly.
    const auto fail = [error](const QString& reason) {
        if (error) *error = reason;
        return std::nullopt;
    };
    MqttTarget target;
    const QUrl url(settings.url.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // mqtt and mqtts are accepted as other names for tcp and ssl.
    const bool plain = scheme == QLatin1String("tcp") || scheme == QLatin1String("mqtt");
    target.tls = scheme == QLatin1String("ssl") || scheme == QLatin1String("mqtts");
    const QString path = url.path();
    // Only a scheme, a host and an optional port are allowed: credentials in the URL, a path other
    // than /, a query, a fragment or an explicit port 0 are all refused.
    if (!url.isValid() || (!plain && !target.tls) || url.host().isEmpty() || !url.userInfo().isEmpty() ||
        (!path.isEmpty() && path != QLatin1String("/")) || url.hasQuery() || url.hasFragment() ||
        url.port() == 0)
        return fail(
            QStringLiteral("the MQTT broker address \"%1\" is not tcp://host[:port] or ssl://host[:port]")
                .arg(settings.url));
    target.host = url.host();
    target.port = quint16(url.port(target.tls ? 8883 : 1883));
    for (const auto& [what, value] : {std::pair{QStringLiteral("Sparkplug group ID"), settings.group},
                                      std::pair{QStringLiteral("edge node ID"), settings.node}}) {
        if (const QString wrong = idError(what, value); !wrong.isEmpty()) return fail(wrong);
    }
    target.group = settings.group;
    target.node = settings.node;
    // Refused rather than ignored, because connectNow() sets credentials only when the user name
    // is non-empty.
    if (settings.user.isEmpty() && !settings.password.isEmpty())
        return fail(QStringLiteral("an MQTT password needs a user name"));
    // A password over plain TCP can be read by anyone on the way; on this computer there is no way.
    if (!target.tls && !settings.password.isEmpty() && !isLoopback(target.host))
        return fail(QStringLiteral("the MQTT password would go in clear to %1: use ssl://%1 (TLS, ca= for the "
                                   "broker's CA) or a broker on this computer, or no password")
                        .arg(target.host));
    target.user = settings.user;
    target.password = settings.password;
    // The CA file is checked only for TLS and stored as an absolute path. Without one,
    // connectNow() uses the system certificate directory.
    if (target.tls && !settings.caFile.isEmpty()) {
        const QFileInfo ca(settings.caFile);
        if (!ca.isFile() || !ca.isReadable())
            return fail(QStringLiteral("the CA file \"%1\" cannot be read").arg(settings.caFile));
        target.caFile = ca.absoluteFilePath();
    }
    target.bdSeqFile = settings.bdSeqFile;
    // Without an explicit client ID, one is made from group and node: group plant and node line1
    // give gw-plant-line1. Two gateways with the same pair therefore share an ID on the broker.
    target.clientId = !settings.clientId.isEmpty()
                          ? settings.clientId
                          : QStringLiteral("gw-%1-%2").arg(settings.group, settings.node);
    return target;
}

MqttWorker::MqttWorker(MqttTarget target, std::shared_ptr<MqttMailbox> mailbox)
    : m_target(std::move(target)), m_mailbox(std::move(mailbox)), m_droppedLogged(m_mailbox->dropped.load())
{
    initLibrary();
    // The first session's bdSeq comes from the mailbox, which setNextBdSeq() or an earlier
    // worker's session filled.
    m_state.setBdSeq(m_mailbox->nextBdSeq.load());
    m_retry.setSingleShot(true);
    m_answer.setSingleShot(true);
    m_flush.setSingleShot(true);
    // Runs mosquitto_loop_misc() once a second while a handle exists, for keepalive pings and
    // timeouts.
    m_misc.setInterval(1000);
    connect(&m_retry, &QTimer::timeout, this, &MqttWorker::connectNow);
    // With no CONNACK within kAnswerTimeoutMs, the attempt is dropped and retried like any other
    // failure.
    connect(&m_answer, &QTimer::timeout, this, [this] {
        dropConnection(QStringLiteral("the broker at %1 did not answer within %2 s")
                           .arg(brokerName())
                           .arg(kAnswerTimeoutMs / 1000));
    });
    connect(&m_misc, &QTimer::timeout, this, &MqttWorker::housekeeping);
    connect(&m_flush, &QTimer::timeout, this, &MqttWorker::flush);
}

MqttWorker::~MqttWorker()
{
    closeHandle();
}

void MqttWorker::begin(const QList<sparkplug::Metric>& metrics, quint64 generation, int intervalMs,
                       bool birthHeld)
{
    m_state.setMetrics(metrics);
    m_metricsGeneration = generation;
    m_birthHeld = birthHeld;
    m_intervalMs = intervalMs;
    // The backoff is reset, so the first retry after this start uses its initial delay.
    m_backoff.reset();
    connectNow();
}

void MqttWorker::setInterval(int ms)
{
    m_intervalMs = std::max(0, ms);
    // Changes waiting for the old interval go by the new one.
    if (m_flush.isActive()) {
        m_flush.stop();
        scheduleFlush();
    }
}

void MqttWorker::setMetrics(const QList<sparkplug::Metric>& metrics, quint64 generation)
{
    m_state.setMetrics(metrics);
    m_metricsGeneration = generation;
    // While disconnected or held, the new set is only stored; connected() or the release of the
    // hold births it later.
    if (!m_connected || m_birthHeld) return;
    sendBirth();
    // Runs the events the publish raised and enables write notification for the NBIRTH bytes.
    afterCall(MOSQ_ERR_SUCCESS);
    // Values by position that came for this set while it was on its way wait for the next flush.
    scheduleFlush();
}

void MqttWorker::setBirthHeld(bool held)
{
    m_birthHeld = held;
    // A birth already sent in this session is not repeated when the hold is released.
    if (held || !m_connected || m_born) return;
    sendBirth();
    afterCall(MOSQ_ERR_SUCCESS);
}

void MqttWorker::changesWaiting()
{
    scheduleFlush();
}

void MqttWorker::finish()
{
    m_retry.stop();
    m_flush.stop();
    // Without a connected session nothing is published, and the handle is just closed.
    if (m_mosq && m_connected) {
        // The notifiers go first: from here on, the socket is written only by the loop below and
        // is then destroyed.
        m_read.reset();
        m_write.reset();
        Payload death = m_state.death();
        death.timestamp = nowMs();
        // The death goes out at QoS 1, while births and data use QoS 0.
        publish("NDEATH", death, 1);
        mosquitto_disconnect(m_mosq);
        // The socket is non-blocking: wait here until the goodbye has left, but not for ever.
        const QDeadlineTimer deadline(kGoodbyeMs);
        // The loop stops when the socket closes, nothing is left to write, the deadline passes,
        // poll() fails or times out, or a write fails. For example, 2.5 s in, poll() waits at most
        // the remaining 0.5 s.
        while (mosquitto_socket(m_mosq) >= 0 && mosquitto_want_write(m_mosq) && !deadline.hasExpired()) {
            pollfd out = {mosquitto_socket(m_mosq), POLLOUT, 0};
            if (poll(&out, 1, int(deadline.remainingTime())) <= 0) break;
            if (mosquitto_loop_write(m_mosq, 1) != MOSQ_ERR_SUCCESS) break;
        }
        qCInfo(lcMqtt).noquote() << QStringLiteral("MQTT: NDEATH (bdSeq %1) sent, disconnected from %2")
                                           .arg(m_state.bdSeq())
                                           .arg(brokerName());
    }
    closeHandle();
}

void MqttWorker::connectNow()
{
    closeHandle();
    // A bdSeq whose CONNECT may have reached the broker is never reused: the state moves to the
    // next session first.
    if (m_bdSeqSpent) {
        m_state.nextSession();
        m_bdSeqSpent = false;
    }
    m_lastError.clear();
    // Clean session, with this worker as the userdata that the static callbacks cast back.
    m_mosq = mosquitto_new(m_target.clientId.toUtf8().constData(), true, this);
    if (!m_mosq) {
        dropConnection(QStringLiteral("no MQTT client could be made: %1").arg(qt_error_string(errno)));
        return;
    }
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_mosq, &MqttWorker::onConnect);
    mosquitto_disconnect_callback_set(m_mosq, &MqttWorker::onDisconnect);
    mosquitto_publish_callback_set(m_mosq, &MqttWorker::onPublish);
    mosquitto_message_callback_set(m_mosq, &MqttWorker::onMessage);
    mosquitto_log_callback_set(m_mosq, &MqttWorker::onLog);
    if (!m_target.user.isEmpty()) {
        const QByteArray user = m_target.user.toUtf8();
        const QByteArray password = m_target.password.toUtf8();
        // An empty password is passed as null, so a user without a password still logs in.
        mosquitto_username_pw_set(m_mosq, user.constData(),
                                  password.isEmpty() ? nullptr : password.constData());
    }
    if (m_target.tls) {
        const QByteArray caFile = m_target.caFile.toLocal8Bit();
        const int rc =
            m_target.caFile.isEmpty()
                ? mosquitto_tls_set(m_mosq, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr)
                : mosquitto_tls_set(m_mosq, caFile.constData(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            dropConnection(QStringLiteral("TLS cannot be set up with the CA file \"%1\": %2")
                               .arg(m_target.caFile, QString::fromUtf8(mosquitto_strerror(rc))));
            return;
        }
    }
    // A process killed at any moment after this connect must not reuse the bdSeq its will carries.
    keepBdSeq();
    // The will is the encoded NDEATH carrying this session's bdSeq, at QoS 1 and not retained. The
    // broker publishes it if the session ends without a disconnect.
    const QByteArray death = sparkplug::encode(m_state.death());
    const QByteArray deathTopic =
        sparkplug::topic(m_target.group, QStringLiteral("NDEATH"), m_target.node).toUtf8();
    mosquitto_will_set(m_mosq, deathTopic.constData(), int(death.size()), death.constData(), 1, false);

    // errno is cleared so that reasonFor() reports this connect's error and not an older one.
    errno = 0;
    const int rc =
        mosquitto_connect_async(m_mosq, m_target.host.toUtf8().constData(), m_target.port, kKeepAliveSeconds);
    const int savedErrno = errno;
    // CONN_PENDING is the normal result of a non-blocking connect. With no socket there is nothing
    // to watch, so that case counts as a failure too.
    if ((rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) || mosquitto_socket(m_mosq) < 0) {
        dropConnection(reasonFor(rc, savedErrno));
        return;
    }
    const int fd = mosquitto_socket(m_mosq);
    m_read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_read.get(), &QSocketNotifier::activated, this, &MqttWorker::readable);
    connect(m_write.get(), &QSocketNotifier::activated, this, &MqttWorker::writable);
    m_answer.start(kAnswerTimeoutMs);
    m_misc.start();
    // Enables write notification for the queued CONNECT, and marks the bdSeq spent if the socket
    // has already connected.
    afterCall(MOSQ_ERR_SUCCESS);
}

void MqttWorker::keepBdSeq()
{
    // Nothing is written when no file is set or this bdSeq is already in the file, so each
    // session's bdSeq is written once.
    if (m_target.bdSeqFile.isEmpty() || m_keptBdSeq == m_state.bdSeq()) return;
    QString error;
    if (!writeFileAtomically(m_target.bdSeqFile, QByteArray::number(m_state.bdSeq()), &error)) {
        // The session goes on: a restart of the process before the file can be written again may
        // repeat this bdSeq.
        qCWarning(lcMqtt).noquote() << "MQTT: bdSeq not kept:" << error;
        return;
    }
    m_keptBdSeq = m_state.bdSeq();
}

void MqttWorker::closeHandle()
{
    m_read.reset();
    m_write.reset();
    m_answer.stop();
    m_misc.stop();
    m_flush.stop();
    if (m_mosq) mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
    // Events of the destroyed handle are discarded. A handleEvents() loop that is running stops at
    // the new, empty end.
    m_events.clear();
    m_connected = false;
    m_born = false;
    m_dataMid.reset();
}

void MqttWorker::dropConnection(const QString& reason)
{
    if (m_connected) {
        // Only a connection that lasted lets the next attempt come after 1 s again.
        if (m_sinceConnected.elapsed() < kTakenOverWithinMs) {
            // lostReason() reads this count on the next drop, so only the second short connection
            // in a row is reported as a take-over.
            ++m_shortConnections;
        } else {
            m_shortConnections = 0;
            m_backoff.reset();
        }
    }
    closeHandle();
    // Invalidated so that the next connection's age counts from its own CONNACK.
    m_sinceConnected.invalidate();
    const int delay = int(m_backoff.next().count());
    qCWarning(lcMqtt).noquote()
        << QStringLiteral("MQTT: %1; next attempt in %2 s").arg(reason).arg(delay / 1000.0);
    // Reconnecting is emitted on every failure, including one on the first attempt.
    emit stateChanged(State::Reconnecting, reason);
    m_retry.start(delay);
}

void MqttWorker::readable()
{
    if (!m_mosq) return;
    int rc = MOSQ_ERR_SUCCESS;
    errno = 0;
    // TLS may hold decrypted bytes the socket no longer signals.
    for (int i = 0; i < kReadsPerWakeUp && rc == MOSQ_ERR_SUCCESS; ++i) {
        rc = mosquitto_loop_read(m_mosq, 1);
        const auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(m_mosq));
        // Plain TCP has no SSL object and stops after one read; the notifier fires again while
        // more bytes wait.
        if (!ssl || SSL_pending(ssl) <= 0) break;
    }
    afterCall(rc);
}

void MqttWorker::writable()
{
    if (!m_mosq) return;
    errno = 0;
    afterCall(mosquitto_loop_write(m_mosq, 1));
}

void MqttWorker::housekeeping()
{
    if (!m_mosq) return;
    errno = 0;
    afterCall(mosquitto_loop_misc(m_mosq));
}

void MqttWorker::afterCall(int rc)
{
    // errno is saved first, because handling the events below can change it before reasonFor()
    // reads it.
    const int savedErrno = errno;
    noteConnectSent();
    handleEvents();
    if (m_mosq && rc != MOSQ_ERR_SUCCESS) dropConnection(reasonFor(rc, savedErrno));
    // Write notification is enabled only while libmosquitto has output queued; otherwise a
    // writable socket would signal all the time.
    if (m_mosq && m_write) m_write->setEnabled(mosquitto_want_write(m_mosq));
}

void MqttWorker::noteConnectSent()
{
    if (m_bdSeqSpent || !m_mosq) return;
    const int fd = mosquitto_socket(m_mosq);
    sockaddr_storage peer = {};
    socklen_t length = sizeof peer;
    // getpeername() succeeds only once the non-blocking connect has completed, so each afterCall()
    // checks again until then.
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
    // The broker may take the CONNECT and its will from here on, answered or not: the next CONNECT
    // carries the next bdSeq, also after a restart of the node.
    m_bdSeqSpent = true;
    // Wraps at 256: bdSeq 255 makes the next one 0.
    m_mailbox->nextBdSeq = (m_state.bdSeq() + 1) % 256;
}

void MqttWorker::handleEvents()
{
    // Nested calls return at once. The outer loop handles any events they add, because it re-reads
    // the vector's size on each turn.
    if (m_handling) return;
    m_handling = true;
    // Handling an event may publish, which may add events; a dropped connection clears them.
    for (std::size_t i = 0; i < m_events.size(); ++i) {
        // Copied, because handling the event may push onto m_events and move its elements.
        const Event event = m_events[i];
        handle(event);
    }
    m_events.clear();
    m_handling = false;
}

void MqttWorker::handle(const Event& event)
{
    switch (event.kind) {
    case Event::Connack:
        if (event.code == 0) {
            connected();
        } else if (event.code == 4 || event.code == 5) {
            dropConnection(QStringLiteral("the broker refused the user name or password"));
        } else {
            dropConnection(QStringLiteral("the broker refused the connection: %1")
                               .arg(QString::fromUtf8(mosquitto_connack_string(event.code))));
        }
        break;
    case Event::Disconnected:
        // Ignored when there is no handle any more.
        if (m_mosq)
            dropConnection(event.code == MOSQ_ERR_KEEPALIVE
                               ? QStringLiteral("the broker at %1 stopped answering").arg(brokerName())
                               : lostReason());
        break;
    case Event::Published:
        // Only the mid of the NDATA in flight releases the next flush; births and other publishes
        // pass here without effect.
        if (m_dataMid == event.code) {
            m_dataMid.reset();
            scheduleFlush();
        }
        break;
    case Event::Message:
        // Only messages on this node's own NCMD topic are read as commands.
        if (event.topic == sparkplug::topic(m_target.group, QStringLiteral("NCMD"), m_target.node).toUtf8())
            command(event.payload);
        break;
    }
}

void MqttWorker::connected()
{
    m_answer.stop();
    m_connected = true;
    // Also marked spent here, in case noteConnectSent() never saw a peer address.
    m_bdSeqSpent = true;
    m_mailbox->nextBdSeq = (m_state.bdSeq() + 1) % 256;
    // The wait before the next attempt starts again from 1 s once this connection has lasted.
    m_sinceConnected.start();
    const QByteArray commands =
        sparkplug::topic(m_target.group, QStringLiteral("NCMD"), m_target.node).toUtf8();
    // Subscribed again on each connect, because a clean session keeps no subscriptions.
    mosquitto_subscribe(m_mosq, nullptr, commands.constData(), 0);
    qCInfo(lcMqtt).noquote() << QStringLiteral("MQTT: connected to %1 as %2/%3 (bdSeq %4)")
                                       .arg(brokerName(), m_target.group, m_target.node)
                                       .arg(m_state.bdSeq());
    emit stateChanged(State::Connected, {});
    // With the birth held, the session stays up with m_born false, so no data is flushed until the
    // hold is released.
    if (!m_birthHeld) sendBirth();
}

void MqttWorker::command(const QByteArray& payload)
{
    QString error;
    const auto ncmd = sparkplug::decode(payload, &error);
    if (!ncmd) {
        qCWarning(lcMqtt).noquote() << QStringLiteral("MQTT: an NCMD that cannot be read: %1").arg(error);
        return;
    }
    QStringList ignored;
    // Names the node does not have come back in ignored and are logged together in one warning.
    const auto commands = m_state.commands(*ncmd, &ignored);
    if (!ignored.isEmpty())
        qCWarning(lcMqtt).noquote() << QStringLiteral("MQTT: NCMD for what this node does not have: %1")
                                              .arg(ignored.join(QLatin1String(", ")));
    for (const auto& command : commands) {
        if (command.rebirth) {
            qCInfo(lcMqtt).noquote() << QStringLiteral("MQTT: rebirth asked for");
            // A rebirth asked for while held or disconnected is dropped; the next birth comes from
            // connected() or from releasing the hold.
            if (m_connected && !m_birthHeld) sendBirth();
        } else {
            emit writeRequested(command.name, command.value);
        }
    }
}

void MqttWorker::sendBirth()
{
    // Drains the mailbox first, so the birth is built from the newest values.
    drain();
    publish("NBIRTH", m_state.birth(nowMs()), 0);
    m_born = true;
    // Invalidated so the interval does not hold back the first NDATA after a birth.
    m_sinceData.invalidate();
    emit rebirthSent(m_state.bdSeq());
}

void MqttWorker::scheduleFlush()
{
    // No flush before a birth, while an NDATA is in flight, or when one is already timed; the
    // Published event or the timer starts the next.
    if (!m_born || m_dataMid || m_flush.isActive()) return;
    // With an interval of 1000 ms, 300 ms after the last NDATA the wait is 700 ms; after 1500 ms
    // it is 0.
    const qint64 wait = m_sinceData.isValid() ? m_intervalMs - m_sinceData.elapsed() : 0;
    m_flush.start(int(std::max<qint64>(0, wait)));
}

void MqttWorker::flush()
{
    if (!m_born || m_dataMid) return;
    // The interval counts from the start of this cycle: encoding a large message must not stretch it.
    QElapsedTimer began;
    began.start();
    drain();
    // When the state has nothing to report, no NDATA goes out and the interval keeps its old
    // start.
    if (const auto data = m_state.data(nowMs())) {
        // A failed publish leaves m_dataMid empty, so the next flush is not blocked.
        m_dataMid = publish("NDATA", *data, 0);
        m_sinceData = began;
    }
    afterCall(MOSQ_ERR_SUCCESS);
}

void MqttWorker::drain()
{
    QHash<QString, MqttPendingValue> pending;
    std::vector<std::pair<qsizetype, MqttPendingValue>> byIndex;
    {
        QMutexLocker lock(&m_mailbox->mutex);
        // The swap takes the whole name map in one step and leaves the mailbox's map empty, which
        // lets the next update() wake the worker again.
        pending.swap(m_mailbox->pending);
        // Positions of a newer metric set than this worker's stay until that set arrives here.
        if (m_mailbox->metricsGeneration == m_metricsGeneration) {
            byIndex.reserve(m_mailbox->waitingIndexes.size());
            for (qsizetype i : m_mailbox->waitingIndexes) {
                // Clearing the flag lets updateBatch() queue that position again; the value is
                // moved out of its slot.
                m_mailbox->indexWaiting[size_t(i)] = 0;
                byIndex.emplace_back(i, std::move(m_mailbox->byIndex[size_t(i)]));
            }
            m_mailbox->waitingIndexes.clear();
        }
    }
    // Applied outside the lock, so producers wait only for the swap.
    for (auto it = pending.cbegin(); it != pending.cend(); ++it)
        m_state.update(it.key(), it->value, it->quality, it->timeMs);
    for (const auto& [index, v] : byIndex)
        m_state.updateGiven(index, v.value, v.quality, v.timeMs);
    const quint64 dropped = m_mailbox->dropped.load();
    // For example, with 120 dropped, 100 already logged and 10 s since the last warning, the
    // warning reads 20 (120 in all).
    if (dropped != m_droppedLogged &&
        (!m_sinceDropLog.isValid() || m_sinceDropLog.elapsed() >= kDropLogEveryMs)) {
        qCWarning(lcMqtt).noquote()
            << QStringLiteral("MQTT: values replaced by newer ones before they could be sent: %1 (%2 in all)")
                   .arg(dropped - m_droppedLogged)
                   .arg(dropped);
        m_droppedLogged = dropped;
        m_sinceDropLog.start();
    }
}

std::optional<int> MqttWorker::publish(const char* messageType, const Payload& payload, int qos)
{
    const QByteArray topic =
        sparkplug::topic(m_target.group, QLatin1String(messageType), m_target.node).toUtf8();
    const QByteArray bytes = sparkplug::encode(payload);
    int mid = 0;
    // Not retained. The mid lets the Published event match the NDATA in flight.
    const int rc =
        mosquitto_publish(m_mosq, &mid, topic.constData(), int(bytes.size()), bytes.constData(), qos, false);
    if (rc != MOSQ_ERR_SUCCESS) {
        qCWarning(lcMqtt).noquote() << QStringLiteral("MQTT: %1 of %2 bytes not sent: %3")
                                              .arg(QLatin1String(messageType))
                                              .arg(bytes.size())
                                              .arg(QString::fromUtf8(mosquitto_strerror(rc)));
        // The failure is only logged; the caller gets an empty optional.
        return std::nullopt;
    }
    return mid;
}

QString MqttWorker::reasonFor(int rc, int savedErrno) const
{
    switch (rc) {
    // Uses the errno saved right after the failing call, since later calls can change it.
    case MOSQ_ERR_ERRNO:
        return QStringLiteral("the broker at %1 cannot be reached: %2")
            .arg(brokerName(), qt_error_string(savedErrno));
    case MOSQ_ERR_EAI:
    case MOSQ_ERR_LOOKUP:
        return QStringLiteral("the broker's host name \"%1\" is not known").arg(m_target.host);
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
        return QStringLiteral("TLS with the broker at %1 failed (the certificate or the CA file?): %2")
            .arg(brokerName(),
                 m_lastError.isEmpty() ? QString::fromUtf8(mosquitto_strerror(rc)) : m_lastError);
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
        return lostReason();
    case MOSQ_ERR_KEEPALIVE:
        return QStringLiteral("the broker at %1 stopped answering").arg(brokerName());
    default:
        return QStringLiteral("the connection to the broker at %1 failed: %2")
            .arg(brokerName(), QString::fromUtf8(mosquitto_strerror(rc)));
    }
}

QString MqttWorker::lostReason() const
{
    // A take-over is reported only for a session that was connected, came after an earlier short
    // one and is itself younger than kTakenOverWithinMs.
    if (m_connected && m_shortConnections > 0 && m_sinceConnected.elapsed() < kTakenOverWithinMs)
        return QStringLiteral("the broker at %1 ends each connection soon after accepting it: another client "
                              "uses the same client id \"%2\" (a second gateway with group \"%3\" and node "
                              "\"%4\"?)")
            .arg(brokerName(), m_target.clientId, m_target.group, m_target.node);
    return QStringLiteral("the connection to the broker at %1 was lost").arg(brokerName());
}

QString MqttWorker::brokerName() const
{
    return QStringLiteral("%1:%2").arg(m_target.host).arg(m_target.port);
}

// The callbacks only queue events. afterCall() handles them once the libmosquitto call has
// returned, so no handler runs inside the library.
void MqttWorker::onConnect(mosquitto*, void* self, int code)
{
    static_cast<MqttWorker*>(self)->m_events.push_back({Event::Connack, code, {}, {}});
}

void MqttWorker::onDisconnect(mosquitto*, void* self, int code)
{
    static_cast<MqttWorker*>(self)->m_events.push_back({Event::Disconnected, code, {}, {}});
}

void MqttWorker::onPublish(mosquitto*, void* self, int mid)
{
    static_cast<MqttWorker*>(self)->m_events.push_back({Event::Published, mid, {}, {}});
}

void MqttWorker::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    // The topic and payload are copied, because libmosquitto frees the message after the callback
    // returns.
    static_cast<MqttWorker*>(self)->m_events.push_back(
        {Event::Message, 0, QByteArray(message->topic),
         QByteArray(static_cast<const char*>(message->payload), message->payloadlen)});
}

void MqttWorker::onLog(mosquitto*, void* self, int level, const char* text)
{
    // Only error-level lines are kept, each replacing the one before, for reasonFor();
    // connectNow() clears it for each attempt.
    if (level == MOSQ_LOG_ERR) static_cast<MqttWorker*>(self)->m_lastError = QString::fromUtf8(text);
}
