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
// Seconds a stop may take before the process ends regardless of what it is waiting for.
constexpr unsigned kStopGraceSeconds = 4;

using SaveFn = void (*)(QWidget*);
SaveFn g_save = nullptr;
QWidget* g_control = nullptr;
bool g_stopping = false;

void onQuitSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_quitPipe[1], &c, 1);
}

void onStopOverdue(int)
{
    ::_exit(0);
}

// Ctrl-C or a service stop saves the control's settings and channels at once, then ends every
// running event loop (a dialog's included), so the control closes like on a window close. A stop
// that still hangs ends the process after a few seconds: the settings are already on disk.
void quitOnSignals(QApplication& app)
{
    if (::pipe(g_quitPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(g_quitPipe[0], &c, 1);
        if (g_stopping) return;
        g_stopping = true;
        std::fprintf(stderr, "Stopping: saving the control's settings.\n");
        struct sigaction overdue = {};
        overdue.sa_handler = onStopOverdue;
        sigemptyset(&overdue.sa_mask);
        sigaction(SIGALRM, &overdue, nullptr);
        ::alarm(kStopGraceSeconds);
        if (g_save && g_control) g_save(g_control);
        QApplication::exit(0);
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
    g_save = reinterpret_cast<SaveFn>(module.resolve("sms_SaveControl"));
    if (!create) {
        const QString text = QStringLiteral("Cannot load the control module: %1").arg(module.errorString());
        std::fprintf(stderr, "%s\n", qPrintable(text));
        if (!offscreen) QMessageBox::critical(nullptr, QStringLiteral("gateway-host"), text);
        return 1;
    }

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("SCADA host - OPC GSM gateway"));
    QWidget* control = create(&window);
    g_control = control;
    window.setCentralWidget(control);
    window.resize(760, 480);
    window.show();
    // A stop asked for while the control was being created ends here instead of starting the loop.
    const int rc = g_stopping ? 0 : app.exec();
    g_control = nullptr;
    delete control; // closes the control while the window still stands: it saves on the way out
    return rc;
}
