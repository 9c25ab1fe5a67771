/*
 * Checks each channel row's new value against its limits and runs the row's alarm actions: an SMS
 * through notifySms or sendSms, a report record, and a screenshot request. While the anti-bounce
 * cycle is armed, an out value acts at once. During a hold, HeldAlarms collects the row's value,
 * and actOnHeldAlarms acts on it once tick reports the cycle rearmed. Each action runs through
 * report, so its failure becomes a warning and actionFailed.
 */
#include "engine/alarmstate.h"

#include "engine/enginelog.h"

#include <QStringList>
#include <chrono>

namespace {

constexpr std::chrono::seconds kReportRetry{1};

} // namespace

AlarmState::AlarmState(ChannelTable& channels, QObject* parent) : QObject(parent), m_channels(channels)
{
    // rowAboutToBeRemoved fires before the erase, so the row's key is still readable and its held
    // value can be dropped.
    connect(&m_channels, &ChannelTable::rowAboutToBeRemoved, this,
            [this](int row) { m_held.forget(HeldAlarms::Row(m_channels.row(row).key)); });
    m_reportRetry.setInterval(kReportRetry);
    connect(&m_reportRetry, &QTimer::timeout, this, &AlarmState::writeKeptReport);
}

LimitCheck AlarmState::check(int row, qint32 value, QString* reason) const
{
    const ChannelRow& r = m_channels.row(row);
    return CheckLimits(value, r.min.number, r.max.number, r.min.text, r.max.text, reason);
}

void AlarmState::alarmCheck(int r, qint32 value, const QDateTime& time)
{
    // An index past the table's end is ignored rather than read.
    if (r < 0 || r >= m_channels.count()) return;
    const ChannelRow& row = m_channels.row(r);
    QString reason;
    const LimitCheck check =
        CheckLimits(value, row.min.number, row.max.number, row.min.text, row.max.text, &reason);
    // Failed means a limit gave no number, so the value reaches neither the hold nor the actions.
    if (check == LimitCheck::Failed) {
        qCDebug(lcEngine).noquote() << "alarm check of row" << r << "skipped:" << reason;
        return;
    }
    const bool out = check == LimitCheck::Alarm;
    // The alarm is noted whether the cycle is armed or not, so endOfPass can read it after this
    // item.
    if (out) cycle().noteAlarm();
    if (!m_cycle.armed) {
        // during a hold: the row's actions wait for its end (one log line per hold then)
        m_held.valueChecked(HeldAlarms::Row(row.key), out, value, time, row.valueText, row.timeText);
        return;
    }
    if (!out) return;
    qCInfo(lcEngine).noquote() << "alarm:" << row.caption << row.valueText;
    const ChannelRow acting = row; // the actions below must not see the row change under them
    runActions(acting, time);
}

// Exceptions are caught per action, so with the SMS throwing, the report record and screenshot
// request still follow; the failure text reads "SMS: " plus the reason.
void AlarmState::report(const QString& action, const std::function<AlarmResult()>& f)
{
    // Each action has its own guard, so that a failure never stops the actions after it.
    QString reason;
    try {
        const AlarmResult r = f();
        if (r.ok) return;
        reason = r.reason;
    } catch (const std::exception& e) {
        reason = QString::fromLocal8Bit(e.what());
    } catch (...) {
        reason = QStringLiteral("unknown error");
    }
    const QString text = action + QStringLiteral(": ") + reason;
    qCWarning(lcEngine).noquote() << text;
    emit actionFailed(text);
}

void AlarmState::runActions(const ChannelRow& row, const QDateTime& time)
{
    // The modem switch is read once, so the SMS step and the report record use the same value.
    const bool modemOn = smsOn;
    // The SMS is stored first, so that the report tells what became of it.
    SmsStatus sms;
    if (modemOn && row.checked) {
        report(QStringLiteral("SMS"), [&] {
            // notifySms comes first, and sendSms is used only when notifySms is null; with neither
            // set, no SMS goes and sms keeps its default.
            if (notifySms)
                sms = notifySms(row, AlarmSmsText(time, row.templ));
            else if (sendSms)
                sms = sendSms(row.phone, AlarmSmsText(time, row.templ));
            return AlarmResult{};
        });
    }
    if (reportOn)
        appendToReport(AlarmReportRecord(row.caption, row.valueText, row.timeText, row.min.text, row.max.text,
                                         row.templ, row.phone, modemOn, sms, now().date()));
    if (picturesOn) emit screenshotWanted();
}

void AlarmState::appendToReport(const QByteArray& bytes)
{
    // The isActive check keeps repeated failures from restarting the timer, which would push each
    // retry further out.
    report(QStringLiteral("отчет тревог"), [&] {
        AlarmResult r = m_report.append(folder, bytes);
        if (!r.ok) {
            r.reason += QStringLiteral("; записей ждут в памяти: %1").arg(m_report.keptCount());
            if (!m_reportRetry.isActive()) m_reportRetry.start();
        }
        return r;
    });
}

void AlarmState::writeKeptReport()
{
    const int kept = m_report.keptCount();
    // If records are kept and writing them fails again, the timer keeps running for another try a
    // second later; otherwise it stops.
    if (kept > 0 && !m_report.writeKept().ok) return;
    m_reportRetry.stop();
    if (kept > 0) qCInfo(lcEngine) << kept << "alarm report entries kept in memory are on disk now";
}

// The held values are walked in current row order and checked against current limits, so a removed
// row is skipped and an edited limit counts. Still out runs the actions with the held stamp; back
// inside only adds a report note. Returns true when any row acted.
bool AlarmState::actOnHeldAlarms()
{
    const QHash<HeldAlarms::Row, HeldAlarms::Held> held = m_held.holdEnded();
    if (held.isEmpty()) return false;
    bool acted = false;
    QStringList told;
    for (int r = 0; r < m_channels.count(); ++r) {
        // Copied, so the actions cannot see the row change under them.
        const ChannelRow row = m_channels.row(r);
        const auto it = held.constFind(HeldAlarms::Row(row.key));
        if (it == held.cend()) continue;
        const LimitCheck check =
            CheckLimits(it->value, row.min.number, row.max.number, row.min.text, row.max.text);
        if (check == LimitCheck::Alarm) {
            told << QStringLiteral("%1 %2 (still out)").arg(row.caption, row.valueText);
            acted = true;
            runActions(row, it->stamp);
        } else if (check == LimitCheck::Inside) {
            told << QStringLiteral("%1 %2 (back inside)").arg(row.caption, row.valueText);
            if (reportOn)
                appendToReport(AlarmReportNote(AlarmBackInsideNote(row.caption, it->outValue, it->outTime,
                                                                   row.min.text, row.max.text, row.valueText),
                                               now()));
        } else {
            told << QStringLiteral("%1 %2 (limits no number)").arg(row.caption, row.valueText);
        }
    }
    qCInfo(lcEngine).noquote() << "hold ended, rows held:" << told.join(QStringLiteral(", "));
    return acted;
}

void AlarmState::endOfPass()
{
    if (cycle().endOfPass()) emit holdStarted();
}

AntiBounce::Tick AlarmState::tick(qint64 gsmTimeMinutes)
{
    const AntiBounce::Tick t = cycle().tick(gsmTimeMinutes);
    if (t.rearmed) {
        emit holdEnded();
        // The rows still out had their actions while armed, as a burst does: the next hold starts
        // at once, so that their next values wait for its end instead of acting twice.
        if (actOnHeldAlarms()) {
            cycle().noteAlarm();
            endOfPass();
        }
    }
    return t;
}

void AlarmState::smsGivenUp(const QString& text)
{
    // With the report off, a given-up SMS is not recorded.
    if (!reportOn) return;
    appendToReport(AlarmReportNote(text, now()));
}
