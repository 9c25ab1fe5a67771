#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

// A GSM modem of the TC65/MC75 class on a pseudo-terminal: echoes, answers AT commands, takes
// SMS in text and PDU mode, dials, answers USSD requests, and records every transmission.
class ModemSim final : public QObject
{
    Q_OBJECT
public:
    explicit ModemSim(QObject* parent = nullptr);
    ~ModemSim() override;

    // Makes a new pseudo-terminal; the port under test opens slavePath().
    bool open();
    // Serves an existing terminal instead, such as one end of a socat pair.
    bool attach(const QString& device);
    QString slavePath() const { return m_slavePath; }
    bool isOpen() const { return m_fd >= 0; }
    // The device goes away: its terminal closes (the port under test sees a hang-up), the link
    // disappears, and whatever was on its way is lost.
    void unplug();
    // The device comes back, freshly powered, as a new terminal behind the same link.
    bool replug();

    // --- behaviour ---
    void setPin(const QByteArray& pin) { m_pin = pin; }
    void setIdentity(const QByteArray& manufacturer, const QByteArray& model, const QByteArray& imei);
    void setOperator(const QByteArray& name) { m_operator = name; }
    // What follows "+CSQ: ", e.g. "17,99".
    void setSignal(const QByteArray& csq) { m_csq = csq; }
    // Result of a voice call: "BUSY", "NO CARRIER", "NO DIALTONE" or "OK" (answered).
    void setDialResult(const QByteArray& result) { m_dialResult = result; }
    // The network's answer to a USSD request; ucs2 sends it as hex with coding scheme 72.
    void setUssd(const QString& text, bool ucs2);
    // 0: plain ERROR; 1: "+CME ERROR: <n>" / "+CMS ERROR: <n>"; 2: verbose (also set by AT+CMEE).
    void setErrorMode(int cmee) { m_cmee = cmee; }
    // A non-zero code makes every SMS submission fail with that +CMS ERROR.
    void setSmsError(int code) { m_smsError = code; }
    // Silent: takes everything in, answers nothing.
    void setSilent(bool silent) { m_silent = silent; }
    // Delay of every answer, echo included (a slow modem).
    void setAnswerDelay(int ms) { m_answerDelay = ms; }
    // Delay of what the network answers later (USSD, SMS report, call result); a negative
    // value holds those answers until releaseLater().
    void setLaterDelay(int ms) { m_laterDelay = ms; }
    // Strict, as modem manuals describe: body bytes that come before the "> " prompt is out are
    // dropped, and any byte that arrives while a send waits for its report aborts the send with
    // "+CMS ERROR: 500" (the rest of that line is dropped too).
    void setStrict(bool strict) { m_strict = strict; }
    // The next n submissions are refused with "+CMS ERROR: 500"; later ones are accepted.
    void setSmsErrorsBeforeSuccess(int n) { m_errorsBeforeSuccess = n; }
    // Everything the modem says goes out in pieces of at most `bytes`, `delayMs` apart;
    // 0 bytes: as a whole.
    void setChunkSize(int bytes, int delayMs = 20);
    // A symbolic link that follows the terminal made by open() and replug().
    void setLink(const QString& path) { m_link = path; }
    QString link() const { return m_link; }
    // A stored message for AT+CMGL; stat is "REC UNREAD", "REC READ", "STO UNSENT" or "STO SENT".
    void addStoredMessage(const QByteArray& stat, const QByteArray& number, const QString& text);

    // --- incoming SMS (the SIM storage) ---
    // The network delivers a message (hex PDU, SMSC part first): it is stored on the SIM and, once
    // AT+CNMI asked for it, indicated with "+CMTI". With the storage full it waits in the network
    // until a deletion makes room (no indication meanwhile), as a real network retries.
    void deliverSms(const QByteArray& pdu);
    // The network delivers a text from number, in as many parts as it takes.
    void deliverText(const QByteArray& number, const QString& text);
    // SMS-DELIVER PDUs of a text from number (GSM 7-bit or UCS2, concatenated when long).
    static QList<QByteArray> deliverPdus(const QByteArray& number, const QString& text, int reference = 1);
    // A status report the network sends for a message: stored, indicated with "+CDSI".
    void deliverStatusReport(const QByteArray& pdu);
    // Messages the SIM holds at most (20 unless set).
    void setStorageCapacity(int n) { m_capacity = n; }
    // PDUs on the SIM, and those the network still holds back for want of room.
    int storedIncoming() const;
    int waitingInNetwork() const { return static_cast<int>(m_network.size()); }
    // The status of the report sent for each accepted submission with the status-report bit set
    // (TP-ST, 0 delivered); a negative value sends none.
    void setDeliveryStatus(int status) { m_deliveryStatus = status; }
    // The next storage command (AT+CMGR, AT+CMGD, AT+CMGL) is refused with "+CMS ERROR: 512".
    void setBusyOnce() { m_busyOnce = true; }
    // The next n answers to AT+CMGR or AT+CMGL come with their PDU lines damaged (line noise).
    void setGarbledReads(int n) { m_garbledReads = n; }
    // AT+CMGD is taken in and neither answered nor carried out (a gateway killed before the answer).
    void setHoldDeletes(bool hold) { m_holdDeletes = hold; }
    // Every AT+CMGD index, in order.
    QList<int> deleted() const { return m_deleted; }

    // --- unsolicited ---
    void ring();
    void sendRaw(const QByteArray& bytes);
    void releaseLater();

    // Sees the traffic: '<' for bytes taken from the terminal, '>' for bytes written to it.
    std::function<void(char direction, const QByteArray& bytes)> trace;

    // --- records ---
    // Every complete transmission received: command lines with their CR LF, SMS bodies with
    // their Ctrl-Z (or ESC when aborted).
    QList<QByteArray> transmissions() const { return m_transmissions; }
    // The hex PDUs received after AT+CMGS=<length> in PDU mode, without the Ctrl-Z.
    QList<QByteArray> pdus() const { return m_pdus; }
    // Text-mode SMS sent: number and body without the Ctrl-Z.
    QList<QPair<QByteArray, QByteArray>> textMessages() const { return m_textMessages; }
    // Bodies (PDU hex or text, without Ctrl-Z) whose "+CMGS" report went out, in that order.
    QList<QByteArray> accepted() const { return m_accepted; }
    // Sends aborted by a byte that came before their report (strict mode).
    int abortedSends() const { return m_abortedSends; }
    // Bytes dropped in strict mode: body bytes before the prompt, bytes that broke into a send.
    qint64 droppedBytes() const { return m_droppedBytes; }
    void clearRecords();
    bool pduMode() const { return !m_textMode; }
    bool simReady() const { return m_simReady; }
    // Bytes handed to the terminal so far, and bytes taken from it.
    qint64 bytesWritten() const { return m_bytesWritten; }
    qint64 bytesReceived() const { return m_bytesReceived; }
    // Answers on their way: scheduled, or not yet taken by the terminal (held ones not counted).
    int pendingAnswers() const;
    int heldAnswers() const { return static_cast<int>(m_held.size()); }

private:
    enum class State { Command, SmsText, SmsPdu };

    bool setUp(int fd, const QString& path);
    void onReadable();
    void onWritable();
    void take(char c);
    void commandLine(const QByteArray& line);
    void finishBody(char terminator);
    // The outcome of a send, when the network would give it; the send is under way until then.
    void report(const QByteArray& bytes, const QByteArray& acceptedBody);
    void abortSend();
    void sendPrompt();
    // Bytes read after the prompt went out may be a body; those of the read that carried the
    // "AT+CMGS" line were sent before the prompt whatever the timing.
    bool promptOut() const
    {
        return m_promptAt >= 0 && m_bytesWritten >= m_promptAt && m_readBatch > m_promptBatch;
    }

    void respond(const QByteArray& bytes); // answer now (after the answer delay)
    void later(const QByteArray& bytes);   // answer when the network would
    void info(const QByteArray& line) { respond("\r\n" + line + "\r\n"); }
    void ok() { respond("\r\nOK\r\n"); }
    void cmeError(int code);
    QByteArray cmsError(int code) const;
    // "+CMS ERROR: <n>" whatever AT+CMEE says (numeric unless verbose was chosen).
    QByteArray cmsErrorReport(int code) const;
    void writeOut(const QByteArray& bytes);
    void flush();
    void releasePiece();
    void schedule(const QByteArray& bytes, int delayMs);
    void scheduleCall(std::function<void()> call, int delayMs);
    void deliverLater(std::function<void()> deliver);

    QByteArray ussdAnswer() const;
    QByteArray listMessages(const QByteArray& stat);
    bool storageCommand(const QByteArray& cmd, const QByteArray& args);
    void storeIncoming(const QByteArray& pdu, bool report);
    void admitFromNetwork();

    int m_fd = -1;
    int m_keepAlive = -1;
    QString m_slavePath;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QByteArray m_outBuf;
    QByteArray m_pendingNow;
    QList<std::function<void()>> m_held;
    int m_timers = 0;
    // Bumped by unplug(): whatever was scheduled before is dropped.
    int m_epoch = 0;
    QString m_link;
    QByteArray m_pieces;
    bool m_pieceTimer = false;
    int m_chunkSize = 0;
    int m_chunkDelay = 20;
    qint64 m_enqueued = 0;
    qint64 m_promptAt = -1;
    qint64 m_promptBatch = 0;
    qint64 m_readBatch = 0;
    qint64 m_bytesWritten = 0;
    qint64 m_bytesReceived = 0;

    State m_state = State::Command;
    QByteArray m_line;
    QByteArray m_body;
    bool m_afterCr = false;
    bool m_echo = true;
    bool m_textMode = true;
    bool m_simReady = false;
    bool m_ringing = false;
    int m_cmee = 0;
    int m_mr = 0;
    int m_pduLength = 0;
    QByteArray m_smsNumber;
    QByteArray m_lastDialled;

    QByteArray m_pin = "1234";
    QByteArray m_manufacturer = "SIEMENS";
    QByteArray m_model = "TC65";
    QByteArray m_imei = "351234567890123";
    QByteArray m_operator = "NET";
    QByteArray m_csq = "17,99";
    QByteArray m_dialResult = "NO CARRIER";
    QString m_ussdText = QStringLiteral("Balance: 12.34 r");
    bool m_ussdUcs2 = false;
    int m_smsError = 0;
    bool m_silent = false;
    bool m_strict = false;
    int m_errorsBeforeSuccess = 0;
    bool m_sending = false;
    int m_sendGeneration = 0;
    bool m_discardLine = false;
    int m_abortedSends = 0;
    qint64 m_droppedBytes = 0;
    int m_answerDelay = 0;
    int m_laterDelay = 1500;

    struct Stored
    {
        int index;
        QByteArray stat;
        QByteArray number;
        QString text;
        QByteArray pdu; // incoming messages and reports: what AT+CMGR and AT+CMGL=4 give
        bool report = false;
    };
    int m_capacity = 20;
    bool m_indicate = false;
    bool m_busyOnce = false;
    int m_garbledReads = 0;
    bool m_holdDeletes = false;
    int m_deliveryStatus = 0;
    int m_textFirstOctet = 17; // AT+CSMP's first octet for text-mode sends
    QList<std::pair<QByteArray, bool>> m_network;
    QList<int> m_deleted;
    QList<Stored> m_store;

    QList<QByteArray> m_transmissions;
    QList<QByteArray> m_pdus;
    QList<QPair<QByteArray, QByteArray>> m_textMessages;
    QList<QByteArray> m_accepted;
};
