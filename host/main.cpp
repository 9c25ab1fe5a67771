// The container application: a main window that loads the gateway control module and embeds it.
#include <QApplication>
#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {
int g_quitPipe[2] = {-1, -1};

void onQuitSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_quitPipe[1], &c, 1);
}

// Ctrl-C or a service stop ends the event loop normally, so the control closes and saves its
// settings and channels like on a window close.
void quitOnSignals(QApplication& app)
{
    if (::pipe(g_quitPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(g_quitPipe[0], &c, 1);
        std::fprintf(stderr, "Stopping: saving the control's settings.\n");
        QApplication::quit();
    });
    struct sigaction sa = {};
    sa.sa_handler = onQuitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}
} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("gateway.debug=false"));
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("gateway-host"));
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    quitOnSignals(app);

    QLibrary module(QDir(QApplication::applicationDirPath()).filePath(QStringLiteral("sms")));
    using CreateFn = QWidget* (*)(QWidget*);
    auto create = reinterpret_cast<CreateFn>(module.resolve("sms_CreateControl"));
    if (!create) {
        const QString text = QStringLiteral("Cannot load the control module: %1").arg(module.errorString());
        std::fprintf(stderr, "%s\n", qPrintable(text));
        if (!offscreen) QMessageBox::critical(nullptr, QStringLiteral("gateway-host"), text);
        return 1;
    }

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("SCADA host - OPC GSM gateway"));
    QWidget* control = create(&window);
    window.setCentralWidget(control);
    window.resize(760, 480);
    window.show();
    const int rc = app.exec();
    delete control; // closes the control while the window still stands: it saves on the way out
    return rc;
}
