/*
 * Formats the alarm SMS text, checks a value against a row's MIN and MAX texts, counts down the
 * anti-bounce interval over flags held by reference elsewhere, and collects rows seen out of
 * limits during a hold. noteAlarm then endOfPass start an interval, tick runs it down to a rearm,
 * and holdEnded hands over the held rows.
 */
#include "alarm/alarmcycle.h"

#include "common/regional.h"

QString AlarmSmsText(const QDateTime& stamp, const QString& smsTemplate)
{
    const QDate d = stamp.date();
    const QTime t = stamp.time();
    const QString sep = regional::timeSeparator();
    // Pads each field to two digits, so 7 gives "07"; with ":" as separator 9:05:03 gives
    // "09:05:03".
    const auto two = [](int n) { return QStringLiteral("%1").arg(n, 2, 10, QChar('0')); };
    return two(d.day()) + QChar('.') + two(d.month()) + QChar('.') + two(d.year() % 100) + QChar('*') +
           two(t.hour()) + sep + two(t.minute()) + sep + two(t.second()) + QChar(' ') + smsTemplate;
}

std::optional<double> LimitNumber(const QString& text)
{
    double v = 0;
    if (!regional::toReal(text, v)) return std::nullopt;
    return v;
}

LimitCheck CheckLimits(qint32 v, const std::optional<double>& min, const std::optional<double>& max,
                       const QString& minText, const QString& maxText, QString* reason)
{
    if (!min) {
        if (reason) *reason = QStringLiteral("MIN \"%1\" is not a number").arg(minText);
        return LimitCheck::Failed;
    }
    // A value equal to MIN is not below it and goes on to the MAX test.
    if (double(v) < *min) return LimitCheck::Alarm;
    if (!max) {
        if (reason) *reason = QStringLiteral("MAX \"%1\" is not a number").arg(maxText);
        return LimitCheck::Failed;
    }
    return double(v) > *max ? LimitCheck::Alarm : LimitCheck::Inside;
}

LimitCheck CheckLimits(qint32 v, const QString& minText, const QString& maxText, QString* reason)
{
    const std::optional<double> min = LimitNumber(minText);
    // MIN is read first: a bad MAX is only read when v is not below MIN.
    if (min && double(v) < *min) return LimitCheck::Alarm;
    // When MIN does not parse, MAX is not parsed at all; the inner call then fails on MIN and
    // names it in reason.
    return CheckLimits(v, min, min ? LimitNumber(maxText) : std::nullopt, minText, maxText, reason);
}

bool AntiBounce::endOfPass()
{
    // While an interval runs (not armed) seen stays set, so an alarm noted then still disarms at
    // the first pass after rearming.
    if (!(m_seen && m_armed)) return false;
    m_armed = false;
    m_seen = false;
    return true;
}

AntiBounce::Tick AntiBounce::tick(qint64 gsmTimeMinutes)
{
    ++m_ticks;
    // 600 ticks of 100 ms per minute: gsm_time 1 gives 600, tick 1 shows 599 tenths as "59.9 c",
    // tick 600 "0.0 c", and tick 601 rearms with "OFF"; gsm_time 0 rearms on the first tick.
    const qint64 length = gsmTimeMinutes * 600;
    Tick t{countdownText(length - m_ticks), false};
    if (m_ticks > length) {
        m_ticks = 0;
        m_armed = true;
        t = {offText(), true};
    }
    return t;
}

QString AntiBounce::countdownText(qint64 tenths)
{
    return regional::groupedInteger(tenths / 10) + QChar('.') + QString::number(tenths % 10) +
           QStringLiteral(" c");
}

void HeldAlarms::valueChecked(Row row, bool out, qint32 value, const QDateTime& stamp,
                              const QString& valueText, const QString& timeText)
{
    auto held = m_held.find(row);
    if (held == m_held.end()) {
        // A row inside its limits that is not held yet is ignored.
        if (!out) return;
        held = m_held.insert(row, {});
    }
    held->value = value;
    held->stamp = stamp;
    held->out = out;
    // outValue and outTime change only on out values, so a row back inside still carries its last
    // out reading for the note.
    if (out) {
        held->outValue = valueText;
        held->outTime = timeText;
    }
}
