#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringView>

// The regional formats the control shows and parses (decimal separator, short date, long time),
// defined once. They follow the default QLocale, which is the system locale unless a test pins one.
namespace regional {

QChar decimalSeparator();
QChar groupSeparator();

// Reads a real number written with the given decimal separator: blanks around it, a sign and an
// exponent allowed, no group separators. Returns false when it is no number.
bool parseReal(const QString& text, QChar decimalSeparator, double& value);
// The same with the locale's decimal separator.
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

// The text in Windows Cyrillic (code page 1251), one byte per character; a character the code page
// cannot hold (a surrogate pair counts as one) becomes "?", as the Windows conversion writes it.
QByteArray toCp1251(QStringView text);

} // namespace regional
