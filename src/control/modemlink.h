#pragma once

#include "alarm/alarmreport.h"
#include "control/controlcontext.h"
#include "modem/serialport.h"
#include "modem/modemwatchdog.h"

#include <QByteArray>
#include <QList>
#include <QPixmap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class AtDialogue;
class Outbox;
struct OutboxEvent;
class PanelButton;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimer;
class QWidget;
class Shape;

// The widgets the modem link works with.
struct ModemLinkWidgets
{
    QCheckBox* en_gsm;
    QComboBox* gsm_port;
    Shape* ind_com;
    QLineEdit* atc;
    QCheckBox* latc;
    QPlainTextEdit* lb;
    QLineEdit* nsms;
    QLineEdit* tsms;
    QLabel* csms;
    QLabel* gsm2;
    QLabel* gsm3;
    QLabel* rss;
    QLabel* bss;
    QLabel* spin;
    QLabel* ast;
    QLineEdit* pin;
    QLineEdit* g1;
    QLineEdit* g4;
    QPlainTextEdit* lb2;
    QLineEdit* ncall;
    QLabel* usd;
    QWidget* Panel4;
    QGroupBox* gtest1;
    QGroupBox* gtest3;
    // The page whose tagged widgets the consoles colour on hover.
    QWidget* gsmPage;
    const QList<QPixmap>* il;
    QTimer* tr_com;
    QTimer* tmr_csq;
    // How many SMS wait in the outbox, next to ind_sms.
    QLabel* smsWaiting;
    // The status strip's warning while an SMS is kept in memory only.
    QLabel* smsUnsaved;
};

// The GSM modem's side of the control: the serial port and its watchdog, the AT command queue with
// its waiting pump, the SMS outbox, the reply rules, the signal poll, and the SMS and SIM consoles.
class ModemLink final
{
public:
    ModemLink(ControlContext& context, const ModemLinkWidgets& w, std::unique_ptr<SerialPort> port);
    ~ModemLink();

    SerialPort& port() { return *m_port; }
    // The AT command queue with its pump; null before creation and after destruction.
    AtDialogue* atQueue() const { return m_atQueue.get(); }
    // The SMS spool; null before creation and after destruction.
    Outbox* outbox() const { return m_outbox.get(); }
    const ModemWatchdog& watchdog() const { return m_watchdog; }

    // An SMS was given up after its last attempt (the alarm report notes it).
    std::function<void(const QString& text)> smsGivenUp;
    // Index in il of the signal picture shown in gsm3.
    int signalImage() const { return m_signalImage; }
    // Whether the signal poll tmr_csq is enabled (the reply rules pause and resume it).
    bool csqPollEnabled() const { return m_csqEnabled; }

    void createAtQueue();
    void freeAtQueue();
    void en_gsmClick();
    void tr_comTimer();
    void tmr_csqTimer();
    void atcKeyPress(char key);
    void latcClick();
    // Puts an SMS into the outbox; says whether it is on disk, kept in memory only, or refused.
    SmsStatus SendSms(const QString& number, const QString& text);
    void tsmsKeyPress(char key);
    void tsmsChange();
    void z1Click();
    void z2Click();
    void z3Click();
    void z4Click();
    void z5Click();
    void z7Click();
    void z8Click();
    void z9Click();
    void z10Click();
    void z1MouseMove(QWidget* panel);
    void nsmsMouseMove(QWidget* edit);
    void gtest1MouseMove();
    void Panel4Resize();
    // Closes the port (the control closes).
    void shutDown();

private:
    bool appendAt(const QByteArray& entry);
    void setCsqPoll(bool enabled);
    void queueStartUp();
    // Hands the outbox's next part to the pump when the link is up and no part is out.
    void feedOutbox();
    void tell(const OutboxEvent& event);
    void showWaiting();
    // Tries again to write the SMS kept in memory only.
    void storeUnsaved();
    // Watches the open port; false when it was given up on this tick.
    bool watchPort(const QByteArray& chunk);
    // report: what the user is told, when that changed.
    void portLost(const std::optional<ModemWatchdog::Report>& report);
    void retryPort();
    void applyReplyRules(const QByteArray& reply);

    ControlContext& m_context;
    ModemLinkWidgets m_w;
    std::unique_ptr<SerialPort> m_port;
    std::unique_ptr<AtDialogue> m_atQueue;
    std::unique_ptr<Outbox> m_outbox;
    ModemWatchdog m_watchdog;
    int m_signalImage = 2;
    bool m_csqEnabled = true;
    bool m_queueFullShown = false;
};
