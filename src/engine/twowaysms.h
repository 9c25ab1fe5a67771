#pragma once

#include "alarm/ackdesk.h"
#include "alarm/alarmreport.h"
#include "engine/gatewaysettings.h"
#include "modem/inbox.h"

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

class AlarmState;
class ChannelTable;
class ModemDevice;
class MqttFeed;
class QTimer;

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
    ~TwoWaySms() override;

    // The open alarms (codes, who was told, roster steps) are kept in this file beside the report
    // and taken back by the first configure(), so a reply or an escalation outlives a restart.
    static constexpr char16_t kStateFile[] = u"открытые тревоги.json";

    void configure(const GatewaySettings::Ack& settings);
    // The alarm SMS of a started alarm on channel caption, told along the cell's roster.
    SmsStatus notify(const QString& caption, const QString& phoneCell, const QString& text);
    // Every 10 s or so: escalation, expiry, the inbox.
    void tick();
    // Runs tick() from a timer of its own.
    void startTimer();

    const AckDesk& desk() const { return m_desk; }
    // A channel's state as the status page shows it: acknowledged (by the roster's name or a
    // masked number, or "веб <user>"), nobody notified, waiting, or empty without an open alarm.
    QString ackState(const QString& caption) const;
    // Whether nobody could be told of caption's latest alarm (its roster ran out or does not exist).
    bool nobodyNotified(const QString& caption) const
    {
        return m_desk.unnotified(caption) || m_noRoster.contains(caption);
    }
    // Received messages with their verdicts, oldest first (the "Входящие" list).
    struct Received
    {
        QDateTime at;
        QString number;
        QString text;
        QString verdict;
    };
    const QList<Received>& received() const { return m_received; }
    // Received messages not dealt with yet (a burst is dealt with in slices).
    int pending() const { return int(m_pending.size()); }
    // The alarm of a channel row acknowledged from the web page by its login user; false with
    // the reason when there is no open alarm or it was acknowledged already.
    bool acknowledgeRow(int channelRow, const QString& user, QString* reason);
    // The feed carries each alarm's acknowledgment as metrics of its own from now on.
    void publishTo(MqttFeed& feed);

signals:
    // A caption's acknowledgment, or its "nobody notified", changed (a new alarm resets both).
    void ackChanged(const QString& caption);
    void acknowledged(const QString& caption, const QString& who);
    void unnotified(const QString& caption);
    // The count of open, unacknowledged alarms changed.
    void openChanged(int open);
    void messageReceived(const TwoWaySms::Received& message);

private:
    void takeInbox();
    void queueSlice();
    void dealSlice();
    void deal(const InboxMessage& m);
    void deliveryReport(const InboxMessage& m);
    void apply(const AckEffects& effects);
    void audit(const QString& line);
    void restoreState();
    void saveState();
    // Runs job on the modem's writer thread, after what was given before; here without one.
    void write(std::function<void()> job);
    bool stillOut(const QString& caption) const;
    // The numbers on a roster or a channel: only these are answered.
    QStringList knownNumbers() const;
    // Whether the outbox holds this SMS, accepted since then (waiting or sent).
    bool inOutbox(const AckEffects::Sms& sms, const QDateTime& since) const;
    QDateTime now() const { return m_now ? m_now() : QDateTime::currentDateTime(); }

    ChannelTable& m_channels;
    AlarmState& m_alarms;
    ModemDevice& m_modem;
    std::function<QDateTime()> m_now;
    AckDesk m_desk;
    GatewaySettings::Ack m_settings;
    QList<Received> m_received;
    QList<InboxMessage> m_pending; // taken from the inbox, not dealt with yet
    QTimer* m_sliceTimer = nullptr;
    QSet<QString> m_noRoster; // captions whose latest alarm named a roster that does not exist
    QTimer* m_timer = nullptr;
    int m_lastOpen = -1;
    bool m_restored = false;
    QDateTime m_lastTrim;
    QByteArray m_savedState; // what the state file holds
};
