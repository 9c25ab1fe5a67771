#pragma once

#include <QString>

// Whether an SMS may go to this number: an optional "+" and 1 to 20 digits (the most an SMS address
// field holds), so that nothing else can ride along between the quotes of a command line. The one
// rule for every path an SMS takes.
bool isSmsNumber(const QString& number);
// Whether a dial string holds only dialling characters: digits, "+", "*", "#" and ",".
bool isDialString(const QString& number);
