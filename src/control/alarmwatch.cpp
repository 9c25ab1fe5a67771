// The alarm state's widgets: switches, hold indicator, countdown and screenshots.
#include "control/alarmwatch.h"

#include "alarm/alarmpicture.h"
#include "engine/alarmstate.h"
#include "ui/widgets.h"

#include <QCheckBox>
#include <QLabel>
#include <QSpinBox>
#include <QTimer>

namespace {

const QColor IndicatorArmed(Qt::white);
const QColor IndicatorWaiting(0, 255, 0);

} // namespace

// The public references alias the state's anti-bounce fields: writes through them change the state
// itself, and they are valid only while state lives.
AlarmWatch::AlarmWatch(ControlContext& context, AlarmState& state, const AlarmWatchWidgets& w)
    : AlarmArmed(state.antiBounce().armed), AlarmSeen(state.antiBounce().seen),
      AntiBounceTicks(state.antiBounce().ticks), m_context(context), m_state(state), m_w(w)
{
    // Each flag takes the box's current state once and then follows every toggle; the box as
    // context ends the connection when the box is destroyed.
    const auto bind = [](QCheckBox* box, bool& flag) {
        flag = box->isChecked();
        QObject::connect(box, &QCheckBox::toggled, box, [&flag](bool on) { flag = on; });
    };
    bind(m_w.en_avar, m_state.reportOn);
    bind(m_w.en_pics, m_state.picturesOn);
    bind(m_w.en_gsm, m_state.smsOn);
    // sendSms is read at call time, so it can be set after construction; while it is empty the
    // state gets a default SmsStatus.
    m_state.clock = [this] { return m_context.now(); };
    m_state.sendSms = [this](const QString& number, const QString& text) {
        return sendSms ? sendSms(number, text) : SmsStatus{};
    };
    // tmr_gsm as context ties these connections to the timer's life. The indicator turns green in
    // any case, but the countdown starts only when the context allows timers.
    QObject::connect(&m_state, &AlarmState::holdStarted, m_w.tmr_gsm, [this] {
        m_w.ind_sms->setBrushColor(IndicatorWaiting);
        if (m_context.startTimers()) m_w.tmr_gsm->start();
    });
    QObject::connect(&m_state, &AlarmState::holdEnded, m_w.tmr_gsm, [this] {
        m_w.ind_sms->setBrushColor(IndicatorArmed);
        m_w.tmr_gsm->stop();
    });
    QObject::connect(&m_state, &AlarmState::actionFailed, m_w.tmr_gsm,
                     [this](const QString& text) { m_context.showFailure(text); });
    // A failure reported in the result and one thrown both go to showFailure, so neither leaves
    // the slot.
    QObject::connect(&m_state, &AlarmState::screenshotWanted, m_w.tmr_gsm, [this] {
        const QString action = QStringLiteral("снимок экрана");
        try {
            const AlarmResult r =
                TakeAlarmScreenshot(m_context.hostFolder + QString::fromLatin1(PictureFolderName),
                                    [this] { return m_context.now(); });
            if (!r.ok) m_context.showFailure(action + QStringLiteral(": ") + r.reason);
        } catch (const std::exception& e) {
            m_context.showFailure(action + QStringLiteral(": ") + QString::fromLocal8Bit(e.what()));
        }
    });
}

void AlarmWatch::limitsEdited()
{
    m_state.limitsEdited();
}

void AlarmWatch::stop()
{
    m_w.tmr_gsm->stop();
}

void AlarmWatch::alarmCheck(int r, qint32 value, const QDateTime& time)
{
    m_state.alarmCheck(r, value, time);
}

void AlarmWatch::endOfPass()
{
    m_state.endOfPass();
}

void AlarmWatch::tmr_gsmTimer()
{
    const AntiBounce::Tick t = m_state.tick(m_w.gsm_time->value());
    m_w.ind_wait->setText(t.text);
}

void AlarmWatch::gsm_timeChange()
{
    m_state.gsmTimeChanged();
}

void AlarmWatch::smsGivenUp(const QString& text)
{
    m_state.smsGivenUp(text);
}
