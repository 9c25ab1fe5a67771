#pragma once

#include <QDateTime>
#include <QString>

// The regional formats the control shows and parses (decimal separator, short date, long time),
// defined once. They follow the default QLocale, which is the system locale unless a test pins one.
namespace regional {

QChar decimalSeparator();
QChar groupSeparator();

// Reads a text as a real number in the locale's notation. Returns false when it is no number.
bool toReal(const QString& text, double& value);

// The short date, e.g. "11.12.2024" with Russian settings.
QString shortDate(const QDate& date);
// The long time, e.g. "9:05:03" with Russian settings (no time zone).
QString longTime(const QTime& time);
// "hh:nn:ss:zzz" with the locale's time separator.
QString timeStamp(const QTime& time);
// The locale's time separator (":" for Russian settings).
QString timeSeparator();
// Whole number with the locale's thousands separator between groups of three digits.
QString groupedInteger(qint64 value);

} // namespace regional
