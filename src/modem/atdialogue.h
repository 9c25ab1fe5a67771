#pragma once

#include "modem/modemreply.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

// Removes every leading and trailing byte of code 0 to 32 (line ends, blanks, NUL, controls).
QByteArray TrimChunk(const QByteArray& chunk);

// The AT command queue and its pump: each entry is one complete transmission to the modem, sent
// one per reply chunk; the list is cleared as a whole once the walk passes its end.
class AtCommandQueue
{
public:
    // What one pump step decided on a tick.
    struct Step
    {
        // False: the tick ends here (no reply rules, no log).
        bool proceed = false;
        // The entry to write to the port now, if any.
        std::optional<QByteArray> write;
    };

    void append(const QByteArray& entry) { m_entries.append(entry); }
    int count() const { return static_cast<int>(m_entries.size()); }
    QByteArray at(int index) const { return m_entries.at(index); }
    const QList<QByteArray>& entries() const { return m_entries; }
    // Empties the queue and makes the pump idle.
    void clear();

    // -1 while idle; otherwise the position of the entry sent last, whose reply is awaited.
    int pumpIndex() const { return m_index; }
    bool isIdle() const { return m_index < 0; }

    // One tick's pump on the trimmed reply chunk read on that tick.
    Step pumpStep(const QByteArray& chunk);

private:
    QList<QByteArray> m_entries;
    int m_index = -1;
};

// The "AT+CMGS=<length>" line of a PDU-mode send. It ends in CR alone: some modems take an LF
// behind it as the first character of the PDU.
QByteArray pduSendCommand(int tpduLength);
// The "AT+CMGS="<number>"" line of a text-mode send, ending in CR alone for the same reason: the
// LF would become the first character of the text.
QByteArray textSendCommand(const QString& number);

// The SMS message format of the modem (AT+CMGF): Any for a command that does not care, and for
// a format not known.
enum class AtFormat { Any, Text, Pdu };

// The format an "AT+CMGF=0" or "AT+CMGF=1" line sets; nullopt for any other transmission.
std::optional<AtFormat> formatSetBy(const QByteArray& sent);
// The line that sets a format (Text or Pdu).
QByteArray formatCommand(AtFormat format);

// One transmission for the waiting pump: a command line or an SMS body, and for the entries of an
// outbox message which message and part they carry.
struct AtEntry
{
    QByteArray bytes;
    QString messageId; // empty unless the entry belongs to an outbox message
    int part = 0;      // 1-based part of that message; 0 when not a message's
    // The format the modem has to be in for it; the pump switches first where it is not.
    AtFormat format = AtFormat::Any;
    // Housekeeping (reading, deleting, listing the SIM storage): it goes after every other entry.
    bool background = false;
};

// The AT command queue with a pump that waits for the modem: an entry goes out only once the one
// before has its final result (or its time is up), so a reply that arrives in pieces is gathered
// and handed on whole, and nothing is written while an SMS is being sent. Housekeeping waits
// behind everything else. The pump knows the modem's message format from the "AT+CMGF" answers,
// switches it only for an entry that needs the other one, and brings it back to its resting
// format whenever nothing waits.
class AtDialogue
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kCapacity = 500;

    // How a transmission ended.
    struct Answer
    {
        AtEntry entry;
        AtFinalResult result; // kind None when the time ran out
        bool timedOut = false;

        bool failed() const { return timedOut || result.isError(); }
        // A body whose "+CMGS: <mr>" and "OK" arrived: the modem took that part.
        bool confirmsPart() const;
    };

    // What one tick decided.
    struct Step
    {
        // True when a reply (a command's piece by piece, an SMS send's whole), an unsolicited
        // chunk or the pump's start is ready for the reply rules; false ends the tick.
        bool proceed = false;
        // The entry to write to the port now, if any.
        std::optional<QByteArray> write;
        // The gathered reply, trimmed as the reply rules take it.
        QByteArray reply;
        // The transmission this reply finished, if it finished one.
        std::optional<Answer> answered;
        // Entries taken out unsent because their message failed on this tick.
        QList<AtEntry> dropped;
    };

    explicit AtDialogue(std::function<Clock::time_point()> clock);

    // Queues an entry: behind the others, a foreground one ahead of the housekeeping; false when
    // kCapacity entries already wait (the one in flight counts; for a foreground entry only the
    // foreground ones, so housekeeping never keeps an SMS out).
    bool append(const AtEntry& entry);
    // An entry that goes ahead of every waiting one, but never into an SMS part under way: with
    // writeNow and nothing awaited it goes out at once (the bytes to write are returned), else
    // right after the reply awaited and after the rest of the part being sent.
    std::optional<QByteArray> sendAhead(const AtEntry& entry, bool writeNow);
    // The format the modem is brought back to whenever nothing waits (Any: left as it is).
    void setRestFormat(AtFormat format) { m_rest = format; }
    AtFormat restFormat() const { return m_rest; }
    // The modem's format as its last "AT+CMGF" answer set it; Any when not known.
    AtFormat format() const { return m_format; }
    bool append(const QByteArray& bytes) { return append(AtEntry{bytes, {}, 0}); }
    // Entries waiting, the one whose reply is awaited included.
    int count() const;
    // The same without the housekeeping waiting.
    int foregroundCount() const;
    // The transmissions waiting, the one whose reply is awaited first.
    QList<QByteArray> entries() const;
    // The entry whose reply is awaited, if any.
    std::optional<AtEntry> inFlight() const { return m_inFlight; }
    // False while a reply is awaited, or while the modem is being brought back to its commands.
    bool isIdle() const { return !m_inFlight.has_value() && m_sync == Sync::Done; }
    // True from an "AT+CMGS" line until its body's report: nothing else may reach the modem then.
    bool isSending() const;
    // True while an SMS body's report is awaited (it may take up to a minute).
    bool awaitingSmsReport() const;
    // Empties the queue and makes the pump idle, dropping a reply half gathered.
    void clear();
    // Brings the modem back to its command state before anything else goes out: ESC and CR
    // (ESC cancels an SMS body the modem may still be waiting for after the gateway was killed
    // or the port closed at its "> " prompt; CR ends whatever half line it holds), then on the
    // next tick a bare "AT", whose OK lets the queue go on; anything else, or no answer within
    // its time, starts over. An entry in flight goes back to the front; the entries of outbox
    // messages are taken out and returned, since their part has to be sent again whole.
    QList<AtEntry> resynchronise();
    bool isSynchronising() const { return m_sync != Sync::Done; }

    // One tick with the bytes read on it (untrimmed; empty when nothing arrived).
    Step step(const QByteArray& chunk);

private:
    enum class Sync { Done, SendEscape, SendAttention, AwaitOk };

    void sendNext(Step& step);
    void fly(const AtEntry& entry, Step& step);
    QList<AtEntry> dropMessage(const QString& messageId);
    Step syncStep(const QByteArray& chunk);

    std::function<Clock::time_point()> m_clock;
    QList<AtEntry> m_waiting;
    std::optional<AtEntry> m_inFlight;
    Clock::time_point m_deadline;
    QByteArray m_gathered;
    qsizetype m_handedOn = 0; // bytes of m_gathered already handed to the rules
    Sync m_sync = Sync::Done;
    AtFormat m_format = AtFormat::Any;
    AtFormat m_rest = AtFormat::Any;
    // The entry in flight is a format switch of the pump's own: for the entry at the front that
    // needs m_switchFor, or back to the resting format (m_switchFor Any).
    bool m_own = false;
    AtFormat m_switchFor = AtFormat::Any;
};
