#pragma once

#include "edgenode.h"
#include "mqttedgenode.h"

#include "common/backoff.h"

#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QTimer>

#include <atomic>
#include <memory>
#include <vector>

struct mosquitto;
struct mosquitto_message;
class QSocketNotifier;

// Where the broker is and who the node is, checked.
struct MqttTarget
{
    bool tls = false;
    QString host;
    quint16 port = 0;
    QString group, node, user, password, caFile, clientId, bdSeqFile;
};

// The settings checked; nullopt and the reason in *error when they cannot work.
std::optional<MqttTarget> mqttTarget(const MqttSettings& settings, QString* error);

// The newest value of one metric not yet taken by the MQTT thread.
struct MqttPendingValue
{
    QVariant value;
    std::optional<qint32> quality;
    quint64 timeMs = 0;
};

// What the caller's thread hands to the MQTT thread: the newest value per metric, bounded by the
// metric set.
struct MqttMailbox
{
    QMutex mutex;
    QSet<QString> known;
    QHash<QString, MqttPendingValue> pending;
    // The same by position in the metric set of generation metricsGeneration: a value per position,
    // whether it waits, and the waiting positions in the order they came.
    quint64 metricsGeneration = 0;
    std::vector<MqttPendingValue> byIndex;
    std::vector<char> indexWaiting;
    std::vector<qsizetype> waitingIndexes;
    MqttWorker* worker = nullptr; // woken when pending stops being empty
    std::atomic<quint64> dropped{0};
    std::atomic<quint64> nextBdSeq{0}; // for the next MQTT session, also across stop() and start()
};

// The MQTT session on its own thread: libmosquitto driven by socket notifiers and timers, the edge
// node's state, reconnects with back-off. Every member runs on that thread.
class MqttWorker : public QObject
{
    Q_OBJECT
public:
    MqttWorker(MqttTarget target, std::shared_ptr<MqttMailbox> mailbox);
    // Closes the connection without a word: the broker publishes the registered NDEATH.
    ~MqttWorker() override;

    // generation: the mailbox's metricsGeneration of this metric set.
    void begin(const QList<sparkplug::Metric>& metrics, quint64 generation, int intervalMs, bool birthHeld);
    void setInterval(int ms);
    void setMetrics(const QList<sparkplug::Metric>& metrics, quint64 generation);
    // While held, a session sends no birth and no data; released, the birth goes out.
    void setBirthHeld(bool held);
    void changesWaiting();
    // Publishes NDEATH and disconnects cleanly, then stays silent.
    void finish();

signals:
    void stateChanged(MqttEdgeNode::State state, const QString& reason);
    void writeRequested(const QString& metric, const QVariant& value);
    void rebirthSent(quint64 bdSeq);

private:
    // What libmosquitto's callbacks report; handled once the library call has returned.
    struct Event
    {
        enum Kind { Connack, Disconnected, Published, Message } kind;
        int code = 0;
        QByteArray topic;
        QByteArray payload;
    };

    static void onConnect(mosquitto*, void* self, int code);
    static void onDisconnect(mosquitto*, void* self, int code);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    void connectNow();
    void keepBdSeq();
    void dropConnection(const QString& reason);
    void closeHandle();
    void readable();
    void writable();
    void housekeeping();
    void afterCall(int rc);
    void noteConnectSent();
    void handleEvents();
    void handle(const Event& event);
    void connected();
    void command(const QByteArray& payload);
    void sendBirth();
    void scheduleFlush();
    void flush();
    void drain();
    std::optional<int> publish(const char* messageType, const sparkplug::Payload& payload, int qos);
    QString reasonFor(int rc, int savedErrno) const;
    QString lostReason() const;
    QString brokerName() const;

    MqttTarget m_target;
    std::shared_ptr<MqttMailbox> m_mailbox;
    quint64 m_metricsGeneration = 0;
    EdgeNodeState m_state;
    mosquitto* m_mosq = nullptr;
    std::unique_ptr<QSocketNotifier> m_read;
    std::unique_ptr<QSocketNotifier> m_write;
    QTimer m_retry{this};
    QTimer m_answer{this}; // how long a connect may wait for the broker's answer
    QTimer m_misc{this};   // keep-alive pings
    QTimer m_flush{this};
    std::vector<Event> m_events;
    bool m_handling = false;
    bool m_connected = false;
    bool m_born = false; // this session's birth went out
    bool m_birthHeld = false;
    bool m_bdSeqSpent = false;          // a CONNECT with the current bdSeq may have reached the broker
    std::optional<quint64> m_keptBdSeq; // what bdSeqFile holds, as this worker wrote it
    // Reconnects wait 1 s, doubling up to 30 s.
    Backoff m_backoff{std::chrono::seconds(1), std::chrono::seconds(30)};
    int m_intervalMs = 1000;
    std::optional<int> m_dataMid; // the NDATA not yet written to the socket
    QElapsedTimer m_sinceData;
    QElapsedTimer m_sinceConnected; // since the broker accepted this connection; invalid when not
    int m_shortConnections = 0;     // accepted connections in a row the broker ended soon after
    QString m_lastError; // libmosquitto's last error line (names the TLS failure)
    quint64 m_droppedLogged = 0;
    QElapsedTimer m_sinceDropLog;
};
