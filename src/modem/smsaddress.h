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

// An SMS sender as the network gave it: the address and its type of number (TP-OA).
struct SmsSender
{
    // The types of number that matter here (3GPP TS 23.040, bits 6-4 of the type octet).
    static constexpr int kUnknownType = 0;
    static constexpr int kAlphanumeric = 5;
    QString address;
    int numberType = kUnknownType;
    // A name a sender chose (a bulk SMS service's "from"), whatever digits it holds.
    bool alphanumeric() const { return numberType == kAlphanumeric; }
};
// Whether the sender is that phone: never for an alphanumeric sender.
bool isSenderNumber(const SmsSender& sender, const QString& number);
// A number as a page anyone may read shows it: the first five and the last two characters of its
// international form, stars between ("+7916*****67"); a short number is all stars.
QString maskedNumber(const QString& number);
