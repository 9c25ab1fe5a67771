#pragma once

#include "alarm/alarmresult.h"

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>

inline constexpr char16_t AlarmReportFileName[] = u"отчет тревог.txt";

// One alarm record as it goes to the report: eight lines in code page 1251, each ending CR LF.
QByteArray AlarmReportRecord(const QString& name, const QString& value, const QString& time,
                             const QString& min, const QString& max, const QString& smsTemplate,
                             const QString& number, bool modemOn, bool smsQueued, const QDate& today);

// Appends one record to "отчет тревог.txt" in folder, in a single write, after adding a line end when the
// file does not end with one. Lines already in the file are left as they are; on failure the file is
// left as it was.
AlarmResult WriteAlarmReport(const QString& folder, const QString& name, const QString& value,
                             const QString& time, const QString& min, const QString& max,
                             const QString& smsTemplate, const QString& number, bool modemOn, bool smsQueued,
                             const QDate& today);

// Appends one dated line of news to "отчет тревог.txt" (an alarm SMS given up, say), with a blank
// line after it as the records have; the same guarantees as WriteAlarmReport.
AlarmResult WriteAlarmReportNote(const QString& folder, const QString& text, const QDateTime& now);
