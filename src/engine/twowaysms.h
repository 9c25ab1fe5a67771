#pragma once

#include "alarm/ackdesk.h"
#include "alarm/alarmreport.h"
#include "engine/gatewaysettings.h"

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>

class AlarmState;
class ChannelTable;
class ModemDevice;
class QTimer;
struct InboxMessage;

// Two-way SMS for one gateway: alarm SMS go out along their roster with codes, the modem's inbox
// is read and answered, delivery reports are tied to the SMS they report on, and all of it goes to
// the audit file beside the report (and the report's own lines).
class TwoWaySms final : public QObject
{
    Q_OBJECT
public:
    // now: the wall clock (null: the system clock).
    TwoWaySms(ChannelTable& channels, AlarmState& alarms, ModemDevice& modem,
              std::function<QDateTime()> now = {}, QObject* parent = nullptr);

    void configure(const GatewaySettings::Ack& settings);
    // The alarm SMS of a started alarm on channel caption, told along the cell's roster.
    SmsStatus notify(const QString& caption, const QString& phoneCell, const QString& text);
    // Every 10 s or so: escalation, expiry, the inbox.
    void tick();
    // Runs tick() from a timer of its own.
    void startTimer();

    const AckDesk& desk() const { return m_desk; }
    // A channel's state as the status page shows it: acknowledged (by whom), nobody notified,
    // waiting, or empty without an open alarm.
    QString ackState(const QString& caption) const;
    // Received messages with their verdicts, oldest first (the "Входящие" list).
    struct Received
    {
        QDateTime at;
        QString number;
        QString text;
        QString verdict;
    };
    const QList<Received>& received() const { return m_received; }

signals:
    void acknowledged(const QString& caption, const QString& who);
    void unnotified(const QString& caption);
    // The count of open, unacknowledged alarms changed.
    void openChanged(int open);
    void messageReceived(const TwoWaySms::Received& message);

private:
    void takeInbox();
    void deliveryReport(const InboxMessage& m);
    void apply(const AckEffects& effects);
    void audit(const QString& line);
    bool stillOut(const QString& caption) const;
    QDateTime now() const { return m_now ? m_now() : QDateTime::currentDateTime(); }

    ChannelTable& m_channels;
    AlarmState& m_alarms;
    ModemDevice& m_modem;
    std::function<QDateTime()> m_now;
    AckDesk m_desk;
    GatewaySettings::Ack m_settings;
    QList<Received> m_received;
    QTimer* m_timer = nullptr;
    int m_lastOpen = -1;
};
