#pragma once

#include "sparkplug.h"

#include <QObject>

#include <atomic>
#include <memory>
#include <vector>

class QThread;
class MqttWorker;
struct MqttMailbox;

// Where the broker is and how the node logs in; url is tcp://host[:1883] or ssl://host[:8883].
// bdSeqFile, when given, gets the bdSeq of each session's will before that session connects.
struct MqttSettings
{
    QString url, group, node, user, password, caFile, clientId, bdSeqFile;
};

// The gateway as a Sparkplug B edge node: libmosquitto on a thread of its own publishes the birth,
// the changes and the death of the metric set and hands commands back through signals.
class MqttEdgeNode : public QObject
{
    Q_OBJECT
public:
    explicit MqttEdgeNode(QObject* parent = nullptr);
    // Sends nothing on purpose: the broker publishes the registered NDEATH. A clean stop() first
    // publishes NDEATH itself.
    ~MqttEdgeNode() override;

    // false: bad url/settings (clear text in *error). Connects in the background; a running node is
    // stopped first.
    bool start(const MqttSettings& settings, QString* error);
    // Publishes NDEATH, disconnects (waits at most a few seconds for the bytes to leave).
    void stop();
    // The bdSeq of the next MQTT session (mod 256), for a node that carries it over a restart of the
    // process; before start().
    void setNextBdSeq(quint64 bdSeq);
    // NDATA at most once per interval.
    void setInterval(int ms);
    // New birth when connected.
    void setMetrics(const QList<sparkplug::Metric>& metrics);
    // While held (before start() or after), a session connects but sends no birth and no data, so
    // that a metric set still being gathered is not born; released, the birth goes out.
    void setBirthHeld(bool held);
    // Thread-safe; bounded (newest per metric wins; the dropped count is logged). Names outside the
    // metric set are ignored.
    void update(const QString& name, const QVariant& value, std::optional<qint32> quality, quint64 timeMs);
    // Values by their metric's position in the last setMetrics() list, under one lock; positions
    // outside it are ignored. Takes the values and leaves the list empty.
    struct MetricChange
    {
        qsizetype index = -1;
        QVariant value;
        std::optional<qint32> quality;
        quint64 timeMs = 0;
    };
    void updateBatch(std::vector<MetricChange>& changes);

    enum class State { Off, Connecting, Connected, Reconnecting };
    Q_ENUM(State)
    State state() const { return m_state; }
    // Values replaced by a newer one of the same metric before they could be sent.
    quint64 droppedCount() const;

signals:
    // reason: why not connected (bad credentials, TLS, refused)
    void stateChanged(MqttEdgeNode::State state, const QString& reason);
    // NCMD for a metric (not Node Control)
    void writeRequested(const QString& metric, const QVariant& value);
    // An NBIRTH went out: after each connect, for a new metric set, or on a rebirth command.
    void rebirthSent(quint64 bdSeq);

private:
    void shutDown(bool sendDeath);
    void setState(State state, const QString& reason);

    std::shared_ptr<MqttMailbox> m_mailbox;
    std::unique_ptr<QThread> m_thread;
    MqttWorker* m_worker = nullptr; // lives on m_thread; deleted when it finishes
    QList<sparkplug::Metric> m_metrics;
    int m_intervalMs = 1000;
    bool m_birthHeld = false;
    State m_state = State::Off;
    quint64 m_generation = 0; // signals of an earlier start() arriving late are dropped
};
