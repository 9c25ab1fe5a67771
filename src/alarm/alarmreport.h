#pragma once

#include "alarm/alarmresult.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QList>
#include <QString>

inline constexpr char16_t AlarmReportFileName[] = u"отчет тревог.txt";
// Two-way SMS: every incoming message, its verdict and every notification, beside the report.
inline constexpr char16_t AckAuditFileName[] = u"журнал SMS.txt";

// What became of an alarm's SMS, as the record's send status line tells it.
struct SmsStatus
{
    enum class Kind {
        NotSent,   // no SMS for this record (modem off, row unchecked)
        Stored,    // in the outbox on disk
        NotStored, // the outbox could not write it: kept in memory and sent from there
        Refused,   // the number or the text was refused; reason says which
    };
    Kind kind = Kind::NotSent;
    QString reason;

    static SmsStatus refused(QString why) { return {Kind::Refused, std::move(why)}; }
};

// The send status as the record's line 7 ends: ": да", ": нет", ": не сохранено", ": нет (reason)".
QString SmsStatusText(const SmsStatus& status);

// One alarm record as it goes to the report: eight lines in code page 1251, each ending CR LF.
QByteArray AlarmReportRecord(const QString& name, const QString& value, const QString& time,
                             const QString& min, const QString& max, const QString& smsTemplate,
                             const QString& number, bool modemOn, const SmsStatus& sms, const QDate& today);

// The report's note for a channel that went out of its limits while alarms were held back and was
// inside them again when the hold ended.
QString AlarmBackInsideNote(const QString& name, const QString& outValue, const QString& outTime,
                            const QString& min, const QString& max, const QString& value);

// The dated line of news that WriteAlarmReportNote appends, as bytes.
QByteArray AlarmReportNote(const QString& text, const QDateTime& now);

// Appends bytes (records or notes) to "отчет тревог.txt" in folder, with the guarantees below.
AlarmResult AppendToAlarmReport(const QString& folder, const QByteArray& bytes);

// Appends one record to "отчет тревог.txt" in folder, in a single write, after adding a line end when the
// file does not end with one. Lines already in the file are left as they are; on failure the file is
// left as it was.
AlarmResult WriteAlarmReport(const QString& folder, const QString& name, const QString& value,
                             const QString& time, const QString& min, const QString& max,
                             const QString& smsTemplate, const QString& number, bool modemOn,
                             const SmsStatus& sms, const QDate& today);

// Appends one dated line of news to "отчет тревог.txt" (an alarm SMS given up, say), with a blank
// line after it as the records have; the same guarantees as WriteAlarmReport.
AlarmResult WriteAlarmReportNote(const QString& folder, const QString& text, const QDateTime& now);

// Appends one dated line to "журнал SMS.txt" in folder (code page 1251, control characters blanked),
// with the same guarantees as WriteAlarmReport; the file is only ever appended to.
AlarmResult WriteAckAudit(const QString& folder, const QString& text, const QDateTime& now);

// The alarm report's appends in their order: what the file refuses (a full disk) is kept in memory
// and written, ahead of anything newer, once the file takes it.
class AlarmReportQueue final
{
public:
    // Writes what is kept, then bytes; on a failure bytes are kept too, and the reason returned.
    AlarmResult append(const QString& folder, const QByteArray& bytes);
    // Writes what is kept, oldest first, and stops at the first failure.
    AlarmResult writeKept();
    int keptCount() const { return int(m_kept.size()); }

private:
    struct Kept
    {
        QString folder;
        QByteArray bytes;
    };
    QList<Kept> m_kept;
};
