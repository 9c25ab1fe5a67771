#pragma once

#include "modem/atdialogue.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// One SMS accepted for sending, as its spool file holds it (docs/outbox.md).
struct OutboxMessage
{
    QString id; // the file name without ".sms"
    qint64 sequence = 0;
    QString number;
    QString text;
    QDateTime accepted; // UTC
    bool pdu = true;    // false: one part in text mode
    int reference = 0;  // concatenation reference of the parts (PDU mode)
    int parts = 1;
    QList<int> confirmed; // parts the modem confirmed, ascending
    int attempts = 0;     // attempts that failed so far
    QDateTime nextTry;    // UTC; the message is due from then on
    QString lastError;
    bool onDisk = true; // false: its file could not be written; kept in memory and sent from there
    // With status reports asked for: the "+CMGS: <mr>" reference of each part the modem took, when
    // the modem took the last part, the parts the network reported on, and the outcome.
    QMap<int, int> references; // part -> reference
    QDateTime sent;            // UTC
    QList<int> reported;       // ascending
    QDateTime delivered;       // UTC, when the network delivered the last part
    QString deliveryError;     // the network's refusal

    bool isConfirmed(int part) const { return confirmed.contains(part); }
    bool allConfirmed() const { return confirmed.size() >= parts; }
};

// Something the outbox reports for the status strip, the log and the alarm report.
struct OutboxEvent
{
    enum class Kind {
        Delivered,      // every part confirmed; the file is gone
        RetryScheduled, // an attempt failed; the next one is due at nextTry
        GivenUp,        // the last attempt failed; the file is in failed/
        Damaged,        // a spool file could not be read; it is in damaged/
        StoreFailed,    // a spool file could not be written (disk full, rights)
    };
    Kind kind = Kind::Delivered;
    QString id;
    QString number;
    QString text;
    int attempts = 0;
    QDateTime nextTry;
    QString detail; // the last error, why a file is damaged, or the write error
    QString path;   // where the file is now
};

// The text of an event as the operator reads it (Russian, one line).
QString outboxEventText(const OutboxEvent& event);

struct SmsStatusReport;

// The SMS spool: every accepted message is a small file in the outbox folder until the modem
// confirmed all of its parts; failed attempts are retried after 30 s, 2 min and 10 min, and after
// the fourth failure the file moves to failed/. Unreadable files move to damaged/. With status
// reports on, a message sent moves to sent/ (the newest kSentKept are kept), where the network's
// reports on it are added to its file.
class Outbox
{
public:
    static constexpr int kMaxAttempts = 4;
    static constexpr int kMaxParts = 255;
    static constexpr int kSentKept = 500;

    // folder: the spool folder ("<host folder>/outbox"); nothing is read before load().
    explicit Outbox(QString folder);

    QString folder() const { return m_folder; }
    // PDU-mode parts ask the network for a status report (text mode: AT+CSMP does it).
    void setStatusReports(bool on) { m_statusReports = on; }
    // Reads the spool folder afresh (start-up); damaged files are moved aside and reported.
    QList<OutboxEvent> load();

    // Stores a new message and returns it; nullopt with the reason in error when the number is
    // not one or the text needs more than 255 parts. A message whose file cannot be written is kept
    // all the same (onDisk false, the write error in error) and is sent from memory.
    std::optional<OutboxMessage> accept(const QString& number, const QString& text, const QDateTime& now,
                                        QString* error = nullptr);
    // Writes the files of the messages kept in memory only; returns how many are still not on disk,
    // with the last write error in error.
    int storeUnsaved(QString* error = nullptr);
    int unsavedCount() const;

    // Waiting messages (failed and damaged ones not counted), in acceptance order.
    QList<OutboxMessage> waiting() const { return m_messages; }
    int waitingCount() const { return static_cast<int>(m_messages.size()); }
    std::optional<OutboxMessage> message(const QString& id) const;
    // Waiting messages whose next try has come, in acceptance order.
    QList<OutboxMessage> due(const QDateTime& now) const;
    // Makes every waiting message due now (the modem came back).
    void retryAllNow(const QDateTime& now);

    // Records a part the modem took (and its reference, with status reports on); an event only
    // when the record could not be written.
    std::optional<OutboxEvent> markPartConfirmed(const QString& id, int part, int reference = -1);
    // The message is sent: its file is removed, or with status reports on moved to sent/.
    std::optional<OutboxEvent> markDelivered(const QString& id, const QDateTime& now = {});

    // The messages in sent/ of the outbox in folder, the latest sent first.
    static QList<OutboxMessage> sentMessages(const QString& folder);
    // Adds a status report to the latest message in sent/ with a part of that reference not
    // reported on yet: a part delivered, the message delivered once every part is, or the
    // network's refusal. The message as it is now; nullopt when none has that reference (or its
    // file could not be written, with the reason in error). Any thread; one at a time.
    static std::optional<OutboxMessage> addStatusReport(const QString& folder, const SmsStatusReport& report,
                                                        QString* error = nullptr);
    // An attempt failed: the retry is scheduled, or after the fourth failure the file moves to
    // failed/. Nullopt for an unknown id.
    std::optional<OutboxEvent> markFailed(const QString& id, const QString& reason, const QDateTime& now);

    // --- driving the waiting pump, one part at a time ---

    // The entries to queue now: the next unconfirmed part of the message being sent, or the
    // first one of the next due message; none while a part is out or nothing is due.
    QList<AtEntry> nextEntries(const QDateTime& now);
    // Takes the pump's answer to an entry of a message: confirms the part, delivers the message,
    // or fails the attempt.
    std::optional<OutboxEvent> applyAnswer(const AtDialogue::Answer& answer, const QDateTime& now);
    // The message being sent, if any.
    std::optional<QString> sending() const { return m_current; }
    // The attempt under way failed for a reason outside the pump (the port is gone).
    std::optional<OutboxEvent> failAttempt(const QString& reason, const QDateTime& now);
    // The attempt under way ends without counting as a failure (the modem was switched off).
    void interruptAttempt();

private:
    QString pathOf(const QString& id) const;
    // Writes the message's file; a message written is on disk from then on.
    bool store(OutboxMessage& message, QString* error);
    QString moveAside(const QString& fileName, const QString& subfolder) const;
    void trimSent() const;
    int indexOf(const QString& id) const;
    QList<AtEntry> entriesOfNextPart(const OutboxMessage& message);

    QString m_folder;
    QList<OutboxMessage> m_messages;
    qint64 m_nextSequence = 1;
    int m_nextReference = 0;
    std::optional<QString> m_current;
    int m_partOut = 0; // the part whose entries are in the pump; 0 when none
    bool m_statusReports = false;
};

// The file of a message (docs/outbox.md), and back; nullopt with the reason when it is damaged.
QByteArray formatOutboxFile(const OutboxMessage& message);
std::optional<OutboxMessage> parseOutboxFile(const QByteArray& bytes, const QString& id,
                                             QString* reason = nullptr);

// The pump entries that send one part of a message; statusReport sets TP-SRR in PDU mode.
QList<AtEntry> smsPartEntries(const OutboxMessage& message, int part, bool statusReport = false);
