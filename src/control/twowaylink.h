#pragma once

#include "engine/gatewaysettings.h"

#include <memory>

class AlarmState;
class ChannelTable;
class ControlContext;
class ModemDevice;
class QListWidget;
class QWidget;
class ReportListModel;
class TwoWaySms;

// Two-way SMS on the form: alarm SMS go along their rosters, the GSM tab lists the received
// messages ("Входящие") with their verdicts, and the status strip counts the open, unacknowledged
// alarms. Made only when [ACK] en=1, so the form stays as it is otherwise.
class TwoWayLink final
{
public:
    TwoWayLink(ControlContext& context, QWidget* gsmPage, ChannelTable& channels, AlarmState& alarms,
               ModemDevice& modem, const GatewaySettings::Ack& settings);
    ~TwoWayLink();

    TwoWaySms& twoWay() { return *m_twoWay; }
    // The channel list shows an acknowledged alarm's caption in green, "nobody notified" in red.
    void markChannels(ReportListModel& list);
    QListWidget* incoming() const { return m_incoming; }

private:
    ControlContext& m_context;
    AlarmState& m_alarms;
    std::unique_ptr<TwoWaySms> m_twoWay;
    QListWidget* m_incoming = nullptr;
    ReportListModel* m_marked = nullptr;
};
