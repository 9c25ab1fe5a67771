// The alarm cycle: limit checks, alarm actions and the anti-bounce countdown.
#include "control/alarmwatch.h"

#include "alarm/alarmpicture.h"
#include "common/applog.h"
#include "opc/channels.h"
#include "ui/reportview.h"
#include "ui/widgets.h"

#include <QCheckBox>
#include <QLabel>
#include <QSpinBox>
#include <QTimer>

namespace {

const QColor IndicatorArmed(Qt::white);
const QColor IndicatorWaiting(0, 255, 0);

// Runs one alarm action in its own guard, so that a failure never stops the actions after it; a
// failure shows in the status strip with its reason and goes to the log.
template <class F> void runAction(const ControlContext& context, const QString& action, F&& f)
{
    auto fail = [&](const QString& reason) { context.showFailure(action + QStringLiteral(": ") + reason); };
    try {
        const AlarmResult r = f();
        if (!r.ok) fail(r.reason);
    } catch (const std::exception& e) {
        fail(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        fail(QStringLiteral("unknown error"));
    }
}

} // namespace

AlarmWatch::AlarmWatch(ControlContext& context, const AlarmWatchWidgets& w)
    : m_context(context), m_w(w), m_list(w.chann->list())
{
    m_list->onRowRemoved = [this](ReportRow* row) { m_run.forget(AlarmRun::Row(row)); };
}

AlarmWatch::~AlarmWatch()
{
    if (m_list) m_list->onRowRemoved = nullptr;
}

AntiBounce AlarmWatch::cycle()
{
    return AntiBounce(AlarmArmed, AlarmSeen, AntiBounceTicks);
}

void AlarmWatch::limitsEdited()
{
    cycle().clearSeen();
}

void AlarmWatch::stop()
{
    m_w.tmr_gsm->stop();
}

void AlarmWatch::alarmCheck(int r, qint32 value, const QDateTime& time)
{
    using namespace channels;
    ReportRow* row = m_w.chann->list()->row(r);
    if (!row) return;
    const QStringList sub = row->sub; // the actions below must not see the row change under them
    QString reason;
    const LimitCheck check = CheckLimits(value, sub.value(ChMin), sub.value(ChMax), &reason);
    if (check == LimitCheck::Failed) {
        qCDebug(lcGateway).noquote() << "alarm check of row" << r << "skipped:" << reason;
        return;
    }
    const bool out = check == LimitCheck::Alarm;
    if (out) cycle().noteAlarm();
    const bool act = m_run.valueChecked(AlarmRun::Row(row), out, AlarmArmed, value, time, sub.value(ChValue),
                                        sub.value(ChTime));
    if (!out) return;
    if (!act) {
        // during a hold, or the row had its actions while the alarms kept coming
        qCDebug(lcGateway).noquote() << "alarm held back:" << row->caption << sub.value(ChValue);
        return;
    }
    qCInfo(lcGateway).noquote() << "alarm:" << row->caption << sub.value(ChValue);
    runActions(*row, sub, time);
}

void AlarmWatch::runActions(const ReportRow& row, const QStringList& sub, const QDateTime& time)
{
    using namespace channels;
    const QString caption = row.caption;
    const bool checked = row.checked;
    const QString number = sub.value(ChNumber);
    const bool modemOn = m_w.en_gsm->isChecked();
    // The SMS is stored first, so that the report tells what became of it.
    SmsStatus sms;
    if (modemOn && checked) {
        runAction(m_context, QStringLiteral("SMS"), [&] {
            if (sendSms) sms = sendSms(number, AlarmSmsText(time, sub.value(ChTemplate)));
            return AlarmResult{};
        });
    }
    if (m_w.en_avar->isChecked()) {
        runAction(m_context, QStringLiteral("отчет тревог"), [&] {
            return WriteAlarmReport(m_context.hostFolder, caption, sub.value(ChValue), sub.value(ChTime),
                                    sub.value(ChMin), sub.value(ChMax), sub.value(ChTemplate), number,
                                    modemOn, sms, m_context.now().date());
        });
    }
    if (m_w.en_pics->isChecked()) {
        runAction(m_context, QStringLiteral("снимок экрана"), [&] {
            return TakeAlarmScreenshot(m_context.hostFolder + QString::fromLatin1(PictureFolderName),
                                       [this] { return m_context.now(); });
        });
    }
}

void AlarmWatch::actOnHeldAlarms(bool quiet)
{
    using namespace channels;
    const QHash<AlarmRun::Row, AlarmRun::Held> held = m_run.holdEnded(quiet);
    if (held.isEmpty() || !m_list) return;
    for (int r = 0; r < m_list->count(); ++r) {
        const ReportRow* row = m_list->row(r);
        const auto it = held.constFind(AlarmRun::Row(row));
        if (it == held.cend()) continue;
        const QStringList sub = row->sub;
        const LimitCheck check = CheckLimits(it->value, sub.value(ChMin), sub.value(ChMax));
        if (check == LimitCheck::Alarm) {
            qCInfo(lcGateway).noquote() << "alarm after the hold:" << row->caption << sub.value(ChValue);
            cycle().noteAlarm(); // a burst like any other: the next pass starts a hold
            m_run.actionsRan(it.key());
            runActions(*row, sub, it->stamp);
        } else if (check == LimitCheck::Inside) {
            const QString note = AlarmBackInsideNote(row->caption, it->outValue, it->outTime,
                                                     sub.value(ChMin), sub.value(ChMax), sub.value(ChValue));
            qCInfo(lcGateway).noquote() << note;
            if (m_w.en_avar->isChecked()) {
                runAction(m_context, QStringLiteral("отчет тревог"),
                          [&] { return WriteAlarmReportNote(m_context.hostFolder, note, m_context.now()); });
            }
        }
    }
}

void AlarmWatch::endOfPass()
{
    if (!cycle().endOfPass()) return;
    m_w.ind_sms->setBrushColor(IndicatorWaiting);
    if (m_context.startTimers()) m_w.tmr_gsm->start();
}

void AlarmWatch::tmr_gsmTimer()
{
    const bool seenDuringHold = AlarmSeen;
    const AntiBounce::Tick t = cycle().tick(m_w.gsm_time->value());
    m_w.ind_wait->setText(t.text);
    if (t.rearmed) {
        m_w.ind_sms->setBrushColor(IndicatorArmed);
        m_w.tmr_gsm->stop();
        actOnHeldAlarms(!seenDuringHold);
    }
}

void AlarmWatch::gsm_timeChange()
{
    cycle().gsmTimeChanged();
}

void AlarmWatch::smsGivenUp(const QString& text)
{
    if (!m_w.en_avar->isChecked()) return;
    runAction(m_context, QStringLiteral("отчет тревог"),
              [&] { return WriteAlarmReportNote(m_context.hostFolder, text, m_context.now()); });
}
