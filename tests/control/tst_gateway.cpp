// The control's TCP gateway over loopback sockets: frames out of data changes, frames written
// into the plant, two controls mirroring a value, the switches and the status page.
#include "net/channelframe.h"
#include "net/gatewaytransport.h"
#include "opc/channels.h"
#include "opc/simserver.h"
#include "settings/inifile.h"
#include "support/controlfixture.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Items I000..I300 first, so that I005 is row 5 and I300 row 300 of the item list.
QString space()
{
    // Items I000 to I300, zero-padded to three digits, fill rows 0 to 300. A to D follow at rows
    // 301 to 304, and text item T sits at row 305, making 306 rows in all. Every value starts at 0
    // except T, which starts at "abc".
    QString s;
    for (int i = 0; i <= 300; ++i)
        s += QStringLiteral("I%1 real rw const value=0\n").arg(i, 3, 10, QLatin1Char('0'));
    for (const char* id : {"A", "B", "C", "D"})
        s += QStringLiteral("%1 real rw const value=0\n").arg(QLatin1String(id));
    s += QStringLiteral("T text rw const value=abc\n");
    return s;
}

// A port nothing listens on at the moment.
quint16 freePort()
{
    // Port 0 lets the system choose. The server is closed when s is destroyed on return, so the
    // port comes back free but is no longer held.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

} // namespace

class TestGateway : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    void init();
    void cleanup();
    void framePerDataChange_data();
    void framePerDataChange();
    void frameWritten_data();
    void frameWritten();
    void twoControlsMirror();
    void httpQuestion_data();
    void httpQuestion();
    void portInUse();
    void portChangeWhileServing();
    void radioButtonsAlone();
    void hostListEmptied();
    void allowList_data();
    void allowList();
    void clientReconnects();
    void statusPage();

private:
    // One control together with its fixture. form and session come from the fixture's create() and
    // simulation(), and assigning {} destroys the fixture.
    struct Side
    {
        std::unique_ptr<ControlFixture> fixture;
        TTSMS* form = nullptr;
        SimulationSession* session = nullptr;
    };
    static bool open(Side& side, const QByteArray& settings = {});
    static int itemRow(TTSMS* form, const QString& id);
    static void addChannelFor(TTSMS* form, const QString& id);
    static bool change(Side& side, const QString& id, const QVariant& value);
    static quint16 serve(TTSMS* form);
    static void connectClient(TTSMS* form, quint16 port);

    // m_a is opened afresh by init for each test, and m_tapped collects every frame passed to
    // frameTap.
    Side m_a;
    QList<QByteArray> m_tapped;
};

// When settings are given, they are written to host.ini in the host folder before create, so the
// control starts with them. Returns false at the first failed step, otherwise true once all 306
// rows have their first values within 10 s.
bool TestGateway::open(Side& side, const QByteArray& settings)
{
    side.fixture = std::make_unique<ControlFixture>();
    if (!settings.isEmpty()) {
        QFile ini(side.fixture->hostFolder() + QStringLiteral("host.ini"));
        if (!ini.open(QIODevice::WriteOnly) || ini.write(settings) != settings.size()) return false;
    }
    side.form = side.fixture->create();
    if (!side.fixture->connectSimulation(space())) return false;
    side.session = side.fixture->simulation();
    if (!side.session) return false;
    side.session->tick(0);
    // The first report of every item has arrived when the last one shows its value.
    return QTest::qWaitFor(
        [&] {
            const ReportListModel* items = side.form->lv->list();
            // There are 306 rows: 301 numbered items, A to D, and T at row 305.
            return items->count() == 306 &&
                   items->row(305)->sub.value(channels::ItemValue) == QLatin1String("abc");
        },
        10000);
}

void TestGateway::init()
{
    QVERIFY(open(m_a));
    m_tapped.clear();
    // The gateway passes channel, index and value to frameTap. Encoding them here lets tests
    // compare tapped frames with expected wire bytes, even when no peer reads them.
    m_a.form->gateway().frameTap = [this](int c, int i, qint32 v) {
        m_tapped.append(channelframe::encode(quint8(c), quint16(i), v));
    };
}

void TestGateway::cleanup()
{
    // Destroys the fixture after each test, so every test works on the fresh control that init
    // opens.
    m_a = {};
}

int TestGateway::itemRow(TTSMS* form, const QString& id)
{
    // Returns the first row captioned id, or -1 when there is none. In frameWritten, a second row
    // captioned A still maps to the upper one.
    const QList<int>& rows = form->lv->list()->rowsWithCaption(id);
    return rows.isEmpty() ? -1 : rows.first();
}

void TestGateway::addChannelFor(TTSMS* form, const QString& id)
{
    // AddChannel acts on the selected row, and channels are numbered in the order they are added.
    // In frameWritten, C becomes channel 0 and D channel 1.
    form->lv->selectRow(itemRow(form, id));
    form->AddChannel();
}

// Sets an item's value on the simulation server and waits for the change in the item list.
bool TestGateway::change(Side& side, const QString& id, const QVariant& value)
{
    // The row and its shown value are read before the change. Returns false when the session
    // refuses the value or the shown value has not changed within 10 s, so setting the value
    // already shown always times out.
    const ReportRow* row = side.form->lv->list()->row(itemRow(side.form, id));
    const QString before = row->sub[channels::ItemValue];
    if (!side.session->setValue(id, value)) return false;
    side.session->tick(1000);
    return QTest::qWaitFor([&] { return row->sub[channels::ItemValue] != before; }, 10000);
}

// Switches the gateway on as a server on a port of the system's choice.
quint16 TestGateway::serve(TTSMS* form)
{
    // mod1 is checked for serving on port 0. The port the system chose is read back from the
    // transport after en_tcpClick.
    form->mod1->setChecked(true);
    form->_port->setValue(0);
    form->en_tcp->setChecked(true);
    form->en_tcpClick();
    return form->gateway().transport().serverPort();
}

void TestGateway::connectClient(TTSMS* form, quint16 port)
{
    form->mod2->setChecked(true);
    form->srv_tcp->setCurrentText(QStringLiteral("127.0.0.1"));
    form->_port->setValue(port);
    form->en_tcp->setChecked(true);
    form->en_tcpClick();
}

// allItems is applied to en_chn. When true, items are framed by their item-list row: I005 as 5,
// I300 as 300. When false, only channels are framed, by channel row, so A as the only channel is
// index 0 and B sends nothing. Values are framed as integers cut toward zero (2.9 as 2, -2.9 as
// -2), and text is framed as 0.
void TestGateway::framePerDataChange_data()
{
    QTest::addColumn<bool>("allItems");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("row 5, 1000") << true << QString() << "I005" << QVariant(1000.0)
                                 << QByteArray::fromHex("40020300050001"
                                                        "00E8030000EE2A0A");
    QTest::newRow("row 300, -1") << true << QString() << "I300" << QVariant(-1.0)
                                 << QByteArray::fromHex("400203002C010100FFFFFFFF2D2A0A");
    QTest::newRow("2.9 as 2") << false << "A"
                              << "A" << QVariant(2.9) << channelframe::encode(3, 0, 2);
    QTest::newRow("-2.9 as -2") << false << "A"
                                << "A" << QVariant(-2.9) << channelframe::encode(3, 0, -2);
    QTest::newRow("text as 0") << false << "T"
                               << "T" << QVariant(QStringLiteral("def")) << channelframe::encode(3, 0, 0);
    QTest::newRow("not a channel") << false << "A"
                                   << "B" << QVariant(5.0) << QByteArray();
}

void TestGateway::framePerDataChange()
{
    QFETCH(bool, allItems);
    QFETCH(QString, channel);
    QFETCH(QString, item);
    QFETCH(QVariant, value);
    QFETCH(QByteArray, wire);
    TTSMS* form = m_a.form;
    // Confirms the layout from space() before relying on those row numbers.
    QCOMPARE(itemRow(form, QStringLiteral("I005")), 5);
    QCOMPARE(itemRow(form, QStringLiteral("I300")), 300);
    if (!channel.isEmpty()) addChannelFor(form, channel);
    form->en_chn->setChecked(allItems);
    const quint16 port = serve(form);
    QVERIFY(port != 0);
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    // Waits until the server counts the peer as connected before any value changes.
    QTRY_COMPARE(form->gateway().transport().connectionCount(), 1);

    m_tapped.clear();
    QVERIFY(change(m_a, item, value));
    // An empty wire means no frame may be tapped for this change.
    if (wire.isEmpty()) {
        QVERIFY(m_tapped.isEmpty());
        return;
    }
    QCOMPARE(m_tapped, QList<QByteArray>{wire});
    // The peer must receive exactly the tapped bytes. They are compared as spaced hex so a
    // mismatch shows which byte differs.
    QTRY_COMPARE(peer.bytesAvailable(), qint64(wire.size()));
    QCOMPARE(peer.readAll().toHex(' '), wire.toHex(' '));
}

// index is the row named by the incoming frame. With allItems it is an item-list row, where 302 is
// B. Otherwise it is a channel row, where 0 is C, the first channel added. Rows that do not exist
// write nothing. Row 306 is a copy made by the test, and a frame for it writes A, the upper row
// with that caption.
void TestGateway::frameWritten_data()
{
    QTest::addColumn<bool>("allItems");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("written");
    QTest::newRow("item list row") << true << 302 << "B";
    QTest::newRow("channel list row") << false << 0 << "C";
    QTest::newRow("missing item row") << true << 400 << "";
    QTest::newRow("missing channel row") << false << 7 << "";
    // Row 306 is a second row captioned A below the first.
    QTest::newRow("upper of two rows") << true << 306 << "A";
}

void TestGateway::frameWritten()
{
    QFETCH(bool, allItems);
    QFETCH(int, index);
    QFETCH(QString, written);
    TTSMS* form = m_a.form;
    QCOMPARE(itemRow(form, QStringLiteral("B")), 302);
    addChannelFor(form, QStringLiteral("C"));
    addChannelFor(form, QStringLiteral("D"));
    // A lower row with the upper one's caption, standing for item C.
    ItemTable& table = form->engine().items();
    ItemRow lower = table.row(itemRow(form, QStringLiteral("C")));
    lower.id = QStringLiteral("A");
    QCOMPARE(table.append({lower}), 306);
    QCOMPARE(form->lv->list()->row(306)->caption, QStringLiteral("A"));
    form->en_chn->setChecked(allItems);
    const quint16 port = serve(form);
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(peer.waitForConnected(5000));

    // The frame under test, then one that writes 1 into D, in one write.
    const int sentinel = allItems ? itemRow(form, QStringLiteral("D")) : 1;
    peer.write(channelframe::encode(3, quint16(index), 1234) + channelframe::encode(3, quint16(sentinel), 1));
    QTRY_COMPARE(m_a.session->value(QStringLiteral("D")).toInt(), 1);
    // Only the expected item holds 1234, and the other two keep their initial 0. For the rows that
    // do not exist, all three stay 0.
    for (const char* id : {"A", "B", "C"}) {
        const QString name = QLatin1String(id);
        QCOMPARE(m_a.session->value(name).toInt(), name == written ? 1234 : 0);
    }
}

// Both controls frame all items: m_a serves and b connects to it as a client. Since both load
// space(), a row number names the same item on each side, so a change made on either side must
// reach the other.
void TestGateway::twoControlsMirror()
{
    Side b;
    QVERIFY(open(b));
    m_a.form->en_chn->setChecked(true);
    b.form->en_chn->setChecked(true);
    const quint16 port = serve(m_a.form);
    connectClient(b.form, port);
    QTRY_VERIFY(b.form->gateway().transport().isClientConnected());
    QTRY_COMPARE(m_a.form->gateway().transport().connectionCount(), 1);

    QVERIFY(change(m_a, QStringLiteral("B"), 42.0));
    QTRY_COMPARE(b.session->value(QStringLiteral("B")).toInt(), 42);
    QVERIFY(change(b, QStringLiteral("C"), -7.0));
    QTRY_COMPARE(m_a.session->value(QStringLiteral("C")).toInt(), -7);
}

// Clicking http asks a question only when the click checks the box. Only Yes leaves it checked,
// and the transport's HTTP flag must match the box. Unchecking asks nothing.
void TestGateway::httpQuestion_data()
{
    QTest::addColumn<bool>("checkedBefore");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("checkedAfter");
    QTest::newRow("yes") << false << int(Dialogs::Yes) << true << true;
    QTest::newRow("no") << false << int(Dialogs::No) << true << false;
    QTest::newRow("cancel") << false << int(Dialogs::Cancel) << true << false;
    QTest::newRow("unchecking") << true << int(Dialogs::Yes) << false << false;
}

void TestGateway::httpQuestion()
{
    QFETCH(bool, checkedBefore);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, checkedAfter);
    TTSMS* form = m_a.form;
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    form->pg->setCurrentIndex(0);
    form->http->setChecked(checkedBefore);
    // The scripted answer is used for the next message box, and shown records each box that
    // appears.
    ScriptedDialogs* dialogs = m_a.fixture->dialogs();
    dialogs->shown.clear();
    dialogs->messageAnswers = {Dialogs::Button(answer)};

    // The click is a real mouse event, so the form is shown and page 0 is current first.
    QTest::mouseClick(form->http, Qt::LeftButton);
    QCOMPARE(form->http->isChecked(), checkedAfter);
    QCOMPARE(form->gateway().transport().httpEnabled(), checkedAfter);
    QCOMPARE(dialogs->shown.size(), asked ? 1 : 0);
    if (asked) {
        QCOMPARE(dialogs->shown[0].caption, QStringLiteral("HTTP - сервер"));
        QCOMPARE(dialogs->shown[0].text, QStringLiteral("Режим просмотра OPC каналов\nлюбым браузером в "
                                                        "реальном времени\nв сети Intranet / Internet"));
    }
}

void TestGateway::portInUse()
{
    QTcpServer holder;
    // holder keeps this port busy until it is closed further down.
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    TTSMS* form = m_a.form;
    form->mod1->setChecked(true);
    form->_port->setValue(holder.serverPort());
    form->en_tcp->setChecked(true);
    form->en_tcpClick();
    // The box stays checked, the port shows red with the reason, and the settings keep it on.
    QVERIFY(form->en_tcp->isChecked());
    QVERIFY(!form->gateway().transport().isListening());
    QVERIFY(!form->gateway().transport().isClientOn());
    const QString reason = form->gateway().transport().errorString();
    QVERIFY(!reason.isEmpty());
    QVERIFY(form->statusMessage->text().contains(reason));
    QVERIFY(form->_port->toolTip().contains(reason));
    QCOMPARE(form->_port->palette().color(QPalette::Text), QColor(Qt::red));
    QVERIFY(m_a.fixture->dialogs()->shown.isEmpty());
    // A failed listen does not switch the setting off: en stays true in the [TCP] section of the
    // host's ini file.
    form->SaveSettings();
    QVERIFY(IniFile(m_a.fixture->hostExecutable() + QStringLiteral(".ini"))
                .readBool(QStringLiteral("TCP"), QStringLiteral("en"), false));

    // Tried again every 5 s: while the port is taken nothing changes, once it is free the gateway
    // listens and the port is shown as before.
    QCOMPARE(Gateway::kListenRetryMs, 5000);
    // The retry slot is called directly instead of waiting the 5 s.
    form->gateway().listenRetryTimer();
    QVERIFY(!form->gateway().transport().isListening());
    QVERIFY(form->en_tcp->isChecked());
    const quint16 port = holder.serverPort();
    holder.close();
    form->gateway().listenRetryTimer();
    QVERIFY(form->gateway().transport().isListening());
    // Once the port is free, the retry listens on the same port that was set, not on a new one.
    QCOMPARE(form->gateway().transport().serverPort(), port);
    QVERIFY(form->_port->toolTip().isEmpty());
    QVERIFY(form->_port->palette().color(QPalette::Text) != QColor(Qt::red));
    QVERIFY(form->gateway().sending());
    // holder now takes a new busy port for the last part of the test.
    QVERIFY(holder.listen(QHostAddress::Any, 0));

    // A port change onto the busy port says nothing and leaves the gateway not listening.
    const quint16 other = serve(form);
    QVERIFY(other != 0);
    // Changing the port re-listens at once. Onto a busy port, no dialog is shown and nothing
    // listens.
    form->_port->setValue(holder.serverPort());
    QVERIFY(!form->gateway().transport().isListening());
    QVERIFY(m_a.fixture->dialogs()->shown.isEmpty());
}

// Changing the port while serving drops the existing peer and moves the server to the new port,
// where a new peer is accepted.
void TestGateway::portChangeWhileServing()
{
    TTSMS* form = m_a.form;
    const quint16 first = serve(form);
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, first);
    QTRY_COMPARE(form->gateway().transport().connectionCount(), 1);
    const quint16 second = freePort();
    form->_port->setValue(second);
    QCOMPARE(form->gateway().transport().serverPort(), second);
    QCOMPARE(form->gateway().transport().connectionCount(), 0);
    QTRY_COMPARE(peer.state(), QAbstractSocket::UnconnectedState);
    QTcpSocket next;
    next.connectToHost(QHostAddress::LocalHost, second);
    QTRY_COMPARE(form->gateway().transport().connectionCount(), 1);
}

// The mode buttons act at the next switch; frames follow the buttons at once.
void TestGateway::radioButtonsAlone()
{
    TTSMS* form = m_a.form;
    form->en_chn->setChecked(true);
    const quint16 port = serve(form);
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    QTRY_COMPARE(form->gateway().transport().connectionCount(), 1);

    // Checking mod2 alone leaves the server listening, but the frame for A is not sent. After mod1
    // is checked again, the frame for B is sent.
    form->mod2->setChecked(true);
    QVERIFY(form->gateway().transport().isListening());
    QVERIFY(change(m_a, QStringLiteral("A"), 1.0));
    form->mod1->setChecked(true);
    QVERIFY(change(m_a, QStringLiteral("B"), 2.0));
    // Only the frame sent while the server button was checked arrives.
    QTRY_COMPARE(peer.bytesAvailable(), qint64(channelframe::frameSize));
    // With all items framed, B is addressed by its item row, 302.
    QCOMPARE(peer.readAll(), channelframe::encode(3, quint16(itemRow(form, QStringLiteral("B"))), 2));

    form->mod2->setChecked(true);
    // en_tcpClick applies the checked mode, so the server stops and the client starts.
    form->en_tcpClick();
    QVERIFY(!form->gateway().transport().isListening());
    QVERIFY(form->gateway().transport().isClientOn());
}

void TestGateway::hostListEmptied()
{
    TTSMS* form = m_a.form;
    form->srv_tcp->addItem(QStringLiteral("plant-1"));
    form->srv_tcp->setCurrentText(QStringLiteral("typed-host"));
    // srv_tcpDropDown empties both the host list and the typed text.
    form->srv_tcpDropDown();
    QCOMPARE(form->srv_tcp->count(), 0);
    QCOMPARE(form->srv_tcp->currentText(), QString());
}

void TestGateway::allowList_data()
{
    QTest::addColumn<QString>("allow");
    QTest::addColumn<bool>("applied");
    QTest::newRow("missing") << QString() << true;
    QTest::newRow("loopback network") << "127.0.0.0/8, ::1" << true;
    QTest::newRow("another host") << "192.168.10.0/24, 127.0.0.2" << false;
}

void TestGateway::allowList()
{
    QFETCH(QString, allow);
    QFETCH(bool, applied);
    Side side;
    // The file always sets port 8764, which serve then replaces with 0.
    QByteArray ini = "[TCP]\nport=8764\n";
    if (!allow.isEmpty()) ini += "allow=" + allow.toLatin1() + "\n";
    QVERIFY(open(side, ini));
    TTSMS* form = side.form;
    // The field shows the setting as written, and is empty when the key is missing.
    QCOMPARE(form->tcp_allow->text(), allow);
    form->en_chn->setChecked(true);
    const quint16 port = serve(form);
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(peer.waitForConnected(5000));
    peer.write(channelframe::encode(3, quint16(itemRow(form, QStringLiteral("B"))), 5));
    if (applied) {
        QTRY_COMPARE(side.session->value(QStringLiteral("B")).toInt(), 5);
    } else {
        QTRY_COMPARE(form->gateway().transport().framesDropped(), quint64(1));
        QCOMPARE(side.session->value(QStringLiteral("B")).toInt(), 0);
    }

    // Kept in the settings file as it was given.
    const QString path = side.fixture->hostFolder() + QStringLiteral("host.ini");
    // A text changed in the field must appear in host.ini once the fixture has been destroyed.
    form->tcp_allow->setText(QStringLiteral("10.0.0.0/8"));
    side.fixture->destroy();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("allow=10.0.0.0/8"));
}

void TestGateway::clientReconnects()
{
    TTSMS* form = m_a.form;
    // tmr_cs runs every 1000 ms. The test calls its slot directly instead of waiting.
    QCOMPARE(form->tmr_cs->interval(), 1000);
    const quint16 port = freePort();
    GatewayTransport& t = form->gateway().transport();
    QSignalSpy failed(&t, &GatewayTransport::clientError);
    connectClient(form, port);
    // The first failure comes from connectClient itself. Each of ticks 2 to 4 must retry once,
    // raising exactly one more clientError and leaving exactly one socket under the transport.
    QTRY_COMPARE(failed.size(), 1);
    for (int tick = 2; tick <= 4; ++tick) {
        form->tmr_csTimer();
        QTRY_COMPARE(failed.size(), tick);
        QTRY_COMPARE(t.findChildren<QTcpSocket*>().size(), 1);
    }

    QTcpServer peer;
    // The server now listens on the port the client keeps trying, so the next tick connects
    // without a new error.
    QVERIFY(peer.listen(QHostAddress::LocalHost, port));
    form->tmr_csTimer();
    QTRY_VERIFY(t.isClientConnected());
    QCOMPARE(failed.size(), 4);
    // Exactly one connection reached the server.
    QVERIFY(peer.hasPendingConnections());
    peer.nextPendingConnection();
    QVERIFY(!peer.hasPendingConnections());
    // Connected: the timer leaves the connection alone.
    form->tmr_csTimer();
    QTest::qWait(50);
    QVERIFY(t.isClientConnected());
    QVERIFY(!peer.hasPendingConnections());
}

// Channels A, B and C each get the phone set for their row, tm is set to 2000 and http is checked.
// The page is then fetched over plain HTTP and decoded as windows-1251.
void TestGateway::statusPage()
{
    TTSMS* form = m_a.form;
    const QStringList ids{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")};
    for (const QString& id : ids)
        addChannelFor(form, id);
    for (int r = 0; r < 3; ++r)
        form->engine().channels().setPhone(r, QStringLiteral("+7900000000%1").arg(r));
    form->tm->setValue(2000);
    form->http->setChecked(true);
    const quint16 port = serve(form);

    QNetworkAccessManager nam;
    nam.setProxy(QNetworkProxy::NoProxy);
    std::unique_ptr<QNetworkReply> reply(
        nam.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/anything").arg(port)))));
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 10000);
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    const QString page = QStringDecoder("windows-1251")(reply->readAll());
    // After tm was set to 2000, the page must carry a refresh meta tag whose content starts with
    // 2.
    QVERIFY(page.contains(QStringLiteral("content=\"2; URL=")));

    // One table row per channel, with alternating background. The lazy .*? stops at each row's own
    // </TR>. Row r must hold 7 cells, open with the channel id on #CCCCCC and close with that
    // row's phone.
    static const QRegularExpression rowPattern(QStringLiteral("<TR bgcolor=#(EEFFFF|FFFFEE)>(.*?)</TR>"));
    QStringList colours;
    int r = 0;
    for (const QRegularExpressionMatch& m : rowPattern.globalMatch(page)) {
        colours << m.captured(1);
        const QString cells = m.captured(2);
        QCOMPARE(cells.count(QStringLiteral("<TD")), 7);
        QVERIFY(cells.startsWith(QStringLiteral("<TD bgcolor=#CCCCCC>%1</TD>").arg(ids[r])));
        QVERIFY(cells.endsWith(QStringLiteral("<TD>+7900000000%1</TD>").arg(r)));
        ++r;
    }
    // The three rows alternate in colour, starting with EEFFFF.
    QCOMPARE(colours, (QStringList{"EEFFFF", "FFFFEE", "EEFFFF"}));
}

QTEST_MAIN(TestGateway)
#include "tst_gateway.moc"
