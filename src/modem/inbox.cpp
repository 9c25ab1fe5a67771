/*
 * Spools received SMS PDUs as one owner-only JSON file per PDU, named by a hash of its uppercase
 * hex, so a PDU read twice is stored once. spool() runs prepareSpool, which reserves the id in
 * m_writing and builds the file, then writeSpoolFile, then spooled, which frees the id and files
 * the message among multipart parts or ready messages. takeReady puts parts together, gives up
 * stale ones as incomplete, and hands each message out once. writeVerdict records how a message
 * was dealt with, load() hands back at construction those not dealt with, and trim removes old
 * dealt files.
 */
#include "modem/inbox.h"

#include "common/atomicfile.h"
#include "common/durablefolder.h"
#include "modem/ackreply.h"
#include "modem/modemlog.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

const QString kSuffix = QStringLiteral(".sms");
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
// Any group or other bit; load() strips files that carry one.
constexpr QFileDevice::Permissions kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                             QFileDevice::ReadOther | QFileDevice::WriteOther;

// The hex PDU is kept so readFile can decode the message again; received is stored in UTC, and
// reference, part and total only for a part of a multipart message.
QJsonObject toJson(const QByteArray& pdu, const InboxMessage& m, const DecodedSms* part)
{
    QJsonObject o;
    o[QStringLiteral("pdu")] = QString::fromLatin1(pdu);
    o[QStringLiteral("kind")] = m.report ? QStringLiteral("report") : QStringLiteral("sms");
    o[QStringLiteral("number")] = m.number;
    o[QStringLiteral("numberType")] = m.numberType;
    o[QStringLiteral("text")] = m.text;
    o[QStringLiteral("sent")] = m.sent.toString(Qt::ISODate);
    o[QStringLiteral("received")] = m.received.toUTC().toString(Qt::ISODate);
    if (part && part->total > 1) {
        o[QStringLiteral("reference")] = part->reference;
        o[QStringLiteral("part")] = part->part;
        o[QStringLiteral("total")] = part->total;
    }
    if (!m.verdict.isEmpty()) o[QStringLiteral("verdict")] = m.verdict;
    return o;
}

} // namespace

// Sorting makes the key independent of arrival order: ids "b" and "a" give "a+b".
QString InboxMessage::key() const
{
    QStringList sorted = ids;
    sorted.sort();
    return sorted.join(u'+');
}

Inbox::Inbox(QString folder) : m_folder(std::move(folder))
{
    durable::makeFolder(m_folder);
    QFile::setPermissions(m_folder, kOwnerOnly | QFileDevice::ExeOwner);
    load();
}

// SHA-1 of the uppercase hex, cut to its first 24 hex digits; "0a1b" and "0A1B" give the same id.
QString Inbox::idFor(const QByteArray& pduHex)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(pduHex.toUpper(), QCryptographicHash::Sha1).toHex().left(24));
}

bool Inbox::holds(const QByteArray& pduHex) const
{
    // Only a written file counts here; a PDU between prepareSpool and spooled does not.
    return QFile::exists(QDir(m_folder).filePath(idFor(pduHex.toUpper()) + kSuffix));
}

Inbox::Spooled Inbox::spool(const QByteArray& pduHex, const QDateTime& receivedUtc, QString* error)
{
    const std::optional<SpoolFile> file = prepareSpool(pduHex, receivedUtc);
    // Already on disk or being written: nothing is written and Present is returned.
    if (!file) return Spooled::Present;
    const bool written = writeSpoolFile(*file, error);
    spooled(*file, written);
    return written ? Spooled::Written : Spooled::Failed;
}

std::optional<Inbox::SpoolFile> Inbox::prepareSpool(const QByteArray& pduHex, const QDateTime& receivedUtc)
{
    const QByteArray pdu = pduHex.toUpper();
    const QString id = idFor(pdu);
    const QString path = QDir(m_folder).filePath(id + kSuffix);
    // The reservation lasts until spooled(); a prepareSpool without a matching spooled() leaves
    // the PDU reported Present from then on.
    if (m_writing.contains(id) || QFile::exists(path)) return std::nullopt;

    SpoolFile file;
    file.path = path;
    InboxMessage& m = file.message;
    m.ids = {id};
    m.received = receivedUtc.toUTC();
    // A deliver PDU is tried first, then a status report; one that is neither gets a verdict, so
    // spooled() keeps it out of the ready list while its file stays as a record.
    file.sms = DecodeSmsDeliver(pdu);
    if (const auto& sms = file.sms) {
        m.number = sms->number;
        m.numberType = sms->numberType;
        m.text = sms->text;
        m.sent = sms->sent;
    } else if (const auto report = DecodeSmsStatusReport(pdu)) {
        m.report = true;
        m.number = report->recipient;
        m.sent = report->discharged;
        m.status = report;
    } else {
        m.verdict = QStringLiteral("не разобрано");
    }
    file.bytes = QJsonDocument(toJson(pdu, m, file.sms ? &*file.sms : nullptr)).toJson();
    m_writing.insert(id);
    return file;
}

bool Inbox::writeSpoolFile(const SpoolFile& file, QString* error)
{
    return writeFileAtomically(file.path, file.bytes, error, kOwnerOnly);
}

void Inbox::spooled(const SpoolFile& file, bool written)
{
    const QString& id = file.message.ids.constFirst();
    m_writing.remove(id);
    // After a failed write the id is free again and nothing is queued or known, so a later spool
    // of the same PDU tries anew.
    if (!written) return;
    const std::optional<DecodedSms>& sms = file.sms;
    // A part with a reference waits in m_parts; any other message without a verdict is ready.
    if (sms && sms->total > 1 && sms->reference >= 0) {
        m_parts.append({id, *sms, file.message.received});
    } else if (file.message.verdict.isEmpty()) {
        m_ready.append(file.message);
    }
    m_known.append(id);
}

QList<InboxMessage> Inbox::takeReady(const QDateTime& nowUtc)
{
    // Parts are put together from what the spool holds, in any order of arrival.
    SmsReassembler reassembler;
    // A sorted copy lets the reassembler see parts oldest first, while m_parts can shrink inside
    // the loop.
    QList<Part> parts = m_parts;
    std::sort(parts.begin(), parts.end(),
              [](const Part& a, const Part& b) { return a.received < b.received; });
    auto sameMessage = [](const DecodedSms& a, const DecodedSms& b) {
        return a.reference == b.reference && a.total == b.total && a.number == b.number;
    };
    for (const Part& p : std::as_const(parts)) {
        const auto whole = reassembler.add(p.sms, p.received);
        if (!whole) continue;
        InboxMessage m;
        m.number = whole->number;
        m.numberType = whole->numberType;
        m.text = whole->text;
        m.sent = whole->sent;
        // The part that completed the message, the latest one since the copy is sorted.
        m.received = p.received;
        // Every part with the same reference, total and number gives its id, and the message is
        // resumed if any part was.
        for (const Part& q : std::as_const(m_parts)) {
            if (!sameMessage(q.sms, p.sms)) continue;
            m.ids.append(q.id);
            m.resumed = m.resumed || q.resumed;
        }
        // Removed so the next takeReady does not build the message again.
        m_parts.removeIf([&](const Part& q) { return sameMessage(q.sms, p.sms); });
        m_ready.append(m);
    }
    // What the reassembler gives up at the cutoff nowUtc minus kIncompleteAfter goes out marked
    // incomplete, timed by its earliest part.
    for (const DecodedSms& stale : reassembler.takeIncomplete(nowUtc - kIncompleteAfter)) {
        InboxMessage m;
        m.number = stale.number;
        m.numberType = stale.numberType;
        m.text = stale.text;
        m.sent = stale.sent;
        m.incomplete = true;
        for (const Part& q : std::as_const(m_parts)) {
            if (!sameMessage(q.sms, stale)) continue;
            m.ids.append(q.id);
            m.resumed = m.resumed || q.resumed;
            if (!m.received.isValid() || q.received < m.received) m.received = q.received;
        }
        m_parts.removeIf([&](const Part& q) { return sameMessage(q.sms, stale); });
        m_ready.append(m);
    }
    QList<InboxMessage> out;
    // Swapping empties m_ready, so each message is handed out once.
    out.swap(m_ready);
    return out;
}

bool Inbox::writeVerdict(const QString& folder, const InboxMessage& message, const QString& verdict,
                         QString* error)
{
    bool ok = true;
    // Once it is dealt with, a PIN the reply carried stays in no file: the text is masked and the
    // raw PDU, which holds it too, goes.
    const QString masked = verdict == QStringView(kActing) ? message.text : MaskAckPin(message.text);
    for (const QString& id : message.ids) {
        const QString path = QDir(folder).filePath(id + kSuffix);
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            ok = false;
            if (error) *error = f.errorString();
            continue;
        }
        QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        f.close();
        o[QStringLiteral("verdict")] = verdict;
        // Kept in the file so readFile restores the flag.
        if (message.incomplete) o[QStringLiteral("incomplete")] = true;
        // Only when masking changed the text does the PDU go; readFile then takes number, type and
        // text from the file.
        if (masked != message.text) {
            o.remove(QStringLiteral("pdu"));
            o[QStringLiteral("text")] = masked;
            o[QStringLiteral("numberType")] = message.numberType;
        }
        // The write comes before ok, so every file is written even after one failed.
        ok = writeFileAtomically(path, QJsonDocument(o).toJson(), error, kOwnerOnly) && ok;
    }
    return ok;
}

std::optional<InboxMessage> Inbox::readFile(const QString& id, Part* part) const
{
    QFile f(QDir(m_folder).filePath(id + kSuffix));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // At most 64 KiB is read; text that is not JSON gives an empty object, so no PDU and no
    // verdict, and the file is skipped.
    const QJsonObject o = QJsonDocument::fromJson(f.read(64 * 1024)).object();
    const QByteArray pdu = o.value(QStringLiteral("pdu")).toString().toLatin1();
    InboxMessage m;
    m.ids = {id};
    m.received = QDateTime::fromString(o.value(QStringLiteral("received")).toString(), Qt::ISODate);
    m.verdict = o.value(QStringLiteral("verdict")).toString();
    m.incomplete = o.value(QStringLiteral("incomplete")).toBool();
    if (pdu.isEmpty()) {
        // A message dealt with whose PDU went with its PIN: what the file says is the record.
        if (m.verdict.isEmpty() || m.verdict == QStringView(kActing)) return std::nullopt;
        m.report = o.value(QStringLiteral("kind")).toString() == QLatin1String("report");
        m.number = o.value(QStringLiteral("number")).toString();
        m.numberType = o.value(QStringLiteral("numberType")).toInt();
        m.text = o.value(QStringLiteral("text")).toString();
        m.sent = QDateTime::fromString(o.value(QStringLiteral("sent")).toString(), Qt::ISODate);
        return m;
    }
    // What the file says is decoded again from its PDU, which is the record.
    if (const auto sms = DecodeSmsDeliver(pdu)) {
        m.number = sms->number;
        m.numberType = sms->numberType;
        m.text = sms->text;
        m.sent = sms->sent;
        // The part is filled only for a deliver PDU; the caller checks total itself.
        if (part) *part = {id, *sms, m.received};
    } else if (const auto report = DecodeSmsStatusReport(pdu)) {
        m.report = true;
        m.number = report->recipient;
        m.sent = report->discharged;
        m.status = report;
    }
    // An undecodable PDU still yields the id, time and verdict.
    return m;
}

void Inbox::load()
{
    // Name order is hash order, not arrival order; takeReady and all() sort by time themselves.
    const QStringList files =
        QDir(m_folder).entryList({QStringLiteral("*") + kSuffix}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        const QString id = file.chopped(kSuffix.size());
        // Files written before they were the owner's only become so.
        const QString path = QDir(m_folder).filePath(file);
        if (QFile::permissions(path) & kOthers) QFile::setPermissions(path, kOwnerOnly);
        Part part;
        const std::optional<InboxMessage> m = readFile(id, &part);
        if (!m) {
            qCWarning(lcModem).noquote() << "inbox file not readable:" << file;
            continue;
        }
        // Dealt-with files are known too, so all() lists them.
        m_known.append(id);
        // One being acted on when the gateway stopped is handed out again, to be looked up.
        const bool resumed = m->verdict == QStringView(kActing);
        if (!m->verdict.isEmpty() && !resumed) continue;
        if (!m->report && part.sms.total > 1 && part.sms.reference >= 0) {
            part.resumed = resumed;
            m_parts.append(part);
        } else {
            InboxMessage ready = *m;
            // The verdict is cleared so the message is dealt with again; resumed tells the dealer
            // it was already being acted on.
            ready.verdict.clear();
            ready.resumed = resumed;
            m_ready.append(ready);
        }
    }
}

// Each known file is read anew, so a file unreadable by now drops out of the list.
QList<InboxMessage> Inbox::all() const
{
    QList<InboxMessage> out;
    for (const QString& id : m_known)
        if (auto m = readFile(id, nullptr)) out.append(*m);
    std::sort(out.begin(), out.end(),
              [](const InboxMessage& a, const InboxMessage& b) { return a.received < b.received; });
    return out;
}

// Scans the folder directly, without any spool state: files not yet dealt with or under kActing
// always stay. The rest, newest first, go when older than kKeptDays or placed at index kKeptFiles
// or beyond; a file without a valid time goes only by that count.
int Inbox::trim(const QString& folder, const QDateTime& nowUtc)
{
    struct Dealt
    {
        QString path;
        QDateTime received;
    };
    QList<Dealt> dealt;
    const QDir dir(folder);
    for (const QString& file : dir.entryList({QStringLiteral("*") + kSuffix}, QDir::Files)) {
        QFile f(dir.filePath(file));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QJsonObject o = QJsonDocument::fromJson(f.read(64 * 1024)).object();
        const QString verdict = o.value(QStringLiteral("verdict")).toString();
        if (verdict.isEmpty() || verdict == QStringView(kActing)) continue; // not dealt with yet
        dealt.append({f.fileName(),
                      QDateTime::fromString(o.value(QStringLiteral("received")).toString(), Qt::ISODate)});
    }
    std::sort(dealt.begin(), dealt.end(), [](const Dealt& a, const Dealt& b) { return a.received > b.received; });
    const QDateTime oldest = nowUtc.addDays(-kKeptDays);
    int gone = 0;
    for (int i = 0; i < dealt.size(); ++i) {
        const Dealt& d = dealt.at(i);
        const bool old = d.received.isValid() && d.received < oldest;
        if ((old || i >= kKeptFiles) && QFile::remove(d.path)) ++gone;
    }
    // Only the files actually removed are counted.
    return gone;
}
