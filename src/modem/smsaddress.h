#pragma once

#include <QString>

// Whether an SMS may go to this number: an optional "+" and 1 to 20 digits (the most an SMS address
// field holds), so that nothing else can ride along between the quotes of a command line. The one
// rule for every path an SMS takes.
bool isSmsNumber(const QString& number);
// Whether a dial string holds only dialling characters: digits, "+", "*", "#" and ",".
bool isDialString(const QString& number);
// The number in international form: "+" and digits. Blanks, dashes and brackets go; "00" before
// the country code becomes "+"; an 11-digit national number with the trunk prefix 8 or the
// country code 7 is Russian. Anything else is returned as its digits (an optional "+" kept); an
// empty string when no SMS may go there (isSmsNumber).
QString internationalNumber(const QString& number);
// Both are the same phone: equal in international form, and a number at all.
bool sameSmsNumber(const QString& a, const QString& b);
