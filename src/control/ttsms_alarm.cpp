// The alarm cycle on the form: the limit check of a channel row with its actions (report, screenshot,
// SMS), the end of pass, and the anti-bounce countdown.
#include "ttsms.h"

#include "alarmcycle.h"
#include "alarmpicture.h"
#include "alarmreport.h"
#include "applog.h"
#include "channels.h"

namespace {

const QColor IndicatorArmed(Qt::white);
const QColor IndicatorWaiting(0, 255, 0);

AntiBounce cycleOf(TTSMS& form)
{
    return AntiBounce(form.AlarmArmed, form.AlarmSeen, form.AntiBounceTicks);
}

// Shows a failed alarm action in the status strip (the whole reason as its tool tip) and logs it.
void showAlarmFailure(TTSMS& form, const QString& action, const QString& reason)
{
    const QString text = action + QStringLiteral(": ") + reason;
    form.sb1->setText(text);
    form.sb1->setToolTip(text);
    qCWarning(lcGateway).noquote() << "alarm" << text;
}

// Runs one alarm action in its own guard, so that a failure never stops the actions after it.
template <class F> void runAction(TTSMS& form, const QString& action, F&& f)
{
    try {
        const AlarmResult r = f();
        if (!r.ok) showAlarmFailure(form, action, r.reason);
    } catch (const std::exception& e) {
        showAlarmFailure(form, action, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        showAlarmFailure(form, action, QStringLiteral("unknown error"));
    }
}

} // namespace

void TTSMS::AlarmCheck(int r, qint32 value, const QDateTime& time)
{
    using namespace channels;
    ReportRow* row = chann->list()->row(r);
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
    cycleOf(*this).noteAlarm();
    const bool modemOn = en_gsm->isChecked();
    const bool smsQueued = modemOn && AlarmArmed && row->checked && IsSmsNumber(number);
    if (AlarmArmed)
        qCInfo(lcGateway).noquote() << "alarm:" << row->caption << sub.value(ChValue);
    else // during the anti-bounce interval every out-of-limit value comes here
        qCDebug(lcGateway).noquote() << "alarm held back:" << row->caption << sub.value(ChValue);

    if (en_avar->isChecked() && AlarmArmed) {
        runAction(*this, QStringLiteral("отчет тревог"), [&] {
            return WriteAlarmReport(hostFolder, row->caption, sub.value(ChValue), sub.value(ChTime),
                                    sub.value(ChMin), sub.value(ChMax), sub.value(ChTemplate), number,
                                    modemOn, smsQueued, now().date());
        });
    }
    if (en_pics->isChecked() && AlarmArmed) {
        runAction(*this, QStringLiteral("снимок экрана"), [&] {
            return TakeAlarmScreenshot(hostFolder + QString::fromLatin1(PictureFolderName),
                                       [this] { return now(); });
        });
    }
    if (modemOn && AlarmArmed && row->checked) {
        runAction(*this, QStringLiteral("SMS"), [&] {
            SendSms(number, text);
            return AlarmResult{};
        });
    }
}

void TTSMS::EndOfPass()
{
    if (!cycleOf(*this).endOfPass()) return;
    ind_sms->setBrushColor(IndicatorWaiting);
    if (m_startTimers) tmr_gsm->start();
}

void TTSMS::tmr_gsmTimer()
{
    const AntiBounce::Tick t = cycleOf(*this).tick(gsm_time->value());
    ind_wait->setText(t.text);
    if (t.rearmed) {
        ind_sms->setBrushColor(IndicatorArmed);
        tmr_gsm->stop();
    }
}

void TTSMS::gsm_timeChange()
{
    cycleOf(*this).gsmTimeChanged();
}
