#pragma once

#include "modem/pdu.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// A received message as the inbox holds it: one SMS, a whole concatenated one, or a status report.
struct InboxMessage
{
    QStringList ids;     // the spool files it was put together from (one per PDU)
    bool report = false; // a status report
    QString number;      // sender (report: recipient), international when the network says so
    int numberType = 0;  // the sender's type of number (DecodedSms::numberType)
    QString text;
    QDateTime sent;          // the service centre's stamp
    QDateTime received;      // when it was spooled (UTC)
    bool incomplete = false; // parts still missing after a day
    std::optional<SmsStatusReport> status;
    QString verdict; // empty until it was dealt with
    bool resumed = false; // marked as being acted on by a gateway that stopped before its verdict
    // Names the message for what it acknowledged: its spool files, in one order.
    QString key() const;
};

// The incoming spool: every PDU read from the modem becomes a file "inbox/<hash>.sms" (the raw PDU
// and what it says, JSON) before it is deleted from the modem, so a PDU read twice is spooled
// once. A message is handed out once it is whole (or a day old and still incomplete) and keeps
// its verdict in its files once it was dealt with. The files are the owner's only (0600); a PIN a
// reply carried is masked once it has its verdict. Messages dealt with are kept kKeptDays days,
// and the newest kKeptFiles of them at most.
class Inbox final
{
public:
    static constexpr std::chrono::hours kIncompleteAfter{24};
    static constexpr int kKeptDays = 30;
    static constexpr int kKeptFiles = 10000;
    // The verdict of a message being acted on: one with it is handed out again after a restart
    // (resumed), to be looked up before it is acted on.
    static constexpr char16_t kActing[] = u"обрабатывается";

    explicit Inbox(QString folder);
    const QString& folder() const { return m_folder; }

    // Outcome of spool(): written, already there, not written (error), or no PDU the decoders take
    // (written all the same, for the record, with the verdict "не разобрано").
    enum class Spooled { Written, Present, Failed };
    Spooled spool(const QByteArray& pduHex, const QDateTime& receivedUtc, QString* error = nullptr);

    // spool() in three steps, the file written on another thread: the file a PDU becomes (nullopt
    // when it is spooled already, or being spooled), written by writeSpoolFile() anywhere, then
    // told back with spooled() on this object's thread (a file not written is forgotten).
    struct SpoolFile
    {
        QString path;
        QByteArray bytes;
        InboxMessage message;
        std::optional<DecodedSms> sms;
    };
    std::optional<SpoolFile> prepareSpool(const QByteArray& pduHex, const QDateTime& receivedUtc);
    static bool writeSpoolFile(const SpoolFile& file, QString* error);
    void spooled(const SpoolFile& file, bool written);

    // Messages without a verdict that are whole, or incomplete since before now - 24 h; each once.
    QList<InboxMessage> takeReady(const QDateTime& nowUtc);
    // Writes the verdict into the message's files.
    bool setVerdict(const InboxMessage& message, const QString& verdict, QString* error = nullptr) const
    {
        return writeVerdict(m_folder, message, verdict, error);
    }
    // The same for the inbox in folder, on any thread.
    static bool writeVerdict(const QString& folder, const InboxMessage& message, const QString& verdict,
                             QString* error = nullptr);
    // Every message spooled, verdicts included, oldest first (for the list of received messages).
    QList<InboxMessage> all() const;

    // Removes the files of messages dealt with that are older than kKeptDays, or past the newest
    // kKeptFiles; any thread. Returns how many went.
    static int trim(const QString& folder, const QDateTime& nowUtc);

    // Whether the PDU's file is on disk.
    bool holds(const QByteArray& pduHex) const;
    // The file name a PDU is spooled under.
    static QString idFor(const QByteArray& pduHex);

private:
    struct Part
    {
        QString id;
        DecodedSms sms;
        QDateTime received;
        bool resumed = false;
    };
    std::optional<InboxMessage> readFile(const QString& id, Part* part) const;
    void load();

    QString m_folder;
    QList<Part> m_parts;         // parts without a verdict, waiting for the rest
    QList<InboxMessage> m_ready; // whole, without a verdict, not handed out yet
    QStringList m_known;         // ids handed out or waiting
    QSet<QString> m_writing;     // ids whose files are being written
};
