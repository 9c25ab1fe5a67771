// The container application: finds the gateway control through its registration record, loads its
// module, creates it through the class factory, embeds it, logs its events, and keeps its document.
#include "automation/automationids.h"
#include "automation/com.h"
#include "automation/document.h"
#include "automation/registry.h"
#include "automation/typelib.h"
#include "common/applog.h"
#include "common/folderlock.h"
#include "opc/ua/uapki.h"
#include "opc/ua/uatools.h"
#include "settings/webpassword.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QLoggingCategory>
#include <QMainWindow>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <unistd.h>

namespace {
int g_quitPipe[2] = {-1, -1};
// Seconds a stop may take before the process ends regardless of what it is waiting for.
constexpr unsigned kStopGraceSeconds = 4;

std::function<void()> g_saveNow;
bool g_stopping = false;

// Why this host saves nothing, or nothing when it saves: a control that did not start on this
// folder (another gateway holds it, or it cannot be written) leaves the folder's files alone.
QString nothingSaved()
{
    const FolderLock folder(QCoreApplication::applicationDirPath());
    if (folder.isLocked() || folder.holderPid() == QCoreApplication::applicationPid()) return {};
    return folder.error();
}

void onQuitSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_quitPipe[1], &c, 1);
}

void onStopOverdue(int)
{
    ::_exit(0);
}

// Ctrl-C or a service stop saves the control's settings, channels and the document at once, then
// ends every running event loop (a dialog's included), so the control closes like on a window
// close. A stop that still hangs ends the process after a few seconds: everything is on disk.
void quitOnSignals(QApplication& app)
{
    if (::pipe(g_quitPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_quitPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(g_quitPipe[0], &c, 1);
        if (g_stopping) return;
        g_stopping = true;
        const QString why = nothingSaved();
        if (why.isEmpty())
            std::fprintf(stderr, "Stopping: saving the control's settings.\n");
        else
            std::fprintf(stderr, "Stopping: nothing is saved: %s\n", qPrintable(why));
        struct sigaction overdue = {};
        overdue.sa_handler = onStopOverdue;
        sigemptyset(&overdue.sa_mask);
        sigaction(SIGALRM, &overdue, nullptr);
        ::alarm(kStopGraceSeconds);
        if (g_saveNow) g_saveNow();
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

// The host's event sink: every event of the control is logged at debug level.
class LoggingSink final : public com::IDispatch
{
public:
    explicit LoggingSink(std::optional<TypeLibrary> lib) : m_lib(std::move(lib)) {}
    com::HRESULT QueryInterface(const QUuid& iid, void** out) override
    {
        if (!out) return com::E_POINTER;
        *out = nullptr;
        if (iid != com::IID_IUnknown && iid != com::IID_IDispatch && iid != smsf::DIID_IKvDelCtlEvents)
            return com::E_NOINTERFACE;
        *out = static_cast<com::IDispatch*>(this);
        AddRef();
        return com::S_OK;
    }
    // Lives on main's stack, after every reference the control holds.
    std::uint32_t AddRef() override { return ++m_refs; }
    std::uint32_t Release() override { return --m_refs; }
    com::HRESULT GetIDsOfNames(const QString&, com::DispId*) override { return com::E_NOTIMPL; }
    com::HRESULT Invoke(com::DispId id, com::InvokeKind, QVariantList& args, QVariant*) override
    {
        const TypeLibrary::Event* e = m_lib ? m_lib->event(QStringLiteral("IKvDelCtlEvents"), id) : nullptr;
        qCDebug(lcGateway).noquote() << "control event" << (e ? e->name : QString::number(id)) << args;
        return com::S_OK;
    }

private:
    std::optional<TypeLibrary> m_lib;
    std::uint32_t m_refs = 0;
};

int fail(bool offscreen, const QString& text)
{
    std::fprintf(stderr, "%s\n", qPrintable(text));
    if (!offscreen) QMessageBox::critical(nullptr, QStringLiteral("gateway-host"), text);
    return 1;
}

QString registerHint()
{
    return QStringLiteral("Register the control with: %1 --register %2")
        .arg(QApplication::applicationFilePath(),
             QDir(QApplication::applicationDirPath()).filePath(QStringLiteral("sms.so")));
}

// Runs the module's DllRegisterServer or DllUnregisterServer.
int selfRegister(const QString& modulePath, bool add)
{
    QLibrary module(QFileInfo(modulePath).absoluteFilePath());
    const char* entry = add ? "DllRegisterServer" : "DllUnregisterServer";
    auto fn = reinterpret_cast<com::RegisterServerFn>(module.resolve(entry));
    if (!fn) {
        std::fprintf(stderr, "Cannot load %s: %s\n", qPrintable(modulePath),
                     qPrintable(module.errorString()));
        return 1;
    }
    const com::HRESULT hr = fn();
    if (com::failed(hr)) {
        std::fprintf(stderr, "%s of %s failed: 0x%08X\n", entry, qPrintable(modulePath), unsigned(hr));
        return 1;
    }
    std::printf("%s %s in %s\n", add ? "Registered" : "Unregistered", qPrintable(modulePath),
                qPrintable(controlRegistry::folder()));
    return 0;
}

bool saveDocument(com::IPersistStreamInit* persist, const QString& path)
{
    ContainerDocument doc;
    QString error;
    if (com::failed(persist->GetClassID(&doc.classId)) || com::failed(persist->Save(&doc.state)) ||
        !doc.save(path, &error)) {
        std::fprintf(stderr, "Cannot save the document %s: %s\n", qPrintable(path), qPrintable(error));
        return false;
    }
    return true;
}

// The command line: the control to embed, or one job that needs no window.
struct Options
{
    QString control;
    QString registerModule;
    QString unregisterModule;
    bool typelib = false;
    QString trust;
    QString endpoints;
    bool webPassword = false;
};

Options parseOptions(const QCoreApplication& app)
{
    QCommandLineParser args;
    args.setApplicationDescription(QStringLiteral("Container of the OPC - GSM gateway control"));
    args.addHelpOption();
    args.addVersionOption();
    const QCommandLineOption control(QStringLiteral("control"),
                                     QStringLiteral("The control to embed: ProgID or class id."),
                                     QStringLiteral("id"), smsf::progId);
    const QCommandLineOption registerModule(QStringLiteral("register"),
                                            QStringLiteral("Register the control module and exit."),
                                            QStringLiteral("module"));
    const QCommandLineOption unregisterModule(QStringLiteral("unregister"),
                                              QStringLiteral("Unregister the control module and exit."),
                                              QStringLiteral("module"));
    const QCommandLineOption typelib(QStringLiteral("typelib"),
                                     QStringLiteral("Print the control's type description and exit."));
    const QCommandLineOption trust(
        QStringLiteral("trust"),
        QStringLiteral("Trust the OPC UA server certificate refused with this thumbprint and exit."),
        QStringLiteral("thumbprint"));
    const QCommandLineOption endpoints(
        QStringLiteral("endpoints"),
        QStringLiteral("List the endpoints an OPC UA server offers (opc.tcp://host:port) and exit."),
        QStringLiteral("url"));
    const QCommandLineOption webPassword(
        QStringLiteral("web-password"),
        QStringLiteral("Ask twice for the web view's password, keep its salted hash in the settings file "
                       "beside this program and exit."));
    args.addOptions({control, registerModule, unregisterModule, typelib, trust, endpoints, webPassword});
    args.process(app);
    return {args.value(control),    args.value(registerModule), args.value(unregisterModule),
            args.isSet(typelib),    args.value(trust),          args.value(endpoints),
            args.isSet(webPassword)};
}

bool needsNoWindow(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg.startsWith("--register") || arg.startsWith("--unregister") || arg == "--typelib" ||
            arg.startsWith("--trust") || arg.startsWith("--endpoints") || arg == "--web-password" ||
            arg == "--help" || arg == "-h" || arg == "--version" || arg == "-v")
            return true;
    }
    return false;
}

// The control's record and its loaded module; a message saying what is missing and how to fix it.
struct FoundControl
{
    std::optional<ControlRecord> record;
    com::GetClassObjectFn getClassObject = nullptr;
    QString problem;
};

FoundControl findControl(const QString& wanted, QLibrary& module)
{
    FoundControl found;
    found.record = controlRegistry::find(wanted);
    if (!found.record) {
        found.problem = QStringLiteral("The control %1 is not registered: there is no record of it in %2. %3")
                            .arg(wanted, controlRegistry::folder(), registerHint());
        return found;
    }
    module.setFileName(found.record->modulePath);
    // The control's classes stay in use until the process ends.
    module.setLoadHints(QLibrary::PreventUnloadHint);
    found.getClassObject = reinterpret_cast<com::GetClassObjectFn>(module.resolve("DllGetClassObject"));
    if (!found.getClassObject)
        found.problem = QStringLiteral("The record of %1 names the module %2, which does not load: %3. %4")
                            .arg(wanted, found.record->modulePath, module.errorString(), registerHint());
    return found;
}

// The OPC UA certificate store beside the host, where the control keeps it.
UaPki hostPki()
{
    return UaPki(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pki")));
}

int trustCertificate(const QString& thumbprint)
{
    QString message;
    const bool trusted = uaTrustServer(hostPki(), thumbprint, &message);
    std::fprintf(trusted ? stdout : stderr, "%s\n", qPrintable(message));
    return trusted ? 0 : 1;
}

// Asks the server for its endpoints over an unsecured channel and prints them.
int listEndpoints(const QString& url)
{
    QString text;
    const bool listed = uaDescribeEndpoints(url, 15000, &text);
    std::fputs(qPrintable(listed ? text : text + QLatin1Char('\n')), listed ? stdout : stderr);
    return listed ? 0 : 1;
}

// Registration and the type description: no window, no display needed.
int runTool(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("gateway-host"));
    QCoreApplication::setApplicationVersion(QStringLiteral(GW_VERSION));
    const Options options = parseOptions(app);
    if (!options.registerModule.isEmpty()) return selfRegister(options.registerModule, true);
    if (!options.unregisterModule.isEmpty()) return selfRegister(options.unregisterModule, false);
    if (!options.trust.isEmpty()) return trustCertificate(options.trust);
    if (!options.endpoints.isEmpty()) return listEndpoints(options.endpoints);
    if (options.webPassword) {
        // The settings file the control reads: beside this program, named after it.
        const QFileInfo exe(QCoreApplication::applicationFilePath());
        return webpassword::runCommand(exe.absolutePath() + QLatin1Char('/') + exe.completeBaseName() +
                                       QStringLiteral(".ini"));
    }
    QLibrary module;
    const FoundControl found = findControl(options.control, module);
    if (!found.getClassObject) return fail(true, found.problem);
    QFile typelib(typeLibraryResource);
    if (!typelib.open(QIODevice::ReadOnly))
        return fail(true, QStringLiteral("%1 holds no type description").arg(found.record->modulePath));
    const QByteArray text = typelib.readAll();
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        QLoggingCategory::setFilterRules(QStringLiteral("gateway.debug=false"));
    if (needsNoWindow(argc, argv)) return runTool(argc, argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("gateway-host"));
    QApplication::setApplicationVersion(QStringLiteral(GW_VERSION));
    const bool offscreen = QGuiApplication::platformName() == QLatin1String("offscreen");
    const Options options = parseOptions(app);
    const QString wanted = options.control;
    QLibrary module;
    const FoundControl found = findControl(wanted, module);
    if (!found.getClassObject) return fail(offscreen, found.problem);
    const ControlRecord* record = &*found.record;
    quitOnSignals(app);
    LoggingSink sink(TypeLibrary::fromResource());
    com::Ptr<com::IDispatch> control;
    {
        com::Ptr<com::IClassFactory> factory;
        com::HRESULT hr = found.getClassObject(&record->classId, &com::IID_IClassFactory, factory.out());
        if (com::succeeded(hr)) hr = factory->CreateInstance(nullptr, com::IID_IDispatch, control.out());
        if (com::failed(hr))
            return fail(offscreen, QStringLiteral("%1 cannot create %2: 0x%3")
                                       .arg(record->modulePath, wanted)
                                       .arg(unsigned(hr), 8, 16, QLatin1Char('0')));
    }
    com::Ptr<com::IOleObject> ole;
    com::Ptr<com::IPersistStreamInit> persist;
    if (com::failed(control.query(com::IID_IOleObject, ole)) ||
        com::failed(control.query(com::IID_IPersistStreamInit, persist)))
        return fail(offscreen, QStringLiteral("%1 is not an embeddable control").arg(wanted));
    ole->SetClientSite({QApplication::applicationFilePath()});

    // The document beside the host: the control's class id and its streamed state.
    const QFileInfo exe(QApplication::applicationFilePath());
    const QString documentPath =
        exe.absolutePath() + QLatin1Char('/') + exe.completeBaseName() + QStringLiteral(".doc");
    QString error;
    const std::optional<ContainerDocument> doc =
        QFile::exists(documentPath) ? ContainerDocument::load(documentPath, &error) : std::nullopt;
    if (!error.isEmpty()) std::fprintf(stderr, "%s: a new control is made instead\n", qPrintable(error));
    com::HRESULT loaded = com::E_FAIL;
    if (doc && doc->classId == record->classId) {
        loaded = persist->Load(doc->state);
        if (com::failed(loaded))
            std::fprintf(stderr, "The document %s does not load into %s: a new control is made instead\n",
                         qPrintable(documentPath), qPrintable(wanted));
    }
    // A document this control cannot take is kept aside before the new one replaces it.
    if (com::failed(loaded) && QFile::exists(documentPath)) {
        const QString aside = documentPath + QStringLiteral(".damaged");
        QFile::remove(aside);
        QFile::rename(documentPath, aside);
    }
    if (com::failed(loaded) && com::failed(persist->InitNew()))
        return fail(offscreen, QStringLiteral("%1 does not initialise").arg(wanted));

    com::Ptr<com::IConnectionPointContainer> points;
    com::Ptr<com::IConnectionPoint> events;
    std::uint32_t cookie = 0;
    if (com::failed(control.query(com::IID_IConnectionPointContainer, points)) ||
        com::failed(points->FindConnectionPoint(smsf::DIID_IKvDelCtlEvents, events.receive())) ||
        com::failed(events->Advise(&sink, &cookie)))
        std::fprintf(stderr, "%s offers no events; going on without them\n", qPrintable(wanted));

    const bool saves = nothingSaved().isEmpty();
    g_saveNow = [&] {
        if (!saves) return;
        ole->SaveOwnFiles();
        saveDocument(persist.get(), documentPath);
    };

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("SCADA host - OPC GSM gateway"));
    window.setCentralWidget(ole->Embed(&window));
    window.resize(760, 480);
    window.show();
    // A stop asked for while the control was being created ends here instead of starting the loop.
    const int rc = g_stopping ? 0 : app.exec();
    g_saveNow = nullptr;
    if (saves) saveDocument(persist.get(), documentPath);
    // The last reference closes the control while the window still stands: it saves on the way out
    // and tells the sink, which stays connected for that.
    events.reset();
    points.reset();
    persist.reset();
    ole.reset();
    control.reset();
    return rc;
}
