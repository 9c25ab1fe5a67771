#include "engine/twowaysms.h"

#include "engine/alarmstate.h"
#include "engine/channeltable.h"
#include "engine/enginelog.h"
#include "engine/modemdevice.h"
#include "engine/mqttfeed.h"
#include "modem/inbox.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

constexpr std::chrono::seconds kTickEvery{10};
// The verdict of a message being acted on, kept if the gateway stops before its real verdict.
const QString kActing = QStringLiteral("обрабатывается");
// The longest the inbox is worked on in one go.
constexpr std::chrono::milliseconds kSlice{20};

} // namespace

TwoWaySms::TwoWaySms(ChannelTable& channels, AlarmState& alarms, ModemDevice& modem,
                     std::function<QDateTime()> clock, QObject* parent)
    : QObject(parent), m_channels(channels), m_alarms(alarms), m_modem(modem), m_now(std::move(clock))
{
    connect(&m_modem, &ModemDevice::inboxReady, this, &TwoWaySms::takeInbox);
    connect(&m_modem, &ModemDevice::smsGivenUpTo, this, [this](const QString& number, const QString& text) {
        apply(m_desk.failed(number, text, now()));
    });
}

void TwoWaySms::configure(const GatewaySettings::Ack& settings)
{
    m_settings = settings;
    m_desk.setOptions(settings.options());
    QStringList known;
    for (const Roster& r : settings.rosters)
        for (const RosterEntry& e : r.entries)
            known.append(e.number);
    m_desk.setKnownNumbers(known);
}

void TwoWaySms::startTimer()
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setInterval(kTickEvery);
        connect(m_timer, &QTimer::timeout, this, &TwoWaySms::tick);
    }
    m_timer->start();
}

SmsStatus TwoWaySms::notify(const QString& caption, const QString& phoneCell, const QString& text)
{
    const std::optional<Roster> roster = m_settings.rosterFor(phoneCell);
    if (!roster || roster->entries.isEmpty()) {
        AckEffects none;
        const QString line =
            QStringLiteral("никто не уведомлен: канал %1 (список %2 не найден)").arg(caption, phoneCell);
        none.reportLines.append(line);
        none.audit.append(line);
        none.unnotified.append(caption);
        m_noRoster.insert(caption);
        apply(none);
        return SmsStatus::refused(QStringLiteral("список дежурных не найден"));
    }
    m_noRoster.remove(caption);
    AckEffects effects = m_desk.open(caption, text, *roster, now());
    emit ackChanged(caption);
    // The first SMS is the record's; the rest is carried out as any step.
    SmsStatus first;
    if (!effects.sms.isEmpty()) {
        const AckEffects::Sms sms = effects.sms.takeFirst();
        first = m_modem.sendSms(sms.number, sms.text);
        if (first.kind == SmsStatus::Kind::Refused)
            effects.append(m_desk.failed(sms.number, sms.text, now()));
    }
    apply(effects);
    return first;
}

void TwoWaySms::tick()
{
    apply(m_desk.tick(now(), [this](const QString& caption) { return stillOut(caption); }));
    takeInbox();
}

bool TwoWaySms::stillOut(const QString& caption) const
{
    const QList<int>& rows = m_channels.rowsWithCaption(caption);
    return std::any_of(rows.begin(), rows.end(),
                       [this](int r) { return m_alarms.isOut(r, m_channels.row(r).value); });
}

void TwoWaySms::takeInbox()
{
    Inbox* inbox = m_modem.inbox();
    if (!inbox) return;
    m_pending.append(inbox->takeReady(now().toUTC()));
    // A burst is dealt with in slices, so the event loop (the form) is never held for long.
    QElapsedTimer slice;
    slice.start();
    while (!m_pending.isEmpty()) {
        if (std::chrono::milliseconds(slice.elapsed()) >= kSlice) {
            if (!m_sliceQueued) {
                m_sliceQueued = true;
                QTimer::singleShot(0, this, [this] {
                    m_sliceQueued = false;
                    takeInbox();
                });
            }
            return;
        }
        deal(*inbox, m_pending.takeFirst());
    }
}

void TwoWaySms::deal(Inbox& inbox, const InboxMessage& m)
{
    QString why;
    // Marked before it is acted on: a restart after a crash in between never acts on it again.
    if (!inbox.setVerdict(m, kActing, &why))
        qCWarning(lcEngine).noquote() << "inbox mark not written:" << why;
    QString verdict;
    if (m.report) {
        deliveryReport(m);
        verdict = QStringLiteral("отчет о доставке");
    } else {
        const AckEffects effects = m_desk.received(m.number, m.text, now());
        apply(effects);
        verdict = effects.verdict;
        if (m.incomplete) verdict += QStringLiteral(" (неполное)");
    }
    if (!inbox.setVerdict(m, verdict, &why))
        qCWarning(lcEngine).noquote() << "inbox verdict not written:" << why;
    if (m.report) return;
    const Received r{m.received.toLocalTime(), m.number, m.text, verdict};
    m_received.append(r);
    emit messageReceived(r);
}

void TwoWaySms::deliveryReport(const InboxMessage& m)
{
    const SmsStatusReport& status = *m.status;
    const std::optional<ModemDevice::SentPart> part = m_modem.sentPart(status.reference);
    const QString to = part ? part->number : m.number;
    if (status.delivered()) {
        audit(QStringLiteral("доставлено %1 (%2)")
                  .arg(to, status.discharged.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"))));
    } else if (status.final()) {
        audit(QStringLiteral("не доставлено %1: отказ сети, статус %2").arg(to).arg(status.status));
        if (part) apply(m_desk.failed(part->number, part->text, now()));
    } else {
        audit(QStringLiteral("доставка %1 задерживается, статус %2").arg(to).arg(status.status));
    }
    qCInfo(lcEngine).noquote() << "status report for message" << status.reference << "status"
                               << status.status;
}

void TwoWaySms::audit(const QString& line)
{
    const AlarmResult r = WriteAckAudit(m_alarms.folder, line, now());
    if (!r.ok) qCWarning(lcEngine).noquote() << "audit file:" << r.reason;
}

void TwoWaySms::apply(const AckEffects& effects)
{
    for (const QString& line : effects.audit)
        audit(line);
    if (m_alarms.reportOn) {
        for (const QString& line : effects.reportLines) {
            const AlarmResult r = WriteAlarmReportNote(m_alarms.folder, line, now());
            if (!r.ok) qCWarning(lcEngine).noquote() << "alarm report:" << r.reason;
        }
    }
    for (const AckEffects::Sms& sms : effects.sms) {
        const SmsStatus status = m_modem.sendSms(sms.number, sms.text);
        if (status.kind == SmsStatus::Kind::Refused && sms.alarm != 0)
            apply(m_desk.failed(sms.number, sms.text, now()));
    }
    for (const QString& caption : effects.unnotified) {
        emit unnotified(caption);
        emit ackChanged(caption);
    }
    for (const QString& caption : effects.acked) {
        emit acknowledged(caption, m_desk.acknowledgedBy(caption).value_or(QString()));
        emit ackChanged(caption);
    }
    const int open = m_desk.openUnacknowledged();
    if (open != m_lastOpen) {
        m_lastOpen = open;
        emit openChanged(open);
    }
}

bool TwoWaySms::acknowledgeRow(int channelRow, const QString& user, QString* reason)
{
    if (channelRow < 0 || channelRow >= m_channels.count()) {
        if (reason) *reason = QStringLiteral("нет канала");
        return false;
    }
    const QString who = user.isEmpty() ? QStringLiteral("веб-страница") : QStringLiteral("веб %1").arg(user);
    const AckEffects effects = m_desk.acknowledge(m_channels.row(channelRow).caption, who);
    apply(effects);
    if (reason) *reason = effects.verdict;
    return !effects.acked.isEmpty();
}

void TwoWaySms::publishTo(MqttFeed& feed)
{
    feed.setAckSource([this](const QString& caption) {
        const std::optional<QString> by = m_desk.acknowledgedBy(caption);
        return MqttFeed::AckMetric{by.has_value(), by.value_or(QString()), nobodyNotified(caption)};
    });
    connect(this, &TwoWaySms::ackChanged, &feed, &MqttFeed::ackChanged);
}

QString TwoWaySms::ackState(const QString& caption) const
{
    if (const std::optional<QString> who = m_desk.acknowledgedBy(caption))
        return QStringLiteral("подтверждено (%1)").arg(*who);
    if (nobodyNotified(caption)) return QStringLiteral("никто не уведомлен");
    return m_desk.isOpen(caption) ? QStringLiteral("ожидает") : QString();
}
