// Debian's Chromium, driven by puppeteer-core, against the gateway service with the web view on:
// with the demo (the simulation server) a value changes without a reload, the items filter, the
// login works and the screenshot is kept as a test artifact; with acknowledgments on, the button of an
// acknowledged channel goes at once; connected to the node-opcua test peer an item's value changes live.
// Skips with the reason when Chromium, Node.js or a package is missing.
#include "settings/scramble.h"
#include "support/uapeer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class TestWebBrowser : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void demoInChromium();
    void acknowledgmentTakesTheButton();
    void opcUaPeerInChromium();

private:
    // Runs the service on a copy of the demo's settings (its OPC server swapped for server when
    // given, and extra settings added) with the web view on a free port; false when it does not listen.
    bool startService(const QString& server = {}, const QByteArray& extra = {});
    // Runs a script of tests/support/webview-browser with the page's address and Chromium first;
    // fails with its output unless it ends well.
    void runScript(const QString& script, const QStringList& arguments);

    QString m_chromium;
    QString m_node;
    std::unique_ptr<QTemporaryDir> m_config;
    QProcess m_service;
    quint16 m_port = 0;
};

namespace {

const QString ScriptFolder = QStringLiteral(GW_SOURCE_DIR "/tests/support/webview-browser");

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

} // namespace

void TestWebBrowser::init()
{
    m_config = std::make_unique<QTemporaryDir>();
    m_chromium = QString::fromLocal8Bit(qgetenv("CHROMIUM"));
    if (m_chromium.isEmpty()) m_chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (m_chromium.isEmpty()) QSKIP("Chromium is missing (scripts/deps.sh installs Debian's chromium)");
    m_node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (m_node.isEmpty()) QSKIP("Node.js is missing");
    if (!QFile::exists(ScriptFolder + QStringLiteral("/node_modules/puppeteer-core/package.json")))
        QSKIP("puppeteer-core is not installed in tests/support/webview-browser (run scripts/deps.sh)");
}

bool TestWebBrowser::startService(const QString& server, const QByteArray& extra)
{
    if (!m_config->isValid()) return false;
    QFile demo(QStringLiteral(GW_SOURCE_DIR "/assets/demo/gateway-host.ini"));
    if (!demo.open(QIODevice::ReadOnly)) return false;
    QByteArray settings = demo.readAll();
    if (server.isEmpty()) {
        const QString channels = m_config->filePath(QStringLiteral("channels.ini"));
        if (!QFile::copy(QStringLiteral(GW_SOURCE_DIR "/assets/demo/channels.ini"), channels)) return false;
    } else {
        settings.replace("last=Simulator.OPC.1", "last=" + server.toUtf8());
    }
    m_port = freePort();
    settings += "[WEB]\r\nport=" + QByteArray::number(m_port) +
                "\r\nbind=127.0.0.1\r\nuser=operator\r\npassword=" + ScramblePin(QByteArray("web-secret")) +
                "\r\nen=1\r\n" + extra;
    QFile ini(m_config->filePath(QStringLiteral("gateway-host.ini")));
    if (!ini.open(QIODevice::WriteOnly) || ini.write(settings) != settings.size()) return false;
    ini.close();
    ini.setPermissions(QFile::ReadOwner | QFile::WriteOwner);

    m_service.setProcessChannelMode(QProcess::MergedChannels);
    m_service.start(QStringLiteral(GW_BIN_DIR "/gateway-service"),
                    {QStringLiteral("--config"), m_config->path()});
    if (!m_service.waitForStarted(20000)) return false;
    const auto listens = [this] {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        return probe.waitForConnected(500);
    };
    return QTest::qWaitFor([&] { return m_service.state() == QProcess::NotRunning || listens(); }, 60000) &&
           m_service.state() == QProcess::Running;
}

void TestWebBrowser::runScript(const QString& script, const QStringList& arguments)
{
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.setWorkingDirectory(ScriptFolder);
    check.start(m_node, QStringList{script, QStringLiteral("http://127.0.0.1:%1").arg(m_port), m_chromium} +
                            arguments);
    QVERIFY(check.waitForStarted(20000));
    const bool finished = check.waitForFinished(240000);
    const QByteArray out = check.readAll();
    qInfo().noquote() << out;
    m_service.terminate();
    m_service.waitForFinished(20000);
    QVERIFY2(finished, "the browser check did not finish");
    QVERIFY2(check.exitCode() == 0, out.constData());
}

void TestWebBrowser::demoInChromium()
{
    QVERIFY2(startService(), m_service.readAll().constData());
    const QString artifacts = QStringLiteral(GW_BIN_DIR "/../test-artifacts");
    QDir().mkpath(artifacts);
    const QString shot = QDir(artifacts).absoluteFilePath(QStringLiteral("webview.png"));
    QFile::remove(shot);
    runScript(QStringLiteral("check.js"),
              {shot, QStringLiteral("operator"), QStringLiteral("web-secret"), QStringLiteral("Boiler")});
    QVERIFY(QFile::exists(shot));
}

void TestWebBrowser::acknowledgmentTakesTheButton()
{
    QVERIFY2(startService({}, "[ACK]\r\nen=1\r\n"), m_service.readAll().constData());
    runScript(QStringLiteral("ackbutton.js"), {QStringLiteral("operator"), QStringLiteral("web-secret")});
}

void TestWebBrowser::opcUaPeerInChromium()
{
    UaPeer peer;
    UAPEER_START(peer);
    QVERIFY2(startService(peer.url()), m_service.readAll().constData());
    // A sine that moves every second on the peer.
    runScript(QStringLiteral("liveitem.js"), {QStringLiteral("ns=1;s=Demo.Boiler.Temperature")});
}

QTEST_GUILESS_MAIN(TestWebBrowser)
#include "tst_webbrowser.moc"
