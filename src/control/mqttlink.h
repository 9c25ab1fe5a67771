#pragma once

#include "control/controlcontext.h"
#include "mqtt/mqttedgenode.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>

class OpcItem;
class QLabel;
class QSpinBox;
class ReportView;

// The widgets the MQTT outlet works with.
struct MqttLinkWidgets
{
    QLabel* mqttState; // "MQTT: connected" / "MQTT: reconnecting" in the status strip
    QSpinBox* tm;      // the OPC update interval: at most one data message per interval
    ReportView* lv;
    ReportView* chann;
};

// The MQTT outlet: the gateway as a Sparkplug B edge node. Every item of the item list is a metric,
// every channel row adds an alarm metric "Alarms/<caption>"; a new birth follows a changed list.
// Commands from the broker write into channel items when [MQTT] writes=1. The first birth of a start
// waits (a few seconds at most) until the OPC server is connected, browsed and every item has had a
// value, so that it carries their types; an item born without a value gets a new birth once it has one.
class MqttLink final
{
public:
    // itemListGeneration counts the times the item list was emptied; browsing tells whether the
    // item list is still being filled; connecting whether the OPC server is yet to be connected to.
    MqttLink(ControlContext& context, const MqttLinkWidgets& w, std::function<quint64()> itemListGeneration,
             std::function<bool()> browsing, std::function<bool()> connecting);
    ~MqttLink();

    // A key of [MQTT] as loaded; "en", the last of the section, starts or stops the outlet.
    void setSetting(const QString& key, const QString& value);
    // One item's change, with its integer value and its rows in the channel list.
    void itemChanged(OpcItem* item, qint32 value, const QList<int>& channelRows);
    // After a pass of changes, and soon after rows come or go: a new birth when the item or channel
    // list changed and no browse runs.
    void checkBirth();
    void shutDown();

    // The alarm rule of a channel row for a value (the engine's alarm state); the limit texts when unset.
    std::function<bool(int channelRow, qint32 value)> isOut;

    bool running() const { return m_node != nullptr; }
    MqttEdgeNode* node() const { return m_node.get(); }

private:
    void start();
    void stop();
    void onState(MqttEdgeNode::State state, const QString& reason);
    void onWrite(const QString& metric, const QVariant& value);
    // Notes the items without a value yet.
    QList<sparkplug::Metric> metricSet();
    // The OPC server connected and browsed, and every item has had a value.
    bool listsSettled() const;
    bool alarmOf(int channelRow) const;
    // Changes when rows come or go in either list (values alone leave it).
    quint64 listsKey() const;
    // Where the bdSeq of the last session's will is kept beside the host.
    QString bdSeqPath() const;

    ControlContext& m_context;
    MqttLinkWidgets m_w;
    const std::function<quint64()> m_itemListGeneration;
    const std::function<bool()> m_browsing;
    const std::function<bool()> m_connecting;
    QTimer m_birthCheck;
    QHash<QString, QString> m_settings;
    std::unique_ptr<MqttEdgeNode> m_node;
    quint64 m_birthKey = ~quint64(0); // the lists' revisions the last metric set was made from
    QString m_lastReason;
    bool m_birthHeld = false; // the first birth of this start waits for the lists
    QElapsedTimer m_sinceStart;
    QSet<QString> m_untyped; // items of the last birth that had no value, so no type
    bool m_retype = false;   // one of them has a value now
};
