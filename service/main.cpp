// gateway-service: the gateway engine as a systemd service, with no screen.
#include "common/applog.h"
#include "service/configfolder.h"
#include "service/gatewayservice.h"
#include "service/journallog.h"
#include "service/servicenotifier.h"
#include "service/stopsignals.h"
#include "opc/ua/uatools.h"
#include "settings/webpassword.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

namespace {

// --trust and --endpoints: the OPC UA jobs on the folder's certificate store, then exit.
int runOpcTool(const QString& folder, const QString& thumbprint, const QString& url)
{
    QString text;
    bool done = false;
    // A thumbprint takes precedence when both options are given; trusting needs the folder to
    // exist and works on its pki subfolder.
    if (!thumbprint.isEmpty()) {
        if (!QDir(folder).exists()) {
            std::fprintf(stderr, "the folder %s does not exist\n", qPrintable(QDir(folder).absolutePath()));
            return 1;
        }
        done = uaTrustServer(UaPki(QDir(folder).absoluteFilePath(QStringLiteral("pki"))), thumbprint, &text);
        text += QLatin1Char('\n');
    } else {
        done = uaDescribeEndpoints(url, 15000, &text);
        if (!done) text += QLatin1Char('\n');
    }
    // Success goes to stdout with exit code 0, and failure to stderr with exit code 1.
    std::fputs(qPrintable(text), done ? stdout : stderr);
    return done ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gateway-service"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GW_VERSION));
    // The handler is installed before parsing, so every later log line goes through it.
    journallog::install();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("OPC to GSM gateway as a service"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption configOption(
        QStringLiteral("config"), QStringLiteral("The folder with the settings, channel file and outbox."),
        QStringLiteral("dir"), QDir::currentPath());
    const QCommandLineOption settingsOption(
        QStringLiteral("settings"),
        QStringLiteral("The settings file in that folder (default: its one *.ini besides channels.ini)."),
        QStringLiteral("file"));
    const QCommandLineOption webPasswordOption(
        QStringLiteral("web-password"),
        QStringLiteral(
            "Ask twice for the web view's password, keep its salted hash in the settings file and exit."));
    const QCommandLineOption trustOption(
        QStringLiteral("trust"),
        QStringLiteral("Trust the OPC UA server certificate refused with this thumbprint (in the folder's "
                       "pki/) and exit."),
        QStringLiteral("thumbprint"));
    const QCommandLineOption endpointsOption(
        QStringLiteral("endpoints"),
        QStringLiteral("List the endpoints an OPC UA server offers (opc.tcp://host:port) and exit."),
        QStringLiteral("url"));
    parser.addOption(configOption);
    parser.addOption(settingsOption);
    parser.addOption(webPasswordOption);
    parser.addOption(trustOption);
    parser.addOption(endpointsOption);
    // process() handles --help, --version and unknown options itself, before any job runs.
    parser.process(app);
    // The OPC UA tools run before the folder is resolved, so they need no settings file and ignore
    // --settings.
    if (parser.isSet(trustOption) || parser.isSet(endpointsOption))
        return runOpcTool(parser.value(configOption), parser.value(trustOption), parser.value(endpointsOption));

    QString error;
    const std::optional<ConfigFolder> config =
        ConfigFolder::resolve(parser.value(configOption), parser.value(settingsOption), &error);
    // A missing folder or several settings files end the process with code 1, and the reason is
    // logged.
    if (!config) {
        qCCritical(lcGateway).noquote() << error;
        return 1;
    }
    // --web-password only needs the resolved settings path; the service is never built.
    if (parser.isSet(webPasswordOption)) return webpassword::runCommand(config->settingsPath);
    ServiceNotifier notifier;
    GatewayService service(*config, notifier);
    StopSignals stopSignals;
    // A stop request runs stop(), whose stopped signal ends the event loop with code 0.
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &service, [&service] { service.stop(); });
    QObject::connect(&service, &GatewayService::stopped, &app, [] { QCoreApplication::exit(0); });
    // On failure the service is destroyed on return, and its stop() then does nothing because no
    // lock is held.
    if (!service.start(&error)) {
        qCCritical(lcGateway).noquote() << error;
        return 1;
    }
    return app.exec();
}
