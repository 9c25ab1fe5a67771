#pragma once

#include "control/controlcontext.h"

#include <QDateTime>
#include <QString>

#include <functional>

class AntiBounce;
class QCheckBox;
class QLabel;
class QSpinBox;
class QTimer;
class ReportView;
class Shape;

// The widgets the alarm watch works with.
struct AlarmWatchWidgets
{
    ReportView* chann;
    QCheckBox* en_avar;
    QCheckBox* en_pics;
    QCheckBox* en_gsm;
    Shape* ind_sms;
    QLabel* ind_wait;
    QSpinBox* gsm_time;
    QTimer* tmr_gsm;
};

// The alarm cycle: the limit check of a channel row with its actions (report, screenshot, SMS),
// the end of a pass, and the anti-bounce countdown that holds further actions back.
class AlarmWatch final
{
public:
    AlarmWatch(ControlContext& context, const AlarmWatchWidgets& w);

    bool AlarmArmed = true;
    bool AlarmSeen = false;
    qint32 AntiBounceTicks = 0;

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

    // Where the alarm SMS goes (the modem's console).
    std::function<void(const QString& number, const QString& text)> sendSms;

private:
    AntiBounce cycle();

    ControlContext& m_context;
    AlarmWatchWidgets m_w;
};
