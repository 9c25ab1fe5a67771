// The control right after creation, and its owner-drawn tabs.
#include "settings/inifile.h"
#include "modem/atdialogue.h"
#include "support/controlfixture.h"

#include <QGroupBox>
#include <QImage>
#include <QListWidget>
#include <QMainWindow>
#include <QPainter>
#include <QtTest>

// Each slot builds its own ControlFixture and control. The slots that need the control on screen
// wrap it in a HostWindow.
class TestForm : public QObject
{
    Q_OBJECT
private slots:
    void creationDefaults_data();
    void creationDefaults();
    void statusAfterCreation();
    void tabCaptionOffsets();
    void unknownTabDrawsNoText();
    void modemPortComesFromTheEnvironment();
    void everyControlShowsAtTheHostsSize_data();
    void everyControlShowsAtTheHostsSize();
    void ownMessagesCanBeRead();
};

namespace {

// A port that only records: the modem on the other side never answers.
class RecordingPort final : public SerialPort
{
public:
    // written is not owned by the port. The list must outlive it, as the local list in
    // modemPortComesFromTheEnvironment does.
    explicit RecordingPort(QList<QByteArray>* written) : m_written(written) {}
    // Only the name "FAKE" opens; the other three arguments are ignored.
    bool OpenPort(const QString& name, int, int, int) override
    {
        return m_open = name == QLatin1String("FAKE");
    }
    // Always returns an empty array, so no reply ever reaches the control.
    QByteArray ReadPort() override { return {}; }
    // Each write is appended as its own entry, so the test can compare the exact sequence of
    // writes.
    void WritePort(const QByteArray& text) override { m_written->append(text); }
    void ClosePort() override { m_open = false; }

private:
    QList<QByteArray>* m_written;
    bool m_open = false;
};

// What hides part of a widget in the window: a parent that cuts it, or another widget on top of it
// (at its corners or centre); empty when it shows whole.
QString hiddenPart(QWidget* window, QWidget* w)
{
    // isVisible is false when w or any of its ancestors is hidden, so a control on a page that is
    // not current is reported here before any geometry is checked.
    if (!w->isVisible()) return QStringLiteral("not visible");
    // Checks each ancestor, up to and including window, by mapping w's rectangle into it. For
    // example, a widget 100 pixels wide at x 700 in a parent 760 wide ends at 800 and is reported
    // as cut.
    for (QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
        const QRect inParent(w->mapTo(p, QPoint(0, 0)), w->size());
        if (!p->rect().contains(inParent))
            return QStringLiteral("cut by %1 (%2 in %3)")
                .arg(p->objectName(), QDebug::toString(inParent), QDebug::toString(p->rect()));
        // The walk stops at the window, so any parents the window has are never checked.
        if (p == window) break;
    }
    // The probed points are inset from the edges. QRect's right edge is width-1, so after adjusted
    // the corners lie at (1,1) and (width-3, height-3).
    const QRect inner = w->rect().adjusted(1, 1, -2, -2);
    for (const QPoint at :
         {inner.center(), inner.topLeft(), inner.topRight(), inner.bottomLeft(), inner.bottomRight()}) {
        // childAt returns the topmost widget under the point. Anything other than w or one of its
        // descendants means something covers w there.
        QWidget* top = window->childAt(w->mapTo(window, at));
        // A null result, with no widget at the point, fails isAncestorOf as well and is reported
        // as "nothing".
        if (top != w && !w->isAncestorOf(top))
            return QStringLiteral("covered by %1 at %2")
                .arg(top ? top->objectName() + QLatin1Char(' ') +
                               QString::fromLatin1(top->metaObject()->className())
                         : QStringLiteral("nothing"),
                     QDebug::toString(at));
    }
    return {};
}

// The host's window with the control, at the size the host gives it.
struct HostWindow
{
    // The fixture's form becomes the central widget, and the window is set to 760x480 before it is
    // shown. Every control is checked at that size.
    explicit HostWindow(ControlFixture& fixture) : fixture(fixture)
    {
        window.setCentralWidget(fixture.form());
        window.resize(760, 480);
        window.show();
    }
    // takeCentralWidget removes the form before QMainWindow is destroyed, so the window's
    // destruction does not delete it.
    ~HostWindow() { window.takeCentralWidget(); }
    ControlFixture& fixture;
    QMainWindow window;
};

} // namespace

// Each row names a child widget of the newly created control and the text that textOf must return
// for it.
void TestForm::creationDefaults_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("caption") << "Panel2"
                             << "    OPC - GSM Tarnwell";
    QTest::newRow("tm") << "tm"
                        << "100";
    QTest::newRow("port") << "_port"
                          << "8764";
    QTest::newRow("buf_trd") << "buf_trd"
                             << "30";
    QTest::newRow("gsm_time") << "gsm_time"
                              << "5";
    QTest::newRow("ff") << "ff"
                        << "- фильтр -";
    QTest::newRow("ind_wait") << "ind_wait"
                              << "OFF";
    QTest::newRow("csms") << "csms"
                          << "140";
    QTest::newRow("rss") << "rss"
                         << "0 dB";
    QTest::newRow("spin") << "spin"
                          << "correct...";
    QTest::newRow("ast") << "ast"
                         << "status...";
    QTest::newRow("g1") << "g1"
                        << " Тип модема:";
    QTest::newRow("z3") << "z3"
                        << "all messages";
    QTest::newRow("natc") << "natc"
                          << "AT_TEST:";
}

// Reads the shown value for each kind of widget: a spin box gives its number and a combo box its
// current text. Any other kind yields its class name in angle brackets, so a row naming an
// unexpected kind fails with that name.
static QString textOf(QWidget* w)
{
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* s = qobject_cast<QSpinBox*>(w)) return QString::number(s->value());
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    return QStringLiteral("<%1>").arg(QString::fromLatin1(w->metaObject()->className()));
}

// Every row makes a fresh fixture and control, so values changed in one row never reach another.
void TestForm::creationDefaults()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    ControlFixture f;
    TTSMS* form = f.create();
    auto* w = form->findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(textOf(w), expected);
}

void TestForm::statusAfterCreation()
{
    ControlFixture f;
    TTSMS* form = f.create();
    QCOMPARE(form->sb0->text(), QStringLiteral("stop"));
    QCOMPARE(form->sb1->text(), QString());
    QCOMPARE(form->sb2->text(), QStringLiteral("not connected"));
    QCOMPARE(form->lv->list()->count(), 0);
    QCOMPARE(form->chann->list()->count(), 0);
    QCOMPARE(form->ind_sms->brushColor(), QColor(Qt::white));
    QVERIFY(!form->bcn->isChecked());
    QVERIFY(!form->en_tcp->isChecked());
    QVERIFY(!form->en_gsm->isChecked());
    QVERIFY(form->en_avar->isChecked());
    QVERIFY(!form->en_pics->isChecked());
    QVERIFY(form->mod1->isChecked());
    QVERIFY(!form->rg3->isEnabled());
    // A first start without a settings file shows the settings defaults, not the design text.
    QCOMPARE(form->gsm_port->currentText(), QStringLiteral("COM4"));
    QCOMPARE(form->pg->currentIndex(), 0);
    QCOMPARE(form->pg->tabPosition(), QTabWidget::South);
    QCOMPARE(form->context().hostFolder, f.hostFolder());
    QCOMPARE(form->settings().settingsFile()->path(), f.hostFolder() + QStringLiteral("host.ini"));
    // The item list has 6 columns and the channel list 8.
    QCOMPARE(form->lv->list()->columns().size(), 6);
    QCOMPARE(form->chann->list()->columns().size(), 8);
    QVERIFY(form->chann->list()->checkable());
    QCOMPARE(form->il.size(), 7);
}

// Where the first dark pixel of a drawn tab lies.
static QPoint textOrigin(TTSMS* form, int index, bool active)
{
    // Draws one tab into a 120x40 black image with the form's font, then scans every pixel for one
    // that is neither pure white nor pure black. It returns the smallest x and smallest y found,
    // which may come from different pixels. With no such pixel it returns (120, 40), the image
    // size.
    QImage image(120, 40, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        QPainter p(&image);
        p.setFont(form->font());
        form->pgDrawTab(p, index, QRect(10, 10, 80, 17), active);
    }
    int left = image.width(), top = image.height();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            if (c != qRgb(255, 255, 255) && c != qRgb(0, 0, 0)) {
                left = std::min(left, x);
                top = std::min(top, y);
            }
        }
    return {left, top};
}

// For each of the first three tabs, the text of the active drawing must start 2 pixels to the
// right of and 5 pixels below that of the inactive drawing.
void TestForm::tabCaptionOffsets()
{
    ControlFixture f;
    TTSMS* form = f.create();
    for (int i = 0; i < 3; ++i) {
        const QPoint a = textOrigin(form, i, true);
        const QPoint n = textOrigin(form, i, false);
        QCOMPARE(a - n, QPoint(2, 5));
    }
}

// Index 3 lies past the tabs checked above. The tab is filled white, as checked at (12,12) inside
// QRect(10,10,80,17), and no other colour appears, so textOrigin returns the image size.
void TestForm::unknownTabDrawsNoText()
{
    ControlFixture f;
    TTSMS* form = f.create();
    QImage image(120, 40, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        QPainter p(&image);
        form->pgDrawTab(p, 3, QRect(10, 10, 80, 17), true);
    }
    QCOMPARE(image.pixel(12, 12), qRgb(255, 255, 255));
    QCOMPARE(textOrigin(form, 3, true), QPoint(120, 40));
}

// The control's modem talks to whatever port its container gives it.
void TestForm::modemPortComesFromTheEnvironment()
{
    QList<QByteArray> written;
    ControlFixture f;
    // The fixture calls makePort to build the control's port. Here it returns a RecordingPort that
    // appends to the local list.
    f.makePort = [&written] { return std::make_unique<RecordingPort>(&written); };
    TTSMS* form = f.create();
    // "FAKE" is the only name RecordingPort opens, so the box staying checked after en_gsmClick
    // shows the port was opened.
    form->gsm_port->setCurrentText(QStringLiteral("FAKE"));
    form->en_gsm->setChecked(true);
    form->en_gsmClick();
    QVERIFY(form->en_gsm->isChecked());
    QCOMPARE(form->modem().atQueue()->count(), 8);
    // A single timer tick is run. Comparing the whole list means any extra write, or a different
    // first write, fails.
    form->tr_comTimer();
    // ESC and CR first: a modem left waiting for an SMS body takes no command.
    QCOMPARE(written, QList<QByteArray>{"\x1b\r"});
}

// The rows cover the three pages, indexes 0 to 2, each with and without two-way SMS. Every page's
// list ends with strip, the names common to all three lists.
void TestForm::everyControlShowsAtTheHostsSize_data()
{
    QTest::addColumn<bool>("twoWay");
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("names");
    const QStringList strip{"Panel2", "img", "sb0", "sb1", "sb2", "statusMessage"};
    const QStringList data = QStringList{"bcn",  "srv",  "tm",   "en_tcp",  "_port", "en_chn",
                                         "http", "mod1", "mod2", "srv_tcp", "chann", "lv"} +
                             strip;
    const QStringList trend =
        QStringList{"en_avar",  "en_pics",   "buf_trd", "Label4",   "ff",      "kff",
                    "rg1",      "rg2",       "rg3",     "ch",       "trd_sav", "trd_prn",
                    "trd_left", "trd_right", "trd_up",  "trd_down", "trd_osc"} +
        strip;
    const QStringList gsm =
        QStringList{"en_gsm",  "gsm_port", "ind_com", "natc",   "atc",  "latc", "ind_wait", "gsm_time",
                    "ind_sms", "gtest1",   "z1",      "z2",     "z3",   "z4",   "z5",       "lb",
                    "nsms",    "tsms",     "csms",    "gtest3", "gsm3", "rss",  "bss",      "spin",
                    "ast",     "Label1",   "Label2",  "pin",    "g1",   "g4",   "lb2",      "ncall",
                    "z7",      "z8",       "z9",      "z10",    "usd"} +
        strip;
    for (const bool twoWay : {false, true}) {
        const char* mode = twoWay ? "two-way SMS" : "plain";
        QTest::addRow("%s, Данные", mode) << twoWay << 0 << data;
        QTest::addRow("%s, Тренд", mode) << twoWay << 1 << trend;
        // Only the two-way GSM rows also check incomingBox and incoming.
        QTest::addRow("%s, GSM", mode)
            << twoWay << 2 << (twoWay ? gsm + QStringList{"incomingBox", "incoming"} : gsm);
    }
}

// At the size the host gives its window every control of the page shows whole: inside the window
// and its parents, with nothing on top of it.
void TestForm::everyControlShowsAtTheHostsSize()
{
    QFETCH(bool, twoWay);
    QFETCH(int, page);
    QFETCH(QStringList, names);
    ControlFixture fixture;
    // The ACK entry is written to the host's settings file before create, so it is already there
    // when the control is built.
    if (twoWay) {
        IniFile ini(fixture.hostExecutable() + QStringLiteral(".ini"));
        ini.writeString(QStringLiteral("ACK"), QStringLiteral("en"), QStringLiteral("1"));
        QVERIFY(ini.flush());
    }
    TTSMS* form = fixture.create();
    // The page is chosen before the window is shown. hiddenPart reports a control on a page that
    // is not current as not visible.
    form->pg->setCurrentIndex(page);
    HostWindow host(fixture);
    QVERIFY(QTest::qWaitForWindowExposed(&host.window));
    // The window must not have been shrunk below the 480 pixels that HostWindow set.
    QVERIFY(host.window.height() >= 480);
    for (const QString& name : names) {
        auto* w = form->findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        const QString hidden = hiddenPart(&host.window, w);
        QVERIFY2(hidden.isEmpty(), qPrintable(name + QStringLiteral(": ") + hidden));
    }
    if (twoWay) {
        // The received messages get room for a few lines.
        auto* incoming = form->findChild<QListWidget*>(QStringLiteral("incoming"));
        // The viewport must be at least two text lines high, measured with the list's own font.
        QVERIFY(incoming->viewport()->height() >= 2 * incoming->fontMetrics().height());
    }
}

// The control's own messages have a field of their own that takes the strip's free width; the
// whole text is there on hover, and the OPC fields keep theirs.
void TestForm::ownMessagesCanBeRead()
{
    ControlFixture fixture;
    TTSMS* form = fixture.create();
    HostWindow host(fixture);
    QVERIFY(QTest::qWaitForWindowExposed(&host.window));
    const QString text = QStringLiteral("Никто не уведомлен о тревоге: Boiler.Temperature");
    form->context().showFailure(text);
    QCOMPARE(form->statusMessage->text(), text);
    QCOMPARE(form->statusMessage->toolTip(), text);
    // sb1 keeps its 80-pixel width and stays empty, because the message goes to statusMessage
    // only.
    QCOMPARE(form->sb1->width(), 80);
    QCOMPARE(form->sb1->text(), QString());
    // The field must be at least as wide as its text measured in its own font, and it must lie to
    // the right of sb2.
    QVERIFY2(form->statusMessage->width() >= form->statusMessage->fontMetrics().horizontalAdvance(text),
             qPrintable(QString::number(form->statusMessage->width())));
    QVERIFY(form->statusMessage->x() > form->sb2->x());
    // A failure in red, news in grey.
    QCOMPARE(form->statusMessage->palette().color(QPalette::WindowText), QColor(192, 0, 0));
    form->context().showStatus(QStringLiteral("Тревога Boiler.Temperature подтверждена: +79001234567"));
    QCOMPARE(form->statusMessage->palette().color(QPalette::WindowText), QColor(Qt::gray));
}

QTEST_MAIN(TestForm)
#include "tst_form.moc"
