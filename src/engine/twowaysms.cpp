#include "engine/twowaysms.h"

#include "common/atomicfile.h"
#include "engine/alarmstate.h"
#include "engine/channeltable.h"
#include "engine/enginelog.h"
#include "engine/modemdevice.h"
#include "engine/mqttfeed.h"
#include "modem/ackreply.h"
#include "modem/inbox.h"
#include "modem/outbox.h"
#include "modem/smsaddress.h"
#include "settings/channelfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalBlocker>
#include <QTimer>

namespace {

constexpr std::chrono::seconds kTickEvery{10};
const QString kActing = QString::fromUtf16(Inbox::kActing);
// The longest the inbox is worked on in one go.
constexpr std::chrono::milliseconds kSlice{10};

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

TwoWaySms::~TwoWaySms()
{
    WriterThread* writer = m_modem.writer();
    if (!writer) return;
    // Messages already marked in the inbox are acted on before the gateway stops (quietly: whoever
    // listens is going too), and their verdicts written.
    writer->drain();
    const QSignalBlocker quiet(this);
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    while (!m_pending.isEmpty())
        deal(m_pending.takeFirst());
    writer->drain();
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
    if (!m_restored) restoreState();
}

void TwoWaySms::restoreState()
{
    m_restored = true;
    // Nothing is written before there is something to keep.
    m_savedState = m_desk.openState();
    if (m_alarms.folder.isEmpty()) return;
    const QString path = QDir(m_alarms.folder).filePath(QString::fromUtf16(kStateFile));
    QFile file(path);
    if (!file.exists()) return;
    QString why;
    QByteArray bytes;
    if (!file.open(QIODevice::ReadOnly))
        why = file.errorString();
    else if (file.size() > 16 * 1024 * 1024)
        why = QStringLiteral("too large");
    else
        bytes = file.readAll();
    file.close();
    const auto pinOf = [this](const QString& roster, const QString& number) {
        const std::optional<Roster> r = m_settings.rosterFor(QLatin1Char('@') + roster);
        if (r && !roster.isEmpty())
            for (const RosterEntry& e : r->entries)
                if (sameSmsNumber(e.number, number)) return e.pin;
        return QString();
    };
    if (why.isEmpty() && m_desk.restoreOpenState(bytes, &why, pinOf)) {
        m_savedState = bytes;
        qCInfo(lcEngine).noquote() << "open alarms taken back:" << m_desk.openUnacknowledged()
                                   << "unacknowledged";
        return;
    }
    // A damaged file is set aside for a look, as a damaged channel file is; the desk starts empty.
    QString notMoved;
    const QString aside = channelfile::moveAside(path, now(), &notMoved);
    qCWarning(lcEngine).noquote() << "open alarms file damaged (" + why + "):"
                                  << (aside.isEmpty() ? "left as it is: " + notMoved : "set aside as " + aside);
}

void TwoWaySms::saveState()
{
    if (!m_restored || m_alarms.folder.isEmpty()) return;
    const QByteArray bytes = m_desk.openState();
    if (bytes == m_savedState) return;
    // Written here and now, not on the writer thread: a code or an acknowledgment is on disk
    // before any SMS that tells of it is in the outbox.
    const QString path = QDir(m_alarms.folder).filePath(QString::fromUtf16(kStateFile));
    QString why;
    if (writeFileAtomically(path, bytes, &why, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        m_savedState = bytes;
    else
        qCWarning(lcEngine).noquote() << "open alarms file not written:" << why;
}

void TwoWaySms::write(std::function<void()> job)
{
    if (WriterThread* writer = m_modem.writer())
        writer->post(std::move(job));
    else
        job();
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
    if (effects.joined) {
        apply(effects);
        return SmsStatus::refused(QStringLiteral("тревога уже открыта"));
    }
    emit ackChanged(caption);
    // The code is on disk before the SMS that carries it.
    saveState();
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
    // The inbox is trimmed on the first tick and then once a day.
    Inbox* inbox = m_modem.inbox();
    if (inbox && (!m_lastTrim.isValid() || m_lastTrim.secsTo(now()) >= 24 * 3600)) {
        m_lastTrim = now();
        write([folder = inbox->folder(), at = now().toUTC()] {
            if (const int gone = Inbox::trim(folder, at))
                qCInfo(lcEngine).noquote() << "inbox: files of messages dealt with removed:" << gone;
        });
    }
}

QStringList TwoWaySms::knownNumbers() const
{
    QStringList known;
    for (const Roster& r : m_settings.rosters)
        for (const RosterEntry& e : r.entries)
            known.append(e.number);
    for (int row = 0; row < m_channels.count(); ++row) {
        const QString phone = m_channels.row(row).phone.trimmed();
        if (!phone.startsWith(u'@') && !internationalNumber(phone).isEmpty()) known.append(phone);
    }
    return known;
}

bool TwoWaySms::inOutbox(const AckEffects::Sms& sms, const QDateTime& since) const
{
    const Outbox* outbox = m_modem.outbox();
    if (!outbox) return false;
    const auto same = [&](const OutboxMessage& o) {
        return o.text == sms.text && sameSmsNumber(o.number, sms.number) && o.accepted >= since;
    };
    const QList<OutboxMessage> waiting = outbox->waiting();
    const QList<OutboxMessage> sent = Outbox::sentMessages(outbox->folder());
    return std::any_of(waiting.begin(), waiting.end(), same) || std::any_of(sent.begin(), sent.end(), same);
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
    QList<InboxMessage> ready = inbox->takeReady(now().toUTC());
    // Each message is marked in its files before it is acted on, so a restart after a crash in
    // between never acts on it again. The marks are written on the modem's writer thread, a few
    // messages at a time, and the messages are acted on as their marks are on disk.
    const QString folder = inbox->folder();
    constexpr int kMarkedTogether = 16;
    while (!ready.isEmpty()) {
        const QList<InboxMessage> some = ready.first(std::min<qsizetype>(kMarkedTogether, ready.size()));
        ready.remove(0, some.size());
        m_modem.writer()->post(
            [folder, some] {
                for (const InboxMessage& m : some) {
                    QString why;
                    if (!Inbox::writeVerdict(folder, m, kActing, &why))
                        qCWarning(lcEngine).noquote() << "inbox mark not written:" << why;
                }
            },
            this,
            [this, some] {
                m_pending.append(some);
                queueSlice();
            });
    }
}

void TwoWaySms::queueSlice()
{
    // A timer, not a posted call: the posted calls of one turn are all made in that turn.
    if (!m_sliceTimer) {
        m_sliceTimer = new QTimer(this);
        m_sliceTimer->setSingleShot(true);
        m_sliceTimer->setInterval(0);
        connect(m_sliceTimer, &QTimer::timeout, this, &TwoWaySms::dealSlice);
    }
    if (!m_sliceTimer->isActive()) m_sliceTimer->start();
}

void TwoWaySms::dealSlice()
{
    // A burst is dealt with in slices, one a turn of the event loop, so the form is never held
    // for long.
    QElapsedTimer slice;
    slice.start();
    while (!m_pending.isEmpty()) {
        if (std::chrono::milliseconds(slice.elapsed()) >= kSlice) {
            queueSlice();
            return;
        }
        deal(m_pending.takeFirst());
    }
}

void TwoWaySms::deal(const InboxMessage& m)
{
    QString verdict;
    if (m.report) {
        deliveryReport(m);
        verdict = QStringLiteral("отчет о доставке");
    } else {
        // A message marked as being acted on by a gateway that stopped before its verdict: what
        // it acknowledged is in the open alarms, and only the rest is done now.
        std::optional<AckEffects> done = m.resumed ? m_desk.replyEffect(m.key()) : std::nullopt;
        AckEffects effects;
        if (done) {
            effects = *done;
            effects.audit.prepend(QStringLiteral("входящее от %1 (до перезапуска): %2")
                                      .arg(m.number, MaskAckPin(m.text)));
            // A confirmation the stopped gateway stored already is not stored twice (nor its
            // report line, written before it).
            if (effects.sms.removeIf([&](const AckEffects::Sms& sms) { return inOutbox(sms, m.received); }) > 0)
                effects.reportLines.clear();
        } else {
            m_desk.setKnownNumbers(knownNumbers());
            effects = m_desk.received(SmsSender{m.number, m.numberType}, m.text, now(), m.key());
        }
        apply(effects);
        verdict = effects.verdict;
        if (m.incomplete) verdict += QStringLiteral(" (неполное)");
    }
    if (Inbox* inbox = m_modem.inbox())
        write([folder = inbox->folder(), m, verdict] {
            QString why;
            if (!Inbox::writeVerdict(folder, m, verdict, &why))
                qCWarning(lcEngine).noquote() << "inbox verdict not written:" << why;
        });
    if (m.report) return;
    const Received r{m.received.toLocalTime(), m.number, MaskAckPin(m.text), verdict};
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
    // The sent message's file in the outbox gets the outcome too.
    if (const Outbox* outbox = m_modem.outbox())
        write([folder = outbox->folder(), status] {
            QString why;
            if (!Outbox::addStatusReport(folder, status, &why) && !why.isEmpty())
                qCWarning(lcEngine).noquote() << "status report not added to the outbox:" << why;
        });
}

void TwoWaySms::audit(const QString& line)
{
    // Appended on the writer thread too: an append waits behind the disk's syncs as a sync does.
    write([folder = m_alarms.folder, line, at = now()] {
        const AlarmResult r = WriteAckAudit(folder, line, at);
        if (!r.ok) qCWarning(lcEngine).noquote() << "audit file:" << r.reason;
    });
}

void TwoWaySms::apply(const AckEffects& effects)
{
    // What the SMS below tell (codes, acknowledgments) is on disk first.
    saveState();
    for (const QString& line : effects.audit)
        audit(line);
    for (const QString& line : effects.warnings)
        qCWarning(lcEngine).noquote() << line;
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
    saveState();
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
    if (const std::optional<QString> who = m_desk.acknowledgedByShown(caption))
        return QStringLiteral("подтверждено (%1)").arg(*who);
    if (nobodyNotified(caption)) return QStringLiteral("никто не уведомлен");
    return m_desk.isOpen(caption) ? QStringLiteral("ожидает") : QString();
}
