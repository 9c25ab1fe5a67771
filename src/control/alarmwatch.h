#pragma once

#include "alarm/alarmcycle.h"
#include "alarm/alarmreport.h"
#include "control/controlcontext.h"

#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class QCheckBox;
class QLabel;
class QSpinBox;
class QTimer;
class ReportListModel;
class ReportView;
class Shape;
struct ReportRow;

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

// The alarm cycle: the limit check of a channel row with its actions (SMS, report, screenshot),
// the end of a pass, and the anti-bounce countdown that holds further actions back until it ends.
class AlarmWatch final
{
public:
    AlarmWatch(ControlContext& context, const AlarmWatchWidgets& w);
    ~AlarmWatch();
    AlarmWatch(const AlarmWatch&) = delete;
    AlarmWatch& operator=(const AlarmWatch&) = delete;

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

    // Where the alarm SMS goes (the modem's outbox); says what became of it.
    std::function<SmsStatus(const QString& number, const QString& text)> sendSms;

private:
    AntiBounce cycle();
    // The actions of one row for its value at time, each when switched on.
    void runActions(const ReportRow& row, const QStringList& sub, const QDateTime& time);
    // The hold ended: the rows that went out during it get their actions, or a line when they are
    // back inside their limits.
    void actOnHeldAlarms(bool quiet);

    ControlContext& m_context;
    AlarmWatchWidgets m_w;
    QPointer<ReportListModel> m_list;
    AlarmRun m_run;
};
