#pragma once

#include "control/controlcontext.h"
#include "engine/mqttfeed.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

class AlarmState;
class ChannelTable;
class ItemTable;
class OpcItem;
class QLabel;
class QSpinBox;

// The widgets the MQTT outlet works with.
struct MqttLinkWidgets
{
    QLabel* mqttState; // "MQTT: connected" / "MQTT: reconnecting" in the status strip
    QSpinBox* tm;      // the OPC update interval: at most one data message per interval
};

// The MQTT feed's widgets: its state in the status strip, the update interval as its pace.
class MqttLink final
{
public:
    // browsing tells whether the item table is still being filled; connecting whether the OPC
    // server is yet to be connected to.
    MqttLink(ControlContext& context, const MqttLinkWidgets& w, ItemTable& items, ChannelTable& channels,
             const AlarmState& alarms, std::function<bool()> browsing, std::function<bool()> connecting);
    ~MqttLink();

    // A key of [MQTT] as loaded; "en", the last of the section, starts or stops the outlet.
    void setSetting(const QString& key, const QString& value);
    // One item's change, with its integer value and its rows in the channel list.
    void itemChanged(OpcItem* item, qint32 value, const QList<int>& channelRows);
    // After a pass of changes: the pass's values go out, and a new birth follows when the item or
    // channel table changed and no browse runs.
    void checkBirth();
    void shutDown();

    bool running() const { return m_feed->running(); }
    MqttEdgeNode* node() const { return m_feed->node(); }
    MqttFeed& feed() { return *m_feed; }

private:
    ControlContext& m_context;
    MqttLinkWidgets m_w;
    ItemTable& m_items;
    std::unique_ptr<MqttFeed> m_feed;
};
