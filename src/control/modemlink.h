#pragma once

#include "control/controlcontext.h"
#include "modem/io.h"

#include <QByteArray>
#include <QList>
#include <QPixmap>
#include <QString>

#include <memory>

class AtCommandQueue;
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
};

// The GSM modem's side of the control: the serial port, the AT command queue and its pump, the
// reply rules, the signal poll, and the SMS and SIM consoles.
class ModemLink final
{
public:
    ModemLink(ControlContext& context, const ModemLinkWidgets& w, std::unique_ptr<SerialPort> port);
    ~ModemLink();

    SerialPort& port() { return *m_port; }
    // The AT command queue with its pump; null before creation and after destruction.
    AtCommandQueue* atQueue() const { return m_atQueue.get(); }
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
    void SendSms(const QString& number, const QString& text);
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
    void appendAt(const QByteArray& entry);
    void setCsqPoll(bool enabled);

    ControlContext& m_context;
    ModemLinkWidgets m_w;
    std::unique_ptr<SerialPort> m_port;
    std::unique_ptr<AtCommandQueue> m_atQueue;
    int m_signalImage = 2;
    bool m_csqEnabled = true;
    quint8 m_smsReference = 0; // concatenation reference of the last message sent as PDUs
};
