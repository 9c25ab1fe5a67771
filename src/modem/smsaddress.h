#pragma once

#include <QString>

// Whether an SMS may go to this number: an optional "+" and digits, so that nothing else can ride
// along between the quotes of a command line.
bool isSmsNumber(const QString& number);
// Whether a dial string holds only dialling characters: digits, "+", "*", "#" and ",".
bool isDialString(const QString& number);
