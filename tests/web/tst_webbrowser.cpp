// Debian's Chromium, driven by puppeteer-core, against the gateway service running the demo (the
// simulation server) with the web view on: a value changes without a reload, the items filter, the
// login works; the screenshot is kept as a test artifact. Skips with the reason when a part is missing.
#include "settings/scramble.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

class TestWebBrowser : public QObject
{
    Q_OBJECT
private slots:
    void demoInChromium();
};

namespace {

quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

bool copy(const QString& from, const QString& to)
{
    QFile::remove(to);
    return QFile::copy(from, to);
}

} // namespace

void TestWebBrowser::demoInChromium()
{
    QString chromium = QString::fromLocal8Bit(qgetenv("CHROMIUM"));
    if (chromium.isEmpty()) chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty()) QSKIP("Chromium is missing (scripts/deps.sh installs Debian's chromium)");
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) QSKIP("Node.js is missing");
    const QString folder = QStringLiteral(GW_SOURCE_DIR "/tests/support/webview-browser");
    if (!QFile::exists(folder + QStringLiteral("/node_modules/puppeteer-core/package.json")))
        QSKIP("puppeteer-core is not installed in tests/support/webview-browser (run scripts/deps.sh)");

    QTemporaryDir config;
    QVERIFY(config.isValid());
    QVERIFY(copy(QStringLiteral(GW_SOURCE_DIR "/assets/demo/channels.ini"),
                 config.filePath(QStringLiteral("channels.ini"))));
    const QString ini = config.filePath(QStringLiteral("gateway-host.ini"));
    QVERIFY(copy(QStringLiteral(GW_SOURCE_DIR "/assets/demo/gateway-host.ini"), ini));
    QFile::setPermissions(ini, QFile::ReadOwner | QFile::WriteOwner);
    const quint16 port = freePort();
    QVERIFY(port != 0);
    {
        QFile f(ini);
        QVERIFY(f.open(QIODevice::Append));
        f.write("[WEB]\r\nport=" + QByteArray::number(port) +
                "\r\nbind=127.0.0.1\r\nuser=operator\r\npassword=" + ScramblePin(QByteArray("web-secret")) +
                "\r\nen=1\r\n");
    }

    QProcess service;
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.start(QStringLiteral(GW_BIN_DIR "/gateway-service"), {QStringLiteral("--config"), config.path()});
    QVERIFY2(service.waitForStarted(20000), qPrintable(service.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(500);
        }(),
        60000);

    const QString artifacts = QStringLiteral(GW_BIN_DIR "/../test-artifacts");
    QDir().mkpath(artifacts);
    const QString shot = QDir(artifacts).absoluteFilePath(QStringLiteral("webview.png"));
    QFile::remove(shot);
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.setWorkingDirectory(folder);
    check.start(node,
                {QStringLiteral("check.js"), QStringLiteral("http://127.0.0.1:%1").arg(port), chromium, shot,
                 QStringLiteral("operator"), QStringLiteral("web-secret"), QStringLiteral("Boiler")});
    QVERIFY(check.waitForStarted(20000));
    const bool finished = check.waitForFinished(240000);
    const QByteArray out = check.readAll();
    qInfo().noquote() << out;
    service.terminate();
    service.waitForFinished(20000);
    QVERIFY2(finished, "the browser check did not finish");
    QVERIFY2(check.exitCode() == 0, out.constData());
    QVERIFY(QFile::exists(shot));
}

QTEST_GUILESS_MAIN(TestWebBrowser)
#include "tst_webbrowser.moc"
