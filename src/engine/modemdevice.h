#pragma once

#include "alarm/alarmreport.h"
#include "common/writerthread.h"
#include "modem/inbox.h"
#include "modem/modemreply.h"
#include "modem/modemwatchdog.h"
#include "modem/replyrules.h"
#include "modem/serialport.h"
#include "modem/smsstoragelines.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class AtDialogue;
struct AtEntry;
class Outbox;
struct OutboxEvent;
class QSocketNotifier;
class QTimer;

// The GSM modem as a device: its serial port and watchdog, the AT dialogue, the SMS outbox, the reply
// rules and the signal poll. It reports through signals and is driven by tick() and pollSignal(), from
// the caller's timers or from its own (startTimers()).
class ModemDevice final : public QObject
{
    Q_OBJECT
public:
    using SteadyClock = std::chrono::steady_clock;
    // Off: switched off. Opening: the port is being opened. Ready: the port is open and the modem
    // answers (or has not had the chance yet). Lost: the port was closed after a fault or did not
    // open; it is tried again every 5 s. Retrying: the port opened again after a loss and the
    // modem has not answered yet.
    enum class State { Off, Opening, Ready, Lost, Retrying };
    Q_ENUM(State)
    // Which stored messages the SMS console lists (AT+CMGL).
    enum class SmsList { Unread, Read, All, StoredSent, StoredUnsent };

    static constexpr std::chrono::milliseconds kTickInterval{1000};
    static constexpr std::chrono::milliseconds kSignalPollInterval{5000};
    // Two-way SMS lists the SIM storage this often, so a message whose indication or read went
    // wrong does not wait for a restart.
    static constexpr std::chrono::minutes kRelistEvery{10};

    // now: the wall clock for the outbox (null: the system clock); steadyNow: the clock for
    // time-outs (null: the steady clock). A null port is the real serial port.
    explicit ModemDevice(std::unique_ptr<SerialPort> port, std::function<QDateTime()> now = {},
                         std::function<SteadyClock::time_point()> steadyNow = {}, QObject* parent = nullptr);
    ~ModemDevice() override;

    // Two-way SMS: after the start-up sequence the modem stores incoming messages and status
    // reports on the SIM and indicates them; each is read, spooled to "inbox" beside the outbox and
    // then deleted from the SIM. Set before create().
    void setTwoWay(bool on) { m_twoWay = on; }
    bool twoWay() const { return m_twoWay; }
    // Null unless two-way is on and created.
    Inbox* inbox() const { return m_inbox.get(); }
    // The thread the inbox's files are written on (two-way only; null otherwise): a received
    // message is deleted from the SIM once its file is on disk.
    WriterThread* writer() const { return m_writer.get(); }
    // A part the modem took, by the reference of its "+CMGS: <mr>" (what a status report names).
    struct SentPart
    {
        QString number;
        QString text;
        QDateTime at;
    };
    std::optional<SentPart> sentPart(int reference) const;

    // Makes the AT dialogue and opens the outbox at outboxPath: what it held is announced and goes
    // first once the modem is on.
    void create(const QString& outboxPath);
    // Drops the dialogue and the outbox (what waits stays on disk).
    void release();
    bool created() const;

    // The port opened on switchOn() and reopened after a loss ("COM4", "/dev/ttyUSB0").
    void setPortName(const QString& name) { m_portName = name; }
    const QString& portName() const { return m_portName; }
    // The SIM PIN sent at each start-up (only 4 to 8 digits are sent).
    void setPin(const QString& pin) { m_pin = pin; }

    void switchOn();
    void switchOff();
    bool isOn() const { return m_on; }
    // Closes the port (the owner shuts down).
    void closePort();

    State state() const { return m_state; }
    // When the state last changed (steady clock).
    SteadyClock::time_point stateSince() const { return m_stateSince; }

    // One step of the dialogue, every second: reads the port, watches it, feeds the outbox, writes
    // the next command and applies the reply rules.
    void tick();
    // Asks for the signal level when nothing else waits (every 5 s while the poll is on).
    void pollSignal();
    // The reply rules pause the signal poll while a call or a USSD request is under way.
    bool signalPollEnabled() const { return m_signalPoll; }
    // With two-way SMS, the next command goes as soon as the modem's reply to the one before is
    // complete, not on the next tick (the port is watched between ticks). Without two-way SMS the
    // pump keeps one transmission per tick. startTimers() switches it on.
    void setQuickReplies(bool on);
    bool quickReplies() const { return m_quick; }
    // Runs tick() and pollSignal() from timers of its own; a caller that drives them leaves these.
    void startTimers();
    void stopTimers();

    // Puts an SMS into the outbox; says whether it is on disk, kept in memory only, or refused.
    SmsStatus sendSms(const QString& number, const QString& text);
    // The AT console: the line is sent as typed, unchecked (that is its purpose).
    void sendCommand(const QString& line);
    void listSms(SmsList which);
    void answerCall();
    void hangUp();
    // Dials a number of dialling characters only; false (and a console line) when refused.
    bool dial(const QString& number);
    void redial();

    // What the modem's replies told so far (type, serial number, operator, signal, PIN, call, USSD).
    const ModemDisplay& display() const { return m_display; }
    int waitingCount() const;
    int unsavedCount() const;

    SerialPort& port() { return *m_port; }
    // Null before create() and after release().
    AtDialogue* atDialogue() const { return m_dialogue.get(); }
    Outbox* outbox() const { return m_outbox.get(); }
    const ModemWatchdog& watchdog() const { return m_watchdog; }

signals:
    void stateChanged(ModemDevice::State state);
    // A line for the SMS console (lb), an empty one included; cleared when switched off.
    void consoleLine(const QString& line);
    void consoleCleared();
    // Every reply chunk the dialogue took, PIN masked, one "\n" per line end (the AT log, lb2).
    void replyText(const QString& text);
    // display() changed after a reply.
    void displayChanged(const ModemDisplay& display);
    // The signal picture's index (2 to 6) after a "+CSQ" answer, with the level text shown.
    void signalLevel(int image, const QString& text);
    // The operator after a "+COPS?" answer.
    void operatorChanged(const QString& name);
    // A voice prompt the reply asked for ("ring", "busy", "wait").
    void voicePrompt(const QString& name);
    void signalPollChanged(bool enabled);
    // How many SMS wait in the outbox, and how many of them are kept in memory only.
    void outboxChanged(int waiting, int unsaved);
    // An SMS was given up after its last attempt (the alarm report notes it).
    void smsGivenUp(const QString& text);
    // An SMS was confirmed in all its parts.
    void smsDelivered(const QString& text);
    // The same with its number (two-way SMS moves a roster on).
    void smsGivenUpTo(const QString& number, const QString& text);
    // Received messages (whole, or incomplete after a day) and status reports are in the inbox,
    // waiting for a verdict (Inbox::takeReady()).
    void inboxReady();
    // A failure to show the user (and log); news that is no failure (the link is back).
    void failure(const QString& text);
    void status(const QString& text);

private:
    bool appendAt(const AtEntry& entry);
    bool appendAt(const QByteArray& bytes);
    void writeTextModeAhead();
    void pump(bool rulesOnNothing = true);
    void startSoon();
    void watchReplies();
    void stopWatchingReplies();
    QList<AtEntry> inPduMode(QList<AtEntry> entries) const;
    void readFailed(const QByteArray& sent);
    void setSignalPoll(bool enabled);
    void setState(State state);
    void queueStartUp();
    void feedOutbox();
    void tell(const OutboxEvent& event);
    void showWaiting();
    void storeUnsaved();
    bool watchPort(const QByteArray& chunk);
    void portLost(const std::optional<ModemWatchdog::Report>& report);
    void retryPort();
    void applyReplyRules(const QByteArray& reply);
    void queueReconcile();
    void queueRead(int index);
    void takeStorageLines(const QByteArray& chunk);
    void spoolStored(int index, const QByteArray& pdu);
    void spoolDone(int index, bool written, const QString& why);
    void storageAnswered(const QByteArray& sent, const AtFinalResult& result);
    bool openPort();
    QDateTime now() const;
    SteadyClock::time_point steadyNow() const;

    std::unique_ptr<SerialPort> m_port;
    std::function<QDateTime()> m_now;
    std::function<SteadyClock::time_point()> m_steadyNow;
    std::unique_ptr<AtDialogue> m_dialogue;
    std::unique_ptr<Outbox> m_outbox;
    std::unique_ptr<Inbox> m_inbox;
    std::unique_ptr<WriterThread> m_writer;
    int m_inboxGeneration = 0; // a spool write finished after release() is not told to a new inbox
    SmsStorageLines m_storageLines;
    bool m_twoWay = false;
    bool m_quick = false;
    QSocketNotifier* m_reader = nullptr; // the port while quick replies are on
    bool m_readTaken = false;
    bool m_startPending = false;             // the read in flight brought a message
    SteadyClock::time_point m_nextRelist;
    QHash<int, SentPart> m_sentParts; // by message reference (0-255, reused by the modem)
    ModemWatchdog m_watchdog;
    ModemDisplay m_display;
    QString m_portName;
    QString m_pin;
    State m_state = State::Off;
    SteadyClock::time_point m_stateSince;
    QTimer* m_tickTimer = nullptr;
    QTimer* m_pollTimer = nullptr;
    bool m_on = false;
    bool m_signalPoll = true;
    bool m_queueFullShown = false;
    int m_lastWaiting = -1;
    int m_lastUnsaved = -1;
};
