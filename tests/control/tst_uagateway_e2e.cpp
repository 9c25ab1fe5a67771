// The whole control against a real OPC UA server (the node-opcua test peer): typed address, browse
// into the item list, a channel frame written into a node, an alarm SMS from a node's value, a login
// from the settings file, a server killed and started again, one that is not there yet at start, and
// one that stalls while frames are written into it.
#include "settings/scramble.h"
#include "logcapture.h"
#include "modem/atdialogue.h"
#include "net/channelframe.h"
#include "net/gatewaytransport.h"
#include "opc/channels.h"
#include "support/controlfixture.h"
#include "support/modemsim.h"
#include "uapeer.h"
#include "uaservertrust.h"

#include <QFile>
#include <QTcpSocket>
#include <QtTest>

namespace {

// Gives the first row whose caption is the node id, or -1 when the item list has no such row.
int itemRow(TTSMS* form, const QString& id)
{
    const QList<int>& rows = form->lv->list()->rowsWithCaption(id);
    return rows.isEmpty() ? -1 : rows.first();
}

// An unlisted item gives a null string instead of an index error, so the QTRY checks that use this
// just keep retrying.
QString itemValue(TTSMS* form, const QString& id)
{
    const int row = itemRow(form, id);
    return row < 0 ? QString() : form->lv->list()->row(row)->sub.value(channels::ItemValue);
}

} // namespace

// One peer serves the whole case, while init gives every test a fresh fixture, so each test builds
// its own form and settings file.
class TestUaGatewayE2e : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void typedAddressShowsThePlant();
    void connectingShowsInTheStrip();
    void missingServerAtStartIsTriedAgain();
    void loginFromTheSettingsFile();
    void channelFrameWrittenIntoANode();
    void framesForAStalledServerDoNotWait();
    void alarmSmsFromANode();
    void serverKilledAndStartedAgain();

private:
    // Types the peer's address into the server box and checks bcn; waits for the browse.
    bool connectPeer();
    // The max limit is given as text and parsed by ChannelLimit; the default phone number is used
    // only where no SMS is checked.
    void addChannelFor(const QString& id, const QString& max = QStringLiteral("100"),
                       const QString& number = QStringLiteral("+380xxxxxxxxx"));

    UaPeer m_peer;
    std::unique_ptr<ControlFixture> m_f;
    // Set by connectPeer or directly by a test, and cleared in cleanup before the fixture is
    // released so no test sees a form from an earlier fixture.
    TTSMS* m_form = nullptr;
};

void TestUaGatewayE2e::initTestCase()
{
    UAPEER_START(m_peer);
}

void TestUaGatewayE2e::cleanupTestCase()
{
    m_peer.stop();
}

void TestUaGatewayE2e::init()
{
    m_f = std::make_unique<ControlFixture>();
}

void TestUaGatewayE2e::cleanup()
{
    m_form = nullptr;
    m_f.reset();
    // A test that kills the peer can fail before it starts it again; restarting it here keeps the
    // next test from inheriting a dead server.
    if (!m_peer.isRunning()) {
        QString error;
        QVERIFY2(m_peer.start(&error), qPrintable(error));
    }
}

bool TestUaGatewayE2e::connectPeer()
{
    // The form is created lazily, so a test can write host.ini before this call and the new form
    // still reads it.
    if (!m_form) m_form = m_f->create();
    m_form->srv->setCurrentText(m_peer.url());
    m_form->bcn->setChecked(true);
    m_form->guarded("bcnClick", [this] { m_form->bcnClick(); });
    // Returns false after 30 s if the session is not active or the browse has not finished, which
    // is why every caller wraps this in QVERIFY.
    return QTest::qWaitFor([this] { return m_form->sopc->isActive() && !m_form->opcLink().browsing(); },
                           30000);
}

void TestUaGatewayE2e::addChannelFor(const QString& id, const QString& max, const QString& number)
{
    ChannelTable& channels = m_form->engine().channels();
    // "-" is the second argument of newChannel here, where the channel-list test passes a time of
    // day.
    ChannelRow row = ChannelRow::newChannel(id, QStringLiteral("-"));
    row.max = ChannelLimit::fromText(max);
    // The alarm test checks that the SMS text ends with this template.
    row.templ = QStringLiteral("Boiler overheat");
    row.phone = number;
    row.checked = true;
    channels.append(row);
    // AddChannelSeries is called after the row is appended, so the row already exists when the
    // series for it is added.
    m_form->AddChannelSeries(id);
}

void TestUaGatewayE2e::typedAddressShowsThePlant()
{
    QVERIFY(connectPeer());
    QCOMPARE(m_form->sb0->text(), QStringLiteral("running"));
    QCOMPARE(m_form->sb1->text(), m_peer.url());
    // Every variable of the plant, the demo and the writable folder, in the server's order.
    QCOMPARE(m_form->lv->list()->count(), 39);
    QCOMPARE(m_form->lv->list()->row(0)->caption, QStringLiteral("ns=1;s=Boiler.Temperature"));
    // Compares positions only, to show the server's order is kept without fixing the exact rows.
    QVERIFY(itemRow(m_form, QStringLiteral("ns=1;s=Demo.Pumps.P2.Fault")) >
            itemRow(m_form, QStringLiteral("ns=1;s=Demo.Pumps.P1.Speed")));
    QTRY_COMPARE_WITH_TIMEOUT(itemValue(m_form, QStringLiteral("ns=1;s=Boiler.Name")),
                              QStringLiteral("Boiler 1"), 15000);
    const ReportRow* row =
        m_form->lv->list()->row(itemRow(m_form, QStringLiteral("ns=1;s=Plant.Quality.Bad")));
    // The quality cell is read from the row the node had when it was looked up, and it is retried
    // until the peer's value arrives.
    QTRY_COMPARE_WITH_TIMEOUT(row->sub.value(channels::ItemQuality), QStringLiteral("bad"), 15000);

    // The address is remembered like any server name.
    m_form->SaveSettings();
    QFile ini(m_f->hostFolder() + QStringLiteral("host.ini"));
    QVERIFY(ini.open(QIODevice::ReadOnly));
    // The setting is matched as "last=<url>" anywhere in the raw bytes of host.ini.
    QVERIFY(ini.readAll().contains(QStringLiteral("last=%1").arg(m_peer.url()).toUtf8()));
}

void TestUaGatewayE2e::loginFromTheSettingsFile()
{
    // The peer has the password encrypted with its certificate, which is sent only to a trusted one
    // (its own certificate names the machine, not the loopback address connected to).
    QVERIFY(uaTrustServerCertificate(UaPki(m_f->hostFolder() + QStringLiteral("pki")),
                                     uaServerCertificate(m_peer.url())));
    QFile ini(m_f->hostFolder() + QStringLiteral("host.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // The password is stored already scrambled, the same way SaveSettings is expected to write it
    // back.
    ini.write("[SERVER]\r\nuser=operator\r\npassword=" + ScramblePin(QByteArray("opc-secret")) +
              "\r\ncheckhost=0\r\n");
    ini.close();
    // connectPeer creates the form only now, after host.ini holds the login.
    QVERIFY(connectPeer());
    QCOMPARE(m_form->sb0->text(), QStringLiteral("running"));

    // Saved back scrambled, never in clear.
    m_form->SaveSettings();
    QVERIFY(ini.open(QIODevice::ReadOnly));
    const QByteArray saved = ini.readAll();
    QVERIFY(saved.contains("user=operator"));
    QVERIFY(saved.contains("password=" + ScramblePin(QByteArray("opc-secret"))));
    QVERIFY(!saved.contains("opc-secret"));
    ini.close();

    // A wrong password leaves the control disconnected with the reason in the status bar.
    m_f->destroy();
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[SERVER]\r\nuser=operator\r\npassword=" + ScramblePin(QByteArray("guess")) +
              "\r\ncheckhost=0\r\n");
    ini.close();
    // The connection is built by hand because connectPeer waits for an active session, and with a
    // wrong password none comes.
    m_form = m_f->create();
    m_form->srv->setCurrentText(m_peer.url());
    m_form->bcn->setChecked(true);
    m_form->guarded("bcnClick", [this] { m_form->bcnClick(); });
    QTRY_VERIFY2_WITH_TIMEOUT(m_form->sb1->text().contains(QStringLiteral("wrong user name or password")),
                              qPrintable(m_form->sb1->text()), 15000);
    QVERIFY(!m_form->sopc->isActive());
    // The button stays checked even though the session is not active.
    QVERIFY(m_form->bcn->isChecked());
}

void TestUaGatewayE2e::connectingShowsInTheStrip()
{
    // connectPeer is not used here, since its wait would hide the "connecting…" text this test
    // checks.
    m_form = m_f->create();
    m_form->srv->setCurrentText(m_peer.url());
    m_form->bcn->setChecked(true);
    m_form->guarded("bcnClick", [this] { m_form->bcnClick(); });
    // The click comes back at once; the strip says what goes on until the lists fill.
    QCOMPARE(m_form->sb0->text(), QStringLiteral("connecting…"));
    QCOMPARE(m_form->lv->list()->count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->sb0->text(), QStringLiteral("running"), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->lv->list()->count(), 39, 20000);
}

void TestUaGatewayE2e::missingServerAtStartIsTriedAgain()
{
    // The peer is killed before the form exists, so the first connection attempt at start-up finds
    // no server.
    m_peer.kill();
    QFile ini(m_f->hostFolder() + QStringLiteral("host.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // With en=1 and a last address in host.ini the form connects on its own at creation, which is
    // why bcn is checked with no click.
    ini.write("[SERVER]\r\nen=1\r\nlast=" + m_peer.url().toUtf8() + "\r\n");
    ini.close();
    // The capture is installed before create(), so everything logged during start-up and the
    // retries is seen.
    LogCapture log;
    m_form = m_f->create();
    QVERIFY(m_form->bcn->isChecked());
    QTRY_VERIFY2_WITH_TIMEOUT(m_form->sb1->text().contains(QStringLiteral("next attempt in")),
                              qPrintable(m_form->sb1->text()), 20000);
    QVERIFY(m_form->bcn->isChecked());
    QVERIFY(!m_form->sopc->isActive());
    // No handler's name reaches the log.
    QVERIFY2(log.linesContaining(QStringLiteral("bcnClick")).isEmpty(),
             qPrintable(log.linesContaining(QStringLiteral("bcnClick")).join(u'\n')));

    QString error;
    // No click follows: the form's own retry must find the restarted server.
    QVERIFY2(m_peer.start(&error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->sb0->text(), QStringLiteral("running"), 30000);
    QCOMPARE(m_form->sb1->text(), m_peer.url());
    QTRY_COMPARE_WITH_TIMEOUT(m_form->lv->list()->count(), 39, 20000);
}

void TestUaGatewayE2e::channelFrameWrittenIntoANode()
{
    QVERIFY(connectPeer());
    addChannelFor(QStringLiteral("ns=1;s=Writable.Int32"));
    m_form->en_chn->setChecked(false);
    m_form->mod1->setChecked(true);
    // With port 0 the test does not fix a port and reads back from the transport the port it
    // actually listens on.
    m_form->_port->setValue(0);
    m_form->en_tcp->setChecked(true);
    // The handler is called directly after the checkbox is set, because setChecked by itself is
    // not relied on to run it.
    m_form->en_tcpClick();
    const quint16 port = m_form->gateway().transport().serverPort();
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(peer.waitForConnected(5000));
    peer.write(channelframe::encode(3, 0, -4321));
    // The value -4321 must come back from the server as the node's value, which shows the frame
    // went through the gateway into the node.
    QTRY_COMPARE_WITH_TIMEOUT(itemValue(m_form, QStringLiteral("ns=1;s=Writable.Int32")),
                              QStringLiteral("-4321"), 15000);
}

void TestUaGatewayE2e::framesForAStalledServerDoNotWait()
{
    QVERIFY(connectPeer());
    const QString id = QStringLiteral("ns=1;s=Writable.Int32");
    addChannelFor(id);
    // In appending order the first channel is Writable.Int32 and the second
    // Demo.Boiler.Temperature, which the refusal message below names for the frame sent on 1.
    addChannelFor(QStringLiteral("ns=1;s=Demo.Boiler.Temperature"));
    m_form->en_chn->setChecked(false);
    LogCapture log;
    // A server that answers nothing: the frames are handed on, the newest value of the item wins.
    m_peer.pause();
    // Five frames with values 100 to 500 reach the first channel while the server answers nothing;
    // after the resume only 500 is expected as the item's value.
    for (qint32 v = 1; v <= 5; ++v)
        m_form->gateway().ReceiveChannelFrame(0, v * 100);
    m_peer.resume();
    QTRY_COMPARE_WITH_TIMEOUT(itemValue(m_form, id), QStringLiteral("500"), 15000);
    // A write the server refuses is said in the log.
    m_form->gateway().ReceiveChannelFrame(1, 7);
    const QString refusal = QStringLiteral("write of 7 to ns=1;s=Demo.Boiler.Temperature refused");
    // The refusal must be logged at warning level; a line at another level does not count.
    QTRY_VERIFY_WITH_TIMEOUT(!log.linesContaining(refusal, QtWarningMsg).isEmpty(), 15000);
}

void TestUaGatewayE2e::alarmSmsFromANode()
{
    ModemSim modem;
    QVERIFY(modem.open());
    modem.setStrict(true);
    // The simulated modem wants this PIN, and the form is given the same one below before GSM is
    // switched on.
    modem.setPin("1234");
    QVERIFY(connectPeer());
    m_form->pin->setText(QStringLiteral("1234"));
    m_form->gsm_port->setCurrentText(modem.slavePath());
    m_form->en_gsm->setChecked(true);
    m_form->en_gsmClick();
    // Each round waits until the byte counts match both ways and no answer is pending; it stops
    // once the AT queue, the held answers and the unread bytes are all empty, otherwise it fires
    // tr_comTimer to send the next command, for at most 60 rounds.
    const auto drain = [&] {
        const SerialPort& serial = m_form->modem().port();
        for (int i = 0; i < 60; ++i) {
            QVERIFY(QTest::qWaitFor([&] {
                return modem.bytesReceived() == serial.bytesWritten() && modem.pendingAnswers() == 0 &&
                       serial.bytesRead() + serial.bytesAvailable() == modem.bytesWritten();
            }));
            if (m_form->modem().atQueue()->count() == 0 && modem.heldAnswers() == 0 &&
                serial.bytesAvailable() == 0)
                return;
            m_form->tr_comTimer();
        }
        QFAIL("the AT command queue did not drain");
    };
    drain();
    // Messages sent while the modem starts up are counted here and left out of the check below.
    const int before = int(modem.textMessages().size());

    const QString id = QStringLiteral("ns=1;s=Writable.Double");
    addChannelFor(id, QStringLiteral("100"), QStringLiteral("+380501112233"));
    OpcItem* item = m_form->engine().items().row(itemRow(m_form, id)).item;
    QVERIFY(item);
    // 150.5 is above the channel's max of 100, so the new value must raise an alarm.
    item->write(QStringLiteral("150.5"));
    // The list shows the value formatted in the default locale, so the expected text is built the
    // same way.
    QTRY_COMPARE_WITH_TIMEOUT(itemValue(m_form, id), QLocale().toString(150.5), 15000);
    // Waits until the SMS is either queued or already sent, then drain pushes it through the
    // simulated modem.
    QTRY_VERIFY_WITH_TIMEOUT(m_form->modem().atQueue()->count() > 0 || modem.textMessages().size() > before,
                             15000);
    drain();
    const auto sms = modem.textMessages().mid(before);
    QCOMPARE(sms.size(), 1);
    QCOMPARE(sms.first().first, QByteArray("+380501112233"));
    // The SMS text must end with a space and the channel's template.
    QVERIFY2(sms.first().second.endsWith(" Boiler overheat"), sms.first().second.constData());
}

void TestUaGatewayE2e::serverKilledAndStartedAgain()
{
    QVERIFY(connectPeer());
    // The row count and the item's row are noted so the checks after the restart can show the list
    // was kept, not rebuilt.
    const int rows = m_form->lv->list()->count();
    const QString id = QStringLiteral("ns=1;s=Boiler.Temperature");
    const int row = itemRow(m_form, id);
    // A value that is neither empty nor "-" shows the peer has delivered a reading for the node.
    QTRY_VERIFY_WITH_TIMEOUT(!itemValue(m_form, id).isEmpty() && itemValue(m_form, id) != QStringLiteral("-"),
                             15000);

    QTRY_COMPARE_WITH_TIMEOUT(m_form->lv->list()->row(row)->sub.value(channels::ItemQuality),
                              QStringLiteral("good"), 15000);
    m_peer.kill();
    QTRY_COMPARE_WITH_TIMEOUT(m_form->sb1->text(), QStringLiteral("Disconnect from Server"), 15000);
    QCOMPARE(m_form->sb0->text(), QStringLiteral("stop"));
    QVERIFY(m_form->bcn->isChecked());
    // The kill leaves every row in the list.
    QCOMPARE(m_form->lv->list()->count(), rows);
    // The frozen values are bad until they come again.
    QTRY_COMPARE_WITH_TIMEOUT(m_form->lv->list()->row(row)->sub.value(channels::ItemQuality),
                              QStringLiteral("bad"), 15000);

    QString error;
    QVERIFY2(m_peer.start(&error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(m_form->sb0->text(), QStringLiteral("running"), 30000);
    QCOMPARE(m_form->sb1->text(), m_peer.url());
    // Values resume in the same rows.
    const QString last = itemValue(m_form, id);
    // A value that differs from the one frozen at the kill shows readings arrive again.
    QTRY_VERIFY_WITH_TIMEOUT(itemValue(m_form, id) != last, 15000);
    QTRY_COMPARE_WITH_TIMEOUT(m_form->lv->list()->row(row)->sub.value(channels::ItemQuality),
                              QStringLiteral("good"), 15000);
    // The item keeps the row it had before the kill.
    QCOMPARE(itemRow(m_form, id), row);
    QCOMPARE(m_form->lv->list()->count(), rows);
}

QTEST_MAIN(TestUaGatewayE2e)
#include "tst_uagateway_e2e.moc"
