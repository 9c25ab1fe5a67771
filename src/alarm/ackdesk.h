#pragma once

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
    QString verdict;         // of a received message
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

    // An alarm started on channel caption with the SMS text; told to the roster's first person.
    AckEffects open(const QString& caption, const QString& text, const Roster& roster, const QDateTime& now);
    // A message from number: its verdict, and the answer when one is due.
    AckEffects received(const QString& number, const QString& text, const QDateTime& now);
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
    bool unnotified(const QString& caption) const;
    bool isOpen(const QString& caption) const;
    // Every number on a roster or told of an alarm (STATUS is answered for these only).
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
    };

    int steps(const Alarm& a) const { return int(a.roster.entries.size()) * std::max(1, a.roster.rounds); }
    QString newCode() const;
    void tellNext(Alarm& a, const QDateTime& now, AckEffects& out);
    void giveUp(Alarm& a, const QString& why, AckEffects& out);
    AckEffects refuse(const QString& number, const QString& why, const QDateTime& now);
    QString statusText() const;
    bool isKnown(const QString& number) const;

    AckOptions m_options;
    std::function<int()> m_random;
    QList<Alarm> m_alarms;
    QHash<QString, QDateTime> m_lastRefusal; // by number in international form
    QStringList m_known;
    int m_nextId = 1;
};
