#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

// The web view's password as kept in the settings file: a salted PBKDF2-HMAC-SHA256 record
// "pbkdf2-sha256$<iterations>$<salt>$<hash>" (salt and hash in base64), never the password itself.
namespace webpassword {

inline constexpr int defaultIterations = 100000;

// A record of the password with a fresh random salt; empty when the password is empty.
QString hash(const QString& password, int iterations = defaultIterations);
// Whether the text is such a record.
bool isHash(const QString& stored);
// Whether the password matches the record, compared in a time that does not tell where it differs;
// false for an empty or damaged record.
bool matches(const QString& password, const QString& record);

// Asks for a new password twice on the terminal (no echo) or reads two lines from a pipe; empty
// when they differ or nothing was typed, with the reason in error.
QString ask(std::FILE* in, std::FILE* out, QString* error);
// Writes the record into the settings file's [WEB] password=, every other key kept; false with
// the reason in error.
bool store(const QString& settingsPath, const QString& record, QString* error);
// The --web-password command of both programs on their own settings file: asks, stores, and tells
// what it did; the exit code.
int runCommand(const QString& settingsPath);

} // namespace webpassword
