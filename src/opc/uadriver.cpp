// The OPC UA driver: the native client on a thread of its own, seen by the component as a session.
#include "opc/uadriver.h"

#include "opc/opclog.h"
#include "opc/ua/uacertificatecheck.h"
#include "opc/uaworker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
#include <QNetworkInterface>
#include <QSet>
#include <QSysInfo>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>

namespace {

// The driver thread: the worker lives and dies on it.
class UaThread final : public QThread
{
public:
    // make runs on the driver thread, so the worker is created there and belongs to that thread.
    // made passes the pointer back to the constructing thread.
    std::function<UaWorker*()> make;
    std::promise<UaWorker*> made;

protected:
    void run() override
    {
        // The worker is owned inside run. It is destroyed on the driver thread once exec returns.
        std::unique_ptr<UaWorker> worker(make());
        // The promise is fulfilled before exec, so the waiting constructor can go on. Calls queued
        // to the worker are then served once the loop runs.
        made.set_value(worker.get());
        exec();
    }
};

// The component's view of one OPC UA session; every call is handed to the driver thread.
class UaOpcSession final : public OpcSession
{
public:
    // ownCertificate: where the gateway's certificate is and its thumbprint, told when the server
    // refuses the gateway; empty when the connect is not secured.
    UaOpcSession(const OpcSessionContext& context, const QString& url, UaSessionOptions options,
                 int requestTimeout, int maxReconnectDelay, const QString& ownCertificate)
        : OpcSession(context), m_url(url), m_requestTimeout(requestTimeout)
    {
        // The worker gets pointers to m_tree and m_shared. These are the same objects that status,
        // the browse calls and the destructor's ordering rely on.
        m_thread.make = [this, url, options, maxReconnectDelay, ownCertificate] {
            return new UaWorker(
                url, options, maxReconnectDelay, &m_tree, &m_shared,
                [this](int group, std::vector<OpcItemChange> changes) {
                    postDataChange(group, std::move(changes));
                },
                [this, ownCertificate](const QString& reason, bool lost) {
                    // lost means the connection is gone, and the reason gets the certificate hint.
                    // Otherwise the callback reports a reconnection.
                    if (lost)
                        postShutdown(withNotTrustedHint(reason, ownCertificate), true);
                    else
                        postReconnected();
                });
        };
        m_thread.setObjectName(QStringLiteral("OPC UA"));
        m_thread.start();
        // Blocks until run has made the worker, so m_worker is set before any other member call.
        m_worker = m_thread.made.get_future().get();
    }

    ~UaOpcSession() override
    {
        // Asks the worker to close and quit on its own thread. If it has not finished within 3 s,
        // the thread's loop is told to quit and the destructor waits without limit.
        QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->closeAndQuit(); });
        if (!m_thread.wait(3000)) {
            m_thread.quit();
            m_thread.wait();
        }
    }

    // Starts connecting on the driver thread; the component hears of the outcome.
    void open()
    {
        // Connecting is started apart from the constructor. The outcome reaches the component
        // later through the callbacks, as connectsLater says.
        QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->start(); });
    }

    bool connectsLater() const override { return true; }

    OpcServer::Status status() const override
    {
        // connected and vendor are read under the same lock that the worker's shared state
        // carries. The code is 1 when connected and 2 otherwise.
        std::lock_guard lock(m_shared.mutex);
        return {m_shared.connected ? 1 : 2, m_shared.vendor};
    }

    int addGroup(const QString&, int requestedRate, bool active, double, int& grantedRate) override
    {
        // Handles are numbered from 1 on the calling thread, before the worker hears of the group.
        // The granted rate simply echoes the requested one.
        const int handle = ++m_lastGroup;
        grantedRate = requestedRate;
        QMetaObject::invokeMethod(m_worker, [w = m_worker, handle, requestedRate, active] {
            w->addGroup(handle, requestedRate, active);
        });
        return handle;
    }

    int setGroupRate(int groupHandle, int requestedRate) override
    {
        // Returns the requested rate at once without waiting for the worker.
        QMetaObject::invokeMethod(m_worker, [w = m_worker, groupHandle, requestedRate] {
            w->setGroupRate(groupHandle, requestedRate);
        });
        return requestedRate;
    }

    void removeGroup(int groupHandle) override
    {
        QMetaObject::invokeMethod(m_worker, [w = m_worker, groupHandle] { w->removeGroup(groupHandle); });
    }

    int addItem(int groupHandle, const QString& itemId, const QString&, bool active,
                int clientHandle) override
    {
        // The item id is parsed on the caller's thread, so a malformed id throws at once and no
        // handle is used up.
        auto node = UaNodeId::fromString(itemId);
        if (!node)
            throw OpcError(
                QStringLiteral("\"%1\" is not an OPC UA node id (such as ns=2;s=Boiler.Temperature)")
                    .arg(itemId));
        const int handle = ++m_lastItem;
        QMetaObject::invokeMethod(m_worker,
                                  [w = m_worker, handle, groupHandle, n = *node, active, clientHandle] {
                                      w->addItem(handle, groupHandle, n, active, clientHandle);
                                  });
        return handle;
    }

    void write(int itemHandle, const QVariant& value) override
    {
        // Handles are checked only against the range numbered so far, 1 to m_lastItem.
        if (itemHandle < 1 || itemHandle > m_lastItem) throw OpcError(QStringLiteral("Unknown item handle"));
        // Booleans are sent as "1" or "0", the form uaVariantFromText takes for Boolean.
        const QString text = writeText(value);
        // The promise is shared so that it outlives this call if the wait below times out and the
        // worker answers later.
        auto done = std::make_shared<std::promise<QString>>();
        auto result = done->get_future();
        QMetaObject::invokeMethod(m_worker, [w = m_worker, itemHandle, text, done] {
            w->write(itemHandle, text, [done](const QString& error) { done->set_value(error); });
        });
        // The timeout is in milliseconds. The message rounds down to whole seconds, so 5000 shows
        // as 5 s and 1500 as 1 s.
        if (result.wait_for(std::chrono::milliseconds(m_requestTimeout)) != std::future_status::ready)
            throw OpcError(QStringLiteral("%1 did not answer the write within %2 s")
                               .arg(m_url)
                               .arg(m_requestTimeout / 1000));
        const QString error = result.get();
        // An empty error string from the worker means the write succeeded.
        if (!error.isEmpty()) throw OpcError(error);
    }

    void writeQueued(int itemHandle, const QVariant& value) override
    {
        if (itemHandle < 1 || itemHandle > m_lastItem) throw OpcError(QStringLiteral("Unknown item handle"));
        // This is fire-and-forget: no answer is awaited, and any failure is not reported to the
        // caller.
        QMetaObject::invokeMethod(m_worker, [w = m_worker, itemHandle, text = writeText(value)] {
            w->writeQueued(itemHandle, text);
        });
    }

    // Both go through level, which throws "Unknown branch" when the path cannot be found within
    // the request timeout.
    QStringList branches(const QStringList& path) const override { return level(path).branches; }
    QStringList leaves(const QStringList& path) const override { return level(path).leaves; }
    bool hasBranch(const QStringList& path, const QString& branch) const override
    {
        // Unlike level, hasBranch answers false for an unknown path instead of throwing.
        const auto found = m_tree.level(pathKey(path), m_requestTimeout);
        return found && found->branches.contains(branch);
    }
    QString itemId(const QStringList& path, const QString& leaf) const override
    {
        const UaLevel found = level(path);
        const auto it = found.leafIds.constFind(leaf);
        // The error names the dotted path. A path of Plant, Boiler with leaf Temp gives
        // "Plant.Boiler.Temp".
        if (it == found.leafIds.cend())
            throw OpcError(
                QStringLiteral("Unknown item \"%1\"").arg((path + QStringList{leaf}).join(QLatin1Char('.'))));
        return *it;
    }
    bool isListed(const QStringList& path) const override { return m_tree.isListed(pathKey(path)); }

private:
    // The server refusing the gateway (not the gateway refusing the server, which names its own
    // command to trust it) gets the gateway's certificate named, before the time of the next attempt.
    static QString withNotTrustedHint(const QString& reason, const QString& ownCertificate)
    {
        // The reason stays unchanged in three cases: the connect is not secured, the text already
        // names the --trust command, or neither status name appears in it.
        if (ownCertificate.isEmpty() || reason.contains(QLatin1String("--trust")) ||
            !(reason.contains(QLatin1String("BadSecurityChecksFailed")) ||
              reason.contains(QLatin1String("BadCertificateUntrusted"))))
            return reason;
        const QString hint =
            QStringLiteral(" Trust the gateway's certificate %1 on the server.").arg(ownCertificate);
        // The hint goes before the retry notice. "BadCertificateUntrusted - next attempt in 10 s"
        // becomes "BadCertificateUntrusted Trust the gateway's certificate X on the server. - next
        // attempt in 10 s".
        const qsizetype next = reason.lastIndexOf(QLatin1String(" - next attempt in "));
        return next < 0 ? reason + hint : reason.left(next) + hint + reason.mid(next);
    }

    static QString writeText(const QVariant& value)
    {
        return value.typeId() == QMetaType::Bool
                   ? (value.toBool() ? QStringLiteral("1") : QStringLiteral("0"))
                   : value.toString();
    }

    UaLevel level(const QStringList& path) const
    {
        // The lookup may wait up to the request timeout for the tree to fill that level.
        auto found = m_tree.level(pathKey(path), m_requestTimeout);
        if (!found) throw OpcError(QStringLiteral("Unknown branch \"%1\"").arg(path.join(QLatin1Char('.'))));
        return std::move(*found);
    }

    const QString m_url;
    const int m_requestTimeout;
    // m_tree and m_shared are declared before m_thread, so they are destroyed after it, once the
    // worker that points to them is gone.
    UaBrowseTree m_tree;
    mutable UaShared m_shared;
    UaThread m_thread;
    // m_worker is owned by the driver thread's run. Here it is only a target for queued calls.
    UaWorker* m_worker = nullptr;
    int m_lastGroup = 0;
    int m_lastItem = 0;
};

} // namespace

// The discovery address comes from GW_OPCUA_DISCOVERY when set, otherwise the local default port.
UaDriver::UaDriver()
    : m_discoveryUrl(qEnvironmentVariable("GW_OPCUA_DISCOVERY", QStringLiteral("opc.tcp://localhost:4840")))
{
}

bool UaDriver::serves(const QString& serverName) const
{
    return serverName.startsWith(QLatin1String("opc.tcp://"), Qt::CaseInsensitive);
}

QStringList UaDriver::serverNames() const
{
    // Discovery waits at most 1.5 s.
    return findServers(m_discoveryUrl, 1500);
}

std::unique_ptr<OpcSession> UaDriver::open(const OpcSessionContext& context)
{
    const QUrl url(context.serverName);
    // Beyond the prefix that serves checks, the URL must parse with scheme opc.tcp and a host.
    if (url.scheme() != QLatin1String("opc.tcp") || url.host().isEmpty())
        throw OpcError(
            QStringLiteral("\"%1\" is not an opc.tcp://host:port address").arg(context.serverName));
    UaSessionOptions options;
    // applicationUri is set before secure, so that secure can replace it with the URI of the
    // gateway's certificate.
    options.applicationUri = QStringLiteral("urn:%1:opc-gsm-gateway").arg(QSysInfo::machineHostName());
    const QString ownCertificate = secure(context, &options);
    options.applicationName = QStringLiteral("OPC-GSM gateway");
    options.sessionName = QStringLiteral("OPC-GSM gateway");
    options.requestTimeout = quint32(m_requestTimeout);
    options.userName = context.userName;
    options.password = context.password;
    qCInfo(lcOpc).noquote() << "OPC UA: connecting to" << context.serverName
                                << (context.userName.isEmpty()
                                        ? QStringLiteral("anonymously")
                                        : QStringLiteral("as %1").arg(context.userName));
    // The constructor returns once the driver thread has its worker. open then starts connecting
    // without waiting.
    auto session = std::make_unique<UaOpcSession>(context, context.serverName, std::move(options),
                                                  m_requestTimeout, m_maxReconnectDelay, ownCertificate);
    session->open();
    return session;
}

QString UaDriver::secure(const OpcSessionContext& context, UaSessionOptions* options)
{
    const auto setting = [&](const char* key) {
        // Settings are trimmed, so " required " counts as required.
        return context.settings.value(QLatin1String(key)).trimmed();
    };
    QString error;
    const auto security = UaSecurityChoice::parse(setting("security"), &error);
    if (!security) throw OpcError(QStringLiteral("[SERVER] security=: %1").arg(error));
    options->security = *security;
    UaCertificateRules rules;
    // A CRL is required only for "required", in any letter case. Host-name and expiry checks stay
    // on unless the setting is exactly "0".
    rules.crlRequired = setting("crl").compare(QLatin1String("required"), Qt::CaseInsensitive) == 0;
    rules.checkHostName = setting("checkhost") != QLatin1String("0");
    rules.checkTime = setting("checkexpiry") != QLatin1String("0");
    if (!rules.checkHostName)
        qCWarning(lcOpc).noquote() << "OPC UA: the host name in the server's certificate is not checked "
                                      "([SERVER] checkhost=0)";
    if (!rules.checkTime)
        qCWarning(lcOpc).noquote()
            << "OPC UA: the validity period of the server's certificate is not checked "
               "([SERVER] checkexpiry=0)";
    // The PKI store lives in a "pki" folder under the context folder.
    const UaPki pki = pkiOf(context.folder);
    // Even without a secured channel a server may ask for the password encrypted with its certificate,
    // which is then judged the same way. The host name checked is the one the user connects to, not
    // the one the server reports.
    options->checkServerCertificate =
        [check = UaCertificateCheck(pki, rules,
                                    context.toolCommand.isEmpty() ? QStringLiteral("gateway-host")
                                                                  : context.toolCommand),
         url = context.serverName](const QByteArray& certificate, const UaEndpointDescription& endpoint) {
            return check.check(certificate, url, endpoint.server.applicationUri);
        };
    // With security fixed at mode None, there is no certificate of the gateway's own. The empty
    // return also keeps withNotTrustedHint from adding its hint.
    if (!security->automatic && security->mode == UaSecurityMode::None) return {};

    QStringList addresses;
    // Non-loopback addresses go to ownCertificate together with the host name.
    for (const QHostAddress& address : QNetworkInterface::allAddresses())
        if (!address.isLoopback()) addresses << address.toString();
    const auto own = pki.ownCertificate(QSysInfo::machineHostName(), addresses, &error);
    if (!own) throw OpcError(QStringLiteral("the gateway's certificate cannot be made: %1").arg(error));
    options->ownCertificate = own->certificate;
    options->ownPrivateKey = own->privateKey;
    options->applicationUri = own->applicationUri;
    // The text has the form "<certificate file> (thumbprint <thumbprint>)", which
    // withNotTrustedHint puts into its hint.
    return QStringLiteral("%1 (thumbprint %2)").arg(own->certificateFile, own->thumbprint);
}

UaPki UaDriver::pkiOf(const QString& folder)
{
    return UaPki(QDir(folder).filePath(QStringLiteral("pki")));
}

QStringList UaDriver::findServers(const QString& discoveryUrl, int timeoutMs)
{
    // On a thread of its own with its own loop, so the caller's loop runs nothing meanwhile.
    QStringList found;
    // found is filled by reference from the thread. The wait below keeps it alive until the thread
    // ends.
    QThread* thread = QThread::create([&] {
        UaClient client;
        QEventLoop loop;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        QObject::connect(&client, &UaClient::failed, &loop, &QEventLoop::quit);
        QObject::connect(&client, &UaClient::closed, &loop, &QEventLoop::quit);
        // The first reply of any kind ends the loop. From a FindServers answer, client
        // applications are skipped, and only opc.tcp URLs not already listed are kept.
        QObject::connect(&client, &UaClient::replied, &loop, [&](const UaSessionReply& reply) {
            if (const auto* servers = std::get_if<UaFindServersResponse>(&reply.response)) {
                for (const UaApplicationDescription& server : servers->servers) {
                    if (server.applicationType == UaApplicationType::Client) continue;
                    for (const QString& url : server.discoveryUrls)
                        if (url.startsWith(QLatin1String("opc.tcp://")) && !found.contains(url)) found << url;
                }
            }
            loop.quit();
        });
        UaSessionOptions options;
        options.findServersOnly = true;
        if (client.connectToServer(discoveryUrl, options)) loop.exec();
    });
    thread->start();
    thread->wait();
    // The thread has finished after wait, so it can be deleted before the result is returned.
    delete thread;
    return found;
}
