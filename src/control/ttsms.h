#pragma once

#include "control/about.h"
#include "control/alarmwatch.h"
#include "control/channeleditor.h"
#include "control/controlcontext.h"
#include "control/gateway.h"
#include "control/listmirrors.h"
#include "control/modemlink.h"
#include "control/mqttlink.h"
#include "control/opclink.h"
#include "control/settings.h"
#include "control/trend.h"
#include "control/twowaylink.h"
#include "engine/engine.h"
#include "modem/serialport.h"
#include "opc/opcserver.h"
#include "ui/reportlist.h"
#include "ui/reportview.h"
#include "ui/widgets.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QCustomPlot;
class WebServer;

// What the control takes from its container: where the host executable lives, and the seams
// tests replace (dialogs, sound, clock, serial port, timers).
struct ControlEnv
{
    // Full path of the host executable; the settings file and the host folder derive from it.
    QString hostExecutable;
    std::unique_ptr<Dialogs> dialogs;
    std::unique_ptr<SoundOutput> sound;
    std::function<QDateTime()> clock;
    std::unique_ptr<SerialPort> port;
    // Tests drive the timer handlers themselves.
    bool startTimers = true;
};

// The gateway control: the form with its widgets and components, the handlers under their own
// names (each forwards to the subsystem that owns the state), and the data-change router.
class TTSMS final : public QWidget
{
    Q_OBJECT
public:
    explicit TTSMS(ControlEnv env = {}, QWidget* parent = nullptr);
    ~TTSMS() override;

    // The gateway's state and rules below the form.
    Engine& engine() { return *m_engine; }
    // The subsystems, each with its own state.
    ControlContext& context() { return *m_context; }
    OpcLink& opcLink() { return *m_opc; }
    MqttLink& mqtt() { return *m_mqtt; }
    ChannelEditor& channelEditor() { return *m_channels; }
    AlarmWatch& alarms() { return *m_alarms; }
    ModemLink& modem() { return *m_modem; }
    Settings& settings() { return *m_settings; }
    Gateway& gateway() { return *m_gateway; }
    Trend& trend() { return *m_trend; }
    About& about() { return *m_about; }
    // Null unless [ACK] en=1.
    TwoWayLink* twoWay() { return m_twoWay.get(); }

    // Caption strip and status strip
    QLabel* Panel2;
    QLabel* img;
    QWidget* Panel6;
    PageControl* pg;
    QWidget* TabSheet1;
    QWidget* TabSheet2;
    QWidget* TabSheet3;
    QWidget* sb;
    QLabel* sb0;
    QLabel* sb1;
    QLabel* sb2;
    QFrame* Bevel1;
    QFrame* Bevel2;
    QFrame* Bevel3;
    // The control's own messages (failures in red), whole on hover; sb1 keeps the OPC texts.
    ElidedLabel* statusMessage;
    // Across the form when the control does not start (the folder held by another gateway).
    QLabel* refusal;

    // Page "Данные"
    QWidget* Panel7;
    QGroupBox* GroupBox1;
    QCheckBox* bcn;
    DropDownCombo* srv;
    QSpinBox* tm;
    QGroupBox* GroupBox3;
    QCheckBox* en_tcp;
    QSpinBox* _port;
    QCheckBox* en_chn;
    QCheckBox* http;
    QRadioButton* mod1;
    QRadioButton* mod2;
    DropDownCombo* srv_tcp;
    QLineEdit* tcp_allow; // hidden: the peers allowed to write, kept in the settings file
    QWidget* ptr;
    ReportView* chann;
    QSplitter* spl;
    ReportView* lv;
    QWidget* Panel3;

    // Page "Тренд"
    QWidget* Panel1;
    QGroupBox* GroupBox4;
    QCheckBox* en_avar;
    QCheckBox* en_pics;
    QGroupBox* GroupBox6;
    QSpinBox* buf_trd;
    QLabel* Label4;
    QComboBox* ff;
    QDoubleSpinBox* kff;
    QCheckBox* rg1;
    QCheckBox* rg2;
    QCheckBox* rg3;
    QWidget* Panel11;
    QCustomPlot* ch;
    QLabel* trd_sav;
    QLabel* trd_prn;
    QLabel* trd_left;
    QLabel* trd_right;
    QLabel* trd_up;
    QLabel* trd_down;
    QLabel* trd_osc;
    QLabel* Image1;
    QLabel* ch1;
    QLabel* ch2;
    QWidget* Panel10;

    // Page "GSM"
    QWidget* Panel9;
    QGroupBox* GroupBox2;
    QCheckBox* en_gsm;
    QComboBox* gsm_port;
    Shape* ind_com;
    QLabel* natc;
    QLineEdit* atc;
    QCheckBox* latc;
    QGroupBox* GroupBox5;
    QLabel* ind_wait;
    QSpinBox* gsm_time;
    Shape* ind_sms;
    // How many SMS wait in the outbox.
    QLabel* smsWaiting;
    QLabel* mqttState; // the MQTT outlet's state in the status strip, empty while it is off
    QLabel* smsUnsaved; // in the status strip while an SMS is kept in memory only
    QWidget* Panel4;
    QGroupBox* gtest1;
    PanelButton* z1;
    PanelButton* z2;
    PanelButton* z3;
    PanelButton* z4;
    PanelButton* z5;
    QPlainTextEdit* lb;
    QLineEdit* nsms;
    QLineEdit* tsms;
    QLabel* csms;
    QGroupBox* gtest3;
    QLabel* gsm1;
    QLabel* gsm2;
    QLabel* gsm3;
    QLabel* rss;
    QLabel* bss;
    QLabel* spin;
    QLabel* ast;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* pin;
    QLineEdit* g1;
    QLineEdit* g4;
    QPlainTextEdit* lb2;
    QLineEdit* ncall;
    PanelButton* z7;
    PanelButton* z8;
    PanelButton* z9;
    PanelButton* z10;
    QLabel* usd;
    QWidget* Panel8;

    // Non-visual components
    OpcServer* sopc;
    QTcpServer* tcp;
    QTcpSocket* cs;
    QList<QPixmap> il; // 0, 1: header pictures; 2..6: signal bars
    QTimer* tmr_gsm;
    QTimer* tr_com;
    QTimer* tmr_csq;
    QTimer* tmr_cs;

    // Creation, destruction, form
    void ActiveFormCreate();
    void ActiveFormDestroy();
    void pgDrawTab(QPainter& canvas, int tabIndex, const QRect& rect, bool active);
    void GroupBox1MouseMove() { m_settings->saveWhatTheUserChanged(); }

    // OPC: selection, connection, browsing
    void srvDropDown() { m_opc->srvDropDown(); }
    void bcnClick() { m_opc->bcnClick(); }
    void tmChange() { m_opc->tmChange(); }
    void sopcConnect() { m_opc->sopcConnect(); }
    void sopcDisconnect() { m_opc->sopcDisconnect(); }
    void sopcServerShutdown(const QString& reason) { m_opc->sopcServerShutdown(reason); }
    void sopcError(const QString& text, bool& raise) { m_opc->sopcError(text, raise); }
    void ResetOpcStatus() { m_opc->ResetOpcStatus(); }
    void BrowseLevel(OpcBrowser* browser) { m_opc->BrowseLevel(browser); }
    void AddItemsToGroup(OpcGroup* group, const QStringList& ids) { m_opc->AddItemsToGroup(group, ids); }
    void FillItemRow(ReportRow* row, OpcItem* item) { m_opc->FillItemRow(row, item); }

    // Channel tables and editing
    bool channDragOver(QObject* source) { return m_channels->channDragOver(source); }
    bool lvDragOver(QObject* source) { return m_channels->lvDragOver(source); }
    void channDragDrop(QObject* source) { m_channels->channDragDrop(source); }
    void lvDragDrop(QObject* source) { m_channels->lvDragDrop(source); }
    void lvDblClick() { m_channels->lvDblClick(); }
    void channDblClick() { m_channels->channDblClick(); }
    void channMouseDown(Qt::MouseButton button, QPoint pos) { m_channels->channMouseDown(button, pos); }
    void AddChannel() { m_channels->AddChannel(); }
    void RemoveChannel() { m_channels->RemoveChannel(); }
    ChannelEditor::CellHit HitTestCell(ReportView* view, int x, int y) const
    {
        return m_channels->HitTestCell(view, x, y);
    }

    // Data changes: the one place that calls several subsystems
    void sopcDatachange(const QList<OpcItem*>& items) { ProcessChangedItems(items); }
    void ProcessChangedItems(const QList<OpcItem*>& items);
    void ProcessItemChange(ReportRow* row, OpcItem* item);

    // Network
    void SendChannelFrame(int command, int index, qint32 value)
    {
        m_gateway->SendChannelFrame(command, index, value);
    }
    void SendToPeers(const QByteArray& frame) { m_gateway->SendToPeers(frame); }
    void ReceiveChannelFrame(quint16 index, qint32 value) { m_gateway->ReceiveChannelFrame(index, value); }
    void WriteItemValue(const QString& itemId, qint32 value) { m_gateway->WriteItemValue(itemId, value); }
    void en_tcpClick() { m_gateway->en_tcpClick(); }
    void _portChange() { m_gateway->_portChange(); }
    void tmr_csTimer() { m_gateway->tmr_csTimer(); }
    void httpMouseDown() { m_gateway->httpMouseDown(); }
    void srv_tcpDropDown() { m_gateway->srv_tcpDropDown(); }

    // Trend
    void AddChannelSeries(const QString& caption) { m_trend->AddChannelSeries(caption); }
    void RemoveChannelSeries(int index) { m_trend->RemoveChannelSeries(index); }
    void PlotChannelValue(int row, const QDateTime& time, qint32 value)
    {
        m_trend->PlotChannelValue(row, time, value);
    }
    void UpdateCursorTexts(int series) { m_trend->UpdateCursorTexts(series); }
    void SetUpTrend() { m_trend->SetUpTrend(); }
    void ShiftTimeAxes(double percent) { m_trend->ShiftTimeAxes(percent); }
    void ShiftValueAxes(double percent) { m_trend->ShiftValueAxes(percent); }
    void kffChange() { m_trend->kffChange(); }
    void chMouseMove(int x, int y) { m_trend->chMouseMove(x, y); }
    void chAfterDraw(QPainter& canvas) { m_trend->chAfterDraw(canvas); }
    void chMouseDown() { m_trend->chMouseDown(); }
    void chClickSeries(int series, int pointIndex) { m_trend->chClickSeries(series, pointIndex); }
    void chResize() { m_trend->chResize(); }
    void rg1Click() { m_trend->rg1Click(); }
    void rg2Click() { m_trend->rg2Click(); }
    void trd_leftMouseUp() { m_trend->trd_leftMouseUp(); }
    void trd_rightMouseUp() { m_trend->trd_rightMouseUp(); }
    void trd_upMouseUp() { m_trend->trd_upMouseUp(); }
    void trd_downMouseUp() { m_trend->trd_downMouseUp(); }
    void trd_oscClick() { m_trend->trd_oscClick(); }
    void trd_savClick(const QString& senderName) { m_trend->trd_savClick(senderName); }

    // About box
    void imgClick() { m_about->imgClick(); }

    // Voice
    void PlayVoice(const QString& name) { m_context->playVoice(name); }

    // Alarm
    void tmr_gsmTimer() { m_alarms->tmr_gsmTimer(); }
    void gsm_timeChange() { m_alarms->gsm_timeChange(); }

    // Settings
    void LoadSettings() { m_settings->LoadSettings(); }
    void SaveSettings() { m_settings->SaveSettings(); }

    // Modem
    void en_gsmClick() { m_modem->en_gsmClick(); }
    void tr_comTimer() { m_modem->tr_comTimer(); }
    void tmr_csqTimer() { m_modem->tmr_csqTimer(); }
    void atcKeyPress(char key) { m_modem->atcKeyPress(key); }
    void latcClick() { m_modem->latcClick(); }
    SmsStatus SendSms(const QString& number, const QString& text) { return m_modem->SendSms(number, text); }
    void tsmsKeyPress(char key) { m_modem->tsmsKeyPress(key); }
    void tsmsChange() { m_modem->tsmsChange(); }
    void z1Click() { m_modem->z1Click(); }
    void z2Click() { m_modem->z2Click(); }
    void z3Click() { m_modem->z3Click(); }
    void z4Click() { m_modem->z4Click(); }
    void z5Click() { m_modem->z5Click(); }
    void z7Click() { m_modem->z7Click(); }
    void z8Click() { m_modem->z8Click(); }
    void z9Click() { m_modem->z9Click(); }
    void z10Click() { m_modem->z10Click(); }
    void z1MouseMove(QWidget* panel) { m_modem->z1MouseMove(panel); }
    void nsmsMouseMove(QWidget* edit) { m_modem->nsmsMouseMove(edit); }
    void gtest1MouseMove() { m_modem->gtest1MouseMove(); }
    void Panel4Resize() { m_modem->Panel4Resize(); }

    // Runs a handler; a failure that leaves it is reported (see reportFailure).
    template <class F> void guarded(const char* handler, F&& f)
    {
        m_context->guarded(handler, std::forward<F>(f));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildForm();
    void buildDataPage();
    void buildTrendPage();
    void buildGsmPage();
    void buildImageList();
    void buildSubsystems(ControlEnv& env);
    void wireEvents();
    void wireEngine();
    void startWebView();
    void wireTrend();
    bool trendEvent(QObject* watched, QEvent* event);
    // A failure that leaves a handler: a message box, or the status strip while the settings load.
    void reportFailure(const char* handler, const QString& text);
    void showRefusal(const QString& text);
    int listAreaHeight() const;

    std::unique_ptr<Engine> m_engine;
    std::unique_ptr<ControlContext> m_context;
    std::unique_ptr<OpcLink> m_opc;
    std::unique_ptr<ChannelEditor> m_channels;
    std::unique_ptr<AlarmWatch> m_alarms;
    std::unique_ptr<ModemLink> m_modem;
    std::unique_ptr<TwoWayLink> m_twoWay; // only with [ACK] en=1
    std::unique_ptr<Settings> m_settings;
    std::unique_ptr<Gateway> m_gateway;
    std::unique_ptr<Trend> m_trend;
    std::unique_ptr<MqttLink> m_mqtt;
    std::unique_ptr<WebServer> m_web; // the live web view, when [WEB] en=1
    std::unique_ptr<About> m_about;
    std::unique_ptr<ItemListMirror> m_itemMirror;
    std::unique_ptr<ChannelListMirror> m_channelMirror;
    QString m_hostExecutable;
    bool m_destroyed = false;
};
