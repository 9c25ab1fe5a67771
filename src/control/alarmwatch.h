#pragma once

#include "alarm/alarmcycle.h"
#include "alarm/alarmreport.h"
#include "control/controlcontext.h"

#include <QDateTime>
#include <QString>

#include <functional>

class AlarmState;
class QCheckBox;
class QLabel;
class QSpinBox;
class QTimer;
class Shape;

// The widgets the alarm watch works with.
struct AlarmWatchWidgets
{
    QCheckBox* en_avar;
    QCheckBox* en_pics;
    QCheckBox* en_gsm;
    Shape* ind_sms;
    QLabel* ind_wait;
    QSpinBox* gsm_time;
    QTimer* tmr_gsm;
};

// The alarm state's widgets: its switches bound to the check boxes, the hold indicator and the
// anti-bounce countdown timer, the screenshot it wishes for and the failures it reports.
class AlarmWatch final
{
public:
    AlarmWatch(ControlContext& context, AlarmState& state, const AlarmWatchWidgets& w);
    AlarmWatch(const AlarmWatch&) = delete;
    AlarmWatch& operator=(const AlarmWatch&) = delete;

    // The anti-bounce cycle's flags and tick count, held by the alarm state.
    bool& AlarmArmed;
    bool& AlarmSeen;
    qint32& AntiBounceTicks;

    // Checks channel row r against its limits and runs the alarm actions.
    void alarmCheck(int row, qint32 value, const QDateTime& time);
    // After one changed item: an alarm seen while armed starts the countdown.
    void endOfPass();
    void tmr_gsmTimer();
    void gsm_timeChange();
    // A limit or number of a channel was edited.
    void limitsEdited();
    // Stops the countdown (the control closes).
    void stop();
    // An alarm SMS could not be sent at all: the report (when kept) gets a line for it.
    void smsGivenUp(const QString& text);

    // Where the alarm SMS goes (the modem's outbox); says what became of it.
    std::function<SmsStatus(const QString& number, const QString& text)> sendSms;

private:
    ControlContext& m_context;
    AlarmState& m_state;
    AlarmWatchWidgets m_w;
};
