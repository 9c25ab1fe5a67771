#pragma once

#include "alarm/alarmcycle.h"
#include "alarm/alarmreport.h"
#include "engine/channeltable.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// The alarm state of the channel rows: the limit rule, the actions of a row out of its limits (SMS,
// report, screenshot wish), and the anti-bounce cycle that defers further actions after a burst to
// the end of each hold.
class AlarmState final : public QObject
{
    Q_OBJECT
public:
    explicit AlarmState(ChannelTable& channels, QObject* parent = nullptr);

    // The one limit rule: the SMS alarm, the report and the MQTT alarm metric all read it.
    LimitCheck check(int row, qint32 value, QString* reason = nullptr) const;
    bool isOut(int row, qint32 value) const { return check(row, value) == LimitCheck::Alarm; }

    // Step 4 of a data change: channel row r's value at time, with its actions when due.
    void alarmCheck(int row, qint32 value, const QDateTime& time);
    // After one changed item: an alarm seen while armed starts a hold (holdStarted).
    void endOfPass();
    // One 100 ms tick of a running hold; the text is what the countdown shows.
    AntiBounce::Tick tick(qint64 gsmTimeMinutes);
    void gsmTimeChanged() { cycle().gsmTimeChanged(); }
    // A limit or number of a channel was edited.
    void limitsEdited() { cycle().clearSeen(); }
    // An alarm SMS could not be sent at all: the report (when kept) gets a line for it.
    void smsGivenUp(const QString& text);
    // Report records and lines the file refused (a full disk), kept in memory in their order.
    int reportKept() const { return m_report.keptCount(); }
    // Writes the kept ones now (a timer tries every second while any are kept).
    void writeKeptReport();

    // The switches: the report ("учет аварий"), screenshots, the modem.
    bool reportOn = true;
    bool picturesOn = false;
    bool smsOn = false;
    // Where the report is written, with a trailing slash.
    QString folder;
    std::function<QDateTime()> clock;
    // Where the alarm SMS goes (the modem's outbox); says what became of it.
    std::function<SmsStatus(const QString& number, const QString& text)> sendSms;
    // Two-way SMS: the alarm SMS goes along the row's roster instead (null: to sendSms).
    std::function<SmsStatus(const ChannelRow& row, const QString& text)> notifySms;

    AntiBounceState& antiBounce() { return m_cycle; }
    const AntiBounceState& antiBounce() const { return m_cycle; }

signals:
    void holdStarted();
    void holdEnded();
    // A screenshot is wished for the alarm (the screenless gateway skips it).
    void screenshotWanted();
    // An action failed: "<action>: <reason>".
    void actionFailed(const QString& text);

private:
    AntiBounce cycle() { return AntiBounce(m_cycle); }
    QDateTime now() const { return clock ? clock() : QDateTime::currentDateTime(); }
    void runActions(const ChannelRow& row, const QDateTime& time);
    bool actOnHeldAlarms();
    void report(const QString& action, const std::function<AlarmResult()>& f);
    void appendToReport(const QByteArray& bytes);

    ChannelTable& m_channels;
    AntiBounceState m_cycle;
    HeldAlarms m_held;
    AlarmReportQueue m_report;
    QTimer m_reportRetry;
};
