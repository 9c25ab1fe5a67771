#pragma once

#include <QString>

// True when an SMS text may go in text mode. Start-up sets no character set, so every modem reads
// the raw bytes in its own default set, and those agree only on printable ASCII without
// @ $ _ [ ] { } ~ \ ^ | (and `), which "GSM" sets map elsewhere ("_" arrives as "§"). Anything
// else (Cyrillic, line ends, other letters) and texts longer than one SMS go in PDU mode.
bool fitsTextMode(const QString& text);

// A SIM PIN is 4 to 8 decimal digits and nothing else: a CR or LF in it would end the
// "AT+CPIN=" line early and start a second command.
bool isValidPin(const QString& pin);
