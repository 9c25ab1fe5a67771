#pragma once

#include "engine/alarmstate.h"
#include "engine/channeltable.h"
#include "engine/datachangerouter.h"
#include "engine/itemtable.h"

#include <QObject>

// The gateway below any form: the item and channel tables, the data-change router and the alarm
// state. The outlets and the modem plug in from outside.
class Engine final : public QObject
{
    Q_OBJECT
public:
    explicit Engine(QObject* parent = nullptr);

    ItemTable& items() { return m_items; }
    ChannelTable& channels() { return m_channels; }
    DataChangeRouter& router() { return m_router; }
    AlarmState& alarms() { return m_alarms; }

    // A data change from the OPC session.
    void process(const QList<OpcItem*>& items) { m_router.process(items); }

private:
    ItemTable m_items;
    ChannelTable m_channels;
    AlarmState m_alarms;
    DataChangeRouter m_router;
};
