#pragma once

#include "engine/channeltable.h"
#include "engine/dataoutlet.h"
#include "engine/itemtable.h"
#include "opc/channels.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>

#include <optional>
#include <vector>

class AlarmState;
class OpcItem;

// Carries the items of a data change to everyone who follows them, in a fixed order of steps per
// item: the item row, the integer value, the channel frame, the item's channel rows (trend feed,
// value, legend, alarm check), MQTT; then the end of the pass. Values stay typed throughout.
class DataChangeRouter final : public QObject
{
    Q_OBJECT
public:
    DataChangeRouter(ItemTable& items, ChannelTable& channels, QObject* parent = nullptr);

    // Step 3, the channel frame; step 5, the MQTT feed. Null switches the step off.
    void setFrameOutlet(DataOutlet* outlet) { m_frames = outlet; }
    void setMqttOutlet(DataOutlet* outlet) { m_mqtt = outlet; }
    // The alarm check of step 4 and the end of the pass; null leaves alarms out.
    void setAlarmState(AlarmState* alarms) { m_alarms = alarms; }

    // One data change: every item in the order given. A pass stops as soon as the item table is
    // emptied under it (a step disconnected).
    void process(const QList<OpcItem*>& items);

signals:
    // Step 4, the trend feed: a channel row's value at its time.
    void trendValue(int row, const QDateTime& time, qint32 value);
    // After a pass: the item rows and the channel rows whose values changed, in processing order.
    void itemValues(const QList<int>& rows);
    void channelValues(const QList<int>& rows);
    void passEnded();

private:
    // Steps 1 to 5 for one item; false when the pass must stop.
    bool processItem(int itemRow, const OpcItem& item, quint64 generation);
    void endPass();
    void trendDropped(int row, qint32 value, const QString& reason);
    const QString& timeText(const OpcItem& item);
    // The channel rows of an item row, looked up once while both tables stay as they are.
    const QList<int>& channelRowsOf(int itemRow, const QString& id);

    ItemTable& m_items;
    ChannelTable& m_channels;
    DataOutlet* m_frames = nullptr;
    DataOutlet* m_mqtt = nullptr;
    AlarmState* m_alarms = nullptr;
    QSet<QString> m_dropReasons;
    QList<int> m_changedItems;
    QList<int> m_changedChannels;
    channels::ValueNotation m_notation;
    qint64 m_timeTextMs = 0;
    QString m_timeText;
    std::vector<std::optional<QList<int>>> m_rowsOf;
    quint64 m_rowsOfRevision = 0;
    quint64 m_rowsOfGeneration = 0;
};
