// The alarm cycle: limit checks, alarm actions and the anti-bounce countdown.
#include "control/alarmwatch.h"

#include "alarm/alarmcycle.h"
#include "alarm/alarmpicture.h"
#include "alarm/alarmreport.h"
#include "common/applog.h"
#include "modem/smsaddress.h"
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

AlarmWatch::AlarmWatch(ControlContext& context, const AlarmWatchWidgets& w) : m_context(context), m_w(w) {}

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
    if (check == LimitCheck::Inside) return;

    const QString number = sub.value(ChNumber);
    const QString text = AlarmSmsText(time, sub.value(ChTemplate));
    cycle().noteAlarm();
    const bool modemOn = m_w.en_gsm->isChecked();
    const bool smsQueued = modemOn && AlarmArmed && row->checked && isSmsNumber(number);
    if (AlarmArmed)
        qCInfo(lcGateway).noquote() << "alarm:" << row->caption << sub.value(ChValue);
    else // during the anti-bounce interval every out-of-limit value comes here
        qCDebug(lcGateway).noquote() << "alarm held back:" << row->caption << sub.value(ChValue);

    if (m_w.en_avar->isChecked() && AlarmArmed) {
        runAction(m_context, QStringLiteral("отчет тревог"), [&] {
            return WriteAlarmReport(m_context.hostFolder, row->caption, sub.value(ChValue), sub.value(ChTime),
                                    sub.value(ChMin), sub.value(ChMax), sub.value(ChTemplate), number,
                                    modemOn, smsQueued, m_context.now().date());
        });
    }
    if (m_w.en_pics->isChecked() && AlarmArmed) {
        runAction(m_context, QStringLiteral("снимок экрана"), [&] {
            return TakeAlarmScreenshot(m_context.hostFolder + QString::fromLatin1(PictureFolderName),
                                       [this] { return m_context.now(); });
        });
    }
    if (modemOn && AlarmArmed && row->checked) {
        runAction(m_context, QStringLiteral("SMS"), [&] {
            if (sendSms) sendSms(number, text);
            return AlarmResult{};
        });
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
    const AntiBounce::Tick t = cycle().tick(m_w.gsm_time->value());
    m_w.ind_wait->setText(t.text);
    if (t.rearmed) {
        m_w.ind_sms->setBrushColor(IndicatorArmed);
        m_w.tmr_gsm->stop();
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
