#pragma once

#include "engine/dataoutlet.h"
#include "mqtt/mqttedgenode.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class AlarmState;
class ChannelTable;
class ItemTable;

// The gateway as a Sparkplug B edge node. Every item of the item table is a metric, every channel
// row adds an alarm metric "Alarms/<caption>"; a new birth follows changed tables. Commands from the
// broker write into channel items when [MQTT] writes=1. The first birth of a start waits (a few
// seconds at most) until the OPC server is connected, browsed and every item has had a value, so
// that it carries their types; an item born without a value gets a new birth once it has one.
// A pass of data changes goes to the node by metric position, in one batch.
class MqttFeed final : public QObject, public DataOutlet
{
    Q_OBJECT
public:
    MqttFeed(ItemTable& items, ChannelTable& channels, const AlarmState& alarms, QObject* parent = nullptr);
    ~MqttFeed() override;

    // Whether the item table is still being filled, and whether the OPC server is yet to be connected to.
    std::function<bool()> browsing;
    std::function<bool()> connecting;
    // Where the bdSeq of the last session's will is kept.
    QString bdSeqPath;

    // An alarm's acknowledgment as two-way SMS knows it.
    struct AckMetric
    {
        bool acked = false;
        QString by; // who acknowledged: a name or a number
        bool unnotified = false;
    };
    // With two-way SMS on: every alarm metric gets "Alarms/<caption>/Acked", ".../AckedBy" and
    // ".../Unnotified" beside it (a new birth carries them). Null: none, as without two-way SMS.
    void setAckSource(std::function<AckMetric(const QString& caption)> source);
    // The acknowledgment of caption's alarm changed: its metrics are sent now.
    void ackChanged(const QString& caption);

    // A key of [MQTT] as loaded; "en", the last of the section, starts or stops the feed.
    void setSetting(const QString& key, const QString& value);
    // At most one data message per interval (the OPC update interval).
    void setInterval(int ms);

    void itemChanged(int itemRow, const ItemRow& item, const QList<int>& channelRows) override;
    // Sends the pass's batch; then a new birth when the tables changed and no browse runs.
    void endOfPass() override;
    void checkBirth();
    void shutDown();

    bool running() const { return m_node != nullptr; }
    MqttEdgeNode* node() const { return m_node.get(); }

signals:
    // "MQTT: connected", "MQTT: reconnecting", or empty while off.
    void stateText(const QString& text);
    // Why the node does not run or reach the broker, once per reason ("MQTT: <reason>").
    void problem(const QString& text);

private:
    void start();
    void stop();
    void onState(MqttEdgeNode::State state, const QString& reason);
    void onWrite(const QString& metric, const QVariant& value);
    QList<sparkplug::Metric> metricSet();
    bool tablesSettled() const;
    bool alarmOf(int channelRow) const;
    quint64 tablesKey() const;
    void birthSoon();

    ItemTable& m_items;
    ChannelTable& m_channels;
    const AlarmState& m_alarms;
    QTimer m_birthCheck;
    QHash<QString, QString> m_settings;
    std::unique_ptr<MqttEdgeNode> m_node;
    int m_intervalMs = 1000;
    quint64 m_birthKey = ~quint64(0); // the tables' state the last metric set was made from
    QString m_lastReason;
    bool m_birthHeld = false; // the first birth of this start waits for the tables
    QElapsedTimer m_sinceStart;
    QSet<QString> m_untyped; // items of the last birth that had no value, so no type
    bool m_retype = false;   // one of them has a value now
    // What the metric set's positions stand for: item rows 0..m_itemMetrics-1 of generation
    // m_setGeneration, and the alarm metric of each channel row of revision m_setRevision.
    int m_itemMetrics = 0;
    quint64 m_setGeneration = 0;
    quint64 m_setRevision = 0;
    std::vector<qsizetype> m_alarmMetricOf;
    std::function<AckMetric(const QString&)> m_ackSource;
    QHash<QString, qsizetype> m_ackMetricOf; // caption -> position of its ".../Acked"
    std::vector<MqttEdgeNode::MetricChange> m_batch;
};
