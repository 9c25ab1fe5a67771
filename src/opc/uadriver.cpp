// The OPC UA driver: the native client on a thread of its own, seen by the component as a session.
#include "opc/uadriver.h"

#include "common/backoff.h"
#include "opc/opclog.h"
#include "opc/ua/uaclient.h"
#include "opc/ua/uastatus.h"
#include "opc/ua/uavalues.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHash>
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

constexpr quint32 kBadTimeout = 0x800A0000u;
constexpr quint32 kBadSessionIdInvalid = 0x80250000u;
constexpr quint32 kBadSessionClosed = 0x80260000u;
constexpr quint32 kBadSessionNotActivated = 0x80270000u;
constexpr quint32 kBadTooManyPublishRequests = 0x80780000u;
constexpr quint32 kBadNoSubscription = 0x80790000u;

// Nodes named in one Browse request, and Browse requests on the way at once.
constexpr int kBrowseBatch = 50;
constexpr int kBrowseInFlight = 4;
constexpr quint32 kMaxReferencesPerNode = 1000;
// Monitored items created by one request.
constexpr int kMonitoredItemBatch = 500;
// Publish requests kept waiting at the server, plus one for each further message a cycle of the
// server took: a server caps the notifications of one message (node-opcua at 1,000), and with too
// few requests waiting the rest of a cycle waits for the round trips while the items' queues of one
// value are overwritten by the next samples.
constexpr int kPublishPipeline = 3;
constexpr int kMaxPublishPipeline = 50;

const QChar kPathSeparator(0x1F);

QString pathKey(const QStringList& path)
{
    return path.join(kPathSeparator);
}

// The quality the classic interface shows for a StatusCode.
int classicQuality(const std::optional<UaStatusCode>& status)
{
    if (!status || status->isGood()) return 192;
    return status->isUncertain() ? 64 : 0;
}

qint64 timeStampMs(const UaDataValue& value)
{
    for (const auto& stamp : {value.sourceTimestamp, value.serverTimestamp}) {
        if (!stamp) continue;
        const QDateTime time = stamp->toDateTime();
        if (time.isValid()) return time.toMSecsSinceEpoch();
    }
    return 0;
}

// One level of the server's address space as the browse found it.
struct UaLevel
{
    QStringList branches;
    QStringList leaves;
    QHash<QString, QString> leafIds;
    bool listed = false;
};

// The address space below the Objects folder, filled by the driver thread and read by the
// component's browse on the user-interface thread.
class UaBrowseTree
{
public:
    void put(const QString& key, UaLevel level)
    {
        std::lock_guard lock(m_mutex);
        level.listed = true;
        m_levels.insert(key, std::move(level));
    }
    void finish()
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
    }
    bool isListed(const QString& key) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_levels.constFind(key);
        return m_finished || (it != m_levels.cend() && it->listed);
    }
    // The level; waits up to timeoutMs while it is still on its way.
    std::optional<UaLevel> level(const QString& key, int timeoutMs) const
    {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                const auto it = m_levels.constFind(key);
                if (it != m_levels.cend()) return *it;
                if (m_finished) return std::nullopt;
            }
            if (waited.elapsed() > timeoutMs) return std::nullopt;
            QThread::msleep(1);
        }
    }

private:
    mutable std::mutex m_mutex;
    QHash<QString, UaLevel> m_levels;
    bool m_finished = false;
};

// What the driver thread tells the component's side.
struct UaShared
{
    std::mutex mutex;
    bool connected = false;
    QString vendor;
};

// Runs the client on the driver thread: the browse, the subscriptions with their monitored items
// and the publish pipeline, writes, and reconnecting after a loss.
class UaWorker final : public QObject
{
public:
    struct Item
    {
        int group = 0;
        int clientHandle = -1;
        UaNodeId node;
        bool active = true;
        bool requested = false; // its monitored item is created or on its way
        std::optional<UaBuiltin> type;
    };
    struct Group
    {
        int rate = 1000;
        bool active = true;
        quint32 subscriptionId = 0;
        bool creating = false;
        double keepAliveMs = 10000;
        std::vector<int> items; // server handles
        quint64 generation = 0; // a re-created subscription drops answers meant for the one before
    };
    using PostChanges = std::function<void(int group, std::vector<OpcItemChange>)>;
    using PostNotice = std::function<void(const QString& reason, bool lost)>;

    UaWorker(QString url, UaSessionOptions options, int maxReconnectDelay, UaBrowseTree* tree,
             UaShared* shared, PostChanges postChanges, PostNotice postNotice)
        : m_url(std::move(url)), m_options(std::move(options)), m_maxReconnectDelay(maxReconnectDelay),
          m_tree(tree), m_shared(shared), m_postChanges(std::move(postChanges)),
          m_postNotice(std::move(postNotice))
    {
        connect(&m_client, &UaClient::ready, this, &UaWorker::onReady);
        connect(&m_client, &UaClient::failed, this, &UaWorker::onFailed);
        connect(&m_client, &UaClient::replied, this, &UaWorker::onReply);
        m_reconnectTimer.setSingleShot(true);
        connect(&m_reconnectTimer, &QTimer::timeout, this, &UaWorker::attempt);
        m_syncTimer.setSingleShot(true);
        connect(&m_syncTimer, &QTimer::timeout, this, &UaWorker::sync);
        m_watchTimer.setInterval(1000);
        connect(&m_watchTimer, &QTimer::timeout, this, &UaWorker::watch);
        // A server that takes the connection but never answers, or a host that drops it unanswered.
        m_attemptTimer.setSingleShot(true);
        connect(&m_attemptTimer, &QTimer::timeout, this, [this] {
            if (!m_closing && !ready())
                lose(QStringLiteral("no answer within %1 s").arg(m_options.requestTimeout / 1000.0));
        });
    }

    // The first attempt; a failed one is tried again like a lost server.
    void start()
    {
        m_attemptTimer.start(int(m_options.requestTimeout));
        m_client.connectToServer(m_url, m_options);
    }

    // CloseSession and the channel, then ends the thread's loop.
    void closeAndQuit()
    {
        m_closing = true;
        m_attemptTimer.stop();
        m_reconnectTimer.stop();
        m_watchTimer.stop();
        if (m_client.state() != UaSession::State::Ready) return QThread::currentThread()->quit();
        connect(&m_client, &UaClient::closed, this, [] { QThread::currentThread()->quit(); });
        QTimer::singleShot(1000, this, [] { QThread::currentThread()->quit(); });
        m_client.close();
    }

    void addGroup(int handle, int rate, bool active)
    {
        Group& g = m_groups[handle];
        g.rate = rate;
        g.active = active;
        scheduleSync();
    }

    void setGroupRate(int handle, int rate)
    {
        const auto it = m_groups.find(handle);
        if (it == m_groups.end() || it->second.rate == rate) return;
        it->second.rate = rate;
        dropSubscription(it->second);
        scheduleSync();
    }

    void removeGroup(int handle)
    {
        const auto it = m_groups.find(handle);
        if (it == m_groups.end()) return;
        dropSubscription(it->second);
        for (int item : it->second.items)
            m_items[size_t(item - 1)].group = 0;
        m_groups.erase(it);
    }

    void addItem(int handle, int group, UaNodeId node, bool active, int clientHandle)
    {
        if (size_t(handle) > m_items.size()) m_items.resize(size_t(handle));
        m_items[size_t(handle - 1)] = Item{group, clientHandle, std::move(node), active, false, std::nullopt};
        const auto it = m_groups.find(group);
        if (it == m_groups.end()) return;
        it->second.items.push_back(handle);
        scheduleSync();
    }

    // Writes a value and tells the outcome to done: empty, or why the write was refused.
    using WriteDone = std::function<void(const QString& error)>;
    void write(int handle, const QString& text, WriteDone done)
    {
        if (!ready()) return done(QStringLiteral("not connected to %1").arg(m_url));
        if (handle < 1 || size_t(handle) > m_items.size()) return done(QStringLiteral("Unknown item handle"));
        Item& item = m_items[size_t(handle - 1)];
        if (item.type) return writeTyped(handle, text, done);
        const UaNodeId node = item.node;
        const bool sent = request(
            [&](UaSession& s) {
                return s.read({UaReadValueId{node, UaIds::AttributeDataType, {}, {}}});
            },
            [this, handle, text, done](const UaSessionReply& reply) {
                const auto* read = std::get_if<UaReadResponse>(&reply.response);
                if (!read) return done(reply.error);
                if (read->results.size() != 1 || !read->results[0].value ||
                    read->results[0].value->type != UaBuiltin::NodeId ||
                    read->results[0].value->values.isEmpty())
                    return done(QStringLiteral("the server did not tell the data type of %1")
                                    .arg(m_items[size_t(handle - 1)].node.toString()));
                const auto dataType = std::get<UaNodeId>(read->results[0].value->values.front());
                const auto type = uaBuiltinOfDataType(dataType);
                if (!type)
                    return done(QStringLiteral("%1 has data type %2, which cannot be written as text")
                                    .arg(m_items[size_t(handle - 1)].node.toString(), dataType.toString()));
                m_items[size_t(handle - 1)].type = type;
                writeTyped(handle, text, done);
            });
        if (!sent) done(sessionError());
    }

    // A write nobody waits for: one at a time per item, the newest value behind it replacing older
    // ones, so a stalled server holds at most one value per item; a refusal goes to the log.
    void writeQueued(int handle, const QString& text)
    {
        if (m_writing.contains(handle)) {
            m_writesWaiting.insert(handle, text);
            return;
        }
        m_writing.insert(handle);
        write(handle, text,
              [this, handle, text](const QString& error) { writtenQueued(handle, text, error); });
    }

private:
    bool ready() const { return m_client.state() == UaSession::State::Ready && !m_lost; }
    QString sessionError() const
    {
        return m_client.errorText().isEmpty() ? QStringLiteral("the request could not be sent")
                                              : m_client.errorText();
    }

    template <typename F> bool request(F&& make, std::function<void(const UaSessionReply&)> onReply)
    {
        const quint32 handle = m_client.call(std::forward<F>(make));
        if (handle == 0) return false;
        m_handlers.insert(handle, std::move(onReply));
        return true;
    }

    void onReply(const UaSessionReply& reply)
    {
        const auto handler = m_handlers.take(reply.handle);
        if (handler) handler(reply);
    }

    void writtenQueued(int handle, const QString& text, const QString& error)
    {
        m_writing.remove(handle);
        if (!error.isEmpty()) {
            if (ready())
                qCWarning(lcOpc).noquote()
                    << "OPC UA: write of" << text << "to" << m_items[size_t(handle - 1)].node.toString()
                    << "refused:" << error;
            else if (m_writesRefusedWhileLost++ == 0)
                qCWarning(lcOpc).noquote()
                    << "OPC UA: writes refused until" << m_url << "serves again:" << error;
        }
        const auto next = m_writesWaiting.find(handle);
        if (next == m_writesWaiting.end()) return;
        const QString newest = next.value();
        m_writesWaiting.erase(next);
        // On the next turn of the loop: this may run inside a reply handler or lose().
        QTimer::singleShot(0, this, [this, handle, newest] {
            if (!m_closing) writeQueued(handle, newest);
        });
    }

    void writeTyped(int handle, const QString& text, const WriteDone& done)
    {
        const Item& item = m_items[size_t(handle - 1)];
        QString error;
        const auto value = uaVariantFromText(text, *item.type, &error);
        if (!value)
            return done(
                QStringLiteral("cannot write \"%1\" to %2: %3").arg(text, item.node.toString(), error));
        UaWriteValue w;
        w.nodeId = item.node;
        w.value.value = *value;
        const QString nodeText = item.node.toString();
        const bool sent = request(
            [&](UaSession& s) { return s.write({w}); },
            [done, nodeText](const UaSessionReply& reply) {
                const auto* written = std::get_if<UaWriteResponse>(&reply.response);
                if (!written) return done(reply.error);
                if (written->results.size() != 1)
                    return done(QStringLiteral("the server gave no result for the write"));
                if (written->results[0].isBad())
                    return done(QStringLiteral("the server refused the write to %1: %2")
                                    .arg(nodeText, uaStatusText(written->results[0].code)));
                done(QString());
            });
        if (!sent) done(sessionError());
    }

    // ------------------------------------------------------------------------------------------
    // Connection

    void onReady()
    {
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->connected = true;
            if (const UaSession* s = m_client.session())
                m_shared->vendor = s->endpoint().server.applicationName.text;
        }
        m_attemptTimer.stop();
        m_attempts = 0;
        m_writesRefusedWhileLost = 0;
        m_lastPublish.start();
        m_watchTimer.start();
        m_lost = false;
        if (std::exchange(m_served, true)) {
            qCInfo(lcOpc).noquote()
                << "OPC UA: reconnected to" << m_url << "- re-creating" << m_groups.size()
                << "subscriptions with" << m_items.size() << "items";
            m_postNotice(QString(), false);
            scheduleSync();
            if (!m_browseDone) pumpBrowse();
            return;
        }
        qCInfo(lcOpc).noquote() << "OPC UA: session with" << m_url << "ready; browsing";
        m_postNotice(QString(), false);
        m_visited.insert(UaNodeId{0, UaIds::ObjectsFolder}.toString());
        m_toBrowse.push_back({UaNodeId{0, UaIds::ObjectsFolder}, QString()});
        m_browseClock.start();
        pumpBrowse();
        scheduleSync();
    }

    void onFailed(const QString& error)
    {
        if (m_closing) return;
        lose(error);
    }

    // The server is gone or the session with it: everything sent is void, the subscriptions too.
    void lose(const QString& reason)
    {
        // A second word of the same failed attempt (an error, then the socket's end) changes nothing.
        if (m_closing || (m_lost && m_reconnectTimer.isActive())) return;
        const bool wasLost = std::exchange(m_lost, true);
        m_attemptTimer.stop();
        {
            std::lock_guard lock(m_shared->mutex);
            m_shared->connected = false;
        }
        m_watchTimer.stop();
        // Waiting writes learn it now; the rest of the answers will never come.
        const auto handlers = std::exchange(m_handlers, {});
        UaSessionReply lostReply;
        lostReply.error = QStringLiteral("the connection to %1 was lost: %2").arg(m_url, reason);
        for (auto it = handlers.cbegin(); it != handlers.cend(); ++it) {
            lostReply.handle = it.key();
            if (it.value()) it.value()(lostReply);
        }
        for (auto& [handle, group] : m_groups) {
            group.subscriptionId = 0;
            group.creating = false;
            ++group.generation;
        }
        m_subscriptions.clear();
        for (Item& item : m_items)
            item.requested = false;
        m_publishOutstanding = 0;
        m_publishLimit = kMaxPublishPipeline;
        m_moreNotifications = 0;
        m_acks.clear();
        // 1 s doubled with each attempt, up to the most the user allows.
        const int delay = int(Backoff(std::chrono::seconds(1), std::chrono::milliseconds(m_maxReconnectDelay))
                                  .delay(m_attempts)
                                  .count());
        if (!m_served) {
            // Not connected yet: every failed attempt is news for the status strip.
            const QString where =
                reason.contains(m_url) ? reason : QStringLiteral("%1: %2").arg(m_url, reason);
            m_postNotice(QStringLiteral("%1 - next attempt in %2 s").arg(where).arg(delay / 1000.0), true);
        } else if (!wasLost) {
            qCWarning(lcOpc).noquote() << "OPC UA: lost" << m_url << "-" << reason;
            m_postNotice(reason, true);
        } else {
            qCInfo(lcOpc).noquote() << "OPC UA: attempt" << m_attempts << "failed:" << reason;
        }
        if (m_client.state() != UaSession::State::Failed && m_client.state() != UaSession::State::Closed)
            m_client.close();
        qCInfo(lcOpc).noquote() << "OPC UA: next attempt to reach" << m_url << "in" << delay / 1000.0
                                    << "s";
        m_reconnectTimer.start(delay);
    }

    void attempt()
    {
        if (m_closing) return;
        ++m_attempts;
        qCInfo(lcOpc).noquote() << "OPC UA:" << (m_served ? "reconnect attempt" : "attempt") << m_attempts
                                    << "to" << m_url;
        m_attemptTimer.start(int(m_options.requestTimeout));
        m_client.connectToServer(m_url, m_options);
    }

    // No answer to Publish for far longer than a keep-alive: the server or the path to it hangs.
    void watch()
    {
        if (!ready() || m_subscriptions.isEmpty() || m_publishOutstanding == 0) {
            m_lastPublish.start();
            return;
        }
        double longest = 0;
        for (const auto& [handle, group] : m_groups)
            longest = std::max(longest, group.keepAliveMs);
        const qint64 limit = std::max<qint64>(10000, qint64(longest * 3));
        if (m_lastPublish.elapsed() > limit)
            lose(QStringLiteral("no answer from the server for %1 s").arg(m_lastPublish.elapsed() / 1000));
    }

    // ------------------------------------------------------------------------------------------
    // Browse

    struct BrowseTask
    {
        UaNodeId node;
        QString key;
    };

    void pumpBrowse()
    {
        while (m_browseRequests < kBrowseInFlight && !m_toBrowse.empty() && ready()) {
            QList<BrowseTask> tasks;
            QList<UaBrowseDescription> nodes;
            while (!m_toBrowse.empty() && tasks.size() < kBrowseBatch) {
                tasks.append(m_toBrowse.front());
                m_toBrowse.pop_front();
                UaBrowseDescription d;
                d.nodeId = tasks.back().node;
                d.nodeClassMask = quint32(UaNodeClass::Object) | quint32(UaNodeClass::Variable);
                nodes.append(d);
            }
            const bool sent = request([&](UaSession& s) { return s.browse(nodes, kMaxReferencesPerNode); },
                                      [this, tasks](const UaSessionReply& reply) { browsed(tasks, reply); });
            if (!sent) return finishBrowse(sessionError());
            ++m_browseRequests;
        }
        if (m_browseRequests == 0 && m_toBrowse.empty()) finishBrowse(QString());
    }

    void browsed(const QList<BrowseTask>& tasks, const UaSessionReply& reply)
    {
        --m_browseRequests;
        const auto* response = std::get_if<UaBrowseResponse>(&reply.response);
        if (!response || response->results.size() != tasks.size()) {
            if (m_lost) {
                // Nodes not begun are browsed again once reconnected; a level half read keeps its part.
                for (const BrowseTask& t : tasks) {
                    const auto partial = m_partial.constFind(t.key);
                    if (partial == m_partial.cend() ||
                        (partial->branches.isEmpty() && partial->leaves.isEmpty())) {
                        m_partial.remove(t.key);
                        m_toBrowse.push_front(t);
                    } else {
                        m_tree->put(t.key, m_partial.take(t.key));
                    }
                }
                return;
            }
            const QString error =
                response ? QStringLiteral("the server answered a browse of %1 nodes with %2 results")
                               .arg(tasks.size())
                               .arg(response->results.size())
                         : reply.error;
            qCWarning(lcOpc).noquote() << "OPC UA: browse failed:" << error;
            for (const BrowseTask& t : tasks)
                m_tree->put(t.key, std::move(m_partial[t.key]));
            return pumpBrowse();
        }
        QList<QByteArray> continuation;
        QList<BrowseTask> continued;
        for (qsizetype i = 0; i < tasks.size(); ++i) {
            const BrowseTask& task = tasks[i];
            const UaBrowseResult& result = response->results[i];
            UaLevel& level = m_partial[task.key];
            for (const UaReferenceDescription& ref : result.references)
                take(task.key, level, ref);
            if (!result.continuationPoint.isEmpty()) {
                continuation.append(result.continuationPoint);
                continued.append(task);
            } else {
                m_tree->put(task.key, std::move(level));
                m_partial.remove(task.key);
            }
        }
        if (!continuation.isEmpty()) {
            const bool sent = request([&](UaSession& s) { return s.browseNext(continuation); },
                                      [this, continued](const UaSessionReply& r) { browsed(continued, r); });
            if (sent) ++m_browseRequests;
        }
        pumpBrowse();
    }

    // One reference found under a level: objects and folders are branches, variables leaves. The
    // server's own objects (namespace 0) are left out, and a node reached twice is listed once.
    void take(const QString& key, UaLevel& level, const UaReferenceDescription& ref)
    {
        if (!ref.isForward || ref.nodeId.serverIndex != 0 || ref.nodeId.nodeId.ns == 0) return;
        QString name = ref.browseName.name.isEmpty() ? ref.displayName.text : ref.browseName.name;
        const QString id = ref.nodeId.nodeId.toString();
        if (ref.nodeClass == UaNodeClass::Object) {
            if (m_visited.contains(id)) return;
            m_visited.insert(id);
            if (level.branches.contains(name)) name += QStringLiteral(" (%1)").arg(id);
            level.branches.append(name);
            m_toBrowse.push_back({ref.nodeId.nodeId, key.isEmpty() ? name : key + kPathSeparator + name});
        } else if (ref.nodeClass == UaNodeClass::Variable) {
            if (level.leafIds.contains(name)) name += QStringLiteral(" (%1)").arg(id);
            level.leaves.append(name);
            level.leafIds.insert(name, id);
            ++m_variables;
        }
    }

    void finishBrowse(const QString& error)
    {
        if (m_browseDone) return;
        m_browseDone = true;
        for (auto it = m_partial.begin(); it != m_partial.end(); ++it)
            m_tree->put(it.key(), std::move(it.value()));
        m_partial.clear();
        m_tree->finish();
        if (!error.isEmpty()) qCWarning(lcOpc).noquote() << "OPC UA: browse ended early:" << error;
        qCInfo(lcOpc).noquote() << "OPC UA: browsed" << m_variables << "variables of" << m_visited.size()
                                    << "objects in" << m_browseClock.elapsed() << "ms";
    }

    // ------------------------------------------------------------------------------------------
    // Subscriptions

    void scheduleSync()
    {
        if (!m_syncTimer.isActive()) m_syncTimer.start(0);
    }

    void dropSubscription(Group& group)
    {
        ++group.generation;
        group.creating = false;
        for (int item : group.items)
            m_items[size_t(item - 1)].requested = false;
        if (group.subscriptionId == 0) return;
        const quint32 id = group.subscriptionId;
        m_subscriptions.remove(id);
        group.subscriptionId = 0;
        if (ready()) request([&](UaSession& s) { return s.deleteSubscriptions({id}); }, {});
    }

    // Brings the server in line with the groups and items: a subscription for each group, a
    // monitored item for each item, and the publish pipeline.
    void sync()
    {
        if (!ready()) return;
        for (auto& [handle, group] : m_groups) {
            if (group.subscriptionId == 0) {
                if (!group.creating) createSubscription(handle, group);
                continue;
            }
            std::vector<int> batch;
            for (int item : group.items) {
                if (m_items[size_t(item - 1)].requested) continue;
                batch.push_back(item);
                if (int(batch.size()) == kMonitoredItemBatch) {
                    createMonitoredItems(handle, group, batch);
                    batch.clear();
                }
            }
            if (!batch.empty()) createMonitoredItems(handle, group, batch);
        }
        publish();
    }

    void createSubscription(int handle, Group& group)
    {
        UaCreateSubscriptionRequest r;
        r.requestedPublishingInterval = group.rate;
        // A keep-alive about every ten seconds; the server gives up after a minute without Publish.
        r.requestedMaxKeepAliveCount = quint32(std::clamp(10000 / std::max(group.rate, 1), 1, 1000));
        r.requestedLifetimeCount = r.requestedMaxKeepAliveCount * 6;
        r.publishingEnabled = group.active;
        const quint64 generation = group.generation;
        group.creating = true;
        request([&](UaSession& s) { return s.createSubscription(r); },
                [this, handle, generation](const UaSessionReply& reply) {
                    const auto it = m_groups.find(handle);
                    if (it == m_groups.end() || it->second.generation != generation) {
                        if (const auto* c = std::get_if<UaCreateSubscriptionResponse>(&reply.response))
                            request([&](UaSession& s) { return s.deleteSubscriptions({c->subscriptionId}); },
                                    {});
                        return;
                    }
                    Group& g = it->second;
                    g.creating = false;
                    const auto* created = std::get_if<UaCreateSubscriptionResponse>(&reply.response);
                    if (!created) {
                        if (!m_lost) lose(QStringLiteral("CreateSubscription failed: %1").arg(reply.error));
                        return;
                    }
                    g.subscriptionId = created->subscriptionId;
                    g.keepAliveMs = created->revisedPublishingInterval * created->revisedMaxKeepAliveCount;
                    m_subscriptions.insert(created->subscriptionId, handle);
                    scheduleSync();
                });
    }

    void createMonitoredItems(int handle, Group& group, const std::vector<int>& batch)
    {
        UaCreateMonitoredItemsRequest r;
        r.subscriptionId = group.subscriptionId;
        r.timestampsToReturn = UaTimestampsToReturn::Both;
        r.itemsToCreate.reserve(qsizetype(batch.size()));
        for (int item : batch) {
            Item& it = m_items[size_t(item - 1)];
            it.requested = true;
            UaMonitoredItemCreateRequest c;
            c.itemToMonitor.nodeId = it.node;
            c.monitoringMode = it.active ? UaMonitoringMode::Reporting : UaMonitoringMode::Disabled;
            c.clientHandle = quint32(item);
            c.samplingInterval = group.rate;
            c.queueSize = 1;
            r.itemsToCreate.append(std::move(c));
        }
        const quint64 generation = group.generation;
        request([&](UaSession& s) { return s.createMonitoredItems(r); },
                [this, handle, generation, batch](const UaSessionReply& reply) {
                    const auto it = m_groups.find(handle);
                    if (it == m_groups.end() || it->second.generation != generation) return;
                    const auto* created = std::get_if<UaCreateMonitoredItemsResponse>(&reply.response);
                    if (!created || created->results.size() != qsizetype(batch.size())) {
                        if (!m_lost)
                            lose(QStringLiteral("CreateMonitoredItems failed: %1")
                                     .arg(created ? QStringLiteral("%1 results for %2 items")
                                                        .arg(created->results.size())
                                                        .arg(batch.size())
                                                  : reply.error));
                        return;
                    }
                    refused(handle, batch, created->results);
                });
    }

    // Items the server would not monitor show their reason in the log and a bad quality.
    void refused(int group, const std::vector<int>& batch, const QList<UaMonitoredItemCreateResult>& results)
    {
        std::vector<OpcItemChange> bad;
        for (size_t i = 0; i < batch.size(); ++i) {
            if (!results[qsizetype(i)].status.isBad()) continue;
            const Item& item = m_items[size_t(batch[i] - 1)];
            if (bad.empty())
                qCWarning(lcOpc).noquote()
                    << "OPC UA: the server refused to monitor" << item.node.toString() << "-"
                    << uaStatusText(results[qsizetype(i)].status.code);
            bad.push_back(OpcItemChange{item.clientHandle, 0, 0, QVariant()});
        }
        if (bad.empty()) return;
        if (bad.size() > 1)
            qCWarning(lcOpc).noquote() << "OPC UA:" << bad.size() << "items of this batch were refused";
        m_postChanges(group, std::move(bad));
    }

    void publish()
    {
        while (ready() && !m_subscriptions.isEmpty() && m_publishOutstanding < m_publishTarget) {
            const QList<UaSubscriptionAcknowledgement> acks = std::exchange(m_acks, {});
            if (!request([&](UaSession& s) { return s.publish(acks); },
                         [this](const UaSessionReply& reply) { published(reply); }))
                return;
            ++m_publishOutstanding;
        }
    }

    void published(const UaSessionReply& reply)
    {
        m_publishOutstanding = std::max(0, m_publishOutstanding - 1);
        if (m_lost) return;
        m_lastPublish.start();
        const auto* response = std::get_if<UaPublishResponse>(&reply.response);
        if (!response) {
            switch (reply.serviceResult) {
            case kBadTooManyPublishRequests:
                m_publishLimit = std::max(1, m_publishOutstanding);
                m_publishTarget = std::min(m_publishTarget, m_publishLimit);
                return;
            case kBadNoSubscription:
                return; // Publish goes again once a subscription exists.
            case kBadTimeout:
                return publish();
            case kBadSessionIdInvalid:
            case kBadSessionClosed:
            case kBadSessionNotActivated:
            default:
                return lose(QStringLiteral("Publish failed: %1").arg(reply.error));
            }
        }
        const UaNotificationMessage& message = response->notificationMessage;
        if (response->availableSequenceNumbers.contains(message.sequenceNumber))
            m_acks.append({response->subscriptionId, message.sequenceNumber});
        if (response->moreNotifications)
            m_publishTarget =
                std::min(m_publishLimit, std::max(m_publishTarget, kPublishPipeline + ++m_moreNotifications));
        else
            m_moreNotifications = 0;
        const auto group = m_subscriptions.constFind(response->subscriptionId);
        if (group != m_subscriptions.cend()) deliver(*group, message);
        publish();
    }

    void deliver(int groupHandle, const UaNotificationMessage& message)
    {
        if (message.statusChange && message.statusChange->isBad()) {
            qCWarning(lcOpc).noquote() << "OPC UA: the server ended a subscription -"
                                           << uaStatusText(message.statusChange->code) << "- re-creating it";
            const auto it = m_groups.find(groupHandle);
            if (it != m_groups.end()) {
                m_subscriptions.remove(it->second.subscriptionId);
                it->second.subscriptionId = 0;
                dropSubscription(it->second);
                scheduleSync();
            }
            return;
        }
        if (message.dataChanges.isEmpty()) return;
        std::vector<OpcItemChange> changes;
        changes.reserve(size_t(message.dataChanges.size()));
        for (const UaMonitoredItemNotification& n : message.dataChanges) {
            if (n.clientHandle == 0 || n.clientHandle > m_items.size()) continue;
            const Item& item = m_items[n.clientHandle - 1];
            if (item.group != groupHandle) continue;
            changes.push_back(OpcItemChange{item.clientHandle, classicQuality(n.value.status),
                                            timeStampMs(n.value),
                                            n.value.value ? uaToQVariant(*n.value.value) : QVariant()});
        }
        if (!changes.empty()) m_postChanges(groupHandle, std::move(changes));
    }

    const QString m_url;
    const UaSessionOptions m_options;
    const int m_maxReconnectDelay;
    UaBrowseTree* const m_tree;
    UaShared* const m_shared;
    const PostChanges m_postChanges;
    const PostNotice m_postNotice;

    UaClient m_client;
    QHash<quint32, std::function<void(const UaSessionReply&)>> m_handlers;
    bool m_closing = false;
    bool m_lost = false;
    bool m_served = false;               // the session was ready once: a failure since is a lost server
    QSet<int> m_writing;                 // items with a queued write at the server
    QHash<int, QString> m_writesWaiting; // item -> the newest value waiting behind it
    int m_writesRefusedWhileLost = 0;
    int m_attempts = 0;
    QTimer m_reconnectTimer;
    QTimer m_syncTimer;
    QTimer m_watchTimer;
    QTimer m_attemptTimer;
    QElapsedTimer m_lastPublish;

    std::deque<BrowseTask> m_toBrowse;
    QHash<QString, UaLevel> m_partial;
    QSet<QString> m_visited;
    int m_browseRequests = 0;
    bool m_browseDone = false;
    int m_variables = 0;
    QElapsedTimer m_browseClock;

    std::map<int, Group> m_groups;
    std::vector<Item> m_items;           // by server handle - 1
    QHash<quint32, int> m_subscriptions; // subscription id -> group handle
    int m_publishOutstanding = 0;
    int m_publishTarget = kPublishPipeline;
    int m_publishLimit = kMaxPublishPipeline; // lowered when the server refuses more
    int m_moreNotifications = 0;              // answers in a row that said the server has more
    QList<UaSubscriptionAcknowledgement> m_acks;
};

// The driver thread: the worker lives and dies on it.
class UaThread final : public QThread
{
public:
    std::function<UaWorker*()> make;
    std::promise<UaWorker*> made;

protected:
    void run() override
    {
        std::unique_ptr<UaWorker> worker(make());
        made.set_value(worker.get());
        exec();
    }
};

// The component's view of one OPC UA session; every call is handed to the driver thread.
class UaOpcSession final : public OpcSession
{
public:
    UaOpcSession(const OpcSessionContext& context, const QString& url, UaSessionOptions options,
                 int requestTimeout, int maxReconnectDelay)
        : OpcSession(context), m_url(url), m_requestTimeout(requestTimeout)
    {
        m_thread.make = [this, url, options, maxReconnectDelay] {
            return new UaWorker(
                url, options, maxReconnectDelay, &m_tree, &m_shared,
                [this](int group, std::vector<OpcItemChange> changes) {
                    postDataChange(group, std::move(changes));
                },
                [this](const QString& reason, bool lost) {
                    if (lost)
                        postShutdown(reason, true);
                    else
                        postReconnected();
                });
        };
        m_thread.setObjectName(QStringLiteral("OPC UA"));
        m_thread.start();
        m_worker = m_thread.made.get_future().get();
    }

    ~UaOpcSession() override
    {
        QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->closeAndQuit(); });
        if (!m_thread.wait(3000)) {
            m_thread.quit();
            m_thread.wait();
        }
    }

    // Starts connecting on the driver thread; the component hears of the outcome.
    void open()
    {
        QMetaObject::invokeMethod(m_worker, [w = m_worker] { w->start(); });
    }

    bool connectsLater() const override { return true; }

    OpcServer::Status status() const override
    {
        std::lock_guard lock(m_shared.mutex);
        return {m_shared.connected ? 1 : 2, m_shared.vendor};
    }

    int addGroup(const QString&, int requestedRate, bool active, double, int& grantedRate) override
    {
        const int handle = ++m_lastGroup;
        grantedRate = requestedRate;
        QMetaObject::invokeMethod(m_worker, [w = m_worker, handle, requestedRate, active] {
            w->addGroup(handle, requestedRate, active);
        });
        return handle;
    }

    int setGroupRate(int groupHandle, int requestedRate) override
    {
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
        if (itemHandle < 1 || itemHandle > m_lastItem) throw OpcError(QStringLiteral("Unknown item handle"));
        const QString text = writeText(value);
        auto done = std::make_shared<std::promise<QString>>();
        auto result = done->get_future();
        QMetaObject::invokeMethod(m_worker, [w = m_worker, itemHandle, text, done] {
            w->write(itemHandle, text, [done](const QString& error) { done->set_value(error); });
        });
        if (result.wait_for(std::chrono::milliseconds(m_requestTimeout)) != std::future_status::ready)
            throw OpcError(QStringLiteral("%1 did not answer the write within %2 s")
                               .arg(m_url)
                               .arg(m_requestTimeout / 1000));
        const QString error = result.get();
        if (!error.isEmpty()) throw OpcError(error);
    }

    void writeQueued(int itemHandle, const QVariant& value) override
    {
        if (itemHandle < 1 || itemHandle > m_lastItem) throw OpcError(QStringLiteral("Unknown item handle"));
        QMetaObject::invokeMethod(m_worker, [w = m_worker, itemHandle, text = writeText(value)] {
            w->writeQueued(itemHandle, text);
        });
    }

    QStringList branches(const QStringList& path) const override { return level(path).branches; }
    QStringList leaves(const QStringList& path) const override { return level(path).leaves; }
    bool hasBranch(const QStringList& path, const QString& branch) const override
    {
        const auto found = m_tree.level(pathKey(path), m_requestTimeout);
        return found && found->branches.contains(branch);
    }
    QString itemId(const QStringList& path, const QString& leaf) const override
    {
        const UaLevel found = level(path);
        const auto it = found.leafIds.constFind(leaf);
        if (it == found.leafIds.cend())
            throw OpcError(
                QStringLiteral("Unknown item \"%1\"").arg((path + QStringList{leaf}).join(QLatin1Char('.'))));
        return *it;
    }
    bool isListed(const QStringList& path) const override { return m_tree.isListed(pathKey(path)); }

private:
    static QString writeText(const QVariant& value)
    {
        return value.typeId() == QMetaType::Bool
                   ? (value.toBool() ? QStringLiteral("1") : QStringLiteral("0"))
                   : value.toString();
    }

    UaLevel level(const QStringList& path) const
    {
        auto found = m_tree.level(pathKey(path), m_requestTimeout);
        if (!found) throw OpcError(QStringLiteral("Unknown branch \"%1\"").arg(path.join(QLatin1Char('.'))));
        return std::move(*found);
    }

    const QString m_url;
    const int m_requestTimeout;
    UaBrowseTree m_tree;
    mutable UaShared m_shared;
    UaThread m_thread;
    UaWorker* m_worker = nullptr;
    int m_lastGroup = 0;
    int m_lastItem = 0;
};

} // namespace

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
    return findServers(m_discoveryUrl, 1500);
}

std::unique_ptr<OpcSession> UaDriver::open(const OpcSessionContext& context)
{
    const QUrl url(context.serverName);
    if (url.scheme() != QLatin1String("opc.tcp") || url.host().isEmpty())
        throw OpcError(
            QStringLiteral("\"%1\" is not an opc.tcp://host:port address").arg(context.serverName));
    UaSessionOptions options;
    options.applicationUri = QStringLiteral("urn:%1:opc-gsm-gateway").arg(QSysInfo::machineHostName());
    options.applicationName = QStringLiteral("OPC-GSM gateway");
    options.sessionName = QStringLiteral("OPC-GSM gateway");
    options.requestTimeout = quint32(m_requestTimeout);
    options.userName = context.userName;
    options.password = context.password;
    qCInfo(lcOpc).noquote() << "OPC UA: connecting to" << context.serverName
                                << (context.userName.isEmpty()
                                        ? QStringLiteral("anonymously")
                                        : QStringLiteral("as %1").arg(context.userName));
    auto session = std::make_unique<UaOpcSession>(context, context.serverName, std::move(options),
                                                  m_requestTimeout, m_maxReconnectDelay);
    session->open();
    return session;
}

QStringList UaDriver::findServers(const QString& discoveryUrl, int timeoutMs)
{
    // On a thread of its own with its own loop, so the caller's loop runs nothing meanwhile.
    QStringList found;
    QThread* thread = QThread::create([&] {
        UaClient client;
        QEventLoop loop;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        QObject::connect(&client, &UaClient::failed, &loop, &QEventLoop::quit);
        QObject::connect(&client, &UaClient::closed, &loop, &QEventLoop::quit);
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
    delete thread;
    return found;
}
