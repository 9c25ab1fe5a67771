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

qint64 seconds(std::chrono::minutes m)
{
    return std::chrono::duration_cast<std::chrono::seconds>(m).count();
}

} // namespace

void AckEffects::append(const AckEffects& other)
{
    sms += other.sms;
    reportLines += other.reportLines;
    audit += other.audit;
    unnotified += other.unnotified;
    acked += other.acked;
    if (!other.verdict.isEmpty()) verdict = other.verdict;
}

AckDesk::AckDesk(AckOptions options, std::function<int()> random)
    : m_options(std::move(options)), m_random(std::move(random))
{
}

QString AckDesk::withCode(const QString& text, const QString& code) const
{
    QString suffix = m_options.suffix;
    if (suffix.contains(QLatin1String("NNNN")))
        suffix.replace(QLatin1String("NNNN"), code);
    else
        suffix += code;
    return text + suffix;
}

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
        code = QStringLiteral("%1").arg(((n % 10000) + 10000) % 10000, 4, 10, QLatin1Char('0'));
        if (!inUse(code)) break;
    }
    return code;
}

AckEffects AckDesk::open(const QString& caption, const QString& text, const Roster& roster,
                         const QDateTime& now)
{
    AckEffects out;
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
    if (a.step > 0)
        out.reportLines.append(QStringLiteral("эскалация: канал %1, уведомлен %2").arg(a.caption, n.number));
    a.notices.append(n);
    ++a.step;
    a.nextStep = now.addSecs(seconds(a.roster.delay));
}

void AckDesk::giveUp(Alarm& a, const QString& why, AckEffects& out)
{
    a.unnotified = true;
    out.unnotified.append(a.caption);
    const QString line = QStringLiteral("никто не уведомлен: канал %1 (%2)").arg(a.caption, why);
    out.reportLines.append(line);
    out.audit.append(line);
}

AckEffects AckDesk::tick(const QDateTime& now, const std::function<bool(const QString&)>& stillOut)
{
    AckEffects out;
    for (Alarm& a : m_alarms) {
        if (a.closed) continue;
        if (now >= a.expires) {
            const QString line = QStringLiteral("код истек: канал %1").arg(a.caption);
            out.reportLines.append(line);
            out.audit.append(line);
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
            if (a.acked) return out;
            const bool latest = i == a.notices.size() - 1;
            const bool allFailed =
                std::all_of(a.notices.begin(), a.notices.end(), [](const Notice& x) { return x.failed; });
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

AckEffects AckDesk::refuse(const QString& number, const QString& why, const QDateTime& now)
{
    AckEffects out;
    const QString key = internationalNumber(number).isEmpty() ? number : internationalNumber(number);
    const auto last = m_lastRefusal.constFind(key);
    const qint64 every = seconds(m_options.refusalEvery);
    if (last != m_lastRefusal.cend() && last->secsTo(now) < every) {
        out.verdict = QStringLiteral("отказ: %1 (без ответа)").arg(why);
    } else {
        m_lastRefusal.insert(key, now);
        out.verdict = QStringLiteral("отказ: %1").arg(why);
        out.sms.append({number, QStringLiteral("Код не принят: %1.").arg(why), 0});
    }
    out.audit.append(QStringLiteral("ответ %1: %2").arg(number, out.verdict));
    return out;
}

AckEffects AckDesk::received(const QString& number, const QString& text, const QDateTime& now)
{
    AckEffects out;
    out.audit.append(QStringLiteral("входящее от %1: %2").arg(number, text));
    const AckReply reply = ParseAckReply(text);
    const bool known = isKnown(number);

    if (reply.kind == AckReply::Kind::Unknown) {
        if (!known) {
            out.verdict = QStringLiteral("неизвестный номер, без ответа");
            out.audit.append(QStringLiteral("ответ %1: %2").arg(number, out.verdict));
            return out;
        }
        out.append(refuse(number, QStringLiteral("текст не понят"), now));
        return out;
    }
    if (reply.kind == AckReply::Kind::Status) {
        if (!known) {
            out.verdict = QStringLiteral("неизвестный номер, без ответа");
        } else {
            out.verdict = QStringLiteral("STATUS");
            out.sms.append({number, statusText(), 0});
        }
        out.audit.append(QStringLiteral("ответ %1: %2").arg(number, out.verdict));
        return out;
    }

    for (Alarm& a : m_alarms) {
        for (const Notice& n : std::as_const(a.notices)) {
            if (n.code != reply.code) continue;
            if (!sameSmsNumber(n.number, number)) {
                out.append(refuse(number, QStringLiteral("код другого номера"), now));
                return out;
            }
            if (n.expired || a.closed) {
                out.append(refuse(number, QStringLiteral("код устарел"), now));
                return out;
            }
            if (!n.pin.isEmpty() && reply.pin != n.pin) {
                out.append(refuse(number, QStringLiteral("PIN не принят"), now));
                return out;
            }
            if (a.acked) {
                out.verdict = QStringLiteral("уже подтверждено (%1)").arg(a.ackedBy);
                out.audit.append(QStringLiteral("ответ %1: %2").arg(number, out.verdict));
                return out;
            }
            a.acked = true;
            a.ackedBy = n.number;
            out.acked.append(a.caption);
            out.verdict = QStringLiteral("подтверждено: канал %1").arg(a.caption);
            const QString line = QStringLiteral("подтверждено: канал %1, %2").arg(a.caption, n.number);
            out.reportLines.append(line);
            out.audit.append(line);
            if (m_options.confirm)
                out.sms.append({number, QStringLiteral("Подтверждено: %1.").arg(a.caption), 0});
            return out;
        }
    }
    out.append(refuse(number, QStringLiteral("код неизвестен"), now));
    return out;
}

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

std::optional<QString> AckDesk::acknowledgedBy(const QString& caption) const
{
    for (auto it = m_alarms.crbegin(); it != m_alarms.crend(); ++it)
        if (it->caption == caption && !it->closed)
            return it->acked ? std::optional<QString>(it->ackedBy) : std::nullopt;
    return std::nullopt;
}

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

QString AckDesk::statusText() const
{
    QStringList parts;
    for (const Alarm& a : m_alarms) {
        if (a.closed) continue;
        parts.append(a.caption + QStringLiteral(": ") +
                     (a.acked ? QStringLiteral("подтв. ") + a.ackedBy : QStringLiteral("не подтв.")));
    }
    QString text =
        parts.isEmpty() ? QStringLiteral("Открытых тревог нет.") : parts.join(QStringLiteral("; "));
    // One SMS: 160 characters of the GSM alphabet, 70 otherwise.
    const int room = FitsGsm7(text) ? 160 : 70;
    if (text.size() > room) text = text.left(room - 3) + QStringLiteral("...");
    return text;
}

namespace {

QString timeText(const QDateTime& t)
{
    return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QDateTime timeOf(const QJsonValue& v)
{
    return QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
}

} // namespace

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
                                       {"expired", n.expired}});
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
            {"unnotified", a.unnotified}});
    }
    while (alarms.size() > kKeptOpen)
        alarms.removeFirst();
    return QJsonDocument(QJsonObject{{"nextId", m_nextId}, {"alarms", alarms}}).toJson();
}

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
        const auto pinFor = [&](const QJsonObject& e) {
            if (!e.value("pin").toBool()) return QString();
            const QString pin = pinOf ? pinOf(a.roster.name, e.value("number").toString()) : QString();
            return pin.isEmpty() ? unknownPin : pin;
        };
        for (const QJsonValue& e : r.value("entries").toArray())
            a.roster.entries.append({e.toObject().value("number").toString(), pinFor(e.toObject())});
        a.roster.delay = std::chrono::minutes(r.value("delay").toInteger(10));
        a.roster.rounds = r.value("rounds").toInt(1);
        a.step = o.value("step").toInt();
        a.nextStep = timeOf(o.value("nextStep"));
        a.expires = timeOf(o.value("expires"));
        for (const QJsonValue& nv : o.value("notices").toArray()) {
            const QJsonObject n = nv.toObject();
            a.notices.append({n.value("number").toString(), pinFor(n),
                              n.value("code").toString(), n.value("text").toString(), timeOf(n.value("at")),
                              n.value("failed").toBool(), n.value("expired").toBool()});
        }
        a.acked = o.value("acked").toBool();
        a.ackedBy = o.value("ackedBy").toString();
        a.unnotified = o.value("unnotified").toBool();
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
