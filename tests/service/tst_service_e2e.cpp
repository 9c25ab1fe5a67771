// gateway-service on the files the control writes, under the modem simulator, the simulation server
// and a Mosquitto broker: an alarm SMS reaches the modem through the outbox, the TCP page answers,
// the MQTT feed connects, the modem lost for good ends the watchdog pings, and no secret is logged.
#include "engine/gatewaysettings.h"
#include "settings/channelfile.h"
#include "support/modemsim.h"
#include "support/mosquittobroker.h"
#include "support/servicerun.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr int kTimeout = 90000;
const QString kPin = QStringLiteral("4711");
const QString kMqttPassword = QStringLiteral("pa55-w0rd-mqtt");

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The settings file and channel file as the control writes them: one channel row whose item is out
// of its limits, checked for SMS.
void writeConfig(const QString& folder, const QString& modemPort, quint16 tcpPort, const QString& mqttUrl)
{
    QFile space(folder + QStringLiteral("/simulation.txt"));
    QVERIFY(space.open(QIODevice::WriteOnly));
    space.write("Plant/Temp int r const value=150\nPlant/Level int r const value=5\n");
    space.close();

    GatewaySettings s;
    s.server = QStringLiteral("Simulator.OPC.1");
    s.opcOn = true;
    s.gsmPort = modemPort;
    s.pin = kPin;
    s.gsmOn = true;
    s.tcpOn = true;
    s.tcpPort = tcpPort;
    s.tcpHttp = true;
    s.mqttUrl = mqttUrl;
    s.mqttGroup = QStringLiteral("plant");
    s.mqttNode = QStringLiteral("gateway");
    s.mqttUser = QStringLiteral("gw");
    s.mqttPassword = kMqttPassword;
    s.mqttOn = mqttUrl.isEmpty() ? QStringLiteral("0") : QStringLiteral("1");
    s.checkMarks = {true};
    QString error;
    QVERIFY2(s.save(folder + QStringLiteral("/gateway-host.ini"), &error), qPrintable(error));

    ChannelListState channels;
    channels.rows.append({QStringLiteral("Plant.Temp"),
                          {QString(), QString(), QStringLiteral("0"), QStringLiteral("100"),
                           QStringLiteral("Temp high"), QString(), QStringLiteral("+79001234567")},
                          -1});
    QVERIFY2(channelfile::write(folder + QStringLiteral("/channels.ini"), channels, &error),
             qPrintable(error));
}

QByteArray fetchPage(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000)) return {};
    socket.write("GET / HTTP/1.0\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(5000))
        answer += socket.readAll();
    return answer + socket.readAll();
}

} // namespace

class TestServiceE2e : public QObject
{
    Q_OBJECT
private slots:
    void alarmSmsPageAndMqtt();
    void pingsStopWhileTheModemStaysLost();
};

void TestServiceE2e::alarmSmsPageAndMqtt()
{
    QTemporaryDir dir;
    ModemSim sim;
    QVERIFY(sim.open());
    sim.setPin(kPin.toLatin1());
    std::unique_ptr<MosquittoBroker> broker;
    if (MosquittoBroker::unavailable().isEmpty()) {
        broker = std::make_unique<MosquittoBroker>(
            MosquittoOptions{{{QStringLiteral("gw"), kMqttPassword}}, false});
        QString error;
        QVERIFY2(broker->start(&error), qPrintable(error));
    }
    const quint16 tcpPort = freePort();
    writeConfig(dir.path(), sim.slavePath(), tcpPort, broker ? broker->url() : QString());

    NotifySocket notify;
    ServiceProcess service(dir.path());
    // The AT traffic is logged at debug level: the PIN goes by there too.
    service.environment << QStringLiteral("QT_LOGGING_RULES=*.debug=true");
    service.start(&notify, 2000000);
    QTRY_VERIFY2_WITH_TIMEOUT(!notify.lines("READY=1").isEmpty(), qPrintable(service.log()), kTimeout);

    // The alarm SMS went to the simulated modem through the outbox, and the report says so.
    QTRY_VERIFY2_WITH_TIMEOUT(!sim.textMessages().isEmpty() || !sim.pdus().isEmpty(),
                              qPrintable(service.log()), kTimeout);
    if (!sim.textMessages().isEmpty()) {
        QCOMPARE(sim.textMessages().first().first, QByteArray("+79001234567"));
        QVERIFY(sim.textMessages().first().second.contains("Temp high"));
    }
    QVERIFY(QDir(dir.filePath(QStringLiteral("outbox"))).exists());
    QFile report(dir.filePath(QStringLiteral("отчет тревог.txt")));
    QTRY_VERIFY_WITH_TIMEOUT(report.exists(), kTimeout);
    QVERIFY(report.open(QIODevice::ReadOnly));
    QVERIFY(report.readAll().contains("Plant.Temp"));

    // The status line counts what waits; the TCP page answers over loopback.
    QTRY_VERIFY_WITH_TIMEOUT(notify.lines("STATUS=").last().contains("SMS waiting: 0"), kTimeout);
    QVERIFY(notify.lines("STATUS=").last().startsWith("STATUS=OPC: connected, modem: ready"));
    QByteArray page;
    QTRY_VERIFY_WITH_TIMEOUT((page = fetchPage(tcpPort)).contains("Plant.Temp"), kTimeout);
    QVERIFY(page.startsWith("HTTP/1."));

    if (broker) {
        QTRY_VERIFY2_WITH_TIMEOUT(service.log().contains(QStringLiteral("MQTT: connected")),
                                  qPrintable(service.log()), kTimeout);
    }

    service.signal(SIGTERM);
    QVERIFY(service.process().waitForFinished(kTimeout));
    QCOMPARE(service.process().exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!notify.lines("STOPPING=1").isEmpty(), kTimeout);
    // The files were saved: the channel row keeps its last value.
    ChannelListState saved;
    QCOMPARE(channelfile::read(dir.filePath(QStringLiteral("channels.ini")), saved).status,
             ChannelFileResult::Ok);
    QCOMPARE(saved.rows.size(), 1);
    QCOMPARE(saved.rows.first().subItems.value(0), QStringLiteral("150"));
    const GatewaySettings after = GatewaySettings::load(dir.filePath(QStringLiteral("gateway-host.ini")));
    QCOMPARE(after.pin, kPin);
    QCOMPARE(after.checkMarks, QList<bool>{true});

    // No secret in any line of the log, debug included.
    const QString log = service.log();
    QVERIFY2(log.contains(QStringLiteral("AT+CPIN=****")), qPrintable(log));
    QVERIFY(!log.contains(kPin));
    QVERIFY(!log.contains(kMqttPassword));
}

void TestServiceE2e::pingsStopWhileTheModemStaysLost()
{
    QTemporaryDir dir;
    ModemSim sim;
    QVERIFY(sim.open());
    writeConfig(dir.path(), dir.filePath(QStringLiteral("no-modem")), freePort(), QString());
    NotifySocket notify;
    ServiceProcess service(dir.path());
    // The modem's recovery time shortened, so that "lost for good" comes soon.
    service.environment << QStringLiteral("GATEWAY_RECOVERY_MS=1500");
    service.start(&notify, 400000);
    QTRY_VERIFY_WITH_TIMEOUT(!notify.lines("READY=1").isEmpty(), kTimeout);
    QTRY_VERIFY_WITH_TIMEOUT(notify.lines("STATUS=").last().contains("modem: lost") ||
                                 notify.lines("STATUS=").last().contains("modem: retrying"),
                             kTimeout);
    // Pings go on while the modem may still come back; then they end, and the process runs on
    // until the manager restarts it.
    QTRY_VERIFY_WITH_TIMEOUT(!notify.lines("WATCHDOG=1").isEmpty(), kTimeout);
    QTest::qWait(1500 + 400);
    notify.clear();
    QTest::qWait(10 * 200);
    QCOMPARE(notify.lines("WATCHDOG=1").size(), 0);
    QCOMPARE(service.process().state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestServiceE2e)
#include "tst_service_e2e.moc"
