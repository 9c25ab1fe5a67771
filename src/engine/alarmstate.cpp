#include "engine/alarmstate.h"

#include "engine/enginelog.h"

AlarmState::AlarmState(ChannelTable& channels, QObject* parent) : QObject(parent), m_channels(channels)
{
    connect(&m_channels, &ChannelTable::rowAboutToBeRemoved, this,
            [this](int row) { m_run.forget(AlarmRun::Row(m_channels.row(row).key)); });
}

LimitCheck AlarmState::check(int row, qint32 value, QString* reason) const
{
    const ChannelRow& r = m_channels.row(row);
    return CheckLimits(value, r.min.number, r.max.number, r.min.text, r.max.text, reason);
}

void AlarmState::alarmCheck(int r, qint32 value, const QDateTime& time)
{
    if (r < 0 || r >= m_channels.count()) return;
    const ChannelRow& row = m_channels.row(r);
    QString reason;
    const LimitCheck check =
        CheckLimits(value, row.min.number, row.max.number, row.min.text, row.max.text, &reason);
    if (check == LimitCheck::Failed) {
        qCDebug(lcEngine).noquote() << "alarm check of row" << r << "skipped:" << reason;
        return;
    }
    const bool out = check == LimitCheck::Alarm;
    if (out) cycle().noteAlarm();
    const bool act = m_run.valueChecked(AlarmRun::Row(row.key), out, m_cycle.armed, value, time,
                                        row.valueText, row.timeText);
    if (!out) return;
    if (!act) {
        // during a hold, or the row had its actions while the alarms kept coming
        qCDebug(lcEngine).noquote() << "alarm held back:" << row.caption << row.valueText;
        return;
    }
    qCInfo(lcEngine).noquote() << "alarm:" << row.caption << row.valueText;
    const ChannelRow acting = row; // the actions below must not see the row change under them
    runActions(acting, time);
}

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
    const bool modemOn = smsOn;
    // The SMS is stored first, so that the report tells what became of it.
    SmsStatus sms;
    if (modemOn && row.checked) {
        report(QStringLiteral("SMS"), [&] {
            if (notifySms)
                sms = notifySms(row, AlarmSmsText(time, row.templ));
            else if (sendSms)
                sms = sendSms(row.phone, AlarmSmsText(time, row.templ));
            return AlarmResult{};
        });
    }
    if (reportOn) {
        report(QStringLiteral("отчет тревог"), [&] {
            return WriteAlarmReport(folder, row.caption, row.valueText, row.timeText, row.min.text,
                                    row.max.text, row.templ, row.phone, modemOn, sms, now().date());
        });
    }
    if (picturesOn) emit screenshotWanted();
}

void AlarmState::actOnHeldAlarms(bool quiet)
{
    const QHash<AlarmRun::Row, AlarmRun::Held> held = m_run.holdEnded(quiet);
    if (held.isEmpty()) return;
    for (int r = 0; r < m_channels.count(); ++r) {
        const ChannelRow row = m_channels.row(r);
        const auto it = held.constFind(AlarmRun::Row(row.key));
        if (it == held.cend()) continue;
        const LimitCheck check =
            CheckLimits(it->value, row.min.number, row.max.number, row.min.text, row.max.text);
        if (check == LimitCheck::Alarm) {
            qCInfo(lcEngine).noquote() << "alarm after the hold:" << row.caption << row.valueText;
            cycle().noteAlarm(); // a burst like any other: the next pass starts a hold
            m_run.actionsRan(it.key());
            runActions(row, it->stamp);
        } else if (check == LimitCheck::Inside) {
            const QString note = AlarmBackInsideNote(row.caption, it->outValue, it->outTime, row.min.text,
                                                     row.max.text, row.valueText);
            qCInfo(lcEngine).noquote() << note;
            if (reportOn)
                report(QStringLiteral("отчет тревог"),
                       [&] { return WriteAlarmReportNote(folder, note, now()); });
        }
    }
}

void AlarmState::endOfPass()
{
    if (cycle().endOfPass()) emit holdStarted();
}

AntiBounce::Tick AlarmState::tick(qint64 gsmTimeMinutes)
{
    const bool seenDuringHold = m_cycle.seen;
    const AntiBounce::Tick t = cycle().tick(gsmTimeMinutes);
    if (t.rearmed) {
        emit holdEnded();
        actOnHeldAlarms(!seenDuringHold);
    }
    return t;
}

void AlarmState::smsGivenUp(const QString& text)
{
    if (!reportOn) return;
    report(QStringLiteral("отчет тревог"), [&] { return WriteAlarmReportNote(folder, text, now()); });
}
