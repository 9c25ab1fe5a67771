/*
 * Builds the gateway control's form in code at its design sizes, then creates the subsystems that
 * do the work and wires widget signals and event-filter hits to their handler methods, most of
 * them wrapped in guarded under a handler name. The constructor's order matters: buildForm must
 * run before the subsystems are given its widgets, the status label goes to the shared
 * ControlContext before the subsystems are made, and ActiveFormCreate runs only after every
 * connection exists. ActiveFormCreate takes a folder lock, loads settings, and adds the two-way
 * SMS link and the web view when the settings switch them on. ActiveFormDestroy runs at most once,
 * from the destructor, and stops the subsystems before it saves settings. OPC data changes go to
 * the engine, whose router feeds the list mirrors, the trend chart, the TCP gateway outlet and the
 * MQTT outlet.
 */
#include "control/ttsms.h"

#include "settings/inifile.h"
#include "settings/inireader.h"

#include "common/applog.h"
#include "common/folderlock.h"
#include "common/regional.h"
#include "engine/twowaysms.h"
#include "opc/channels.h"
#include "trend/trendrules.h"
#include "trend/trendicons.h"
#include "ui/widgetdialogs.h"
#include "web/webmodel.h"
#include "web/webserver.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <qcustomplot.h>

#include <algorithm>

namespace {

// Makes a named plain widget. A negative height (the default) leaves the height to the layout; any
// other value fixes it, as with the 5 px bottom strips and the 70 px top panels.
QWidget* panel(QWidget* parent, const char* name, int height = -1)
{
    auto* w = new QWidget(parent);
    w->setObjectName(QString::fromLatin1(name));
    if (height >= 0) w->setFixedHeight(height);
    return w;
}

// Sets the Qt object name from a Latin-1 literal and returns the same pointer with its own widget
// type, so creating, naming and assigning a member fit in one expression.
template <class W> W* named(W* w, const char* name)
{
    w->setObjectName(QString::fromLatin1(name));
    return w;
}

// The caption is shown as the box title; callers pad it with spaces themselves.
QGroupBox* groupBox(QWidget* parent, const char* name, const QString& caption)
{
    return named(new QGroupBox(caption, parent), name);
}

// Square image label used as a button. It has a hand cursor but no click signal, so a click
// reaches a handler only where an event filter is installed on the label (see wireTrend).
QLabel* picture(QWidget* parent, const char* name, const QPixmap& pixmap, int size = 16)
{
    auto* l = named(new QLabel(parent), name);
    l->setFixedSize(size, size);
    l->setPixmap(pixmap);
    l->setCursor(Qt::PointingHandCursor);
    return l;
}

// Lays a page out as a column with a 70 px top panel for the settings group boxes.
QWidget* pageWithTopPanel(QWidget* sheet, const char* name, QVBoxLayout*& page, QHBoxLayout*& top)
{
    // page and top are output parameters: callers pass null pointers and receive the column and
    // the top panel's row. The column has no margins or spacing, so the top panel, the page body
    // and the bottom strip sit flush.
    page = new QVBoxLayout(sheet);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);
    QWidget* topPanel = panel(sheet, name, 70);
    top = new QHBoxLayout(topPanel);
    top->setContentsMargins(4, 2, 4, 2);
    // The top panel is returned but is not added to the column. Each caller adds it first, after
    // filling it, so it sits above the page body.
    return topPanel;
}

// Mouse tracking lets plain moves, with no button held, reach the event filter, where eventFilter
// sends them to the hover handlers. The tag property is set to 1 on every widget this marks.
void setTag(QWidget* w)
{
    w->setProperty("tag", 1);
    w->setCursor(Qt::PointingHandCursor);
    w->setMouseTracking(true);
}

// A frameless line edit marked by setTag. The default limit of 32767 is QLineEdit's own default
// maximum length.
QLineEdit* tagEdit(QWidget* parent, const char* name, const QString& text = {}, int maxLength = 32767)
{
    auto* e = named(new QLineEdit(text, parent), name);
    e->setMaxLength(maxLength);
    e->setFrame(false);
    setTag(e);
    return e;
}

} // namespace

// Dialogs supplied in env are used as given. Without them, message boxes go through a
// WidgetDialogs parented to this form.
TTSMS::TTSMS(ControlEnv env, QWidget* parent) : QWidget(parent), m_hostExecutable(env.hostExecutable)
{
    std::unique_ptr<Dialogs> dialogs = std::move(env.dialogs);
    if (!dialogs) dialogs = std::make_unique<WidgetDialogs>(this);
    // env's clock and sound are moved into the context, so env no longer holds them after this
    // point.
    m_context = std::make_unique<ControlContext>(std::move(dialogs), std::move(env.clock),
                                                 std::make_unique<VoicePlayer>(std::move(env.sound)),
                                                 env.startTimers);
    // Failures that reach the context's handlerFailed end in reportFailure, which chooses between
    // the status strip and a message box.
    m_context->handlerFailed = [this](const char* handler, const QString& text) {
        reportFailure(handler, text);
    };
    // Without a host executable from env, the running application's own path is used.
    // ActiveFormCreate takes the host folder and the .ini file name from it.
    if (m_hostExecutable.isEmpty()) m_hostExecutable = QCoreApplication::applicationFilePath();
    buildForm();
    // statusMessage exists only after buildForm, so the label is handed to the context here,
    // between building the form and building the subsystems.
    m_context->setStatusLabel(statusMessage);
    buildSubsystems(env);
    wireEvents();
    // Runs last, once every widget, subsystem and connection exists, so the values LoadSettings
    // puts into widgets reach wired handlers.
    guarded("ActiveFormCreate", [this] { ActiveFormCreate(); });
}

TTSMS::~TTSMS()
{
    // ActiveFormDestroy checks its own flag, so this does nothing more if destruction already ran.
    guarded("ActiveFormDestroy", [this] { ActiveFormDestroy(); });
}

// ---------------------------------------------------------------------------------------------
// The form at its design values

void TTSMS::buildImageList()
{
    // Cleared first so that a second call rebuilds the list instead of appending to it. Indexes 0
    // and 1 hold the header pictures; indexes 2 to 6 hold signal bars with 0 to 4 bars lit.
    il.clear();
    for (int i = 0; i < 2; ++i) { // header pictures: an envelope and a speaker
        QPixmap p(16, 16);
        p.fill(Qt::transparent);
        QPainter g(&p);
        g.setPen(Qt::darkGray);
        if (i == 0) {
            g.drawRect(2, 4, 11, 8);
            g.drawLine(2, 4, 8, 9);
            g.drawLine(13, 4, 8, 9);
        } else {
            g.setBrush(Qt::gray);
            g.drawRect(3, 6, 3, 4);
            g.drawPolygon(QPolygon({QPoint(6, 6), QPoint(10, 3), QPoint(10, 13), QPoint(6, 10)}));
        }
        il.append(p);
    }
    for (int lit = 0; lit <= 4; ++lit) { // signal bars: none to four lit
        QPixmap p(16, 16);
        p.fill(Qt::white);
        QPainter g(&p);
        for (int b = 0; b < 4; ++b) {
            // Bar b is 3 + 3b px tall (3, 6, 9 and 12 for b = 0..3). Its top is at 15 - h, and the
            // rectangle's height h - 1 plus the pen outline ends at row 15, so all bars share a
            // baseline; bars are 4 px apart from x = 1.
            const int h = 3 + b * 3;
            g.setPen(Qt::darkGray);
            // Bars with an index below lit are green and the rest light grey, so lit = 2 gives two
            // green short bars and two grey tall ones.
            g.setBrush(b < lit ? QColor(0, 160, 0) : QColor(220, 220, 220));
            g.drawRect(1 + b * 4, 15 - h, 2, h - 1);
        }
        il.append(p);
    }
}

void TTSMS::buildForm()
{
    setObjectName(QStringLiteral("TSMS"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    // Design size only. The root layout takes over sizing once the form is placed or shown.
    resize(732, 420);
    buildImageList();

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    Panel2 = named(new QLabel(QStringLiteral("    OPC - GSM Tarnwell"), this), "Panel2");
    Panel2->setFixedHeight(18);
    Panel2->setAutoFillBackground(true);
    QPalette cap = Panel2->palette();
    // The caption strip takes the palette's active highlight colour, so its colour follows the
    // platform theme.
    cap.setColor(QPalette::Window, palette().color(QPalette::Active, QPalette::Highlight));
    cap.setColor(QPalette::WindowText, Qt::white);
    Panel2->setPalette(cap);
    QFont bold = Panel2->font();
    bold.setBold(true);
    Panel2->setFont(bold);
    Panel2->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // img is a child of the caption label with absolute geometry and no layout, so it sits over
    // the caption text's leading spaces. A press on it reaches imgClick through the event filter.
    img = named(new QLabel(Panel2), "img");
    img->setGeometry(3, 3, 12, 12);
    {
        QPixmap p(12, 12);
        p.fill(Qt::transparent);
        QPainter g(&p);
        g.setPen(Qt::white);
        g.drawEllipse(1, 1, 9, 9);
        g.drawLine(5, 4, 5, 8);
        img->setPixmap(p);
    }
    root->addWidget(Panel2);

    Panel6 = panel(this, "Panel6");
    auto* p6 = new QVBoxLayout(Panel6);
    p6->setContentsMargins(0, 0, 0, 0);
    // pg and refusal share Panel6. Only one of them is visible at a time: showRefusal hides pg and
    // shows refusal.
    pg = named(new PageControl(Panel6), "pg");
    p6->addWidget(pg);
    refusal = named(new QLabel(Panel6), "refusal");
    refusal->setAlignment(Qt::AlignCenter);
    refusal->setWordWrap(true);
    refusal->setMargin(24);
    refusal->setAutoFillBackground(true);
    {
        QPalette rp = refusal->palette();
        // All three colour groups are set, so the refusal stays red on white after showRefusal's
        // setEnabled(false) moves the form into the Disabled group.
        for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            rp.setColor(g, QPalette::Window, QColor(192, 0, 0));
            rp.setColor(g, QPalette::WindowText, Qt::white);
        }
        refusal->setPalette(rp);
        QFont f = refusal->font();
        f.setBold(true);
        // The refusal text is drawn at one and a half times the default point size.
        f.setPointSizeF(f.pointSizeF() * 1.5);
        refusal->setFont(f);
    }
    refusal->hide();
    p6->addWidget(refusal);
    root->addWidget(Panel6, 1);

    // The sheets are created without a parent and handed to pg by addTab. The page builders below
    // then lay out their contents on them.
    TabSheet1 = panel(nullptr, "TabSheet1");
    TabSheet2 = panel(nullptr, "TabSheet2");
    TabSheet3 = panel(nullptr, "TabSheet3");
    pg->addTab(TabSheet1, QStringLiteral("Данные"));
    pg->addTab(TabSheet2, QStringLiteral("Тренд"));
    pg->addTab(TabSheet3, QStringLiteral("GSM"));
    pg->setCurrentIndex(0);
    buildDataPage();
    buildTrendPage();
    buildGsmPage();

    // Status strip, 19 px high. Its labels and bevels are laid out in one row, in the order they
    // are added below.
    sb = panel(this, "sb", 19);
    sb->setAutoFillBackground(true);
    auto* sbl = new QHBoxLayout(sb);
    sbl->setContentsMargins(2, 0, 2, 0);
    sbl->setSpacing(2);
    auto greyLabel = [this](const char* name) {
        auto* l = named(new QLabel(sb), name);
        QPalette lp = l->palette();
        lp.setColor(QPalette::WindowText, Qt::gray);
        l->setPalette(lp);
        return l;
    };
    // sb0, sb1 and sb2 are given to OpcLink in buildSubsystems; the fixed widths keep the first
    // two fields from shifting as their texts change.
    sb0 = greyLabel("sb0");
    sb0->setFixedWidth(52);
    sb1 = greyLabel("sb1");
    sb1->setFixedWidth(80);
    sb2 = greyLabel("sb2");
    Bevel1 = named(new QFrame(sb), "Bevel1");
    Bevel1->setFrameShape(QFrame::VLine);
    Bevel1->setFrameShadow(QFrame::Raised);
    Bevel2 = named(new QFrame(sb), "Bevel2");
    Bevel2->setFrameShape(QFrame::VLine);
    Bevel2->setFrameShadow(QFrame::Raised);
    // The control's own messages have a field of their own after the OPC texts: it takes the room
    // left and shows the whole text on hover.
    Bevel3 = named(new QFrame(sb), "Bevel3");
    Bevel3->setFrameShape(QFrame::VLine);
    Bevel3->setFrameShadow(QFrame::Raised);
    statusMessage = named(new ElidedLabel(sb), "statusMessage");
    {
        QPalette lp = statusMessage->palette();
        lp.setColor(QPalette::WindowText, Qt::gray);
        statusMessage->setPalette(lp);
    }
    sbl->addWidget(sb0);
    sbl->addWidget(Bevel1);
    sbl->addWidget(sb1);
    sbl->addWidget(Bevel2);
    sbl->addWidget(sb2);
    sbl->addWidget(Bevel3);
    // Stretch factor 1 gives the status message all the room the other fields leave.
    sbl->addWidget(statusMessage, 1);
    mqttState = greyLabel("mqttState");
    sbl->addWidget(mqttState);
    // Hidden and red at start. It is given to ModemLink along with smsWaiting.
    smsUnsaved = named(new QLabel(sb), "smsUnsaved");
    {
        QPalette lp = smsUnsaved->palette();
        lp.setColor(QPalette::WindowText, Qt::red);
        smsUnsaved->setPalette(lp);
    }
    smsUnsaved->hide();
    sbl->addWidget(smsUnsaved);
    root->addWidget(sb);

    // The OPC client object. Its default group is set up here, before any connection, with update
    // rate 1000 and active.
    sopc = named(new OpcServer(this), "sopc");
    sopc->groupDefault().updateRate = 1000;
    sopc->groupDefault().isActive = true;
    tcp = named(new QTcpServer(this), "tcp");
    cs = named(new QTcpSocket(this), "cs");
    // None of these timers starts here. ActiveFormCreate starts tr_com, tmr_csq and tmr_cs only
    // when the context allows timers; tmr_gsm is given to AlarmWatch.
    tmr_gsm = named(new QTimer(this), "tmr_gsm");
    tmr_gsm->setInterval(100);
    tr_com = named(new QTimer(this), "tr_com");
    tr_com->setInterval(1000);
    tmr_csq = named(new QTimer(this), "tmr_csq");
    tmr_csq->setInterval(5000);
    tmr_cs = named(new QTimer(this), "tmr_cs");
    tmr_cs->setInterval(1000);
}

void TTSMS::buildDataPage()
{
    QVBoxLayout* page = nullptr;
    QHBoxLayout* top = nullptr;
    Panel7 = pageWithTopPanel(TabSheet1, "Panel7", page, top);

    GroupBox1 = groupBox(Panel7, "GroupBox1", QStringLiteral(" OPC шлюз "));
    auto* g1l = new QHBoxLayout(GroupBox1);
    bcn = named(new QCheckBox(GroupBox1), "bcn");
    srv = named(new DropDownCombo(GroupBox1), "srv");
    srv->setEditable(true);
    srv->setMinimumWidth(160);
    tm = named(new QSpinBox(GroupBox1), "tm");
    // tm takes 1 to 100000 and starts at 100. OpcLink, Gateway, Trend and MqttLink are all given
    // this same spin box.
    tm->setRange(1, 100000);
    tm->setValue(100);
    g1l->addWidget(bcn);
    g1l->addWidget(srv, 1);
    g1l->addWidget(tm);
    top->addWidget(GroupBox1, 1);

    GroupBox3 = groupBox(Panel7, "GroupBox3", QStringLiteral(" TCP шлюз "));
    auto* g3l = new QHBoxLayout(GroupBox3);
    en_tcp = named(new QCheckBox(GroupBox3), "en_tcp");
    _port = named(new QSpinBox(GroupBox3), "_port");
    _port->setRange(std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    _port->setValue(8764);
    en_chn = named(new QCheckBox(QStringLiteral("все каналы"), GroupBox3), "en_chn");
    http = named(new QCheckBox(QStringLiteral("HTTP"), GroupBox3), "http");
    mod1 = named(new QRadioButton(QStringLiteral("сервер"), GroupBox3), "mod1");
    mod2 = named(new QRadioButton(QStringLiteral("клиент"), GroupBox3), "mod2");
    mod1->setChecked(true);
    srv_tcp = named(new DropDownCombo(GroupBox3), "srv_tcp");
    srv_tcp->setEditable(true);
    g3l->addWidget(en_tcp);
    g3l->addWidget(_port);
    g3l->addWidget(en_chn);
    g3l->addWidget(http);
    g3l->addWidget(mod1);
    g3l->addWidget(mod2);
    g3l->addWidget(srv_tcp, 1);
    tcp_allow = named(new QLineEdit(GroupBox3), "tcp_allow");
    // Never shown and never put in a layout. It only carries a text, and both Settings and Gateway
    // are given it.
    tcp_allow->setVisible(false);
    top->addWidget(GroupBox3, 1);
    page->addWidget(Panel7);

    ptr = panel(TabSheet1, "ptr");
    auto* pl = new QVBoxLayout(ptr);
    pl->setContentsMargins(0, 0, 0, 0);
    spl = named(new QSplitter(Qt::Vertical, ptr), "spl");
    spl->setHandleWidth(2);
    chann = named(new ReportView(spl), "chann");
    chann->list()->setCheckable(true);
    chann->list()->setLiveSubItems({channels::ChValue, channels::ChTime});
    // Header icons come from il, so buildImageList must already have run; buildForm calls it
    // before building the pages.
    chann->list()->setHeaderIcons(il);
    chann->list()->setColumns({{QStringLiteral("Канал"), 150},
                               {QStringLiteral("Значение"), 65},
                               {QStringLiteral("Время"), 75},
                               {QStringLiteral("MIN аварии"), 75},
                               {QStringLiteral("MAX аварии"), 75},
                               {QStringLiteral("Шаблон SMS"), 125, 0},
                               {QStringLiteral("Запись"), 80, 1},
                               {QStringLiteral("Номер GSM"), 100}});
    lv = named(new ReportView(spl), "lv");
    lv->list()->setColumns({{QStringLiteral("Канал"), 150},
                            {QStringLiteral("Доступ"), 65},
                            {QStringLiteral("Режим"), 75},
                            {QStringLiteral("Значение"), 75},
                            {QStringLiteral("Время"), 75},
                            {QStringLiteral("Качество"), 75}});
    lv->setCursor(Qt::PointingHandCursor);
    spl->addWidget(chann);
    spl->addWidget(lv);
    // The stretch goes to lv (index 1), so a taller splitter grows the item list while the channel
    // list keeps its 73 px.
    spl->setStretchFactor(1, 1);
    spl->setSizes({73, 300});
    pl->addWidget(spl);
    page->addWidget(ptr, 1);
    Panel3 = panel(TabSheet1, "Panel3", 5);
    page->addWidget(Panel3);
}

void TTSMS::buildTrendPage()
{
    QVBoxLayout* page = nullptr;
    QHBoxLayout* top = nullptr;
    Panel1 = pageWithTopPanel(TabSheet2, "Panel1", page, top);

    GroupBox4 = groupBox(Panel1, "GroupBox4", QStringLiteral(" Отчет тревог "));
    auto* g4l = new QHBoxLayout(GroupBox4);
    en_avar = named(new QCheckBox(QStringLiteral("учет аварий"), GroupBox4), "en_avar");
    en_avar->setChecked(true);
    en_pics = named(new QCheckBox(QStringLiteral("снимки экрана"), GroupBox4), "en_pics");
    g4l->addWidget(en_avar);
    g4l->addWidget(en_pics);
    top->addWidget(GroupBox4);

    GroupBox6 = groupBox(Panel1, "GroupBox6", QStringLiteral(" Отображение "));
    auto* g6l = new QHBoxLayout(GroupBox6);
    buf_trd = named(new QSpinBox(GroupBox6), "buf_trd");
    buf_trd->setRange(1, 1000000);
    buf_trd->setValue(30);
    Label4 = named(new QLabel(QStringLiteral("cек"), GroupBox6), "Label4");
    ff = named(new QComboBox(GroupBox6), "ff");
    ff->addItems({QStringLiteral("- фильтр -"), QStringLiteral("exp"), QStringLiteral("garmonic")});
    ff->setCurrentIndex(0);
    // ff is editable and offers fixed entries. Any text change, like any change of kff, runs
    // kffChange (see wireTrend).
    ff->setEditable(true);
    kff = named(new QDoubleSpinBox(GroupBox6), "kff");
    kff->setRange(-1e9, 1e9);
    kff->setToolTip(QStringLiteral("K-t"));
    kff->setSingleStep(0.01);
    kff->setDecimals(2);
    kff->setValue(0.9);
    rg1 = named(new QCheckBox(QStringLiteral("T"), GroupBox6), "rg1");
    rg1->setToolTip(QStringLiteral("Текст..."));
    rg2 = named(new QCheckBox(QStringLiteral("M"), GroupBox6), "rg2");
    rg2->setToolTip(QStringLiteral("Метка..."));
    rg3 = named(new QCheckBox(QStringLiteral("R"), GroupBox6), "rg3");
    rg3->setToolTip(QStringLiteral("Дельта..."));
    rg3->setEnabled(false);
    // The casts give the initializer list a single element type.
    for (QWidget* w : {static_cast<QWidget*>(buf_trd), static_cast<QWidget*>(Label4),
                       static_cast<QWidget*>(ff), static_cast<QWidget*>(kff), static_cast<QWidget*>(rg1),
                       static_cast<QWidget*>(rg2), static_cast<QWidget*>(rg3)})
        g6l->addWidget(w);
    top->addWidget(GroupBox6, 1);
    page->addWidget(Panel1);

    Panel11 = panel(TabSheet2, "Panel11");
    auto* cl = new QVBoxLayout(Panel11);
    cl->setContentsMargins(0, 0, 0, 0);
    ch = named(new QCustomPlot(Panel11), "ch");
    // A row is inserted above the axis rect, and addElement(0, 0) puts the title into that new
    // row, so the title sits over the plot.
    ch->plotLayout()->insertRow(0);
    ch->plotLayout()->addElement(0, 0, new QCPTextElement(ch, QStringLiteral("Тренд OPC")));
    ch->xAxis->setLabel(QStringLiteral("Time of Day"));
    ch->yAxis->setLabel(QStringLiteral("Value"));
    // With the date-time ticker, x values are read as seconds since the epoch and labelled as
    // times.
    ch->xAxis->setTicker(QSharedPointer<QCPAxisTickerDateTime>::create());
    ch->legend->setVisible(true);
    cl->addWidget(ch);
    ch->setCursor(Qt::CrossCursor);
    ch->setMouseTracking(true);
    // A right click then emits customContextMenuRequested, which wireTrend answers with the CSV
    // export menu.
    ch->setContextMenuPolicy(Qt::CustomContextMenu);
    // The trend buttons are children of the chart, laid over it with no layout; no position is set
    // for them here.
    trd_sav = picture(ch, "trd_sav", trendButtonImage(TrendButton::Save));
    trd_prn = picture(ch, "trd_prn", trendButtonImage(TrendButton::Print));
    trd_left = picture(ch, "trd_left", trendButtonImage(TrendButton::Left));
    trd_right = picture(ch, "trd_right", trendButtonImage(TrendButton::Right));
    trd_up = picture(ch, "trd_up", trendButtonImage(TrendButton::Up));
    trd_down = picture(ch, "trd_down", trendButtonImage(TrendButton::Down));
    trd_osc = picture(ch, "trd_osc", trendButtonImage(TrendButton::Oscilloscope));
    Image1 = picture(ch, "Image1", trendButtonImage(TrendButton::Spare));
    Image1->hide();
    auto silver = [this](const char* name) {
        auto* l = named(new QLabel(ch), name);
        QPalette lp = l->palette();
        lp.setColor(QPalette::WindowText, QColor(192, 192, 192));
        l->setPalette(lp);
        QFont f = l->font();
        f.setPixelSize(9);
        l->setFont(f);
        // Transparent for mouse events, so moves and clicks over the corner texts reach the chart
        // below.
        l->setAttribute(Qt::WA_TransparentForMouseEvents);
        return l;
    };
    ch1 = silver("ch1");
    // ch1 sits in the chart's top left corner; ch2 gets no position here.
    ch1->move(8, 3);
    ch2 = silver("ch2");
    page->addWidget(Panel11, 1);
    Panel10 = panel(TabSheet2, "Panel10", 5);
    page->addWidget(Panel10);
}

void TTSMS::buildGsmPage()
{
    QVBoxLayout* page = nullptr;
    QHBoxLayout* top = nullptr;
    Panel9 = pageWithTopPanel(TabSheet3, "Panel9", page, top);

    GroupBox2 = groupBox(Panel9, "GroupBox2", QStringLiteral(" GSM модем "));
    auto* g2l = new QHBoxLayout(GroupBox2);
    en_gsm = named(new QCheckBox(GroupBox2), "en_gsm");
    gsm_port = named(new QComboBox(GroupBox2), "gsm_port");
    gsm_port->setEditable(true);
    // COM1 to COM9 are offered, and the combo stays editable so other port names can be typed in.
    for (int i = 1; i <= 9; ++i)
        gsm_port->addItem(QStringLiteral("COM%1").arg(i));
    gsm_port->setCurrentText(QStringLiteral("COM1"));
    gsm_port->setMinimumWidth(120); // device paths such as /dev/ttyUSB0 stay readable
    ind_com = named(new Shape(GroupBox2), "ind_com");
    natc = named(new QLabel(QStringLiteral("AT_TEST:"), GroupBox2), "natc");
    atc = tagEdit(GroupBox2, "atc");
    {
        QPalette ap = atc->palette();
        ap.setColor(QPalette::Text, Qt::black);
        atc->setPalette(ap);
    }
    latc = named(new QCheckBox(QStringLiteral("log AT"), GroupBox2), "latc");
    {
        QPalette lp = latc->palette();
        lp.setColor(QPalette::WindowText, QColor(192, 192, 192));
        latc->setPalette(lp);
    }
    g2l->addWidget(en_gsm);
    g2l->addWidget(gsm_port);
    g2l->addWidget(ind_com);
    g2l->addWidget(natc);
    g2l->addWidget(atc, 1);
    g2l->addWidget(latc);
    top->addWidget(GroupBox2, 1);

    GroupBox5 = groupBox(Panel9, "GroupBox5", QStringLiteral(" Антидребезг, мин "));
    auto* g5l = new QHBoxLayout(GroupBox5);
    // Starts as OFF; ind_wait, gsm_time, ind_sms and tmr_gsm are given to AlarmWatch.
    ind_wait = named(new QLabel(QStringLiteral("OFF"), GroupBox5), "ind_wait");
    ind_wait->setMinimumWidth(70);
    gsm_time = named(new QSpinBox(GroupBox5), "gsm_time");
    gsm_time->setRange(1, 1000000);
    gsm_time->setValue(5);
    ind_sms = named(new Shape(GroupBox5), "ind_sms");
    g5l->addWidget(ind_wait);
    g5l->addWidget(gsm_time);
    g5l->addWidget(ind_sms);
    smsWaiting = named(new QLabel(GroupBox5), "smsWaiting");
    g5l->addWidget(smsWaiting);
    top->addWidget(GroupBox5);
    page->addWidget(Panel9);

    // The lower panel places its children itself (see Panel4Resize).
    Panel4 = panel(TabSheet3, "Panel4");
    // The consoles use absolute geometry inside Panel4. Their size sets Panel4's minimum height
    // further down.
    gtest1 = groupBox(Panel4, "gtest1", QStringLiteral(" Консоль SMS "));
    gtest1->setMouseTracking(true);
    gtest1->setGeometry(4, 4, 420, 220);
    z1 = named(new PanelButton(QStringLiteral("unread"), gtest1), "z1");
    z2 = named(new PanelButton(QStringLiteral("reading"), gtest1), "z2");
    z3 = named(new PanelButton(QStringLiteral("all messages"), gtest1), "z3");
    z4 = named(new PanelButton(QStringLiteral("sent"), gtest1), "z4");
    z5 = named(new PanelButton(QStringLiteral("unsent"), gtest1), "z5");
    int bx = 6;
    // The five buttons start at x = 6 and step 82 px with width 78, giving x = 6, 88, 170, 252 and
    // 334; the last one ends at 412, inside the 420 px box.
    for (PanelButton* b : {z1, z2, z3, z4, z5}) {
        setTag(b);
        b->setGeometry(bx, 18, 78, 18);
        bx += 82;
    }
    lb = named(new QPlainTextEdit(gtest1), "lb");
    lb->setReadOnly(true);
    lb->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    lb->setGeometry(6, 40, 408, 120);
    // Number edits are limited to 13 characters.
    nsms = tagEdit(gtest1, "nsms", QStringLiteral("+380501234567"), 13);
    nsms->setToolTip(QStringLiteral("Номер отправки..."));
    nsms->setGeometry(6, 166, 110, 20);
    // tsms is limited to 140 characters, the figure csms starts with; every edit runs tsmsChange.
    tsms = tagEdit(gtest1, "tsms", {}, 140);
    tsms->setToolTip(QStringLiteral("После ввода нажмите ENTER..."));
    tsms->setGeometry(120, 166, 250, 20);
    csms = named(new QLabel(QStringLiteral("140"), gtest1), "csms");
    csms->setGeometry(376, 166, 38, 20);

    gtest3 = groupBox(Panel4, "gtest3", QStringLiteral(" Консоль SIM CARD "));
    gtest3->setMouseTracking(true);
    gtest3->setGeometry(430, 4, 290, 220);
    QPixmap modem(32, 32);
    modem.fill(Qt::white);
    {
        QPainter g(&modem);
        g.setPen(Qt::darkGray);
        g.setBrush(QColor(200, 200, 200));
        g.drawRect(8, 10, 16, 20);
        g.drawLine(20, 10, 20, 2);
    }
    // The copy shares data with modem until the painter below writes to it. modemLit then
    // detaches, so modem keeps the plain picture.
    QPixmap modemLit = modem;
    {
        QPainter g(&modemLit);
        g.setPen(QColor(0, 128, 255));
        g.drawArc(14, 0, 12, 8, 0, 180 * 16);
        g.setBrush(Qt::green);
        g.drawEllipse(11, 13, 4, 4);
    }
    gsm1 = picture(gtest3, "gsm1", modem, 32);
    gsm1->move(6, 18);
    // gsm1 and gsm2 occupy the same spot, and gsm2, created later, is drawn on top. Only gsm2 is
    // given to ModemLink.
    gsm2 = picture(gtest3, "gsm2", modemLit, 32);
    gsm2->move(6, 18);
    gsm3 = named(new QLabel(gtest3), "gsm3");
    gsm3->setFixedSize(16, 16);
    gsm3->move(44, 18);
    rss = named(new QLabel(QStringLiteral("0 dB"), gtest3), "rss");
    rss->setAlignment(Qt::AlignRight | Qt::AlignTop);
    rss->setGeometry(62, 16, 60, 28);
    QFont small = rss->font();
    small.setPointSize(7);
    rss->setFont(small);
    bss = named(new QLabel(gtest3), "bss");
    QFont sb = small;
    sb.setBold(true);
    bss->setFont(sb);
    bss->setGeometry(126, 18, 150, 14);
    Label1 = named(new QLabel(QStringLiteral("PIN1:"), gtest3), "Label1");
    Label1->setGeometry(6, 56, 30, 18);
    pin = tagEdit(gtest3, "pin", {}, 13);
    // The PIN is echoed as password dots.
    pin->setEchoMode(QLineEdit::Password);
    pin->setGeometry(40, 56, 60, 18);
    spin = named(new QLabel(QStringLiteral("correct..."), gtest3), "spin");
    spin->setGeometry(104, 56, 80, 18);
    ast = named(new QLabel(QStringLiteral("status..."), gtest3), "ast");
    ast->setFont(sb);
    ast->setGeometry(186, 56, 100, 18);
    g1 = tagEdit(gtest3, "g1", QStringLiteral(" Тип модема:"));
    g1->setReadOnly(true);
    g1->setGeometry(6, 78, 278, 18);
    Label2 = named(new QLabel(QStringLiteral("IMEI:"), gtest3), "Label2");
    Label2->setGeometry(6, 98, 34, 18);
    g4 = tagEdit(gtest3, "g4");
    g4->setReadOnly(true);
    g4->setGeometry(40, 98, 244, 18);
    lb2 = named(new QPlainTextEdit(gtest3), "lb2");
    lb2->setReadOnly(true);
    lb2->setGeometry(6, 120, 278, 50);
    ncall = tagEdit(gtest3, "ncall", QStringLiteral("+380501234567"), 13);
    ncall->setToolTip(QStringLiteral("Номер звонка..."));
    ncall->setGeometry(6, 174, 100, 18);
    z9 = named(new PanelButton(QStringLiteral("call"), gtest3), "z9");
    z10 = named(new PanelButton(QStringLiteral("redial"), gtest3), "z10");
    z8 = named(new PanelButton(QStringLiteral("reset"), gtest3), "z8");
    z7 = named(new PanelButton(QStringLiteral("answer"), gtest3), "z7");
    int cx = 110;
    // The call row buttons start at x = 110 and step 44 px with width 42: 110, 154, 198 and 242,
    // the last ending at 284.
    for (PanelButton* b : {z9, z10, z8, z7}) {
        setTag(b);
        b->setGeometry(cx, 174, 42, 18);
        cx += 44;
    }
    usd = named(new QLabel(Panel4), "usd");
    usd->setAutoFillBackground(true);
    // usd spans the form's design width below the consoles, which end at 224.
    usd->setGeometry(0, 230, 732, 24);
    // The panel is never made lower than its consoles' contents need (see Panel4Resize).
    int contentBottom = 0;
    for (QWidget* box : {gtest1, gtest3})
        for (QWidget* w : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            contentBottom = std::max(contentBottom, w->geometry().bottom() + 1);
    // With these geometries the deepest children are the call row at y 174 with height 18, so
    // contentBottom is 192 and the minimum height is 192 + 6 + 45 = 243.
    Panel4->setMinimumHeight(contentBottom + 6 + 45); // the consoles are 45 px lower than the panel
    page->addWidget(Panel4, 1);
    Panel8 = panel(TabSheet3, "Panel8", 5);
    page->addWidget(Panel8);
}

void TTSMS::buildSubsystems(ControlEnv& env)
{
    ControlContext& c = *m_context;
    m_engine = std::make_unique<Engine>();
    // Each subsystem gets the shared context and a struct of the widgets it drives. Several
    // widgets (tm, lv, chann, en_gsm, gsm_port and others) appear in more than one struct, so
    // those subsystems share them.
    m_opc = std::make_unique<OpcLink>(c, OpcLinkWidgets{srv, bcn, tm, lv, sb0, sb1, sb2}, sopc, m_engine->items());
    m_channels = std::make_unique<ChannelEditor>(c, ChannelEditorWidgets{lv, chann, &m_engine->channels()});
    m_alarms = std::make_unique<AlarmWatch>(
        c, m_engine->alarms(), AlarmWatchWidgets{en_avar, en_pics, en_gsm, ind_sms, ind_wait, gsm_time, tmr_gsm});
    m_modem = std::make_unique<ModemLink>(
        c,
        ModemLinkWidgets{en_gsm, gsm_port, ind_com, atc,    latc,      lb,  nsms,   tsms,    csms,      gsm2,
                         gsm3,   rss,      bss,     spin,   ast,       pin, g1,     g4,      lb2,       ncall,
                         usd,    Panel4,   gtest1,  gtest3, TabSheet3, &il, tr_com, tmr_csq, smsWaiting,
                         smsUnsaved},
        std::move(env.port));
    m_settings = std::make_unique<Settings>(
        c, SettingsWidgets{srv,  tm,      bcn,       _port,   en_chn,   mod1,  mod2,
                           http, srv_tcp, tcp_allow, en_tcp,  gsm_port, pin,   gsm_time,
                           latc, en_gsm,  en_avar,   en_pics, buf_trd,  chann, spl});
    m_gateway = std::make_unique<Gateway>(
        c, GatewayWidgets{en_tcp, _port, en_chn, http, mod1, mod2, srv_tcp, tmr_cs, tcp_allow, tm, sopc},
        m_engine->items(), m_engine->channels());
    m_trend =
        std::make_unique<Trend>(c, TrendWidgets{ch, chann, buf_trd, ff, kff, rg1, rg2, rg3, ch1, ch2, trd_sav,
                                                trd_prn, trd_left, trd_right, trd_up, trd_down, trd_osc, tm});
    m_mqtt = std::make_unique<MqttLink>(
        c, MqttLinkWidgets{mqttState, tm}, m_engine->items(), m_engine->channels(), m_engine->alarms(),
        [this] { return m_opc->browsing(); }, [this] { return bcn->isChecked() && !sopc->isActive(); });
    m_about = std::make_unique<About>(c, this);

    // The subsystems meet only here: the channel list and the trend series stay in step, an
    // edited limit clears the alarm seen, alarm SMS go to the modem console.
    m_channels->channelAdded = [this](const QString& caption) { AddChannelSeries(caption); };
    m_channels->channelRemoving = [this](int index) { RemoveChannelSeries(index); };
    m_channels->limitsEdited = [this] { m_alarms->limitsEdited(); };
    // The modem's answer to SendSms is passed back to the alarm watch unchanged.
    m_alarms->sendSms = [this](const QString& number, const QString& text) { return SendSms(number, text); };
    m_modem->smsGivenUp = [this](const QString& text) { m_alarms->smsGivenUp(text); };
    // Settings reach the trend's oscilloscope flag only through these two callbacks, not by
    // holding the trend.
    m_settings->oscMode = [this] { return m_trend->oscMode; };
    m_settings->setOscMode = [this](bool on) { m_trend->oscMode = on; };
    m_settings->setUpTrend = [this] { SetUpTrend(); };
    m_settings->setTrendPoints = [this](int bound) { m_trend->setPointBound(bound); };
    // Hidden settings are routed by section: SERVER keys go to the OPC login and MQTT keys to
    // MqttLink. Keys from any other section are dropped.
    m_settings->hiddenLoaded = [this](const QString& section, const QString& key, const QString& value) {
        if (section == QLatin1String("SERVER"))
            m_opc->setServerLoginPart(key, value);
        else if (section == QLatin1String("MQTT"))
            m_mqtt->setSetting(key, value);
    };
    m_settings->listAreaHeight = [this] { return listAreaHeight(); };
    m_settings->channels = &m_engine->channels();
    // Runs last, because the router is given the gateway's and MQTT's outlets, so both subsystems
    // must exist first.
    wireEngine();
}

// The engine's tables shown in the lists, its router's steps bound to the trend, the TCP gateway
// and the MQTT outlet.
void TTSMS::wireEngine()
{
    DataChangeRouter& router = m_engine->router();
    // The mirrors keep lv and chann in step with the engine's item and channel tables as the
    // router reports changes.
    m_itemMirror = std::make_unique<ItemListMirror>(m_engine->items(), router, *lv->list());
    m_channelMirror = std::make_unique<ChannelListMirror>(m_engine->channels(), router, *chann->list());
    router.setFrameOutlet(&m_gateway->outlet());
    router.setMqttOutlet(&m_mqtt->feed());
    connect(&router, &DataChangeRouter::trendValue, this, [this](int row, const QDateTime& time, qint32 value) {
        PlotChannelValue(row, time, value);
        // Texts that cannot be made (no time label yet) keep the previous ones; the point is plotted.
        m_trend->cursorTextsUpdated(row);
    });
    // Legend titles are made from the channel rows when the legend draws, not per value.
    m_trend->chart().setTitleSource([this](int r) -> std::optional<QString> {
        const ChannelTable& table = m_engine->channels();
        // A row past the end of the channel table gives no title.
        if (r >= table.count()) return std::nullopt;
        const ChannelRow& row = table.row(r);
        // A throw from legendValue is logged and yields no title rather than leaving the lambda.
        try {
            return row.caption + QStringLiteral(": ") + trend::legendValue(row.valueText);
        } catch (const std::exception& e) {
            qCWarning(lcGateway).noquote() << "legend of channel row" << r << "not updated:" << e.what();
            return std::nullopt;
        }
    });
    // Only rows that are both in the channel table and have a chart series are marked outdated.
    // The titles are rebuilt when the legend next draws.
    connect(&router, &DataChangeRouter::channelValues, this, [this](const QList<int>& rows) {
        TrendChart& chart = m_trend->chart();
        const int channels = m_engine->channels().count();
        for (int r : rows)
            if (r < channels && r < chart.seriesCount()) chart.titleOutdated(r);
    });
}

// The splitter's height: before the form is first shown it has none yet, and gets what the form's
// fixed strips and panels leave.
int TTSMS::listAreaHeight() const
{
    // Once visible, the splitter's height is the sum of its two panes' heights, without the
    // handle.
    const QList<int> sizes = spl->sizes();
    if (spl->isVisible()) return sizes.value(0) + sizes.value(1);
    // At the design size this is 420 - 18 - 19 - 70 - 5 - 2 = 306, less the tab bar's hinted
    // height.
    return height() - Panel2->height() - sb->height() - Panel7->height() - Panel3->height() -
           pg->tabBar()->sizeHint().height() - spl->handleWidth();
}

void TTSMS::wireEvents()
{
    // pg's tab captions are painted by pgDrawTab instead of the default drawing.
    pg->drawBar()->onDrawTab = [this](QPainter& p, int i, const QRect& r, bool active) {
        pgDrawTab(p, i, r, active);
    };
    // Mouse tracking plus the filter lets hover over any settings box run GroupBox1MouseMove.
    for (QGroupBox* g : {GroupBox1, GroupBox3, GroupBox4, GroupBox6, GroupBox2, GroupBox5}) {
        g->setMouseTracking(true);
        g->installEventFilter(this);
    }
    for (QWidget* w :
         {static_cast<QWidget*>(gtest1), static_cast<QWidget*>(gtest3), static_cast<QWidget*>(atc),
          static_cast<QWidget*>(nsms), static_cast<QWidget*>(tsms), static_cast<QWidget*>(pin),
          static_cast<QWidget*>(ncall), static_cast<QWidget*>(Panel4)})
        w->installEventFilter(this);
    // The buttons are filtered for hover only; their clicks come through the clicked connections
    // at the end of this method.
    for (PanelButton* b : {z1, z2, z3, z4, z5, z7, z8, z9, z10})
        b->installEventFilter(this);

    // OPC
    srv->onDropDown = [this] { guarded("srvDropDown", [this] { srvDropDown(); }); };
    connect(bcn, &QCheckBox::clicked, this, [this] { guarded("bcnClick", [this] { bcnClick(); }); });
    connect(tm, &QSpinBox::valueChanged, this, [this] { guarded("tmChange", [this] { tmChange(); }); });
    connect(sopc, &OpcServer::connected, this, [this] { sopcConnect(); });
    connect(sopc, &OpcServer::disconnected, this, [this] { sopcDisconnect(); });
    connect(sopc, &OpcServer::serverShutdown, this, [this](const QString& r) { sopcServerShutdown(r); });
    connect(sopc, &OpcServer::serverReconnected, this, [this] { m_opc->opcReconnected(); });
    // raise is a reference the handler can set. The change reaches the emitter only when the
    // connection is direct, that is, in the same thread.
    connect(sopc, &OpcServer::error, this, [this](const QString& t, bool& raise) { sopcError(t, raise); });
    connect(sopc, &OpcServer::dataChange, this, [this](const QList<OpcItem*>& items) {
        guarded("sopcDatachange", [&] { sopcDatachange(items); });
    });

    // channel tables
    chann->onDragOver = [this](QObject* s) { return channDragOver(s); };
    // The drag-over callbacks return the handlers' answer to the view; the drop callbacks ignore
    // the drop point.
    lv->onDragOver = [this](QObject* s) { return lvDragOver(s); };
    chann->onDragDrop = [this](QObject* s, QPoint) { guarded("channDragDrop", [&] { channDragDrop(s); }); };
    lv->onDragDrop = [this](QObject* s, QPoint) { guarded("lvDragDrop", [&] { lvDragDrop(s); }); };
    lv->onDblClick = [this] { guarded("lvDblClick", [this] { lvDblClick(); }); };
    chann->onDblClick = [this] { guarded("channDblClick", [this] { channDblClick(); }); };
    chann->onMouseDown = [this](Qt::MouseButton b, QPoint p) {
        guarded("channMouseDown", [&] { channMouseDown(b, p); });
    };

    // network
    connect(en_tcp, &QCheckBox::clicked, this, [this] { guarded("en_tcpClick", [this] { en_tcpClick(); }); });
    connect(_port, &QSpinBox::valueChanged, this,
            [this] { guarded("_portChange", [this] { _portChange(); }); });
    connect(tmr_cs, &QTimer::timeout, this, [this] { guarded("tmr_csTimer", [this] { tmr_csTimer(); }); });
    srv_tcp->onDropDown = [this] { guarded("srv_tcpDropDown", [this] { srv_tcpDropDown(); }); };
    // The http box is filtered so that a press on the unchecked box asks first (see eventFilter).
    http->installEventFilter(this);
    img->installEventFilter(this);

    wireTrend();

    // alarm
    connect(tmr_gsm, &QTimer::timeout, this, [this] { guarded("tmr_gsmTimer", [this] { tmr_gsmTimer(); }); });
    connect(gsm_time, &QSpinBox::valueChanged, this,
            [this] { guarded("gsm_timeChange", [this] { gsm_timeChange(); }); });

    // modem
    connect(en_gsm, &QCheckBox::clicked, this, [this] { guarded("en_gsmClick", [this] { en_gsmClick(); }); });
    connect(tr_com, &QTimer::timeout, this, [this] { guarded("tr_comTimer", [this] { tr_comTimer(); }); });
    connect(tmr_csq, &QTimer::timeout, this, [this] { guarded("tmr_csqTimer", [this] { tmr_csqTimer(); }); });
    // Return in the line edit calls the key handler with 13, the carriage-return code.
    connect(atc, &QLineEdit::returnPressed, this,
            [this] { guarded("atcKeyPress", [this] { atcKeyPress(13); }); });
    connect(latc, &QCheckBox::clicked, this, [this] { guarded("latcClick", [this] { latcClick(); }); });
    connect(tsms, &QLineEdit::returnPressed, this,
            [this] { guarded("tsmsKeyPress", [this] { tsmsKeyPress(13); }); });
    connect(tsms, &QLineEdit::textChanged, this, [this] { guarded("tsmsChange", [this] { tsmsChange(); }); });
    // Maps each console button to its click handler so that one loop can connect all nine.
    const std::pair<PanelButton*, void (TTSMS::*)()> buttons[] = {
        {z1, &TTSMS::z1Click}, {z2, &TTSMS::z2Click}, {z3, &TTSMS::z3Click},
        {z4, &TTSMS::z4Click}, {z5, &TTSMS::z5Click}, {z7, &TTSMS::z7Click},
        {z8, &TTSMS::z8Click}, {z9, &TTSMS::z9Click}, {z10, &TTSMS::z10Click}};
    for (const auto& [button, handler] : buttons) {
        // A structured binding cannot be captured by a lambda before C++20, so the member pointer
        // is copied to h first.
        auto h = handler;
        // Every button failure is reported under the one name click.
        connect(button, &PanelButton::clicked, this, [this, h] { guarded("click", [&] { (this->*h)(); }); });
    }
}

void TTSMS::wireTrend()
{
    // The chart's mouse moves reach chMouseMove as widget pixel coordinates.
    connect(ch, &QCustomPlot::mouseMove, this, [this](QMouseEvent* e) {
        guarded("chMouseMove", [&] { chMouseMove(e->pos().x(), e->pos().y()); });
    });
    connect(ch, &QCustomPlot::mousePress, this,
            [this] { guarded("chMouseDown", [this] { chMouseDown(); }); });
    connect(ch, &QCustomPlot::plottableClick, this, [this](QCPAbstractPlottable* p, int index, QMouseEvent*) {
        const int series = m_trend->chart().seriesOf(p);
        // Clicks on plottables that seriesOf does not know (a negative index) are ignored.
        if (series >= 0) guarded("chClickSeries", [&] { chClickSeries(series, index); });
    });
    connect(ch, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The menu lives on the stack and exec blocks until it closes. Only choosing the CSV entry
        // does anything.
        QMenu menu(ch);
        QAction* csv = menu.addAction(QStringLiteral("Экспорт CSV…"));
        if (menu.exec(ch->mapToGlobal(at)) == csv)
            guarded("exportCsvClick", [this] { m_trend->exportCsvClick(); });
    });
    connect(ff, &QComboBox::currentTextChanged, this,
            [this] { guarded("kffChange", [this] { kffChange(); }); });
    connect(kff, &QDoubleSpinBox::valueChanged, this,
            [this] { guarded("kffChange", [this] { kffChange(); }); });
    connect(rg1, &QCheckBox::clicked, this, [this] { guarded("rg1Click", [this] { rg1Click(); }); });
    connect(rg2, &QCheckBox::clicked, this, [this] { guarded("rg2Click", [this] { rg2Click(); }); });
    // The chart is filtered for its resize, which trendEvent turns into chResize.
    ch->installEventFilter(this);
    for (QLabel* image : {trd_sav, trd_prn, trd_left, trd_right, trd_up, trd_down, trd_osc})
        image->installEventFilter(this);
}

// The chart's resize and its image buttons; true when the event was the trend's.
bool TTSMS::trendEvent(QObject* watched, QEvent* event)
{
    // Returns false after chResize so that the chart still handles its own resize.
    if (event->type() == QEvent::Resize && watched == ch) {
        guarded("chResize", [this] { chResize(); });
        return false;
    }
    // The image buttons act on the release only, so a press alone does nothing.
    if (event->type() != QEvent::MouseButtonRelease) return false;
    if (watched == trd_left) {
        guarded("trd_leftMouseUp", [this] { trd_leftMouseUp(); });
    } else if (watched == trd_right) {
        guarded("trd_rightMouseUp", [this] { trd_rightMouseUp(); });
    } else if (watched == trd_up) {
        guarded("trd_upMouseUp", [this] { trd_upMouseUp(); });
    } else if (watched == trd_down) {
        guarded("trd_downMouseUp", [this] { trd_downMouseUp(); });
    } else if (watched == trd_osc) {
        guarded("trd_oscClick", [this] { trd_oscClick(); });
    } else if (watched == trd_sav || watched == trd_prn) {
        // Save and print share one handler and differ only by the object name, trd_sav or trd_prn.
        const QString name = watched->objectName();
        guarded("trd_savClick", [&] { trd_savClick(name); });
    } else {
        return false;
    }
    // The release is consumed here, so the label does nothing further with it.
    return true;
}

bool TTSMS::eventFilter(QObject* watched, QEvent* event)
{
    // Trend events are checked first. A consumed one returns true without any of the checks below.
    if (trendEvent(watched, event)) return true;
    // Hover moves are handled and then still passed on, so the watched widget also gets them.
    if (event->type() == QEvent::MouseMove) {
        if (watched == GroupBox1 || watched == GroupBox3 || watched == GroupBox4 || watched == GroupBox6 ||
            watched == GroupBox2 || watched == GroupBox5) {
            guarded("GroupBox1MouseMove", [this] { GroupBox1MouseMove(); });
        } else if (watched == gtest1 || watched == gtest3) {
            guarded("gtest1MouseMove", [this] { gtest1MouseMove(); });
        } else if (watched == atc || watched == nsms || watched == tsms || watched == pin ||
                   watched == ncall) {
            auto* w = static_cast<QWidget*>(watched);
            guarded("nsmsMouseMove", [&] { nsmsMouseMove(w); });
        } else if (auto* b = qobject_cast<PanelButton*>(watched)) {
            guarded("z1MouseMove", [&] { z1MouseMove(b); });
        }
    } else if (event->type() == QEvent::MouseButtonPress && watched == http && !http->isChecked()) {
        guarded("httpMouseDown", [this] { httpMouseDown(); });
        // The question took the click: the box keeps what the answer made of it.
        return true;
    } else if (event->type() == QEvent::MouseButtonPress && watched == img) {
        guarded("imgClick", [this] { imgClick(); });
        return true;
    } else if (event->type() == QEvent::Resize && watched == Panel4) {
        guarded("Panel4Resize", [this] { Panel4Resize(); });
    }
    // Everything else goes on to its target unchanged.
    return QWidget::eventFilter(watched, event);
}

void TTSMS::reportFailure(const char* handler, const QString& text)
{
    Q_UNUSED(handler); // the user sees what failed, not where in the code
    // While the settings load nobody may be there to close a box (a plant PC after a power cut):
    // the failure shows in the status strip and loading goes on.
    if (m_settings && m_settings->loading()) {
        // The failure goes to the status strip and the method returns, so no message box can block
        // loading.
        m_context->showFailure(text);
        return;
    }
    // Outside loading, the text is logged under lcGateway and also shown in an error box when the
    // context has dialogs.
    qCWarning(lcGateway).noquote() << text;
    if (Dialogs* d = m_context->dialogs())
        d->messageBox(text, QStringLiteral("Error"), Dialogs::Ok, Dialogs::Icon::Error);
}

// ---------------------------------------------------------------------------------------------
// Creation and destruction

void TTSMS::ActiveFormCreate()
{
    // 1, 2: Qt paints both lists double-buffered, so they never flicker; nothing to switch on.
    // 3
    ResetOpcStatus();
    // 4: no marks or texts on the chart yet
    // 5
    const QFileInfo exe(m_hostExecutable);
    // The host folder keeps a trailing slash, and the alarms get the same folder.
    m_context->hostFolder = exe.absolutePath() + QLatin1Char('/');
    m_engine->alarms().folder = m_context->hostFolder;
    // Another gateway process on this folder owns its outbox and files: this control stays idle,
    // with nothing loaded, so nothing of it is sent or saved.
    m_context->folderLock = std::make_unique<FolderLock>(m_context->hostFolder);
    if (!m_context->folderLock->isLocked()) {
        // Returns before the driver folder, settings, the AT queue, the timers and the web view
        // are set up, so the control stays idle with its refusal shown.
        showRefusal(m_context->folderLock->error());
        return;
    }
    sopc->setDriverFolder(m_context->hostFolder);
    // 6
    const QString settingsPath =
        exe.absolutePath() + QLatin1Char('/') + exe.completeBaseName() + QStringLiteral(".ini");
    m_settings->createSettingsObject(settingsPath);
    // Two-way SMS only when the settings file switches it on ([ACK] en=1).
    GatewaySettings::Ack ack;
    {
        const IniFile file(settingsPath);
        IniReader quiet(file); // LoadSettings tells of the values replaced
        ack.load(quiet);
    }
    // The device's two-way flag is set in both cases, off as well as on.
    m_modem->device().setTwoWay(ack.on);
    if (ack.on) {
        m_twoWay = std::make_unique<TwoWayLink>(*m_context, TabSheet3, m_engine->channels(),
                                                m_engine->alarms(), m_modem->device(), ack);
        m_twoWay->twoWay().publishTo(m_mqtt->feed());
        m_twoWay->markChannels(*chann->list());
        // The received messages take the room the consoles leave, never the consoles' own.
        if (auto* page = qobject_cast<QVBoxLayout*>(TabSheet3->layout())) {
            page->setStretchFactor(Panel4, 0);
            Panel4->setFixedHeight(Panel4->minimumHeight());
        }
    }
    // 7
    m_modem->createAtQueue();
    // 8
    if (il.size() > 2) gsm3->setPixmap(il[2]);
    // Timers start only when the context allows them; tmr_gsm is not started here.
    if (m_context->startTimers()) {
        tr_com->start();
        tmr_csq->start();
        tmr_cs->start();
    }
    // 9
    LoadSettings();
    startWebView();
}

// A control that does not start says why across its whole face instead of showing empty pages.
void TTSMS::showRefusal(const QString& text)
{
    // The text also goes to the status strip, so it is visible there as well as in the refusal
    // panel.
    m_context->showFailure(text);
    refusal->setText(text + QStringLiteral("\n\nНастройки и каналы не загружены и не сохраняются."));
    pg->hide();
    refusal->show();
    // Disabling the form blocks input to every widget, including the hidden pages.
    setEnabled(false);
}

void TTSMS::startWebView()
{
    const GatewaySettings& s = m_settings->values();
    // With the web view off, no server is made and m_web stays empty; ActiveFormDestroy checks for
    // that.
    if (!s.web.on) return;
    m_web = std::make_unique<WebServer>(*m_engine);
    WebModel& model = m_web->model();
    model.setOpc(&m_opc->connection());
    model.setModem(&m_modem->device());
    model.setGateway(&m_gateway->outlet());
    model.setMqtt(&m_mqtt->feed());
    // Acknowledgement from the web is wired only when a two-way link exists.
    if (m_twoWay) {
        m_web->acknowledge = [this](int row, const QString& user, QString* reason) {
            return m_twoWay->twoWay().acknowledgeRow(row, user, reason);
        };
    }
    QString reason;
    // A failed start is shown in the status strip with a Web: prefix; m_web is kept.
    if (!m_web->start(WebOptionsOf(s.web, s.receiveMs), &reason))
        m_context->showFailure(QStringLiteral("Web: %1").arg(reason));
}

void TTSMS::ActiveFormDestroy()
{
    // The flag is set before any step, so a second call returns at once even if an earlier run
    // threw partway.
    if (m_destroyed) return;
    m_destroyed = true;
    // The web server stops first, then the modem, alarms, MQTT and OPC, and only then are the
    // settings saved.
    if (m_web) m_web->stop();
    m_modem->shutDown();
    m_alarms->stop();
    m_mqtt->shutDown();
    m_opc->shutDown();
    SaveSettings();
    // The settings object is freed only after SaveSettings has run.
    m_settings->freeSettingsObject();
    // The outlet's ackState is cleared before the two-way link is destroyed.
    m_gateway->outlet().ackState = nullptr;
    m_twoWay.reset();
    m_modem->freeAtQueue();
    m_trend->clear();
}

void TTSMS::pgDrawTab(QPainter& canvas, int tabIndex, const QRect& rect, bool active)
{
    // Each tab is first filled white, and the caption is then drawn over it in grey.
    canvas.fillRect(rect, Qt::white);
    canvas.setPen(QColor(128, 128, 128));
    static const QString captions[] = {QStringLiteral("Данные"), QStringLiteral("Тренд"),
                                       QStringLiteral("GSM")};
    // Only three captions exist; any other index leaves the tab blank after the white fill.
    if (tabIndex < 0 || tabIndex > 2) return;
    // The active tab's text sits lower and further right than an inactive one's: offset (5, 4)
    // against (3, -1).
    const QPoint at =
        active ? QPoint(rect.left() + 5, rect.top() + 4) : QPoint(rect.left() + 3, rect.top() - 1);
    // The point is the text's top left corner.
    canvas.drawText(at + QPoint(0, canvas.fontMetrics().ascent()), captions[tabIndex]);
}

// ---------------------------------------------------------------------------------------------
// Data changes

void TTSMS::ProcessChangedItems(const QList<OpcItem*>& items)
{
    // The whole batch goes to the engine, which routes the changes to the lists, the trend and the
    // outlets.
    m_engine->process(items);
}

void TTSMS::ProcessItemChange(ReportRow* row, OpcItem* item)
{
    Q_UNUSED(row); // the item's row is the engine's
    // The single item is passed as a one-item list and takes the same path as a batch.
    m_engine->process({item});
}
