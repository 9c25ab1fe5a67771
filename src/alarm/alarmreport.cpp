/*
 * Builds the alarm report's records and notes as code page 1251 bytes with CR LF line ends and
 * appends them through one helper to the report or the SMS audit file. AlarmReportQueue puts that
 * helper behind a list of refused appends, retried oldest first before anything new, so the file
 * keeps their order.
 */
#include "alarm/alarmreport.h"

#include "common/regional.h"

#include <QDir>
#include <QFile>

QString SmsStatusText(const SmsStatus& status)
{
    switch (status.kind) {
    case SmsStatus::Kind::Stored:
        return QStringLiteral(": да");
    case SmsStatus::Kind::NotStored:
        return QStringLiteral(": не сохранено");
    case SmsStatus::Kind::Refused:
        return QStringLiteral(": нет (%1)").arg(status.reason);
    case SmsStatus::Kind::NotSent:
        // NotSent falls out of the switch, as any value outside the enum would, and reads ": нет".
        break;
    }
    return QStringLiteral(": нет");
}

QByteArray AlarmReportRecord(const QString& name, const QString& value, const QString& time,
                             const QString& min, const QString& max, const QString& smsTemplate,
                             const QString& number, bool modemOn, const SmsStatus& sms, const QDate& today)
{
    const QString crlf = QStringLiteral("\r\n");
    QString text;
    // The date comes from today, while the time is the caller's text as given.
    text += regional::shortDate(today) + QChar(' ') + time + crlf;
    text += smsTemplate + crlf;
    text += QStringLiteral("канал: ") + name + crlf;
    text += QStringLiteral("значение: ") + value + crlf;
    text += QStringLiteral("пределы: ") + min + QChar(' ') + max + crlf;
    text += (modemOn ? QStringLiteral("Модем: вкл") : QStringLiteral("Модем: выкл")) + crlf;
    text += QStringLiteral("Статус отправки ") + number + SmsStatusText(sms) + crlf;
    // The empty line ends the record, making its eighth line and parting it from the next.
    text += crlf;
    return regional::toCp1251(text);
}

QString AlarmBackInsideNote(const QString& name, const QString& outValue, const QString& outTime,
                            const QString& min, const QString& max, const QString& value)
{
    // The six-argument arg fills %1 to %6 in one pass, so a "%" sign inside a channel name or
    // value is not substituted again.
    return QStringLiteral("канал %1: значение %2 (%3) вышло за пределы %4 %5 во время антидребезга и "
                          "вернулось в пределы (%6), SMS не отправлено")
        .arg(name, outValue, outTime, min, max, value);
}

namespace {

// Adds bytes to the report in a single write, after a line end when the file does not end with
// one; on failure the file is left as it was.
AlarmResult appendToReport(const QString& folder, QByteArray bytes,
                           const char16_t* fileName = AlarmReportFileName, QFileDevice::Permissions perms = {})
{
    const QString path = QDir(folder).filePath(QString::fromUtf16(fileName));
    QFile file(path);
    // ReadWrite lets the last byte be read back; with Append every write still goes to the end,
    // and Unbuffered hands it straight to the system.
    const QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Append | QIODevice::Unbuffered;
    // perms shape the rights of a newly created file only when given; with none the plain open is
    // used.
    if (!(perms ? file.open(mode, perms) : file.open(mode)))
        return AlarmResult::failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
    // A file made before with wider rights is narrowed.
    constexpr QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
    // Only group and other bits are compared: any of them the file has beyond perms resets it to
    // perms, while owner bits are not checked.
    if (perms && (file.permissions() & others & ~perms)) file.setPermissions(perms);
    const qint64 size = file.size();
    // An empty or new file gets no leading line end; one ending in "x" gets "\r\n" before the new
    // bytes.
    if (size > 0) {
        char last = 0;
        if (!file.seek(size - 1) || file.read(&last, 1) != 1)
            return AlarmResult::failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
        if (last != '\n' && last != '\r') bytes.prepend("\r\n");
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString why = QStringLiteral("%1: %2").arg(path, file.errorString());
        // Truncating to the size read before the write also takes away the prepended line end.
        file.resize(size); // no half record stays behind
        return AlarmResult::failure(why);
    }
    file.close();
    return {true, {}, path};
}

} // namespace

AlarmResult WriteAlarmReport(const QString& folder, const QString& name, const QString& value,
                             const QString& time, const QString& min, const QString& max,
                             const QString& smsTemplate, const QString& number, bool modemOn,
                             const SmsStatus& sms, const QDate& today)
{
    return appendToReport(
        folder, AlarmReportRecord(name, value, time, min, max, smsTemplate, number, modemOn, sms, today));
}

QByteArray AlarmReportNote(const QString& text, const QDateTime& now)
{
    return regional::toCp1251(regional::shortDate(now.date()) + QChar(' ') + regional::longTime(now.time()) +
                              QChar(' ') + text + QStringLiteral("\r\n\r\n"));
}

AlarmResult AppendToAlarmReport(const QString& folder, const QByteArray& bytes)
{
    return appendToReport(folder, bytes);
}

AlarmResult WriteAlarmReportNote(const QString& folder, const QString& text, const QDateTime& now)
{
    return appendToReport(folder, AlarmReportNote(text, now));
}

AlarmResult WriteAckAudit(const QString& folder, const QString& text, const QDateTime& now)
{
    // Other_Control below covers CR, LF and tab, each turned into a space in this copy of text.
    QString line = text;
    // One line each, whatever a received message held.
    for (QChar& c : line)
        if (c.category() == QChar::Other_Control) c = u' ';
    // Unlike report notes, audit lines have no blank line after them.
    line = regional::shortDate(now.date()) + QChar(' ') + regional::longTime(now.time()) + QChar(' ') + line +
           QStringLiteral("\r\n");
    // Codes and who acknowledged: the owner's only.
    return appendToReport(folder, regional::toCp1251(line), AckAuditFileName,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

AlarmResult AlarmReportQueue::writeKept()
{
    while (!m_kept.isEmpty()) {
        const Kept& oldest = m_kept.constFirst();
        // An entry is removed only after its write succeeds, so a failure leaves it first for the
        // next try.
        const AlarmResult r = appendToReport(oldest.folder, oldest.bytes);
        if (!r.ok) return r;
        m_kept.removeFirst();
    }
    // Nothing kept, or all written: a default result, ok with no path.
    return {};
}

AlarmResult AlarmReportQueue::append(const QString& folder, const QByteArray& bytes)
{
    // When kept bytes still fail, the new bytes are not tried but queued behind them; with two
    // kept and the first failing, keptCount becomes three and that failure's reason is returned.
    AlarmResult r = writeKept();
    if (r.ok) r = appendToReport(folder, bytes);
    if (!r.ok) m_kept.append({folder, bytes});
    return r;
}
