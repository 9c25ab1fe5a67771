// gateway-service: the gateway engine as a systemd service, with no screen.
#include "common/applog.h"
#include "service/configfolder.h"
#include "service/gatewayservice.h"
#include "service/journallog.h"
#include "service/servicenotifier.h"
#include "service/stopsignals.h"
#include "settings/webpassword.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gateway-service"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GW_VERSION));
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
    parser.addOption(configOption);
    parser.addOption(settingsOption);
    parser.addOption(webPasswordOption);
    parser.process(app);

    QString error;
    const std::optional<ConfigFolder> config =
        ConfigFolder::resolve(parser.value(configOption), parser.value(settingsOption), &error);
    if (!config) {
        qCCritical(lcGateway).noquote() << error;
        return 1;
    }
    if (parser.isSet(webPasswordOption)) return webpassword::runCommand(config->settingsPath);
    ServiceNotifier notifier;
    GatewayService service(*config, notifier);
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &service, [&service] { service.stop(); });
    QObject::connect(&service, &GatewayService::stopped, &app, [] { QCoreApplication::exit(0); });
    if (!service.start(&error)) {
        qCCritical(lcGateway).noquote() << error;
        return 1;
    }
    return app.exec();
}
