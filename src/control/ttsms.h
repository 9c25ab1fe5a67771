#pragma once

#include "channelfile.h"
#include "dialogs.h"
#include "io.h"
#include "opcserver.h"
#include "reportlist.h"
#include "voice.h"
#include "widgets.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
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
class IniFile;

// What the control takes from its container: where the host executable lives, and the seams
// tests replace (dialogs, sound, clock, timers).
struct ControlEnv
{
    // Full path of the host executable; the settings file and the host folder derive from it.
    QString hostExecutable;
    std::unique_ptr<Dialogs> dialogs;
    std::unique_ptr<SoundOutput> sound;
    std::function<QDateTime()> clock;
    // Tests drive the timer handlers themselves.
    bool startTimers = true;
};

// The gateway control: the form with its widgets and components, the shared state, and the
// handlers that wire them to the subsystems.
// FORM-READY
class TTSMS final : public QWidget
{
    Q_OBJECT
public:
    explicit TTSMS(ControlEnv env = {}, QWidget* parent = nullptr);
    ~TTSMS() override;

    // ---- caption strip and status strip ----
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

    // ---- page "Данные" ----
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
    QWidget* ptr;
    ReportView* chann;
    QSplitter* spl;
    ReportView* lv;
    QWidget* Panel3;

    // ---- page "Тренд" ----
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

    // ---- page "GSM" ----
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

    // ---- non-visual components ----
    OpcServer* sopc;
    QTcpServer* tcp;
    QTcpSocket* cs;
    QList<QPixmap> il; // 0, 1: header pictures; 2..6: signal bars
    QTimer* tmr_gsm;
    QTimer* tr_com;
    QTimer* tmr_csq;
    QTimer* tmr_cs;

    // ---- shared state ----
    QString hostFolder; // with a trailing separator
    QString settingsPath;
    bool oscMode = false;
    QString cursorTimeText;
    QString cursorValueText;
    Dialogs* dialogs() const { return m_dialogs.get(); }
    QDateTime now() const { return m_clock ? m_clock() : QDateTime::currentDateTime(); }

    // ---- creation, destruction, form ----
    void ActiveFormCreate();
    void ActiveFormDestroy();
    void pgDrawTab(QPainter& canvas, int tabIndex, const QRect& rect, bool active);
    void GroupBox1MouseMove();

    // ---- OPC: selection, connection, browsing ----
    void srvDropDown();
    void bcnClick();
    void tmChange();
    void sopcConnect();
    void sopcDisconnect();
    void sopcServerShutdown(const QString& reason);
    void sopcError(const QString& errorString, bool& raiseException);
    void ResetOpcStatus();
    // Browses the whole address space into the data group and the item list, continuing on the
    // event loop in chunks; done() reports the end of the walk.
    void BrowseLevel(OpcBrowser* browser);
    bool browsing() const { return m_browse != nullptr; }
    void AddItemsToGroup(OpcGroup* group, const QStringList& ids);
    void FillItemRow(ReportRow* row, OpcItem* item);
    OpcGroup* dataGroup() const;

    // ---- channel tables and editing ----
    bool channDragOver(QObject* source);
    bool lvDragOver(QObject* source);
    void channDragDrop(QObject* source);
    void lvDragDrop(QObject* source);
    void lvDblClick();
    void channDblClick();
    void channMouseDown(Qt::MouseButton button, QPoint pos);
    void AddChannel();
    void RemoveChannel();
    struct CellHit
    {
        ReportRow* row = nullptr;
        int index = -1;
        int column = -1;
    };
    CellHit HitTestCell(ReportView* view, int x, int y) const;

    // ---- data changes ----
    void sopcDatachange(const QList<OpcItem*>& items);
    void ProcessChangedItems(const QList<OpcItem*>& items);
    void ProcessItemChange(ReportRow* row, OpcItem* item);

    // ---- network (frames) ----
    void SendChannelFrame(int command, int index, qint32 value);
    // Sees every frame handed to the gateway (a diagnostics and test tap).
    std::function<void(int command, int index, qint32 value)> frameTap;

    // ---- trend ----
    void AddChannelSeries(const QString& caption);
    void RemoveChannelSeries(int index);
    void PlotChannelValue(int row, const QDateTime& time, qint32 value);
    void UpdateCursorTexts(int series);
    void SetSeriesTitle(int series, const QString& title);
    void SetUpTrend();
    void clearTrend();

    // ---- voice ----
    void PlayVoice(const QString& name);
    VoicePlayer* voice() const { return m_voice.get(); }

    // --- alarm ---
    bool AlarmArmed = true;
    bool AlarmSeen = false;
    qint32 AntiBounceTicks = 0;
    // Checks channel row r against its limits and runs the alarm actions.
    void AlarmCheck(int row, qint32 value, const QDateTime& time);
    void EndOfPass();
    void tmr_gsmTimer();
    void gsm_timeChange();
    // --- end alarm ---

    // --- settings ---
    void CreateSettingsObject();
    void FreeSettingsObject();
    void LoadSettings();
    void SaveSettings();
    // The settings file object; null before creation and after destruction.
    IniFile* settingsFile() const { return m_settings.get(); }
    QString channelFilePath() const { return hostFolder + QStringLiteral("channels.ini"); }
    // --- end settings ---

    // --- modem ---
    SerialPort port;
    // The AT command queue with its pump; null before creation and after destruction.
    class AtCommandQueue* atQueue() const { return m_atQueue.get(); }
    // Index in il of the signal picture shown in gsm3.
    int signalImage() const { return m_signalImage; }
    // Whether the signal poll tmr_csq is enabled (the reply rules pause and resume it).
    bool csqPollEnabled() const { return m_csqEnabled; }
    void CreateAtQueue();
    void FreeAtQueue();
    void en_gsmClick();
    void tr_comTimer();
    void tmr_csqTimer();
    void atcKeyPress(char key);
    void latcClick();
    void SendSms(const QString& number, const QString& text);
    // Whether SendSms takes this number: an optional "+" and digits.
    static bool IsSmsNumber(const QString& number);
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
    // --- end modem ---

    // Runs a handler; a failure that leaves it is logged and shown in a message box.
    template <class F> void guarded(const char* handler, F&& f);
    void reportFailure(const char* handler, const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A walk over the server's address space, depth first, that can pause between chunks.
    struct BrowseWalk
    {
        struct Level
        {
            QStringList branches;
            int nextBranch = 0;
            QStringList leaves;
            int nextLeaf = 0;
            bool root = false;
            bool listed = false;
        };
        OpcBrowser* browser = nullptr;
        std::vector<Level> stack;
    };
    void buildForm();
    void buildDataPage();
    void buildTrendPage();
    void buildGsmPage();
    void buildImageList();
    void wireEvents();
    void continueBrowse(quint64 generation);

    std::unique_ptr<Dialogs> m_dialogs;
    std::function<QDateTime()> m_clock;
    std::unique_ptr<VoicePlayer> m_voice;
    std::unique_ptr<BrowseWalk> m_browse;
    quint64 m_browseGeneration = 0;
    quint64 m_itemListGeneration = 0; // counts the times the item list was emptied
    bool m_destroyed = false;
    QString m_hostExecutable;
    bool m_startTimers = true;

    // --- alarm private ---
    // --- end alarm private ---
    // --- settings private ---
    struct IniFileDeleter
    {
        void operator()(IniFile* file) const;
    };
    std::unique_ptr<IniFile, IniFileDeleter> m_settings;
    int m_channHeight = 73;            // the channel list's height as the user left it with the splitter
    bool m_channGridLines = true;      // kept for the channel file; the view draws no grid of its own
    bool m_channelFileDamaged = false; // a damaged channel file that could not be moved aside yet
    QString m_lastSaveProblem;         // shown once, until a save succeeds again
    bool m_settingsLoaded = false;     // saves before the files were read would write defaults over them
    bool m_loadingSettings = false;    // failures go to the status strip instead of a modal box
    enum SaveScope { SaveAll, SaveWhatTheUserChanged };
    void saveSettings(SaveScope scope);
    ChannelListState channelListState(bool withRows) const;
    bool m_channelsSaved = false;        // the list was written (or found unchanged) at least once
    quint64 m_savedListRevision = 0;     // the list's revision at its last save
    ChannelListState m_savedListLayout;  // height, options and columns at the last save
    bool m_keepCheckMarks = false;       // the list is empty because its file was damaged
    QByteArray m_channelFileOnDisk;      // what this control last wrote to (or found in) the file
    bool LoadChannelFile();
    bool SaveChannelFile(QString* error);
    bool KeepDamagedChannelFile(const QString& reason);
    void ReportSaveProblem(const QString& text);
    // --- end settings private ---
    // --- modem private ---
    struct AtQueueDeleter
    {
        void operator()(AtCommandQueue* queue) const;
    };
    std::unique_ptr<AtCommandQueue, AtQueueDeleter> m_atQueue;
    int m_signalImage = 2;
    bool m_csqEnabled = true;
    quint8 m_smsReference = 0; // concatenation reference of the last message sent as PDUs
    void AppendAt(const QByteArray& entry);
    void SetCsqPoll(bool enabled);
    // --- end modem private ---
};

template <class F> void TTSMS::guarded(const char* handler, F&& f)
{
    try {
        f();
    } catch (const OpcError& e) {
        reportFailure(handler, e.text());
    } catch (const std::exception& e) {
        reportFailure(handler, QString::fromLocal8Bit(e.what()));
    } catch (...) {
        reportFailure(handler, QStringLiteral("unknown error"));
    }
}
