#pragma once

#include "alarm/alarmreport.h"
#include "control/controlcontext.h"
#include "engine/modemdevice.h"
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

// The GSM tab bound to the modem device: the switch, the port box, the consoles and the reply panels
// show what the device reports, and the handlers forward to it.
class ModemLink final
{
public:
    ModemLink(ControlContext& context, const ModemLinkWidgets& w, std::unique_ptr<SerialPort> port);
    ~ModemLink();

    ModemDevice& device() { return *m_device; }
    SerialPort& port() { return m_device->port(); }
    // The AT command queue with its pump; null before creation and after destruction.
    AtDialogue* atQueue() const { return m_device->atDialogue(); }
    // The SMS spool; null before creation and after destruction.
    Outbox* outbox() const { return m_device->outbox(); }
    const ModemWatchdog& watchdog() const { return m_device->watchdog(); }

    // An SMS was given up after its last attempt (the alarm report notes it).
    std::function<void(const QString& text)> smsGivenUp;
    // Index in il of the signal picture shown in gsm3.
    int signalImage() const { return m_device->display().signalImage; }
    // Whether the signal poll tmr_csq is enabled (the reply rules pause and resume it).
    bool csqPollEnabled() const { return m_device->signalPollEnabled(); }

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
    // The port name and PIN the device uses are the boxes' current texts.
    void syncDevice();
    void showState(ModemDevice::State state);
    void showDisplay(const ModemDisplay& d);
    void showWaiting(int waiting, int unsaved);
    void setCsqPoll(bool enabled);

    ControlContext& m_context;
    ModemLinkWidgets m_w;
    std::unique_ptr<ModemDevice> m_device;
};
