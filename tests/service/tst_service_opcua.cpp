// gateway-service against the node-opcua test peer: a server whose certificate the service's folder does
// not trust yet is refused once per attempt, with advice naming the service's own --trust on that
// folder; the service's --endpoints lists what the server offers, and its --trust makes the next
// attempt connect.
#include "engine/gatewaysettings.h"
#include "opc/ua/uapki.h"
#include "support/servicerun.h"
#include "support/uapeer.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr int kTimeout = 90000;

// Runs gateway-service with the arguments given and waits for its end; its exit code and output.
struct ToolRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

ToolRun runTool(const QStringList& arguments)
{
    QProcess tool;
    tool.start(QStringLiteral(GW_BIN_DIR "/gateway-service"), arguments);
    ToolRun run;
    if (!tool.waitForFinished(60000)) {
        tool.kill();
        tool.waitForFinished();
        return run;
    }
    run.exitCode = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    run.out = QString::fromUtf8(tool.readAllStandardOutput());
    run.err = QString::fromUtf8(tool.readAllStandardError());
    return run;
}

} // namespace

class TestServiceOpcUa : public QObject
{
    Q_OBJECT
private slots:
    void untrustedServerIsAdvisedWithTheServicesOwnTrust();
};

void TestServiceOpcUa::untrustedServerIsAdvisedWithTheServicesOwnTrust()
{
    UaPeer peer;
    UAPEER_START(peer);
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/service folder XXXXXX"));
    QVERIFY(dir.isValid());
    const QString folder = dir.path();

    // The peer's None endpoint has the password encrypted with its certificate.
    GatewaySettings s;
    s.server = peer.url();
    s.opcOn = true;
    s.serverUser = QStringLiteral("operator");
    s.serverPassword = QStringLiteral("opc-secret");
    s.serverCheckHost = QStringLiteral("0");
    QString error;
    QVERIFY2(s.save(folder + QStringLiteral("/gateway-host.ini"), &error), qPrintable(error));

    const ToolRun listed = runTool({QStringLiteral("--config"), folder, QStringLiteral("--endpoints"), peer.url()});
    QCOMPARE(listed.exitCode, 0);
    QVERIFY2(listed.out.contains(QStringLiteral("1. None (security level")), qPrintable(listed.out + listed.err));
    const QRegularExpression print(QStringLiteral("server certificate: ([0-9a-f]{40})"));
    const QRegularExpressionMatch found = print.match(listed.out);
    QVERIFY2(found.hasMatch(), qPrintable(listed.out));
    const QString thumbprint = found.captured(1);

    NotifySocket notify;
    ServiceProcess service(folder);
    service.start(&notify);
    const QString advice = QStringLiteral("gateway-service --config '%1/' --trust %2").arg(folder, thumbprint);
    QTRY_VERIFY_WITH_TIMEOUT(service.log().contains(advice), kTimeout);
    // Each attempt is told once.
    const QStringList refused = service.log().split(QLatin1Char('\n')).filter(QStringLiteral("BadCertificateUntrusted"));
    QCOMPARE(refused.filter(QStringLiteral("next attempt in 1 s")).size(), 1);

    const ToolRun trusted = runTool({QStringLiteral("--config"), folder, QStringLiteral("--trust"), thumbprint});
    QCOMPARE(trusted.exitCode, 0);
    QVERIFY2(trusted.out.contains(QStringLiteral("is trusted now")), qPrintable(trusted.out + trusted.err));
    QVERIFY(QFile::exists(folder + QStringLiteral("/pki/trusted/certs/") + thumbprint + QStringLiteral(".der")));
    QTRY_VERIFY_WITH_TIMEOUT(service.log().contains(QStringLiteral("OPC browse finished")), kTimeout);

    // A thumbprint that was never refused.
    const ToolRun unknown =
        runTool({QStringLiteral("--config"), folder, QStringLiteral("--trust"), QString(40, QLatin1Char('0'))});
    QCOMPARE(unknown.exitCode, 1);
    service.signal(SIGTERM);
    QVERIFY(service.process().waitForFinished(30000));
}

QTEST_GUILESS_MAIN(TestServiceOpcUa)
#include "tst_service_opcua.moc"
