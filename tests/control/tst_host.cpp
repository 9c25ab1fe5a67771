// The host application as an operator starts it: offscreen, from its own folder, with the files
// beside it; stopped by a service manager's SIGTERM.
#include "control/inifile.h"
#include "support/modemsim.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestHost : public QObject
{
    Q_OBJECT
private slots:
    void brokenSimulationFileNeitherStopsTheModemNorTheStop();
};

// A settings file naming a simulation server whose address space does not parse: the failure is
// reported without a box nobody could close, the modem still gets its start-up sequence, and
// SIGTERM ends the process within 5 s with the settings saved.
void TestHost::brokenSimulationFileNeitherStopsTheModemNorTheStop()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const char* name : {"gateway-host", "sms.so"})
        QVERIFY(QFile::copy(QStringLiteral(GW_BIN_DIR "/") + QLatin1String(name),
                            dir.filePath(QLatin1String(name))));
    QFile::setPermissions(dir.filePath(QStringLiteral("gateway-host")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    ModemSim sim;
    QVERIFY(sim.open());
    {
        QFile ini(dir.filePath(QStringLiteral("gateway-host.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[SERVER]\nlast=Simulator.OPC.1\nen=1\n[GSM]\nen=1\nport=" + sim.slavePath().toUtf8() +
                  "\n");
        QFile space(dir.filePath(QStringLiteral("simulation.txt")));
        QVERIFY(space.open(QIODevice::WriteOnly));
        space.write("Boiler real r sine amplitude=oops\n");
    }

    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    host.setProcessEnvironment(env);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(dir.filePath(QStringLiteral("gateway-host")), {});
    QVERIFY2(host.waitForStarted(10000), qPrintable(host.errorString()));

    QTRY_VERIFY_WITH_TIMEOUT(sim.transmissions().contains("ATD*111#;\r\n"), 60000);
    QCOMPARE(sim.transmissions().first(), QByteArray("AT+CMGF=1\r\n"));
    QVERIFY(host.state() == QProcess::Running);

    QElapsedTimer stop;
    stop.start();
    host.terminate();
    QVERIFY2(host.waitForFinished(5000), "SIGTERM did not end the host within 5 s");
    QVERIFY(stop.elapsed() < 5000);
    const QByteArray output = host.readAll();
    QVERIFY2(output.contains("simulation.txt"), output.constData());

    // Saved on the way out: keys the starting file did not have are there now.
    const IniFile saved(dir.filePath(QStringLiteral("gateway-host.ini")));
    QVERIFY(saved.valueExists(QStringLiteral("AVAR"), QStringLiteral("buf")));
    QVERIFY(saved.readBool(QStringLiteral("GSM"), QStringLiteral("en"), false));
    QVERIFY(saved.readBool(QStringLiteral("SERVER"), QStringLiteral("en"), false));
}

QTEST_GUILESS_MAIN(TestHost)
#include "tst_host.moc"
