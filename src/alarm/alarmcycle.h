#pragma once

#include <QDateTime>
#include <QHash>
#include <QString>

#include <optional>
#include <utility>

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

// The channel rows that went out of their limits during a hold, each with its latest value: the hold
// defers their actions, it never drops them. When the hold ends each such row has its actions once
// (still out) or a note (back inside).
class HeldAlarms final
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

    // A value of row checked during a hold: a row is remembered from its first value out of its
    // limits on, and follows every value after that until the hold ends.
    void valueChecked(Row row, bool out, qint32 value, const QDateTime& stamp, const QString& valueText,
                      const QString& timeText);
    // The hold ended: the rows held, for the caller to act on in row order.
    QHash<Row, Held> holdEnded() { return std::exchange(m_held, {}); }
    bool isEmpty() const { return m_held.isEmpty(); }
    // The row is gone.
    void forget(Row row) { m_held.remove(row); }

private:
    QHash<Row, Held> m_held;
};
