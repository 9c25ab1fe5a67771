/*
 * Keeps every alarm with the notices sent for it, and turns each event into an AckEffects that the
 * caller carries out. open() starts an alarm and tellNext() sends its first notice with a fresh
 * code; tick() walks the roster on and expires codes; received() matches a reply's code to a
 * notice for that sender and either acknowledges the alarm or counts a wrong try; failed() moves
 * the roster on after a non-delivery. openState() and restoreOpenState() carry open alarms across
 * a restart.
 */
#include "alarm/ackdesk.h"

#include "modem/ackreply.h"
#include "modem/pdu.h"
#include "modem/smsaddress.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>

namespace {

// Closed alarms kept so that a late reply is told its code expired.
constexpr int kClosedKept = 200;
// The longest STATUS answer, in SMS.
constexpr int kStatusParts = 4;

// Names compare case-insensitively and numbers in order through sameSmsNumber(); PINs, delay and
// rounds are not compared, so a change to those alone still joins the open alarm.
bool sameRoster(const Roster& a, const Roster& b)
{
    if (a.name.compare(b.name, Qt::CaseInsensitive) != 0 || a.entries.size() != b.entries.size()) return false;
    for (int i = 0; i < a.entries.size(); ++i)
        if (!sameSmsNumber(a.entries[i].number, b.entries[i].number)) return false;
    return true;
}

// Keys of m_lastRefusal and m_wrongTries, so that two spellings of one number share one counter; a
// number with no international form stays as it is.
QString numberKey(const QString& number)
{
    const QString n = internationalNumber(number);
    return n.isEmpty() ? number : n;
}

// QDateTime::addSecs() takes seconds.
qint64 seconds(std::chrono::minutes m)
{
    return std::chrono::duration_cast<std::chrono::seconds>(m).count();
}

} // namespace

// Lists are concatenated; a later verdict only replaces an earlier one when it is not empty.
void AckEffects::append(const AckEffects& other)
{
    sms += other.sms;
    reportLines += other.reportLines;
    audit += other.audit;
    unnotified += other.unnotified;
    acked += other.acked;
    warnings += other.warnings;
    if (!other.verdict.isEmpty()) verdict = other.verdict;
    joined = joined || other.joined;
}

AckDesk::AckDesk(AckOptions options, std::function<int()> random)
    : m_options(std::move(options)), m_random(std::move(random))
{
}

// With the default suffix " Код: NNNN" and code "0427", "Авария" becomes "Авария Код: 0427"; a
// suffix without NNNN gets the code at its end.
QString AckDesk::withCode(const QString& text, const QString& code) const
{
    QString suffix = m_options.suffix;
    if (suffix.contains(QLatin1String("NNNN")))
        suffix.replace(QLatin1String("NNNN"), code);
    else
        suffix += code;
    return text + suffix;
}

// A code counts as in use when any notice of any held alarm carries it, closed and expired ones
// included, so a late reply cannot reach the wrong alarm.
QString AckDesk::newCode() const
{
    auto inUse = [this](const QString& code) {
        return std::any_of(m_alarms.begin(), m_alarms.end(), [&](const Alarm& a) {
            return std::any_of(a.notices.begin(), a.notices.end(),
                               [&](const Notice& n) { return n.code == code; });
        });
    };
    QString code;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int n = m_random ? m_random() : int(QRandomGenerator::global()->bounded(10000));
        // The double modulo keeps test values in 0..9999: -1 gives 9999, 12345 gives 2345; padding
        // turns 7 into "0007". After 1000 draws the last one is kept.
        code = QStringLiteral("%1").arg(((n % 10000) + 10000) % 10000, 4, 10, QLatin1Char('0'));
        if (!inUse(code)) break;
    }
    return code;
}

// Only the caption's newest alarm that is not closed is looked at: when it is acknowledged or for
// another roster, the search stops and a new alarm starts.
AckEffects AckDesk::open(const QString& caption, const QString& text, const Roster& roster,
                         const QDateTime& now)
{
    AckEffects out;
    for (auto it = m_alarms.rbegin(); it != m_alarms.rend(); ++it) {
        if (it->caption != caption || it->closed) continue;
        if (it->acked || !sameRoster(it->roster, roster)) break;
        // Still open for the same people: its codes, expiry and roster do the telling.
        it->text = text;
        out.joined = true;
        out.audit.append(QStringLiteral("тревога присоединена к открытой: канал %1").arg(caption));
        return out;
    }
    Alarm a;
    a.id = m_nextId++;
    a.caption = caption;
    a.text = text;
    a.roster = roster;
    a.expires = now.addSecs(seconds(m_options.hold));
    tellNext(a, now, out);
    m_alarms.append(a);
    return out;
}

// With two entries and two rounds, steps() is 4 and steps 0..3 tell entries 0, 1, 0, 1. Past the
// last step nextStep is cleared so tick() stops escalating; an empty roster has zero steps and
// returns here before the modulo.
void AckDesk::tellNext(Alarm& a, const QDateTime& now, AckEffects& out)
{
    if (a.step >= steps(a)) {
        a.nextStep = {};
        // A channel's own number is told once; a roster that ran out with nobody answering is news.
        if (!a.roster.name.isEmpty() && !a.unnotified) giveUp(a, QStringLiteral("никто не подтвердил"), out);
        return;
    }
    const RosterEntry& entry = a.roster.entries.at(a.step % a.roster.entries.size());
    Notice n{entry.number, entry.pin, newCode(), {}, now};
    n.text = withCode(a.text, n.code);
    out.sms.append({n.number, n.text, a.id});
    out.audit.append(QStringLiteral("уведомление %1: канал %2, код %3").arg(n.number, a.caption, n.code));
    // The first notice is no escalation; only later steps go into the report.
    if (a.step > 0)
        out.reportLines.append(QStringLiteral("эскалация: канал %1, уведомлен %2").arg(a.caption, n.number));
    a.notices.append(n);
    ++a.step;
    a.nextStep = now.addSecs(seconds(a.roster.delay));
}

// Setting unnotified keeps the same alarm from being reported as untold again until tick() tells
// it anew.
void AckDesk::giveUp(Alarm& a, const QString& why, AckEffects& out)
{
    a.unnotified = true;
    out.unnotified.append(a.caption);
    const QString line = QStringLiteral("никто не уведомлен: канал %1 (%2)").arg(a.caption, why);
    out.reportLines.append(line);
    out.audit.append(line);
}

// Expiry is checked before escalation, so an expired alarm is never escalated on the same tick.
AckEffects AckDesk::tick(const QDateTime& now, const std::function<bool(const QString&)>& stillOut)
{
    AckEffects out;
    for (Alarm& a : m_alarms) {
        if (a.closed) continue;
        if (now >= a.expires) {
            const QString line = QStringLiteral("код истек: канал %1").arg(a.caption);
            out.reportLines.append(line);
            out.audit.append(line);
            // Old notices stay, marked expired, so a reply with their code is told it is out of
            // date.
            if (stillOut && stillOut(a.caption)) {
                // Still out of its limits: told again from the start, with new codes.
                for (Notice& n : a.notices)
                    n.expired = true;
                a.acked = false;
                a.ackedBy.clear();
                a.unnotified = false;
                a.step = 0;
                a.expires = now.addSecs(seconds(m_options.hold));
                tellNext(a, now, out);
            } else {
                a.closed = true;
            }
            continue;
        }
        if (!a.acked && a.nextStep.isValid() && now >= a.nextStep) tellNext(a, now, out);
    }
    // Only so many closed ones are kept.
    int closed =
        int(std::count_if(m_alarms.begin(), m_alarms.end(), [](const Alarm& a) { return a.closed; }));
    // m_alarms is in the order alarms were opened, so the oldest closed ones go first.
    for (auto it = m_alarms.begin(); it != m_alarms.end() && closed > kClosedKept;) {
        if (it->closed) {
            it = m_alarms.erase(it);
            --closed;
        } else {
            ++it;
        }
    }
    return out;
}

// The text identifies the notice, since each carries its own code; only the first matching notice
// in an open alarm is handled per call.
AckEffects AckDesk::failed(const QString& number, const QString& text, const QDateTime& now)
{
    AckEffects out;
    for (Alarm& a : m_alarms) {
        if (a.closed) continue;
        for (int i = 0; i < a.notices.size(); ++i) {
            Notice& n = a.notices[i];
            if (n.failed || n.text != text || !sameSmsNumber(n.number, number)) continue;
            n.failed = true;
            out.audit.append(QStringLiteral("не доставлено %1: канал %2").arg(n.number, a.caption));
            // An acknowledged alarm only records the failure.
            if (a.acked) return out;
            const bool latest = i == a.notices.size() - 1;
            const bool allFailed =
                std::all_of(a.notices.begin(), a.notices.end(), [](const Notice& x) { return x.failed; });
            // Only a failure of the newest notice tells the next person at once, without waiting
            // for the delay; a failure of an older one changes nothing more unless every notice
            // failed and the roster is done.
            if (latest && a.step < steps(a)) {
                tellNext(a, now, out);
            } else if (allFailed && a.step >= steps(a) && !a.unnotified) {
                giveUp(a, QStringLiteral("ни одно SMS не доставлено"), out);
            }
            return out;
        }
    }
    return out;
}

// Besides setKnownNumbers(), every roster number of a held alarm counts, closed alarms included.
bool AckDesk::isKnown(const QString& number) const
{
    if (std::any_of(m_known.begin(), m_known.end(),
                    [&](const QString& k) { return sameSmsNumber(k, number); }))
        return true;
    return std::any_of(m_alarms.begin(), m_alarms.end(), [&](const Alarm& a) {
        return std::any_of(a.roster.entries.begin(), a.roster.entries.end(),
                           [&](const RosterEntry& e) { return sameSmsNumber(e.number, number); });
    });
}

// The time is stored only when a refusal SMS goes out: with the default 10 minutes, refusals at
// 12:00, 12:05 and 12:10 send SMS at 12:00 and 12:10 only.
AckEffects AckDesk::refuse(const QString& number, const QString& why, const QDateTime& now)
{
    AckEffects out;
    const QString key = numberKey(number);
    const auto last = m_lastRefusal.constFind(key);
    const qint64 every = seconds(m_options.refusalEvery);
    if (last != m_lastRefusal.cend() && last->secsTo(now) < every) {
        out.verdict = QStringLiteral("отказ: %1 (без ответа)").arg(why);
    } else {
        m_lastRefusal.insert(key, now);
        out.verdict = QStringLiteral("отказ: %1").arg(why);
        out.sms.append({number, QString::fromUtf16(kRefusal), 0});
    }
    out.audit.append(QStringLiteral("ответ %1: %2").arg(number, out.verdict));
    return out;
}

// m_wrongTries[key] inserts an empty list for an unknown key; removing it again keeps the hash
// from collecting numbers with no tries.
bool AckDesk::triesLimited(const QString& key, const QDateTime& now)
{
    QList<QDateTime>& tries = m_wrongTries[key];
    tries.removeIf([&](const QDateTime& t) { return t.secsTo(now) >= 3600; });
    if (tries.isEmpty()) m_wrongTries.remove(key);
    return m_wrongTries.value(key).size() >= kWrongTriesPerHour;
}

AckEffects AckDesk::wrongTry(const SmsSender& from, const QString& why, const QDateTime& now)
{
    AckEffects out;
    const QString key = numberKey(from.address);
    QList<QDateTime>& tries = m_wrongTries[key];
    tries.append(now);
    // Equality, not at-least, so the warning is given once when the tenth wrong try within the
    // hour arrives.
    if (tries.size() == kWrongTriesPerHour) {
        const QString line = QStringLiteral("неверных кодов с номера %1: %2 за час, его ответы не принимаются час")
                                 .arg(from.address)
                                 .arg(kWrongTriesPerHour);
        out.audit.append(line);
        out.warnings.append(line);
    }
    // Counted against every live code this sender was given: a code guessed at is closed.
    for (Alarm& a : m_alarms) {
        if (a.closed || a.acked) continue;
        for (int i = 0; i < a.notices.size(); ++i) {
            Notice& n = a.notices[i];
            // Only live codes of this sender count; an expired or already shut code is left alone.
            if (n.expired || n.shut || !isSenderNumber(from, n.number)) continue;
            if (++n.wrongTries < kWrongTriesPerCode) continue;
            n.shut = true;
            const QString line = QStringLiteral("код закрыт после %1 неверных попыток: канал %2, %3")
                                     .arg(kWrongTriesPerCode)
                                     .arg(a.caption, n.number);
            out.audit.append(line);
            out.warnings.append(line);
            // The alarm stays open: the next person is told now.
            if (i == a.notices.size() - 1 && a.step < steps(a)) {
                tellNext(a, now, out);
                // The break leaves this alarm's notices; the newly told notice is not counted
                // against.
                break;
            }
        }
    }
    // A wrong try is always answered through refuse(), so its rate limit applies.
    out.append(refuse(from.address, why, now));
    return out;
}

// The confirmation goes to ackNumber, the sender's address as received, while the report names
// ackedBy, the number the notice went to.
AckEffects AckDesk::confirmation(const Alarm& a) const
{
    AckEffects out;
    out.verdict = QStringLiteral("подтверждено: канал %1").arg(a.caption);
    const QString line = QStringLiteral("подтверждено: канал %1, %2").arg(a.caption, a.ackedBy);
    out.reportLines.append(line);
    out.audit.append(line);
    if (m_options.confirm)
        out.sms.append({a.ackNumber, QStringLiteral("Подтверждено: %1.").arg(a.caption), 0});
    return out;
}

// The checks run in a fixed order: stranger, unparsable text, STATUS, hourly limit, then code.
// STATUS is answered even to a sender over the wrong-try limit, which is checked after it.
AckEffects AckDesk::received(const SmsSender& from, const QString& text, const QDateTime& now,
                             const QString& messageId)
{
    AckEffects out;
    const QString& number = from.address;
    // The PIN is masked before the text reaches the audit.
    out.audit.append(QStringLiteral("входящее от %1: %2").arg(number, MaskAckPin(text)));
    const auto quiet = [&](const QString& verdict) {
        out.verdict = verdict;
        out.audit.append(QStringLiteral("ответ %1: %2").arg(number, out.verdict));
        return out;
    };
    // Strangers get no answer at all: nothing tells them about codes, nothing of theirs waits in
    // the outbox before an alarm.
    if (from.alphanumeric()) return quiet(QStringLiteral("буквенный отправитель, без ответа"));
    if (!isKnown(number)) return quiet(QStringLiteral("неизвестный номер, без ответа"));

    const AckReply reply = ParseAckReply(text);
    if (reply.kind == AckReply::Kind::Unknown) {
        out.append(refuse(number, QStringLiteral("текст не понят"), now));
        return out;
    }
    if (reply.kind == AckReply::Kind::Status) {
        out.sms.append({number, statusText(), 0});
        return quiet(QStringLiteral("STATUS"));
    }
    if (triesLimited(numberKey(number), now))
        return quiet(QStringLiteral("отказ: слишком много неверных кодов (без ответа)"));

    bool other = false;
    // Closed alarms are searched too, so a reply for one is told its code is out of date rather
    // than unknown.
    for (Alarm& a : m_alarms) {
        for (const Notice& n : std::as_const(a.notices)) {
            if (n.code != reply.code) continue;
            // A code given to another number does not decide: the search goes on, and when nothing
            // else matches the wrong try reads "код другого номера".
            if (!isSenderNumber(from, n.number)) {
                other = true;
                continue;
            }
            // An out-of-date code is refused without counting as a wrong try.
            if (n.expired || a.closed) {
                out.append(refuse(number, QStringLiteral("код устарел"), now));
                return out;
            }
            if (n.shut) {
                out.append(wrongTry(from, QStringLiteral("код закрыт"), now));
                return out;
            }
            // A PIN restored as "-" never matches, since replies carry digits only.
            if (!n.pin.isEmpty() && reply.pin != n.pin) {
                out.append(wrongTry(from, QStringLiteral("PIN не принят"), now));
                return out;
            }
            if (a.acked) return quiet(QStringLiteral("уже подтверждено (%1)").arg(a.ackedBy));
            a.acked = true;
            a.ackedBy = n.number;
            a.ackNumber = number;
            a.ackMessage = messageId;
            out.append(confirmation(a));
            out.acked.append(a.caption);
            return out;
        }
    }
    out.append(wrongTry(from, other ? QStringLiteral("код другого номера") : QStringLiteral("код неизвестен"), now));
    return out;
}

// Gives the same effects confirmation() gave when messageId acknowledged an alarm, confirmation
// SMS included when confirm is set; an empty id never matches.
std::optional<AckEffects> AckDesk::replyEffect(const QString& messageId) const
{
    if (messageId.isEmpty()) return std::nullopt;
    for (const Alarm& a : m_alarms)
        if (a.acked && a.ackMessage == messageId) return confirmation(a);
    return std::nullopt;
}

// Neither ackNumber nor ackMessage is set, so no confirmation SMS goes out and replyEffect() never
// finds this acknowledgment.
AckEffects AckDesk::acknowledge(const QString& caption, const QString& who)
{
    AckEffects out;
    const auto a = std::find_if(m_alarms.rbegin(), m_alarms.rend(),
                                [&](const Alarm& x) { return x.caption == caption && !x.closed; });
    if (a == m_alarms.rend()) {
        out.verdict = QStringLiteral("нет открытой тревоги");
    } else if (a->acked) {
        out.verdict = QStringLiteral("уже подтверждено (%1)").arg(a->ackedBy);
    } else {
        a->acked = true;
        a->ackedBy = who;
        out.acked.append(caption);
        out.verdict = QStringLiteral("подтверждено: канал %1").arg(caption);
        out.reportLines.append(QStringLiteral("подтверждено: канал %1, %2").arg(caption, who));
    }
    out.audit.append(QStringLiteral("подтверждение %1: %2").arg(who, out.verdict));
    return out;
}

int AckDesk::openUnacknowledged() const
{
    return int(std::count_if(m_alarms.begin(), m_alarms.end(),
                             [](const Alarm& a) { return !a.closed && !a.acked; }));
}

// Only the caption's newest alarm that is not closed decides.
std::optional<QString> AckDesk::acknowledgedBy(const QString& caption) const
{
    for (auto it = m_alarms.crbegin(); it != m_alarms.crend(); ++it)
        if (it->caption == caption && !it->closed)
            return it->acked ? std::optional<QString>(it->ackedBy) : std::nullopt;
    return std::nullopt;
}

std::optional<QString> AckDesk::acknowledgedByShown(const QString& caption) const
{
    for (auto it = m_alarms.crbegin(); it != m_alarms.crend(); ++it) {
        if (it->caption != caption || it->closed) continue;
        if (!it->acked) return std::nullopt;
        // An ackedBy that is no phone number, such as a web user, is shown as it is.
        if (internationalNumber(it->ackedBy).isEmpty()) return it->ackedBy; // "веб <user>"
        return it->roster.name.isEmpty() ? maskedNumber(it->ackedBy) : it->roster.name;
    }
    return std::nullopt;
}

// An alarm that was acknowledged is not reported as unnotified.
bool AckDesk::unnotified(const QString& caption) const
{
    for (auto it = m_alarms.crbegin(); it != m_alarms.crend(); ++it)
        if (it->caption == caption && !it->closed) return it->unnotified && !it->acked;
    return false;
}

bool AckDesk::isOpen(const QString& caption) const
{
    return std::any_of(m_alarms.begin(), m_alarms.end(),
                       [&](const Alarm& a) { return a.caption == caption && !a.closed; });
}

// Over kStatusParts SMS, open alarms are dropped from the end one at a time and counted: with six
// alarms of which four fit, the text ends "; и ещё 2"; when none fits it is only "и ещё 6".
QString AckDesk::statusText() const
{
    QStringList parts;
    for (const Alarm& a : m_alarms) {
        if (a.closed) continue;
        parts.append(a.caption + QStringLiteral(": ") +
                     (a.acked ? QStringLiteral("подтв. ") + a.ackedBy : QStringLiteral("не подтв.")));
    }
    if (parts.isEmpty()) return QStringLiteral("Открытых тревог нет.");
    // A long SMS of up to kStatusParts parts; what does not fit is counted at the end.
    const auto fits = [](const QString& t) { return MeasureSms(t).parts <= kStatusParts; };
    QString text = parts.join(QStringLiteral("; "));
    for (qsizetype shown = parts.size(); !fits(text) && shown > 0;) {
        --shown;
        text = QStringList(parts.mid(0, shown)).join(QStringLiteral("; "));
        text += (shown > 0 ? QStringLiteral("; ") : QString()) +
                QStringLiteral("и ещё %1").arg(parts.size() - shown);
    }
    return text;
}

namespace {

// Times are written in UTC; an invalid time becomes an empty string, which timeOf() reads back as
// an invalid QDateTime.
QString timeText(const QDateTime& t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QDateTime timeOf(const QJsonValue& v)
{
    return QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
}

} // namespace

// Refusal times and wrong-try counts are not part of the JSON.
QByteArray AckDesk::openState() const
{
    QJsonArray alarms;
    for (const Alarm& a : m_alarms) {
        if (a.closed) continue;
        QJsonArray entries;
        for (const RosterEntry& e : a.roster.entries)
            entries.append(QJsonObject{{"number", e.number}, {"pin", !e.pin.isEmpty()}});
        QJsonArray notices;
        for (const Notice& n : a.notices)
            notices.append(QJsonObject{{"number", n.number},
                                       {"pin", !n.pin.isEmpty()},
                                       {"code", n.code},
                                       {"text", n.text},
                                       {"at", timeText(n.at)},
                                       {"failed", n.failed},
                                       {"expired", n.expired},
                                       {"wrongTries", n.wrongTries},
                                       {"shut", n.shut}});
        alarms.append(QJsonObject{
            {"id", a.id},
            {"caption", a.caption},
            {"text", a.text},
            {"roster",
             QJsonObject{{"name", a.roster.name},
                         {"entries", entries},
                         {"delay", qint64(a.roster.delay.count())},
                         {"rounds", a.roster.rounds}}},
            {"step", a.step},
            {"nextStep", timeText(a.nextStep)},
            {"expires", timeText(a.expires)},
            {"notices", notices},
            {"acked", a.acked},
            {"ackedBy", a.ackedBy},
            {"ackMessage", a.ackMessage},
            {"ackNumber", a.ackNumber},
            {"unnotified", a.unnotified}});
    }
    // The oldest open alarms are dropped first.
    while (alarms.size() > kKeptOpen)
        alarms.removeFirst();
    return QJsonDocument(QJsonObject{{"nextId", m_nextId}, {"alarms", alarms}}).toJson();
}

// All or nothing: m_alarms is replaced only after every alarm was read, so any unreadable one
// leaves the desk as it was. A successful restore also drops the closed alarms held before.
bool AckDesk::restoreOpenState(const QByteArray& bytes, QString* error, const PinLookup& pinOf)
{
    const auto fail = [error](const QString& why) {
        if (error) *error = why;
        return false;
    };
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parse);
    if (parse.error != QJsonParseError::NoError) return fail(parse.errorString());
    const QJsonObject root = doc.object();
    if (!root.value("alarms").isArray() || !root.value("nextId").isDouble())
        return fail(QStringLiteral("no alarms"));
    QList<Alarm> alarms;
    // nextId ends above every id read, so new alarms cannot reuse one.
    int nextId = root.value("nextId").toInt();
    for (const QJsonValue& v : root.value("alarms").toArray()) {
        const QJsonObject o = v.toObject();
        Alarm a;
        a.id = o.value("id").toInt();
        a.caption = o.value("caption").toString();
        a.text = o.value("text").toString();
        const QJsonObject r = o.value("roster").toObject();
        a.roster.name = r.value("name").toString();
        // Replies carry digits only, so this PIN is never given.
        const QString unknownPin = QStringLiteral("-");
        // An asked-for PIN is looked up again by roster name and number; one pinOf does not give
        // becomes "-", which no reply can match.
        const auto pinFor = [&](const QJsonObject& e) {
            if (!e.value("pin").toBool()) return QString();
            const QString pin = pinOf ? pinOf(a.roster.name, e.value("number").toString()) : QString();
            return pin.isEmpty() ? unknownPin : pin;
        };
        for (const QJsonValue& e : r.value("entries").toArray())
            a.roster.entries.append({e.toObject().value("number").toString(), pinFor(e.toObject())});
        // Missing values take the Roster defaults: a delay of 10 minutes and one round.
        a.roster.delay = std::chrono::minutes(r.value("delay").toInteger(10));
        a.roster.rounds = r.value("rounds").toInt(1);
        a.step = o.value("step").toInt();
        a.nextStep = timeOf(o.value("nextStep"));
        a.expires = timeOf(o.value("expires"));
        for (const QJsonValue& nv : o.value("notices").toArray()) {
            const QJsonObject n = nv.toObject();
            a.notices.append({n.value("number").toString(), pinFor(n), n.value("code").toString(),
                              n.value("text").toString(), timeOf(n.value("at")), n.value("failed").toBool(),
                              n.value("expired").toBool(), n.value("wrongTries").toInt(),
                              n.value("shut").toBool()});
        }
        a.acked = o.value("acked").toBool();
        a.ackedBy = o.value("ackedBy").toString();
        a.ackMessage = o.value("ackMessage").toString();
        a.ackNumber = o.value("ackNumber").toString();
        a.unnotified = o.value("unnotified").toBool();
        // A step may equal steps(a), for a roster already run through, but not exceed it.
        if (a.id <= 0 || a.caption.isEmpty() || a.roster.entries.isEmpty() || !a.expires.isValid() ||
            a.step < 0 || a.step > steps(a))
            return fail(QStringLiteral("alarm %1 not readable").arg(alarms.size() + 1));
        nextId = std::max(nextId, a.id + 1);
        alarms.append(a);
    }
    m_alarms = alarms;
    m_nextId = nextId;
    return true;
}
