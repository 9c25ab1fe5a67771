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
    // A stored message for AT+CMGL; stat is "REC UNREAD", "REC READ", "STO UNSENT" or "STO SENT".
    void addStoredMessage(const QByteArray& stat, const QByteArray& number, const QString& text);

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

    void respond(const QByteArray& bytes); // answer now (after the answer delay)
    void later(const QByteArray& bytes);   // answer when the network would
    void info(const QByteArray& line) { respond("\r\n" + line + "\r\n"); }
    void ok() { respond("\r\nOK\r\n"); }
    void cmeError(int code);
    QByteArray cmsError(int code) const;
    void writeOut(const QByteArray& bytes);
    void schedule(const QByteArray& bytes, int delayMs);

    QByteArray ussdAnswer() const;
    QByteArray listMessages(const QByteArray& stat);

    int m_fd = -1;
    int m_keepAlive = -1;
    QString m_slavePath;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QByteArray m_outBuf;
    QByteArray m_pendingNow;
    QList<QByteArray> m_held;
    int m_timers = 0;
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
    int m_answerDelay = 0;
    int m_laterDelay = 1500;

    struct Stored
    {
        int index;
        QByteArray stat;
        QByteArray number;
        QString text;
    };
    QList<Stored> m_store;

    QList<QByteArray> m_transmissions;
    QList<QByteArray> m_pdus;
    QList<QPair<QByteArray, QByteArray>> m_textMessages;
};
