// Loading and saving the settings file and the channel file with real files in a temporary host folder.
#include "modem/smsaddress.h"
#include "opc/channels.h"
#include "opc/simserver.h"
#include "settings/channelfile.h"
#include "settings/inifile.h"
#include "settings/scramble.h"
#include "support/controlfixture.h"

#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLocale>
#include <QtTest>

#include <qcustomplot.h>

#include <sys/stat.h>

namespace {

// Server name typed into the srv box; restartReconnects shows that with a simulation.txt in the
// host folder, choosing it and switching bcn on makes sopc active and fills lv.
const QString kSim = QStringLiteral("Simulator.OPC.1");

// Builds the seven sub-item columns of one channel row with the fixed columns filled with
// placeholders; only min (third), template (fifth) and number (seventh) vary per call, and
// channels::ChMin reads the third back, as channelFileCutShortKeepsItsWholeRows checks with "-5".
QStringList subItems(const QString& min, const QString& tmpl, const QString& number)
{
    return {QStringLiteral("0"),
            QStringLiteral("-"),
            min,
            QStringLiteral("100"),
            tmpl,
            QStringLiteral("-"),
            number};
}

// Turns a widget's state into one comparable string: check boxes and radio buttons give "on" or
// "off", line edits their text, spin boxes their value in decimal and combo boxes their current
// text; any other class yields its class name in angle brackets, so a mismatch names the widget
// type instead of comparing as an empty string.
QString textOf(QWidget* w)
{
    if (auto* c = qobject_cast<QCheckBox*>(w))
        return c->isChecked() ? QStringLiteral("on") : QStringLiteral("off");
    if (auto* r = qobject_cast<QRadioButton*>(w))
        return r->isChecked() ? QStringLiteral("on") : QStringLiteral("off");
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* s = qobject_cast<QSpinBox*>(w)) return QString::number(s->value());
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    return QStringLiteral("<%1>").arg(QString::fromLatin1(w->metaObject()->className()));
}

// Returns the permission bits of path from POSIX stat, masked with 07777 so only the rwx, setuid,
// setgid and sticky bits remain, or -1 when stat fails; a file with rw------- gives 0600, and a
// missing file gives -1, so comparing with 0600 fails then too.
int modeOf(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

// Each test function, and each data row, gets a fresh ControlFixture from init; tests either write
// host.ini and channels.ini into its host folder and then create the form to observe loading, or
// edit a created form and call SaveSettings and read the files back through IniFile and
// channelfile.
class TestSettings : public QObject
{
    Q_OBJECT

private:
    // Replaced before every test and reset in cleanup, so no form or file state carries over from
    // one test to the next.
    std::unique_ptr<ControlFixture> m_f;

    // The plain concatenation relies on hostFolder() ending with a separator; every file path in
    // these tests is built the same way.
    QString iniPath() const { return m_f->hostFolder() + QStringLiteral("host.ini"); }
    QString channelPath() const { return m_f->hostFolder() + QStringLiteral("channels.ini"); }
    // Truncates so the file holds exactly the given bytes and nothing from an earlier write; a
    // failed open is recorded as a test failure by QVERIFY.
    void writeIni(const QByteArray& text)
    {
        QFile f(iniPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    // Reads the [CHN] keys back in file order; tests compare them with "0" to "n-1" to show one
    // check-mark key per channel row and no leftovers.
    QStringList chnKeys() const { return IniFile(iniPath()).keys(QStringLiteral("CHN")); }
    // True if the fixture recorded any dialog of kind "message" during this test, which is how the
    // tests tell that loading opened no message box.
    bool anyMessageShown() const
    {
        for (const auto& s : m_f->dialogs()->shown)
            if (s.kind == QLatin1String("message")) return true;
        return false;
    }

private slots:
    // Set once for the whole run, so the locale-dependent status texts checked below come out in
    // the same locale in every test.
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    void init() { m_f = std::make_unique<ControlFixture>(); }
    void cleanup() { m_f.reset(); }

    // One row per widget: its object name and the text textOf must give on a first start with no
    // host.ini; the pin row takes DefaultPin instead of a literal.
    void firstStartShowsTheDefaults_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("srv") << "srv"
                             << "";
        QTest::newRow("tm") << "tm"
                            << "100";
        QTest::newRow("bcn") << "bcn"
                             << "off";
        QTest::newRow("_port") << "_port"
                               << "8764";
        QTest::newRow("en_chn") << "en_chn"
                                << "off";
        QTest::newRow("mod1") << "mod1"
                              << "on";
        QTest::newRow("mod2") << "mod2"
                              << "off";
        QTest::newRow("http") << "http"
                              << "off";
        QTest::newRow("srv_tcp") << "srv_tcp"
                                 << "localhost";
        QTest::newRow("en_tcp") << "en_tcp"
                                << "off";
        QTest::newRow("gsm_port") << "gsm_port"
                                  << "COM4";
        QTest::newRow("pin") << "pin" << QString::fromLatin1(DefaultPin);
        QTest::newRow("gsm_time") << "gsm_time"
                                  << "5";
        QTest::newRow("latc") << "latc"
                              << "off";
        QTest::newRow("en_gsm") << "en_gsm"
                                << "off";
        QTest::newRow("en_avar") << "en_avar"
                                 << "on";
        QTest::newRow("en_pics") << "en_pics"
                                 << "off";
        QTest::newRow("buf_trd") << "buf_trd"
                                 << "30";
    }
    // Looks the widget up by object name, with QVERIFY2 naming it if it is missing, then also
    // requires an empty channel list, oscilloscope mode off and no active server link.
    void firstStartShowsTheDefaults()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        TTSMS* form = m_f->create();
        auto* w = form->findChild<QWidget*>(name);
        QVERIFY2(w, qPrintable(name));
        QCOMPARE(textOf(w), expected);
        QCOMPARE(form->chann->list()->count(), 0);
        QVERIFY(!form->trend().oscMode);
        QVERIFY(!form->sopc->isActive());
        QVERIFY(!QFile::exists(iniPath())); // nothing is written before the first save
    }

    // Only the exact value 0 of [TCP] mode selects the client button; any other number, text that
    // is no number, or a missing key selects server.
    void tcpMode_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<bool>("server");
        QTest::newRow("0: client") << QByteArray("[TCP]\nmode=0\n") << false;
        QTest::newRow("1: server") << QByteArray("[TCP]\nmode=1\n") << true;
        QTest::newRow("other number: server") << QByteArray("[TCP]\nmode=7\n") << true;
        QTest::newRow("not a number: server") << QByteArray("[TCP]\nmode=abc\n") << true;
        QTest::newRow("missing: server") << QByteArray("[TCP]\nport=1\n") << true;
    }
    void tcpMode()
    {
        QFETCH(QByteArray, ini);
        QFETCH(bool, server);
        writeIni(ini);
        TTSMS* form = m_f->create();
        // mod1 and mod2 are checked as opposites, so exactly one of the pair is on for every row.
        QCOMPARE(form->mod1->isChecked(), server);
        QCOMPARE(form->mod2->isChecked(), !server);
    }

    // Rows show how values are read: "0x10" is taken as hex 16, unparseable "abc" falls back to
    // the default 5, buf=0 is raised to the box minimum 1, any non-zero integer such as -2 turns a
    // check box on, and section and key names match regardless of case.
    void numbersReadLikeTheProfileFunctions_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("hex") << QByteArray("[SERVER]\nrecv=0x10\n") << "tm"
                             << "16";
        QTest::newRow("bad: default") << QByteArray("[GSM]\ntime=abc\n") << "gsm_time"
                                      << "5";
        QTest::newRow("held to range") << QByteArray("[AVAR]\nbuf=0\n") << "buf_trd"
                                       << "1";
        QTest::newRow("bool any non-zero") << QByteArray("[AVAR]\npic=-2\n") << "en_pics"
                                           << "on";
        QTest::newRow("case-insensitive") << QByteArray("[gsm]\nPORT=/dev/ttyUSB0\n") << "gsm_port"
                                          << "/dev/ttyUSB0";
    }
    void numbersReadLikeTheProfileFunctions()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, name);
        QFETCH(QString, expected);
        writeIni(ini);
        TTSMS* form = m_f->create();
        QCOMPARE(textOf(form->findChild<QWidget*>(name)), expected);
    }

    // Each row pairs an ini text with the exact warning its load must log; an empty string means
    // none may appear. Out-of-range values go two ways: -99999999999 does not fit 32 bits and
    // falls back to the default 100, while -5 fits but lies below the gsm_time box and is held to
    // 1; port 70000 is held to 65535.
    void replacedValuesAreLogged_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QString>("logged");
        QTest::newRow("beyond 32 bits") << QByteArray("[SERVER]\nrecv=-99999999999\n")
                                        << "settings: [SERVER] recv=-99999999999 replaced by 100";
        QTest::newRow("below the box")
            << QByteArray("[GSM]\ntime=-5\n") << "settings: [GSM] time=-5 replaced by 1";
        QTest::newRow("no number") << QByteArray("[AVAR]\nbuf=abc\n")
                                   << "settings: [AVAR] buf=abc replaced by 30";
        QTest::newRow("check box") << QByteArray("[AVAR]\npic=yes\n")
                                   << "settings: [AVAR] pic=yes replaced by 0";
        QTest::newRow("switch") << QByteArray("[TCP]\nen=on\n") << "settings: [TCP] en=on replaced by 0";
        QTest::newRow("server mode") << QByteArray("[TCP]\nmode=client\n")
                                     << "settings: [TCP] mode=client replaced by 1";
        QTest::newRow("oscilloscope")
            << QByteArray("[AVAR]\nosc=y\n") << "settings: [AVAR] osc=y replaced by 0";
        QTest::newRow("trend points")
            << QByteArray("[AVAR]\npoints=-3\n") << "settings: [AVAR] points=-3 replaced by 250000";
        // Only key 1 is logged: "1" is a valid check mark and "yes" is not, so one row of a
        // section can be replaced while its neighbour is kept.
        QTest::newRow("channel check mark")
            << QByteArray("[CHN]\n0=1\n1=yes\n") << "settings: [CHN] 1=yes replaced by 0";
        QTest::newRow("web port") << QByteArray("[WEB]\nport=1876S\n")
                                  << "settings: [WEB] port=1876S replaced by 8765";
        QTest::newRow("web switch") << QByteArray("[WEB]\nen=on\n") << "settings: [WEB] en=on replaced by 0";
        QTest::newRow("web port beyond 16 bits")
            << QByteArray("[WEB]\nport=70000\n") << "settings: [WEB] port=70000 replaced by 65535";
        QTest::newRow("two-way hold")
            << QByteArray("[ACK]\nhold=0\n") << "settings: [ACK] hold=0 replaced by 1";
        QTest::newRow("roster rounds") << QByteArray("[ROSTER duty]\nnumbers=+79001234567\nrounds=two\n")
                                       << "settings: [ROSTER duty] rounds=two replaced by 1";
        // Rows with no expected warning prove that a valid hex value and any integer as a check
        // mark pass without a replacement.
        QTest::newRow("hex in range") << QByteArray("[SERVER]\nrecv=0x10\n") << QString();
        QTest::newRow("any number is a check mark")
            << QByteArray("[AVAR]\npic=-2\n[CHN]\n0=7\n") << QString();
    }
    void replacedValuesAreLogged()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QString, logged);
        writeIni(ini);
        // Two channel rows are written so the [CHN] keys 0 and 1 used by some rows have rows to
        // belong to.
        ChannelListState channels;
        channels.rows = {{QStringLiteral("A"), subItems(QStringLiteral("0"), {}, {}), -1},
                         {QStringLiteral("B"), subItems(QStringLiteral("0"), {}, {}), -1}};
        QVERIFY(channelfile::write(channelPath(), channels));
        // ignoreMessage consumes exactly the expected warning and fails the test if it never
        // comes; failOnWarning then fails on any other "replaced by" warning, so each row must
        // cause exactly the one replacement listed.
        if (!logged.isEmpty()) QTest::ignoreMessage(QtWarningMsg, logged.toUtf8().constData());
        QTest::failOnWarning(QRegularExpression(QStringLiteral("replaced by")));
        TTSMS* form = m_f->create();
        // The status strip says so, naming the value; its whole text is there on hover.
        const QString said = form->statusMessage->toolTip();
        // The tooltip starts with the fixed replacement prefix exactly when a warning was
        // expected, so a clean load must leave that prefix out.
        QCOMPARE(said.startsWith(QStringLiteral("Значения настроек заменены: ")), !logged.isEmpty());
        if (!logged.isEmpty()) {
            // Cuts the section, key and value out of the logged line: "settings: [GSM] time=-5
            // replaced by 1" gives "[GSM] time=-5", which the tooltip must contain.
            const QString value = logged.section(QStringLiteral("settings: "), 1)
                                      .section(QStringLiteral(" replaced by "), 0, 0);
            QVERIFY2(said.contains(value), qPrintable(said));
        }
    }

    // The demo a first ./run.sh seeds has its channels checked: their numbers are placeholders no
    // SMS goes to, so no alarm of the demo texts anybody until the user sets a number.
    void theDemoTextsNobody()
    {
        ChannelListState demo;
        // Reads the demo channel file from the source tree through GW_SOURCE_DIR and requires a
        // clean read and at least one row, so the loop below cannot pass on an empty list.
        QCOMPARE(channelfile::read(QStringLiteral(GW_SOURCE_DIR "/assets/demo/channels.ini"), demo).status,
                 ChannelFileResult::Ok);
        QVERIFY(!demo.rows.isEmpty());
        for (const ChannelFileRow& row : demo.rows) {
            const QString number = row.subItems.value(channels::ChNumber);
            // The number must be non-empty and still rejected by isSmsNumber, so a blank number
            // cannot pass the check.
            QVERIFY2(!number.isEmpty() && !isSmsNumber(number), qPrintable(number));
        }
    }

    void opcSwitchRunsEvenWithoutAServerName()
    {
        // An OPC switch that is on with an empty last server name comes before other sections, so
        // the asserts below show loading continues past it.
        writeIni("[SERVER]\nen=1\nlast=\n[GSM]\nport=COM7\n[AVAR]\nbuf=77\n");
        TTSMS* form = m_f->create();
        // bcnClick ran with an empty name: the component's failure was reported in the status
        // strip, without a box that nobody may be there to close...
        QVERIFY(form->bcn->isChecked());
        // The switch stays checked as stored even though no link came up; the failure text sits in
        // sb1's tooltip rather than a message box.
        QVERIFY(!form->sopc->isActive());
        QVERIFY(!anyMessageShown());
        QVERIFY(!form->sb1->toolTip().isEmpty());
        // ...and the keys after the switch were loaded all the same.
        QCOMPARE(form->gsm_port->currentText(), QStringLiteral("COM7"));
        QCOMPARE(form->buf_trd->value(), 77);
    }

    void failureDuringLoadingOpensNoBox()
    {
        // A named but absent server, one channel row with a min of -5 and its check mark set.
        writeIni("[SERVER]\nen=1\nlast=No.Such.Server\n[GSM]\nport=COM7\n[AVAR]\nbuf=77\n[CHN]\n0=1\n");
        ChannelListState stored;
        stored.rows.append({QStringLiteral("Plant.T1"), subItems(QStringLiteral("-5"), {}, {}), -1});
        QVERIFY(channelfile::write(channelPath(), stored));
        // The failed connection goes to the status strip; loading goes on and nothing is saved
        // over the files before it is done.
        TTSMS* form = m_f->create();
        QVERIFY(!anyMessageShown());
        QCOMPARE(form->sb1->toolTip(), QStringLiteral("first define servername"));
        QCOMPARE(form->gsm_port->currentText(), QStringLiteral("COM7"));
        QCOMPARE(form->chann->list()->count(), 1);
        QVERIFY(form->chann->list()->row(0)->checked);
        // Both files on disk still hold what the test wrote before the form was created: one
        // channel row, port COM7, buf 77 and CHN 0 set.
        ChannelListState onDisk;
        QCOMPARE(channelfile::read(channelPath(), onDisk).status, ChannelFileResult::Ok);
        QCOMPARE(onDisk.rows.size(), 1);
        const IniFile ini(iniPath());
        QCOMPARE(ini.readString(QStringLiteral("GSM"), QStringLiteral("port"), {}), QStringLiteral("COM7"));
        QCOMPARE(ini.readInteger(QStringLiteral("AVAR"), QStringLiteral("buf"), 0), 77);
        QVERIFY(ini.readBool(QStringLiteral("CHN"), QStringLiteral("0"), false));
    }

    void chnSectionFollowsTheRows()
    {
        TTSMS* form = m_f->create();
        ReportListModel* list = form->chann->list();
        // Twelve rows with every third checked, so rows 0, 3, 6 and 9 carry a check mark.
        for (int i = 0; i < 12; ++i) {
            list->addRow(QStringLiteral("Item%1").arg(i), subItems(QStringLiteral("-100"), {}, {}));
            list->setChecked(i, i % 3 == 0);
        }
        form->SaveSettings();
        QStringList expected;
        for (int i = 0; i < 12; ++i)
            expected << QString::number(i);
        // One key per row, "0" to "11", in row order.
        QCOMPARE(chnKeys(), expected);
        // The defaults are chosen against the expected value: false for key 9 and true for key 10,
        // so a missing key would fail either assert.
        QVERIFY(IniFile(iniPath()).readBool(QStringLiteral("CHN"), QStringLiteral("9"), false));
        QVERIFY(!IniFile(iniPath()).readBool(QStringLiteral("CHN"), QStringLiteral("10"), true));

        // Removing the first nine rows leaves three; the next save must drop keys 3 to 11 rather
        // than leave stale check marks.
        for (int i = 0; i < 9; ++i)
            list->removeRow(0);
        form->SaveSettings();
        QCOMPARE(chnKeys(), QStringList({QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}));
    }

    // Writes every saved setting, reopens a form from the files and compares. A 300-character
    // Cyrillic template tests long non-Latin text, and the caption Plant.T1 on rows 0 and 2 shows
    // that rows are kept by position, each with its own sub items.
    void fullRoundTrip()
    {
        const QString longText(300, QChar(u'Щ'));
        TTSMS* form = m_f->create();
        ReportListModel* list = form->chann->list();
        list->addRow(QStringLiteral("Plant.T1"),
                     subItems(QStringLiteral("-5"), longText, QStringLiteral("+380501112233")));
        list->addRow(QStringLiteral("Plant.T2"),
                     subItems(QStringLiteral("7"), QStringLiteral("Котёл"), QStringLiteral("+7")));
        list->addRow(QStringLiteral("Plant.T1"),
                     subItems(QStringLiteral("-1"), QString(), QStringLiteral("112")));
        list->setChecked(0, true);
        list->setChecked(2, true);
        // Widens column 4 to 93 so the header sizes are shown to survive the round trip.
        form->chann->header()->resizeSection(4, 93);
        form->resize(732, 420);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        const int before = form->chann->height();
        QSplitterHandle* handle = form->spl->handle(1);
        // Drags splitter handle 1 from y 1 to y 41, 40 pixels down, which must make the channel
        // list taller.
        QTest::mousePress(handle, Qt::LeftButton, {}, QPoint(5, 1));
        QTest::mouseMove(handle, QPoint(5, 41));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, QPoint(5, 41));
        const int height = form->chann->height();
        QVERIFY2(height > before, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(height)));
        form->srv->setCurrentText(kSim);
        form->_port->setValue(9001);
        form->mod2->setChecked(true);
        form->srv_tcp->setCurrentText(QStringLiteral("peer.local"));
        form->gsm_port->setCurrentText(QStringLiteral("/dev/ttyACM0"));
        form->pin->setText(QStringLiteral("4711"));
        form->gsm_time->setValue(20);
        form->en_avar->setChecked(false);
        form->en_pics->setChecked(true);
        form->buf_trd->setValue(600);
        form->trend().oscMode = true;
        form->SaveSettings();
        // The first save already leaves host.ini readable and writable by the owner only.
        QCOMPARE(modeOf(iniPath()), 0600);

        // A second form built from the files just saved; the same 732 by 420 size gives the
        // splitter the same room, so the restored height can be compared exactly.
        form = m_f->create();
        form->resize(732, 420);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        QCOMPARE(form->chann->height(), height);
        list = form->chann->list();
        QCOMPARE(list->count(), 3);
        QCOMPARE(list->row(0)->caption, QStringLiteral("Plant.T1"));
        QCOMPARE(list->row(0)->sub,
                 subItems(QStringLiteral("-5"), longText, QStringLiteral("+380501112233")));
        QCOMPARE(list->row(1)->sub,
                 subItems(QStringLiteral("7"), QStringLiteral("Котёл"), QStringLiteral("+7")));
        // Row 2 had an empty template; only its number is compared.
        QCOMPARE(list->row(2)->sub.value(6), QStringLiteral("112"));
        QCOMPARE(list->row(0)->checked, true);
        QCOMPARE(list->row(1)->checked, false);
        QCOMPARE(list->row(2)->checked, true);
        QCOMPARE(form->chann->header()->sectionSize(4), 93);
        // Column 0 was never resized and comes back at 150.
        QCOMPARE(form->chann->header()->sectionSize(0), 150);
        // Three graphs, matching the three channel rows.
        QCOMPARE(form->ch->graphCount(), 3);
        QCOMPARE(form->srv->currentText(), kSim);
        QCOMPARE(form->_port->value(), 9001);
        QVERIFY(form->mod2->isChecked());
        QCOMPARE(form->srv_tcp->currentText(), QStringLiteral("peer.local"));
        QCOMPARE(form->gsm_port->currentText(), QStringLiteral("/dev/ttyACM0"));
        QCOMPARE(form->pin->text(), QStringLiteral("4711"));
        QCOMPARE(form->gsm_time->value(), 20);
        QVERIFY(!form->en_avar->isChecked());
        QVERIFY(form->en_pics->isChecked());
        QCOMPARE(form->buf_trd->value(), 600);
        QVERIFY(form->trend().oscMode);

        // The height the user gave the channel list comes back into the next channel file.
        form->SaveSettings();
        // The saved height equals the height the drag produced on the first form.
        ChannelListState state;
        QCOMPARE(channelfile::read(channelPath(), state).status, ChannelFileResult::Ok);
        QCOMPARE(state.height, height);
    }

    void pinIsStoredScrambled_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::newRow("digits") << QStringLiteral("0123456789");
        QTest::newRow("empty") << QString();
    }
    // The stored pin has the same length as the plain pin and differs at every position, yet a
    // fresh form shows the plain pin again. For the empty pin the loop runs zero times, but the
    // "?" default has size 1, so a missing key still fails the size check.
    void pinIsStoredScrambled()
    {
        QFETCH(QString, pin);
        TTSMS* form = m_f->create();
        form->pin->setText(pin);
        form->SaveSettings();
        const QString stored =
            IniFile(iniPath()).readString(QStringLiteral("GSM"), QStringLiteral("pin"), QStringLiteral("?"));
        QCOMPARE(stored.size(), pin.size());
        for (qsizetype i = 0; i < pin.size(); ++i)
            QVERIFY(stored.at(i) != pin.at(i));
        form = m_f->create();
        QCOMPARE(form->pin->text(), pin);
    }

    void damagedChannelFileIsKeptAside()
    {
        {
            // Writes bytes that are not in the channel file format; the asserts below show the
            // reader treats them as damage.
            QFile f(channelPath());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("TPF0\x0bTListView\x05"
                    "chann");
        }
        // Three check marks, for rows 0 and 2, from the save before the damage.
        writeIni("[CHN]\n0=1\n1=0\n2=1\n");
        TTSMS* form = m_f->create();
        QCOMPARE(form->chann->list()->count(), 0);
        // While the list is empty because of the damage, saves keep the check marks for the day
        // the kept file is put back.
        form->en_pics->setChecked(true);
        form->SaveSettings();
        // The [CHN] keys and their values survive the save, and the AVAR pic key shows the rest of
        // host.ini was written in the same save.
        QCOMPARE(chnKeys(), QStringList({QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2")}));
        QVERIFY(IniFile(iniPath()).readBool(QStringLiteral("CHN"), QStringLiteral("2"), false));
        QVERIFY(IniFile(iniPath()).readBool(QStringLiteral("AVAR"), QStringLiteral("pic"), false));
        // The damaged file is renamed to channels.ini.damaged- with a suffix; exactly one such
        // copy exists, the status names it, and it still starts with the bytes written above.
        const QStringList aside =
            QDir(m_f->hostFolder()).entryList({QStringLiteral("channels.ini.damaged-*")});
        QCOMPARE(aside.size(), 1);
        QVERIFY(form->statusMessage->text().contains(aside.first()));
        QFile kept(m_f->hostFolder() + aside.first());
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QVERIFY(kept.readAll().startsWith("TPF0"));

        // Once a row exists the list is real again: the next save writes [CHN] for that one row
        // and a readable channel file, and still only one kept copy exists.
        form->chann->list()->addRow(QStringLiteral("Fresh"), subItems(QStringLiteral("0"), {}, {}));
        form->SaveSettings();
        QCOMPARE(chnKeys(), QStringList({QStringLiteral("0")}));
        ChannelListState state;
        QCOMPARE(channelfile::read(channelPath(), state).status, ChannelFileResult::Ok);
        QCOMPARE(state.rows.size(), 1);
        QCOMPARE(QDir(m_f->hostFolder()).entryList({QStringLiteral("channels.ini.damaged-*")}).size(), 1);
    }

    void channelFileCutShortKeepsItsWholeRows()
    {
        ChannelListState channels;
        for (const char* caption : {"A", "B", "C"})
            channels.rows.append({QString::fromLatin1(caption),
                                  subItems(QStringLiteral("-5"), {}, QStringLiteral("+70000000000")), -1});
        // Serializes three rows, A, B and C, in the channel file format.
        const QByteArray bytes = channelfile::serialize(channels);
        {
            QFile f(channelPath());
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Keeps everything up to the 8-byte marker of row C plus four more bytes, so A and B
            // are whole and C is cut off partway.
            f.write(bytes.left(bytes.indexOf("row\t-1\tC") + 12));
        }
        // Four rows at the last save: the file lost the third one and the fourth with the cut.
        writeIni("[CHN]\n0=0\n1=1\n2=1\n3=0\n");
        TTSMS* form = m_f->create();
        ReportListModel* list = form->chann->list();
        // Only the two whole rows are loaded, with their contents; the [CHN] keys 0=0 and 1=1
        // still apply to them.
        QCOMPARE(list->count(), 2);
        QCOMPARE(list->row(0)->caption, QStringLiteral("A"));
        QCOMPARE(list->row(1)->caption, QStringLiteral("B"));
        QCOMPARE(list->row(1)->sub.value(channels::ChMin), QStringLiteral("-5"));
        QVERIFY(!list->row(0)->checked);
        QVERIFY(list->row(1)->checked);
        const QStringList aside =
            QDir(m_f->hostFolder()).entryList({QStringLiteral("channels.ini.damaged-*")});
        QCOMPARE(aside.size(), 1);
        const QString text = form->statusMessage->text();
        QVERIFY2(text.contains(aside.first()), qPrintable(text));
        // Two rows restored and two lost: row C and the fourth row that [CHN] says existed.
        QVERIFY2(text.contains(QStringLiteral("восстановлено строк: 2, потеряно: 2")), qPrintable(text));
        // One language: no Latin words besides the file names.
        QString words = text;
        // Removes the kept file name, the host folder and "channels.ini", then requires no run of
        // three Latin letters in what remains.
        words.remove(aside.first()).remove(m_f->hostFolder()).remove(QStringLiteral("channels.ini"));
        QVERIFY2(!words.contains(QRegularExpression(QStringLiteral("[A-Za-z]{3,}"))), qPrintable(text));
        // After the save the file holds the two rows and [CHN] is cut down to keys 0 and 1.
        form->SaveSettings();
        ChannelListState saved;
        QCOMPARE(channelfile::read(channelPath(), saved).status, ChannelFileResult::Ok);
        QCOMPARE(saved.rows.size(), 2);
        QCOMPARE(chnKeys(), QStringList({QStringLiteral("0"), QStringLiteral("1")}));
    }

    void emptyChannelFileIsNotDamaged()
    {
        // The temporary QFile creates a zero-byte file and closes it when the statement ends.
        QFile(channelPath()).open(QIODevice::WriteOnly);
        TTSMS* form = m_f->create();
        QCOMPARE(form->chann->list()->count(), 0);
        // Zero bytes load as an empty list and are not kept aside as damage.
        QVERIFY(QDir(m_f->hostFolder()).entryList({QStringLiteral("channels.ini.damaged-*")}).isEmpty());
    }

    void unchangedSaveWritesNothing()
    {
        TTSMS* form = m_f->create();
        form->chann->list()->addRow(QStringLiteral("A"), subItems(QStringLiteral("0"), {}, {}));
        form->SaveSettings();
        // Both files are backdated by 100 seconds; setFileTime needs an open file, hence the
        // ReadWrite open.
        const QDateTime old = QDateTime::currentDateTime().addSecs(-100);
        for (const QString& p : {iniPath(), channelPath()}) {
            QFile f(p);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
        }
        // With nothing changed, a mouse move over the group box writes neither file.
        form->GroupBox1MouseMove();
        QCOMPARE(QFileInfo(iniPath()).lastModified(), old);
        QCOMPARE(QFileInfo(channelPath()).lastModified(), old);
        form->en_pics->setChecked(true);
        form->GroupBox1MouseMove();
        // A changed setting writes host.ini only; the channel file keeps its old time because no
        // row changed.
        QVERIFY(QFileInfo(iniPath()).lastModified() != old);
        QCOMPARE(QFileInfo(channelPath()).lastModified(), old);
    }

    void liveColumnsWaitForARealChange()
    {
        TTSMS* form = m_f->create();
        ReportListModel* list = form->chann->list();
        list->addRow(QStringLiteral("A"), subItems(QStringLiteral("0"), {}, {}));
        form->SaveSettings();
        const QDateTime old = QDateTime::currentDateTime().addSecs(-100);
        // Backdates the channel file; QVERIFY inside the lambda returns only from the lambda.
        auto age = [&] {
            QFile f(channelPath());
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
        };
        // Sub items of row 0 as read from disk; an empty list if the file has no row.
        auto stored = [&] {
            ChannelListState state;
            channelfile::read(channelPath(), state);
            return state.rows.value(0).subItems;
        };
        age();
        // A value and its time arrive: a mouse move leaves the file alone.
        list->setSubItem(0, channels::ChValue, QStringLiteral("42"));
        list->setSubItem(0, channels::ChTime, QStringLiteral("10:00:00"));
        form->GroupBox1MouseMove();
        QCOMPARE(QFileInfo(channelPath()).lastModified(), old);
        // A limit edited: the next mouse move writes the row, its latest value included.
        list->setSubItem(0, channels::ChMin, QStringLiteral("-7"));
        form->GroupBox1MouseMove();
        QVERIFY(QFileInfo(channelPath()).lastModified() != old);
        QCOMPARE(stored().value(channels::ChMin), QStringLiteral("-7"));
        QCOMPARE(stored().value(channels::ChValue), QStringLiteral("42"));
        // A check mark is a real change too.
        age();
        list->setSubItem(0, channels::ChValue, QStringLiteral("43"));
        // A new check mark writes host.ini and also the channel file, carrying the newer value 43.
        list->setChecked(0, true);
        form->GroupBox1MouseMove();
        QVERIFY(IniFile(iniPath()).readBool(QStringLiteral("CHN"), QStringLiteral("0"), false));
        QCOMPARE(stored().value(channels::ChValue), QStringLiteral("43"));
        // Closing writes the live columns.
        list->setSubItem(0, channels::ChValue, QStringLiteral("44"));
        // Destroying the form writes the value 44 that no mouse move saved.
        m_f->destroy();
        QCOMPARE(stored().value(channels::ChValue), QStringLiteral("44"));
    }

    void oddListHeightsAreBroughtWithinTheSplitter_data()
    {
        QTest::addColumn<int>("height");
        QTest::newRow("negative") << -500;
        QTest::newRow("zero") << 0;
        QTest::newRow("huge") << 2147483647;
        QTest::newRow("usual") << 90;
    }

    // Writes the stored height into the channel file, shows the form at 732 by 420 and requires
    // both splitter panes, chann and lv, to be at least 20 pixels. The usual 90 is used as is, and
    // after a save the stored height lies between 20 and the splitter height minus 20, so even
    // 2147483647 is brought down.
    void oddListHeightsAreBroughtWithinTheSplitter()
    {
        QFETCH(int, height);
        ChannelListState stored;
        stored.height = height;
        stored.rows.append({QStringLiteral("Plant.T1"), subItems(QStringLiteral("-5"), {}, {}), -1});
        QVERIFY(channelfile::write(channelPath(), stored));
        TTSMS* form = m_f->create();
        form->resize(732, 420);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form));
        QVERIFY2(form->chann->height() >= 20 && form->lv->height() >= 20,
                 qPrintable(QStringLiteral("%1 / %2").arg(form->chann->height()).arg(form->lv->height())));
        if (height == 90) QCOMPARE(form->chann->height(), 90);
        form->SaveSettings();
        ChannelListState onDisk;
        QCOMPARE(channelfile::read(channelPath(), onDisk).status, ChannelFileResult::Ok);
        QVERIFY(onDisk.height >= 20 && onDisk.height <= form->spl->height() - 20);
    }

    void settingsFileIsOwnerOnly()
    {
        writeIni("[TCP]\nport=8764\n");
        // ReadOwner, WriteOwner, ReadGroup and ReadOther make mode 0644; the save must narrow it
        // to 0600.
        QFile::setPermissions(iniPath(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        TTSMS* form = m_f->create();
        form->SaveSettings();
        QCOMPARE(modeOf(iniPath()), 0600);
    }

    void failingSaveIsShownOnce()
    {
        TTSMS* form = m_f->create();
        // With a folder at host.ini's path the settings file cannot be written, so the save fails.
        QVERIFY(QDir().mkdir(iniPath())); // a folder where the file should go
        form->en_pics->setChecked(true);
        form->SaveSettings();
        // The first failure names host.ini in the status strip; after the strip is cleared, a
        // second failing save leaves it empty, so the same failure is shown once.
        QVERIFY(form->statusMessage->text().contains(QStringLiteral("host.ini")));
        form->statusMessage->clear();
        form->SaveSettings();
        QVERIFY(form->statusMessage->text().isEmpty());
        QVERIFY(!QFile::exists(channelPath())); // the save ended at the settings file
        QDir().rmdir(iniPath());
    }

    void restartReconnects()
    {
        {
            // A simulation.txt describing two items, A and B, in the host folder before the form
            // is created.
            QFile space(m_f->hostFolder() + QStringLiteral("simulation.txt"));
            QVERIFY(space.open(QIODevice::WriteOnly));
            space.write("A real rw const value=0\nB real rw const value=0\n");
        }
        TTSMS* form = m_f->create();
        form->srv->setCurrentText(kSim);
        form->bcn->setChecked(true);
        // Connects to the simulator; QTRY waits up to 20 seconds for browsing to end.
        form->bcnClick();
        QTRY_VERIFY_WITH_TIMEOUT(!form->opcLink().browsing(), 20000);
        QVERIFY(form->sopc->isActive());
        m_f->destroy(); // saves on destruction
        // Destruction saved the switch as on in [SERVER] en.
        QVERIFY(IniFile(iniPath()).readBool(QStringLiteral("SERVER"), QStringLiteral("en"), false));

        form = m_f->create();
        // A new form reconnects from the stored switch alone, and after browsing lv holds two
        // entries, matching the two lines of simulation.txt.
        QVERIFY(form->bcn->isChecked());
        QVERIFY(form->sopc->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!form->opcLink().browsing(), 20000);
        QCOMPARE(form->lv->list()->count(), 2);
    }
};

// QTEST_MAIN creates the application and runs the slots in order, with init and cleanup around
// each test function and data row.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
