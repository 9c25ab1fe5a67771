/*
 * Keeps each outgoing SMS as one file in the outbox folder and drives its sending through the
 * modem. accept numbers and stores a message; nextEntries picks the current message and hands out
 * the AT entries of its next unconfirmed part, one part at a time; applyAnswer feeds answers back,
 * confirming parts until the message is delivered, or counting a failed attempt with a growing
 * delay until it is given up into failed/. With status reports on, delivered messages move to
 * sent/, where addStatusReport matches network reports by part reference.
 */
#include "modem/outbox.h"

#include "common/atomicfile.h"
#include "common/durablefolder.h"
#include "common/regional.h"
#include "common/textcodec.h"
#include "modem/modeminput.h"
#include "modem/pdu.h"
#include "modem/smsaddress.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <chrono>

namespace {

// parseOutboxFile checks the generic prefix first, then this exact line, so another file type and
// an unknown format version get different reasons.
const QByteArray kMagic = QByteArrayLiteral("gateway-outbox 1");
const QString kSuffix = QStringLiteral(".sms");
constexpr char kCtrlZ = 26;
// A message of 255 UCS2 parts takes about 40 kB; anything far beyond that is not ours.
constexpr qint64 kMaxFileSize = 1 << 20;

using namespace std::chrono_literals;
// Delays after the first, second and third failed attempt; markFailed indexes it by attempts - 1
// for every attempt that does not give the message up.
constexpr std::chrono::seconds kRetryAfter[] = {30s, 2min, 10min};

// CRC-32 (ISO 3309, as zlib computes it) of a file's records, kept in its end record.
quint32 crc32(QByteArrayView bytes)
{
    // Bitwise, table-free CRC: each byte is shifted in low bit first and the result inverted,
    // giving the eight hex digits of the end record.
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : bytes) {
        crc ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Characters a text editor or a line-based reader could mistake are written as escapes.
QByteArray escaped(const QString& text)
{
    return textcodec::escaped(text).toUtf8();
}

std::optional<QString> unescaped(const QByteArray& value)
{
    // Stateless decoding of one value; invalid UTF-8 makes the field unreadable rather than
    // producing replacement characters.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(value);
    if (utf8.hasError()) return std::nullopt;
    return textcodec::unescaped(text);
}

QByteArray timeText(const QDateTime& t)
{
    // Always UTC with milliseconds, whatever the local zone.
    return t.toUTC().toString(Qt::ISODateWithMs).toLatin1();
}

std::optional<QDateTime> parseTime(const QString& text)
{
    const QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) return std::nullopt;
    return t.toUTC();
}

std::optional<qint64> parseCount(const QString& text, qint64 low, qint64 high)
{
    // Only 1 to 18 plain digits pass, with no sign or blanks, so toLongLong cannot overflow; the
    // range then bounds it, e.g. "0" with low 1 fails.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,18}$"));
    if (!digits.match(text).hasMatch()) return std::nullopt;
    const qint64 n = text.toLongLong();
    if (n < low || n > high) return std::nullopt;
    return n;
}

// Parts the message is sent as, from its text and mode.
int partsOf(const QString& number, const QString& text, bool pdu)
{
    // Text mode is always one part, fitsTextMode having limited it to one SMS; PDU mode counts the
    // parts by encoding the text.
    return pdu ? static_cast<int>(EncodeSmsSubmit(number, text, 0).size()) : 1;
}

} // namespace

QString outboxEventText(const OutboxEvent& event)
{
    switch (event.kind) {
    case OutboxEvent::Kind::Delivered:
        return QStringLiteral("SMS на %1 отправлено.").arg(event.number);
    case OutboxEvent::Kind::RetryScheduled:
        return QStringLiteral("SMS на %1 не отправлено (%2), попытка %3 из %4; повтор в %5.")
            .arg(event.number, event.detail)
            .arg(event.attempts)
            .arg(Outbox::kMaxAttempts)
            .arg(regional::longTime(event.nextTry.toLocalTime().time()));
    case OutboxEvent::Kind::GivenUp:
        return QStringLiteral("SMS на %1 не отправлено после %2 попыток (%3): файл в %4.")
            .arg(event.number)
            .arg(event.attempts)
            .arg(event.detail, event.path);
    case OutboxEvent::Kind::Damaged:
        return QStringLiteral("Файл SMS %1 повреждён (%2): перенесён в %3.")
            .arg(event.id, event.detail, event.path);
    case OutboxEvent::Kind::StoreFailed:
        return QStringLiteral("SMS на %1 не записано на диск: %2.").arg(event.number, event.detail);
    }
    return {};
}

QByteArray formatOutboxFile(const OutboxMessage& m)
{
    // The magic line, then one "key value" record per line in fixed order, then an end record with
    // the CRC of every byte before it; text values are escaped first.
    QByteArray out = kMagic + '\n';
    auto line = [&out](const char* key, const QByteArray& value) {
        out += key;
        out += ' ';
        out += value;
        out += '\n';
    };
    line("sequence", QByteArray::number(m.sequence));
    line("number", escaped(m.number));
    line("accepted", timeText(m.accepted));
    line("mode", m.pdu ? "pdu" : "text");
    line("reference", QByteArray::number(m.reference));
    line("parts", QByteArray::number(m.parts));
    QByteArray confirmed;
    for (int part : m.confirmed)
        confirmed += (confirmed.isEmpty() ? "" : " ") + QByteArray::number(part);
    line("confirmed", confirmed);
    line("attempts", QByteArray::number(m.attempts));
    line("next-try", timeText(m.nextTry));
    line("last-error", escaped(m.lastError));
    line("text", escaped(m.text));
    // Only with status reports: files without them read as before.
    if (!m.references.isEmpty()) {
        QByteArray refs;
        for (auto it = m.references.cbegin(); it != m.references.cend(); ++it)
            refs += (refs.isEmpty() ? "" : " ") + QByteArray::number(it.key()) + ':' + QByteArray::number(it.value());
        line("references", refs);
    }
    if (m.sent.isValid()) line("sent", timeText(m.sent));
    if (!m.reported.isEmpty()) {
        QByteArray reported;
        for (int part : m.reported)
            reported += (reported.isEmpty() ? "" : " ") + QByteArray::number(part);
        line("reported", reported);
    }
    if (m.delivered.isValid()) line("delivered", timeText(m.delivered));
    if (!m.deliveryError.isEmpty()) line("delivery-error", escaped(m.deliveryError));
    // The CRC covers the magic and all records with their line ends, written as eight lowercase
    // hex digits padded with zeros.
    out += "end " + QByteArray::number(crc32(out), 16).rightJustified(8, '0') + '\n';
    return out;
}

std::optional<OutboxMessage> parseOutboxFile(const QByteArray& bytes, const QString& id, QString* reason)
{
    auto damaged = [reason](const QString& why) -> std::optional<OutboxMessage> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    if (!bytes.startsWith("gateway-outbox ")) return damaged(QStringLiteral("не файл очереди SMS"));
    // One trailing line end is dropped, so the end record is the text after the last remaining
    // newline; no newline at all, or a last line not "end" plus eight hex digits, counts as cut
    // off.
    const QByteArray whole = bytes.endsWith('\n') ? bytes.chopped(1) : bytes;
    const qsizetype endAt = whole.lastIndexOf('\n') + 1;
    const QByteArray records = whole.left(endAt);
    const QByteArray endRecord = whole.mid(endAt);
    static const QRegularExpression endForm(QStringLiteral("^end [0-9a-f]{8}$"));
    if (endAt == 0 || !endForm.match(QString::fromLatin1(endRecord)).hasMatch())
        return damaged(QStringLiteral("файл обрезан"));
    if (endRecord.mid(4).toUInt(nullptr, 16) != crc32(records))
        return damaged(QStringLiteral("контрольная сумма не сходится"));

    QList<QByteArray> lines = records.split('\n');
    lines.removeLast(); // after the last line end
    if (lines.first() != kMagic) return damaged(QStringLiteral("неизвестная версия формата"));

    QHash<QByteArray, QString> fields;
    // Records follow the magic line; a key without a blank gets an empty value, and a second end
    // record or a repeated key damages the file.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& l = lines.at(i);
        const qsizetype blank = l.indexOf(' ');
        const QByteArray key = blank < 0 ? l : l.left(blank);
        if (key == "end") return damaged(QStringLiteral("запись после конца"));
        if (fields.contains(key))
            return damaged(QStringLiteral("поле %1 дважды").arg(QString::fromLatin1(key)));
        const std::optional<QString> value = unescaped(blank < 0 ? QByteArray() : l.mid(blank + 1));
        if (!value) return damaged(QStringLiteral("поле %1 не читается").arg(QString::fromLatin1(key)));
        fields.insert(key, *value);
    }
    // Only these are required; reference, attempts, next-try and the status fields default, so
    // files without them still load.
    for (const char* key : {"sequence", "number", "accepted", "mode", "parts", "text"}) {
        if (!fields.contains(key)) return damaged(QStringLiteral("нет поля %1").arg(QLatin1String(key)));
    }

    OutboxMessage m;
    m.id = id;
    m.number = fields.value("number");
    m.text = fields.value("text");
    m.lastError = fields.value("last-error");
    if (!isSmsNumber(m.number)) return damaged(QStringLiteral("номер не читается"));
    const QString mode = fields.value("mode");
    if (mode != u"pdu" && mode != u"text") return damaged(QStringLiteral("режим не читается"));
    m.pdu = mode == u"pdu";

    // Values beyond kMaxAttempts or kMaxParts damage the file rather than being clamped.
    const auto sequence = parseCount(fields.value("sequence"), 1, Q_INT64_C(999999999999999999));
    const auto parts = parseCount(fields.value("parts"), 1, Outbox::kMaxParts);
    const auto reference = parseCount(fields.value("reference", QStringLiteral("0")), 0, 255);
    const auto attempts = parseCount(fields.value("attempts", QStringLiteral("0")), 0, Outbox::kMaxAttempts);
    const auto accepted = parseTime(fields.value("accepted"));
    if (!sequence || !parts || !reference || !attempts || !accepted)
        return damaged(QStringLiteral("числа или время не читаются"));
    m.sequence = *sequence;
    m.parts = static_cast<int>(*parts);
    m.reference = static_cast<int>(*reference);
    m.attempts = static_cast<int>(*attempts);
    m.accepted = *accepted;
    // A missing or empty next-try makes the message due from its acceptance.
    m.nextTry = m.accepted;
    if (const QString next = fields.value("next-try"); !next.isEmpty()) {
        const auto t = parseTime(next);
        if (!t) return damaged(QStringLiteral("время повтора не читается"));
        m.nextTry = *t;
    }
    // Text is rechecked against mode and part count, so a hand-edited file the modem would send
    // differently is rejected.
    if (!m.pdu && !fitsTextMode(m.text))
        return damaged(QStringLiteral("текст не подходит к текстовому режиму"));
    if (partsOf(m.number, m.text, m.pdu) != m.parts)
        return damaged(QStringLiteral("текст не совпадает с частями"));

    const QStringList confirmed = fields.value("confirmed").split(u' ', Qt::SkipEmptyParts);
    for (const QString& p : confirmed) {
        const auto part = parseCount(p, 1, m.parts);
        if (!part || m.confirmed.contains(int(*part)))
            return damaged(QStringLiteral("подтверждённые части не читаются"));
        m.confirmed.append(int(*part));
    }
    std::sort(m.confirmed.begin(), m.confirmed.end());

    for (const QString& pair : fields.value("references").split(u' ', Qt::SkipEmptyParts)) {
        // Split at the first colon; "2:300" fails the 0..255 range and "2" alone fails for its
        // empty reference.
        const auto part = parseCount(pair.section(u':', 0, 0), 1, m.parts);
        const auto reference = parseCount(pair.section(u':', 1), 0, 255);
        if (!part || !reference || m.references.contains(int(*part)))
            return damaged(QStringLiteral("ссылки частей не читаются"));
        m.references.insert(int(*part), int(*reference));
    }
    for (const QString& p : fields.value("reported").split(u' ', Qt::SkipEmptyParts)) {
        const auto part = parseCount(p, 1, m.parts);
        if (!part || m.reported.contains(int(*part))) return damaged(QStringLiteral("отчеты не читаются"));
        m.reported.append(int(*part));
    }
    std::sort(m.reported.begin(), m.reported.end());
    // Optional times: empty leaves the time invalid, present but unreadable damages the file.
    for (const auto& [key, time] : {std::pair{"sent", &m.sent}, std::pair{"delivered", &m.delivered}}) {
        if (const QString value = fields.value(key); !value.isEmpty()) {
            const auto t = parseTime(value);
            if (!t) return damaged(QStringLiteral("время %1 не читается").arg(QLatin1String(key)));
            *time = *t;
        }
    }
    m.deliveryError = fields.value("delivery-error");
    return m;
}

QList<AtEntry> smsPartEntries(const OutboxMessage& m, int part, bool statusReport)
{
    // Text mode sends the whole message as part 1, converted to CP1251 and ended by Ctrl-Z.
    if (!m.pdu) {
        return {{QByteArrayLiteral("AT+CMGF=1\r\n"), m.id, 1},
                {textSendCommand(m.number), m.id, 1},
                {regional::toCp1251(m.text) + kCtrlZ, m.id, 1}};
    }
    // Every part is re-encoded from the text with the message's reference; a part outside 1..count
    // gives no entries.
    const QList<SmsPdu> pdus = EncodeSmsSubmit(m.number, m.text, quint8(m.reference), statusReport);
    if (part < 1 || part > pdus.size()) return {};
    const SmsPdu& pdu = pdus.at(part - 1);
    // PDU mode, then the part's TPDU length, then its hex with Ctrl-Z; each entry carries the id
    // and part so applyAnswer can match answers.
    return {{QByteArrayLiteral("AT+CMGF=0\r\n"), m.id, part},
            {pduSendCommand(pdu.tpduLength), m.id, part},
            {pdu.hex + kCtrlZ, m.id, part}};
}

Outbox::Outbox(QString folder) : m_folder(std::move(folder)) {}

QString Outbox::pathOf(const QString& id) const
{
    return m_folder + u'/' + id + kSuffix;
}

int Outbox::indexOf(const QString& id) const
{
    for (int i = 0; i < m_messages.size(); ++i) {
        if (m_messages.at(i).id == id) return i;
    }
    return -1;
}

bool Outbox::store(OutboxMessage& message, QString* error)
{
    // onDisk becomes true only after a successful owner-only atomic write; storeUnsaved retries
    // messages where it stayed false.
    if (!durable::makeFolder(m_folder, error)) return false;
    if (!writeFileAtomically(pathOf(message.id), formatOutboxFile(message), error,
                             QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    message.onDisk = true;
    return true;
}

int Outbox::storeUnsaved(QString* error)
{
    int left = 0;
    for (OutboxMessage& m : m_messages) {
        // Counts messages still not on disk; error keeps only the last failure's text.
        if (!m.onDisk && !store(m, error)) ++left;
    }
    return left;
}

int Outbox::unsavedCount() const
{
    return int(std::count_if(m_messages.begin(), m_messages.end(),
                             [](const OutboxMessage& m) { return !m.onDisk; }));
}

QString Outbox::moveAside(const QString& fileName, const QString& subfolder) const
{
    const QString from = m_folder + u'/' + fileName;
    const QString dir = m_folder + u'/' + subfolder;
    durable::makeFolder(dir);
    QString to = dir + u'/' + fileName;
    // The first free name wins: x.sms, then x.sms.1, x.sms.2.
    for (int n = 1; QFileInfo::exists(to); ++n)
        to = dir + u'/' + fileName + u'.' + QString::number(n);
    // The new path when the move worked or the source is gone anyway; otherwise the file's present
    // path.
    return durable::moveFile(from, to) || !QFileInfo::exists(from) ? to : from;
}

QList<OutboxEvent> Outbox::load()
{
    QList<OutboxEvent> events;
    m_messages.clear();
    m_current.reset();
    m_partOut = 0;
    const QStringList names = QDir(m_folder).entryList({u'*' + kSuffix}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        const QString id = name.chopped(kSuffix.size());
        QFile file(m_folder + u'/' + name);
        QString reason;
        std::optional<OutboxMessage> message;
        if (!file.open(QIODevice::ReadOnly))
            reason = file.errorString();
        else if (file.size() > kMaxFileSize)
            reason = QStringLiteral("файл слишком велик");
        else
            message = parseOutboxFile(file.readAll(), id, &reason);
        file.close();
        if (message) {
            m_messages.append(*message);
            continue;
        }
        OutboxEvent event;
        event.kind = OutboxEvent::Kind::Damaged;
        event.id = id;
        event.detail = reason;
        // A damaged file leaves the outbox folder, so the next load does not report it again.
        event.path = moveAside(name, QStringLiteral("damaged"));
        events.append(event);
    }
    std::stable_sort(m_messages.begin(), m_messages.end(),
                     [](const OutboxMessage& a, const OutboxMessage& b) { return a.sequence < b.sequence; });
    // Numbering continues after the highest loaded sequence, and the reference after the last
    // message's, wrapping at 256.
    m_nextSequence = m_messages.isEmpty() ? 1 : m_messages.last().sequence + 1;
    if (!m_messages.isEmpty()) m_nextReference = (m_messages.last().reference + 1) % 256;
    return events;
}

std::optional<OutboxMessage> Outbox::accept(const QString& number, const QString& text, const QDateTime& now,
                                            QString* error)
{
    auto refuse = [error](const QString& why) -> std::optional<OutboxMessage> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (!isSmsNumber(number)) return refuse(QStringLiteral("номер \"%1\" не принят").arg(number));

    OutboxMessage m;
    m.sequence = m_nextSequence;
    // The id is the eight-digit zero-padded sequence, a dash and the UTC acceptance time to the
    // millisecond, e.g. "00000042-" followed by 17 digits.
    m.id = QStringLiteral("%1-%2")
               .arg(m.sequence, 8, 10, QLatin1Char('0'))
               .arg(now.toUTC().toString(QStringLiteral("yyyyMMddHHmmsszzz")));
    m.number = number;
    m.text = text;
    m.accepted = now.toUTC();
    m.nextTry = m.accepted;
    m.pdu = !fitsTextMode(text);
    m.parts = partsOf(number, text, m.pdu);
    if (m.parts > kMaxParts) return refuse(QStringLiteral("текст длиннее %1 SMS").arg(kMaxParts));
    if (m.pdu) {
        // The first reference of a run follows the clock, so two runs rarely start alike.
        if (m_messages.isEmpty() && m_nextSequence == 1) m_nextReference = int(now.toMSecsSinceEpoch() % 256);
        m.reference = m_nextReference;
        // Later references count up modulo 256, so 255 is followed by 0.
        m_nextReference = (m_nextReference + 1) % 256;
    }
    QString why;
    // A message that could not be written is still queued with onDisk false and returned; error
    // tells why.
    if (!store(m, &why)) {
        m.onDisk = false;
        if (error) *error = why;
    }
    ++m_nextSequence;
    m_messages.append(m);
    return m;
}

std::optional<OutboxMessage> Outbox::message(const QString& id) const
{
    const int i = indexOf(id);
    if (i < 0) return std::nullopt;
    return m_messages.at(i);
}

QList<OutboxMessage> Outbox::due(const QDateTime& now) const
{
    QList<OutboxMessage> list;
    for (const OutboxMessage& m : m_messages) {
        // The message being sent now is never listed as due.
        if (m_current && *m_current == m.id) continue;
        if (m.nextTry <= now) list.append(m);
    }
    return list;
}

void Outbox::retryAllNow(const QDateTime& now)
{
    for (OutboxMessage& m : m_messages) {
        if (m.nextTry > now) m.nextTry = now.toUTC();
    }
}

std::optional<OutboxEvent> Outbox::markPartConfirmed(const QString& id, int part, int reference)
{
    const int i = indexOf(id);
    if (i < 0) return std::nullopt;
    OutboxMessage& m = m_messages[i];
    // Out-of-range or already confirmed parts change nothing, so a repeated answer returns
    // nothing.
    if (part < 1 || part > m.parts || m.isConfirmed(part)) return std::nullopt;
    m.confirmed.append(part);
    // References are kept only with status reports on, since only addStatusReport matches by them.
    if (m_statusReports && reference >= 0 && reference <= 255) m.references.insert(part, reference);
    std::sort(m.confirmed.begin(), m.confirmed.end());
    QString why;
    // Success gives no event; on a write failure the part stays confirmed in memory and
    // StoreFailed is returned.
    if (store(m, &why)) return std::nullopt;
    return OutboxEvent{
        OutboxEvent::Kind::StoreFailed, m.id, m.number, m.text, m.attempts, m.nextTry, why, {}};
}

std::optional<OutboxEvent> Outbox::markDelivered(const QString& id, const QDateTime& now)
{
    const int i = indexOf(id);
    if (i < 0) return std::nullopt;
    OutboxMessage m = m_messages.takeAt(i);
    if (m_current && *m_current == id) interruptAttempt();
    QString why;
    // With status reports on and a file on disk, the message gets its sent time and moves to
    // sent/; if storing or moving fails, the outbox file is removed instead.
    if (m_statusReports && m.onDisk) {
        // Kept in sent/ for the network's reports on it.
        m.sent = (now.isValid() ? now : QDateTime::currentDateTime()).toUTC();
        if (store(m, &why) && moveAside(id + kSuffix, QStringLiteral("sent")) != pathOf(id)) {
            trimSent();
        } else {
            QFile::remove(pathOf(id));
        }
    } else {
        QFile::remove(pathOf(id));
    }
    return OutboxEvent{OutboxEvent::Kind::Delivered, m.id, m.number, m.text, m.attempts, {}, {}, {}};
}

std::optional<OutboxEvent> Outbox::markFailed(const QString& id, const QString& reason, const QDateTime& now)
{
    const int i = indexOf(id);
    if (i < 0) return std::nullopt;
    if (m_current && *m_current == id) interruptAttempt();
    OutboxMessage& m = m_messages[i];
    // Attempts are capped at kMaxAttempts; reaching it gives the message up.
    m.attempts = std::min(m.attempts + 1, kMaxAttempts);
    m.lastError = reason;
    OutboxEvent event{OutboxEvent::Kind::RetryScheduled, m.id, m.number, m.text, m.attempts, {}, reason, {}};
    QString why;
    if (m.attempts >= kMaxAttempts) {
        // The final state goes into the file before it moves, so failed/ tells the whole story.
        store(m, &why);
        event.kind = OutboxEvent::Kind::GivenUp;
        event.path = moveAside(m.id + kSuffix, QStringLiteral("failed"));
        m_messages.removeAt(i);
        return event;
    }
    // First failure: retry in 30 s; second: 2 min; third: 10 min.
    m.nextTry = now.toUTC().addSecs(kRetryAfter[m.attempts - 1].count());
    event.nextTry = m.nextTry;
    event.path = pathOf(m.id);
    // A retry whose file could not be written stays scheduled in memory and is reported as
    // StoreFailed.
    if (!store(m, &why)) {
        event.kind = OutboxEvent::Kind::StoreFailed;
        event.detail = why;
    }
    return event;
}

QList<AtEntry> Outbox::nextEntries(const QDateTime& now)
{
    // While a part is out no further entries are given, so at most one part is in flight.
    if (m_partOut != 0) return {};
    if (m_current) {
        const std::optional<OutboxMessage> m = message(*m_current);
        // The current message continues part by part before another is started; once it is gone or
        // whole, the first due message in queue order is picked.
        if (m && !m->allConfirmed()) return entriesOfNextPart(*m);
        m_current.reset();
    }
    for (const OutboxMessage& m : due(now)) {
        if (m.allConfirmed()) continue; // confirmed whole; its owner delivers it
        m_current = m.id;
        return entriesOfNextPart(m);
    }
    return {};
}

std::optional<OutboxEvent> Outbox::applyAnswer(const AtDialogue::Answer& answer, const QDateTime& now)
{
    const QString& id = answer.entry.messageId;
    // Answers without an id, or for a message no longer queued, are ignored.
    if (id.isEmpty() || indexOf(id) < 0) return std::nullopt;
    const bool current = m_current && *m_current == id;
    if (answer.confirmsPart()) {
        // Only the answer for the part actually out frees the slot; confirmations for other parts
        // are still recorded.
        if (current && answer.entry.part == m_partOut) m_partOut = 0;
        // A record that could not be written does not hold back a message the modem took whole.
        const std::optional<OutboxEvent> problem =
            markPartConfirmed(id, answer.entry.part, answer.result.messageReference);
        if (message(id)->allConfirmed()) return markDelivered(id, now);
        return problem;
    }
    // A failure counts only for the message being sent now; a late failure for another is dropped.
    if (!answer.failed() || !current) return std::nullopt;
    const QString reason =
        answer.timedOut ? QStringLiteral("нет ответа модема") : QString::fromLatin1(answer.result.line);
    return markFailed(id, reason, now);
}

std::optional<OutboxEvent> Outbox::failAttempt(const QString& reason, const QDateTime& now)
{
    if (!m_current) return std::nullopt;
    return markFailed(*m_current, reason, now);
}

QList<AtEntry> Outbox::entriesOfNextPart(const OutboxMessage& m)
{
    // The lowest unconfirmed part goes first; m_partOut records it so its answer frees the slot.
    for (int part = 1; part <= m.parts; ++part) {
        if (m.isConfirmed(part)) continue;
        m_partOut = part;
        return smsPartEntries(m, part, m_statusReports);
    }
    return {};
}

void Outbox::interruptAttempt()
{
    m_current.reset();
    m_partOut = 0;
}

void Outbox::trimSent() const
{
    QDir dir(m_folder + QStringLiteral("/sent"));
    // The name starts with the sequence, which starts again with an empty outbox: the time decides.
    QStringList names = dir.entryList({u'*' + kSuffix}, QDir::Files);
    if (names.size() <= kSentKept) return;
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.section(u'-', 1) < b.section(u'-', 1); });
    for (qsizetype k = 0; k < names.size() - kSentKept; ++k)
        dir.remove(names.at(k));
}

QList<OutboxMessage> Outbox::sentMessages(const QString& folder)
{
    QList<OutboxMessage> out;
    const QDir dir(folder + QStringLiteral("/sent"));
    for (const QString& name : dir.entryList({u'*' + kSuffix}, QDir::Files)) {
        QFile file(dir.filePath(name));
        // Unreadable, oversized or damaged files in sent/ are skipped, not moved.
        if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileSize) continue;
        if (auto m = parseOutboxFile(file.readAll(), name.chopped(kSuffix.size()))) out.append(*m);
    }
    // Newest first: by sent time, then acceptance, then sequence.
    std::sort(out.begin(), out.end(), [](const OutboxMessage& a, const OutboxMessage& b) {
        if (a.sent != b.sent) return a.sent > b.sent;
        return a.accepted != b.accepted ? a.accepted > b.accepted : a.sequence > b.sequence;
    });
    return out;
}

std::optional<OutboxMessage> Outbox::addStatusReport(const QString& folder, const SmsStatusReport& report,
                                                     QString* error)
{
    // Searched newest first, so a reference shared by several messages matches the latest one with
    // that part still unreported.
    for (OutboxMessage m : sentMessages(folder)) {
        int part = 0;
        for (auto it = m.references.cbegin(); it != m.references.cend() && part == 0; ++it)
            if (it.value() == report.reference && !m.reported.contains(it.key())) part = it.key();
        // A reference is used again after 256 messages: only the latest one not told yet is meant.
        if (part == 0) continue;
        if (!report.final()) return m; // the network still tries: nothing to add yet
        m.reported.append(part);
        std::sort(m.reported.begin(), m.reported.end());
        // A failed part records the network's status; the delivered time is set only once every
        // part has a report and none failed, from the discharge time or now.
        if (!report.delivered())
            m.deliveryError = QStringLiteral("отказ сети, статус %1").arg(report.status);
        else if (m.reported.size() >= m.parts && m.deliveryError.isEmpty())
            m.delivered = (report.discharged.isValid() ? report.discharged : QDateTime::currentDateTime()).toUTC();
        const QString path = folder + QStringLiteral("/sent/") + m.id + kSuffix;
        // The updated message is rewritten in place in sent/; a write failure gives nullopt with
        // error set.
        if (!writeFileAtomically(path, formatOutboxFile(m), error, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return std::nullopt;
        return m;
    }
    return std::nullopt;
}
