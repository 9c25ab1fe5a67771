#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// The service's log on stderr: each line with the "<N>" priority prefix the journal understands
// when stderr is the journal's stream, plain otherwise; no secret leaves in any line.
namespace journallog {

// The syslog priority of a Qt message type (debug 7, info 6, warning 4, critical 3, fatal 2).
int priority(QtMsgType type);

// The bytes written for one message: every line of it prefixed when prefixed is set, the
// category named unless it is the default one, the secrets and any AT+CPIN argument masked.
QByteArray formatMessage(QtMsgType type, const char* category, const QString& message, bool prefixed,
                         const QStringList& secrets);

// Whether JOURNAL_STREAM ("device:inode") names the file stderr is open on.
bool stderrIsJournal();

// Installs the message handler; prefixes when stderr is the journal.
void install();
// A text that never appears in a line (a password): it is written as "***".
void addSecret(const QString& secret);

} // namespace journallog
