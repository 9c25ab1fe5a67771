// The host application as an operator starts it: offscreen, from its own folder, with the files
// beside it; stopped by a service manager's SIGTERM.
#include "settings/inifile.h"
#include "support/modemsim.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

class TestHost : public QObject
{
    Q_OBJECT
private slots:
    void brokenSimulationFileNeitherStopsTheModemNorTheStop();
    void twoHostsMirrorAValue();
    void aRefusedHostSaysWhyNothingIsSaved();
    void bothProgramsTellTheirVersion_data();
    void bothProgramsTellTheirVersion();
};

namespace {

// The host's environment: offscreen, with a registry of controls inside its folder.
QProcessEnvironment hostEnvironment(const QTemporaryDir& dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("data")));
    return env;
}

// Registers the folder's control module the way run.sh does.
bool registerControl(const QTemporaryDir& dir)
{
    QProcess reg;
    reg.setProcessEnvironment(hostEnvironment(dir));
    reg.start(dir.filePath(QStringLiteral("gateway-host")),
              {QStringLiteral("--register"), dir.filePath(QStringLiteral("sms.so"))});
    return reg.waitForFinished(10000) && reg.exitStatus() == QProcess::NormalExit && reg.exitCode() == 0;
}

// A host folder of its own: the host application, the control module, and the given files.
bool makeHostFolder(const QTemporaryDir& dir, const QByteArray& settings, const QByteArray& space)
{
    for (const char* name : {"gateway-host", "sms.so"})
        if (!QFile::copy(QStringLiteral(GW_BIN_DIR "/") + QLatin1String(name),
                         dir.filePath(QLatin1String(name))))
            return false;
    QFile::setPermissions(dir.filePath(QStringLiteral("gateway-host")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile ini(dir.filePath(QStringLiteral("gateway-host.ini")));
    QFile sim(dir.filePath(QStringLiteral("simulation.txt")));
    return ini.open(QIODevice::WriteOnly) && ini.write(settings) == settings.size() &&
           sim.open(QIODevice::WriteOnly) && sim.write(space) == space.size() && registerControl(dir);
}

void startHost(QProcess& host, const QTemporaryDir& dir)
{
    host.setProcessEnvironment(hostEnvironment(dir));
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(dir.filePath(QStringLiteral("gateway-host")), {});
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The status page of the gateway listening on the port, or nothing.
QByteArray fetchPage(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000)) return {};
    socket.write("GET / HTTP/1.0\r\n\r\n");
    QByteArray page;
    while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(2000))
        page += socket.readAll();
    return page + socket.readAll();
}

} // namespace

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
    QVERIFY(registerControl(dir));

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
    startHost(host, dir);
    QVERIFY2(host.waitForStarted(10000), qPrintable(host.errorString()));

    QTRY_VERIFY_WITH_TIMEOUT(sim.transmissions().contains("ATD*111#;\r\n"), 60000);
    QCOMPARE(sim.transmissions().mid(0, 3), (QList<QByteArray>{"\x1b\r", "AT\r\n", "AT+CMGF=1\r\n"}));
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

// Two hosts, each with its own simulation server, one the gateway's server and one its client, all
// items on: a value that changes on the client's server is written into the same row's item on
// the other server, which its status page then shows.
void TestHost::twoHostsMirrorAValue()
{
    const quint16 port = freePort();
    QTemporaryDir serverDir;
    QTemporaryDir clientDir;
    QVERIFY(makeHostFolder(serverDir,
                           "[SERVER]\nlast=Simulator.OPC.1\nrecv=200\nen=1\n[TCP]\nport=" +
                               QByteArray::number(port) + "\nall=1\nmode=1\nhttp=1\nen=1\n",
                           "Mirror real rw const value=0\nSource real r const value=5\n"));
    QVERIFY(makeHostFolder(clientDir,
                           "[SERVER]\nlast=Simulator.OPC.1\nrecv=200\nen=1\n[TCP]\nport=" +
                               QByteArray::number(port) + "\nall=1\nmode=0\nserver=127.0.0.1\nen=1\n",
                           "Mirror real r script value=0 +2=777 +4=778 +6=779 repeat=6\n"
                           "Source real r const value=5\n"));
    QProcess server;
    startHost(server, serverDir);
    QVERIFY2(server.waitForStarted(10000), qPrintable(server.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(fetchPage(port).contains("Mirror"), 30000);
    QProcess client;
    startHost(client, clientDir);
    QVERIFY2(client.waitForStarted(10000), qPrintable(client.errorString()));

    QTRY_VERIFY_WITH_TIMEOUT(QRegularExpression(QStringLiteral("Mirror</TD><TD>77[789]<"))
                                 .match(QString::fromLatin1(fetchPage(port)))
                                 .hasMatch(),
                             30000);

    client.terminate();
    server.terminate();
    QVERIFY(client.waitForFinished(5000));
    QVERIFY(server.waitForFinished(5000));
}

// A second host on a folder another one holds does not start its control; stopped, it says that
// nothing is saved and why, instead of claiming to save, and the first one's files stay as they are.
void TestHost::aRefusedHostSaysWhyNothingIsSaved()
{
    QTemporaryDir dir;
    QVERIFY(makeHostFolder(dir, "[SERVER]\nlast=Simulator.OPC.1\nen=1\n", "Boiler real r const value=5\n"));
    QProcess first;
    startHost(first, dir);
    QVERIFY2(first.waitForStarted(10000), qPrintable(first.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(QStringLiteral("gateway.lock"))), 30000);

    QProcess second;
    startHost(second, dir);
    QVERIFY2(second.waitForStarted(10000), qPrintable(second.errorString()));
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT(
        (said += second.readAll()).contains("pid " + QByteArray::number(first.processId())), 30000);
    second.terminate();
    QVERIFY(second.waitForFinished(5000));
    said += second.readAll();
    QVERIFY2(!said.contains("saving the control's settings"), said.constData());
    QVERIFY2(said.contains("Stopping: nothing is saved: "), said.constData());
    const QByteArray why = said.mid(said.indexOf("Stopping: nothing is saved: "));
    QVERIFY2(why.contains("pid " + QByteArray::number(first.processId())), why.constData());

    first.terminate();
    QVERIFY(first.waitForFinished(5000));
    QVERIFY2(first.readAll().contains("Stopping: saving the control's settings."), "the first host saved");
}

void TestHost::bothProgramsTellTheirVersion_data()
{
    QTest::addColumn<QString>("program");
    QTest::newRow("host") << "gateway-host";
    QTest::newRow("service") << "gateway-service";
}

// --version prints the project's version as the build has it.
void TestHost::bothProgramsTellTheirVersion()
{
    QFETCH(QString, program);
    QFile cmake(QStringLiteral(GW_SOURCE_DIR "/CMakeLists.txt"));
    QVERIFY(cmake.open(QIODevice::ReadOnly));
    const QRegularExpressionMatch project =
        QRegularExpression(QStringLiteral("project\\(\\w+ VERSION ([0-9.]+)"))
            .match(QString::fromUtf8(cmake.readAll()));
    QVERIFY(project.hasMatch());
    QProcess run;
    run.start(QStringLiteral(GW_BIN_DIR "/") + program, {QStringLiteral("--version")});
    QVERIFY(run.waitForFinished(10000));
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(QString::fromUtf8(run.readAllStandardOutput()).trimmed(),
             program + QLatin1Char(' ') + project.captured(1));
}

QTEST_GUILESS_MAIN(TestHost)
#include "tst_host.moc"
