#pragma once

#include <QByteArray>
#include <QString>

// The SIM PIN as kept in the settings file: every character XORed with one fixed constant, so the
// same call scrambles and unscrambles. This only keeps the PIN from being read at a glance.
inline constexpr char16_t PinScrambleKey = 0x1F;

// The PIN the PIN box shows when the settings file has none, and its stored (scrambled) form.
inline constexpr char DefaultPin[] = "0000";
inline constexpr char DefaultScrambledPin[] = "////";

QByteArray ScramblePin(const QByteArray& text);
QString ScramblePin(const QString& text);
