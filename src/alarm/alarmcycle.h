#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>

#include <optional>

// The alarm SMS: "dd.mm.yy*hh:nn:ss template", with the locale's time separator.
QString AlarmSmsText(const QDateTime& stamp, const QString& smsTemplate);

// The outcome of comparing a value with a channel row's limits.
enum class LimitCheck { Inside, Alarm, Failed };

// v below MIN or above MAX is an alarm; the limits themselves are inside. MIN is read first, so a bad
// MAX is only noticed when v is not below MIN. A limit that does not read as a number (in the locale's
// notation) fails the check, with the reason in reason.
LimitCheck CheckLimits(qint32 v, const QString& minText, const QString& maxText, QString* reason = nullptr);

// A limit text read as the limit check reads it; empty when it is no number.
std::optional<double> LimitNumber(const QString& text);

// The same rule over limits read beforehand (see LimitNumber); the texts only go into the reason.
LimitCheck CheckLimits(qint32 v, const std::optional<double>& min, const std::optional<double>& max,
                       const QString& minText, const QString& maxText, QString* reason = nullptr);

// The flags and tick count of the anti-bounce cycle (AlarmArmed, AlarmSeen, AntiBounceTicks).
struct AntiBounceState
{
    bool armed = true;
    bool seen = false;
    qint32 ticks = 0;
};

// The anti-bounce cycle over its state: after an alarm burst further alarm actions are held back for
// gsm_time minutes, counted in 100 ms ticks.
class AntiBounce final
{
public:
    struct Tick
    {
        QString text;         // what the countdown label shows after this tick
        bool rearmed = false; // the interval ended with this tick
    };

    AntiBounce(bool& armed, bool& seen, qint32& ticks) : m_armed(armed), m_seen(seen), m_ticks(ticks) {}
    explicit AntiBounce(AntiBounceState& s) : AntiBounce(s.armed, s.seen, s.ticks) {}

    bool armed() const { return m_armed; }
    bool seen() const { return m_seen; }
    qint32 ticks() const { return m_ticks; }
    bool running() const { return !m_armed; }

    // An out-of-limit value was found, armed or not.
    void noteAlarm() { m_seen = true; }
    // A limit or number cell was edited.
    void clearSeen() { m_seen = false; }
    // After one changed item: an alarm seen while armed disarms and starts an interval (returns true).
    bool endOfPass();
    // One 100 ms tick of a running interval.
    Tick tick(qint64 gsmTimeMinutes);
    // A new interval length: the running countdown starts again from the full length.
    void gsmTimeChanged() { m_ticks = 0; }

    static QString offText() { return QStringLiteral("OFF"); }
    // k tenths of a second as "<whole seconds, grouped>.<tenth> c".
    static QString countdownText(qint64 tenths);

private:
    bool& m_armed;
    bool& m_seen;
    qint32& m_ticks;
};

// Which channel rows get their alarm actions while the alarms keep coming. A run starts when the
// alarms are armed after a quiet interval and lasts through the holds that follow while alarms are
// seen; in a run each row has its actions at most once. A row that goes out of its limits during a
// hold, not having had them in the run, is remembered with its last value until the hold ends.
class AlarmRun final
{
public:
    using Row = quintptr; // the identity of a channel row

    // What a row did during a hold: its last value, and the last value it had out of its limits.
    struct Held
    {
        qint32 value = 0;
        QDateTime stamp;
        bool out = false; // the last value was out of its limits
        QString outValue; // the row's value and time texts when it was last out
        QString outTime;
    };

    // A value of row checked against its limits, armed or during a hold: true when the row's
    // actions run now.
    bool valueChecked(Row row, bool out, bool armed, qint32 value, const QDateTime& stamp,
                      const QString& valueText, const QString& timeText);
    // The hold ended; quiet when no alarm was seen during it, which ends the run. Returns the rows
    // that went out during the hold without having had their actions in the run; the caller acts,
    // in row order, on those still out (actionsRan) and notes the others.
    QHash<Row, Held> holdEnded(bool quiet);
    void actionsRan(Row row) { m_acted.insert(row); }
    bool hadActions(Row row) const { return m_acted.contains(row); }
    // The row is gone.
    void forget(Row row);

private:
    QSet<Row> m_acted;
    QHash<Row, Held> m_held;
};
