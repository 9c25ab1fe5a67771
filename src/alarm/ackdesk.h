#pragma once

#include "modem/smsaddress.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

// One person on a duty roster.
struct RosterEntry
{
    QString number;
    QString pin; // empty: none asked for
    bool operator==(const RosterEntry&) const = default;
};

// Who is told of an alarm, in order: a roster from the settings file, or the one number of a channel.
struct Roster
{
    QString name; // empty for a channel's own number
    QList<RosterEntry> entries;
    std::chrono::minutes delay{10}; // before the next one is told
    int rounds = 1;                 // times the roster is gone through
    bool operator==(const Roster&) const = default;
};

// The options of acknowledgment by reply.
struct AckOptions
{
    std::chrono::minutes hold{720};                // a code expires after this
    QString suffix = QStringLiteral(" Код: NNNN"); // NNNN becomes the code
    bool confirm = true;                           // the acknowledging person gets a confirmation SMS
    std::chrono::minutes refusalEvery{10};         // at most one refusal per sender in this time
};

// What a step of the desk asks for; the caller carries it out.
struct AckEffects
{
    struct Sms
    {
        QString number;
        QString text;
        int alarm = 0; // the occurrence a notification is for, 0 for an answer
    };
    QList<Sms> sms;
    QStringList reportLines; // for the alarm report
    QStringList audit;       // for the audit file, one line each
    QStringList unnotified;  // captions nobody could be told of
    QStringList acked;       // captions acknowledged
    QStringList warnings;    // for the log
    QString verdict;         // of a received message
    bool joined = false;     // open(): the alarm joined one already open, nothing was sent
    void append(const AckEffects& other);
};

// Acknowledgment by reply and escalation along a roster: each started alarm is told to the roster's
// people one after the other, each SMS with a code of its own, until someone replies with theirs.
// Pure rules over a clock the caller gives; no modem, no file.
class AckDesk final
{
public:
    // random: the source of codes (tests give a fixed sequence); null: a random generator.
    explicit AckDesk(AckOptions options = {}, std::function<int()> random = {});
    void setOptions(const AckOptions& options) { m_options = options; }
    const AckOptions& options() const { return m_options; }

    // Wrong codes: a code is closed after this many for its alarm, and a sender's replies are not
    // looked at for an hour after this many.
    static constexpr int kWrongTriesPerCode = 3;
    static constexpr int kWrongTriesPerHour = 10;
    // The one answer to every code not taken.
    static constexpr char16_t kRefusal[] = u"Код не принят.";

    // An alarm started on channel caption with the SMS text; told to the roster's first person.
    // When caption has an open alarm for the same roster that is not acknowledged, the alarm joins
    // it instead: its text becomes the latest, and nothing is sent (joined).
    AckEffects open(const QString& caption, const QString& text, const Roster& roster, const QDateTime& now);
    // A message: its verdict, and the answer when one is due. Only numbers on a roster or a channel
    // (setKnownNumbers) are answered; an alphanumeric sender is no number. messageId names the
    // message, so that what it acknowledged is kept with the alarm (replyEffect()).
    AckEffects received(const SmsSender& from, const QString& text, const QDateTime& now,
                        const QString& messageId = {});
    AckEffects received(const QString& number, const QString& text, const QDateTime& now)
    {
        return received(SmsSender{number}, text, now);
    }
    // The effect messageId had, when an alarm kept records that it acknowledged it: the verdict,
    // the report line and the confirmation it was to get. nullopt when it acknowledged nothing.
    std::optional<AckEffects> replyEffect(const QString& messageId) const;
    // Acknowledged by someone on another way than a reply (the web page): the latest open alarm of
    // caption; refused (verdict only) when it has none or was acknowledged already.
    AckEffects acknowledge(const QString& caption, const QString& who);
    // The time goes on: the next person is told, codes expire (told again while the channel is still
    // out), a roster runs out.
    AckEffects tick(const QDateTime& now, const std::function<bool(const QString& caption)>& stillOut);
    // An SMS to number with this text could not be delivered (given up, or reported undeliverable):
    // the roster moves on at once.
    AckEffects failed(const QString& number, const QString& text, const QDateTime& now);

    // Open alarms not acknowledged yet, and whether a caption's latest alarm was acknowledged (by whom).
    int openUnacknowledged() const;
    std::optional<QString> acknowledgedBy(const QString& caption) const;
    // The same for a page anyone may read: a phone number gives way to its roster's name, or is
    // masked when the roster is a channel's own number.
    std::optional<QString> acknowledgedByShown(const QString& caption) const;
    bool unnotified(const QString& caption) const;
    bool isOpen(const QString& caption) const;
    // Every number on a roster or a channel (only these are answered).
    void setKnownNumbers(const QStringList& numbers) { m_known = numbers; }

    // The alarm text with the code appended by the suffix.
    QString withCode(const QString& text, const QString& code) const;

    // The open alarms (codes, who was told, the roster and its next step, expiry) as JSON, so
    // they outlive a restart; closed ones are left out, and at most kKeptOpen alarms are kept.
    // PINs stay in the settings: the JSON only says where one is asked for.
    static constexpr int kKeptOpen = 500;
    QByteArray openState() const;
    // The PIN the settings give a number on a roster now; empty when none.
    using PinLookup = std::function<QString(const QString& roster, const QString& number)>;
    // Takes the open alarms back from openState()'s bytes (those the desk holds are dropped);
    // false with the reason when they are not such JSON. What expired meanwhile expires on the
    // next tick(). A PIN asked for that pinOf no longer knows cannot be given: that person can
    // no longer acknowledge by reply.
    bool restoreOpenState(const QByteArray& bytes, QString* error = nullptr, const PinLookup& pinOf = {});

private:
    struct Notice
    {
        QString number;
        QString pin;
        QString code;
        QString text;
        QDateTime at;
        bool failed = false;
        bool expired = false; // kept only to tell a late reply its code expired
        int wrongTries = 0;   // wrong codes from this number while the code was live
        bool shut = false;    // closed after too many wrong tries
    };
    struct Alarm
    {
        int id = 0;
        QString caption;
        QString text;
        Roster roster;
        int step = 0; // the next roster step to tell
        QDateTime nextStep;
        QDateTime expires;
        QList<Notice> notices;
        bool acked = false;
        bool closed = false;
        bool unnotified = false;
        QString ackedBy;
        QString ackMessage; // the received message that acknowledged it
        QString ackNumber;  // where its confirmation goes
    };

    int steps(const Alarm& a) const { return int(a.roster.entries.size()) * std::max(1, a.roster.rounds); }
    QString newCode() const;
    void tellNext(Alarm& a, const QDateTime& now, AckEffects& out);
    void giveUp(Alarm& a, const QString& why, AckEffects& out);
    AckEffects refuse(const QString& number, const QString& why, const QDateTime& now);
    // A wrong code from a known sender: counted against the sender's live codes and the sender.
    AckEffects wrongTry(const SmsSender& from, const QString& why, const QDateTime& now);
    bool triesLimited(const QString& key, const QDateTime& now);
    AckEffects confirmation(const Alarm& a) const;
    QString statusText() const;
    bool isKnown(const QString& number) const;

    AckOptions m_options;
    std::function<int()> m_random;
    QList<Alarm> m_alarms;
    QHash<QString, QDateTime> m_lastRefusal;     // by number in international form
    QHash<QString, QList<QDateTime>> m_wrongTries; // by number, within the last hour
    QStringList m_known;
    int m_nextId = 1;
};
