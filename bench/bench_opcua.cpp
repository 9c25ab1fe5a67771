// The OPC UA driver against the node-opcua peer serving Objects/Load (10,000 Doubles changing every
// 100 ms): connecting and browsing in the control, the data changes of 10,000 monitored items
// counted against the peer's own counter with the process's CPU time, with no security and with
// Basic256Sha256/SignAndEncrypt in the same run, and node-opcua's own client on the same subscription
// under each for comparison.
#include "opc/opcdriver.h"
#include "opc/opcserver.h"
#include "opc/ua/uaclient.h"
#include "opc/ua/uapki.h"
#include "opc/uadriver.h"
#include "support/controlfixture.h"
#include "uapeer.h"
#include "uatestpki.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kLoadCount = 10000;
constexpr int kRateMs = 100;
constexpr int kWindowSeconds = 20;
// How long changes of the window's last tick may still come after its end.
constexpr int kGraceMs = 1000;
constexpr int kFirstValuesTimeoutMs = 60000;
const QString kChangesId = QStringLiteral("ns=1;s=Load.Changes");

UaPeer* g_peer = nullptr;
// The bench's own files: the driver folder with the gateway's PKI, and node-opcua's client certificate.
QTemporaryDir* g_files = nullptr;

const QString kSecured = QStringLiteral("Basic256Sha256/SignAndEncrypt");

// The [SERVER] security= of a run: none, or the secured policy and mode.
QString securityOf(bool secured)
{
    return secured ? kSecured : QStringLiteral("none");
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values)
{
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QString loadId(int index)
{
    return QStringLiteral("ns=1;s=Load.%1").arg(index, 4, 10, QLatin1Char('0'));
}

// ---------------------------------------------------------------------------------------------
// Connect and browse

struct Browsed
{
    double seconds = 0;
    double connectStepMs = 0; // the click itself: the session is opened on the driver's thread
    double longestGapMs = 0;  // the longest event-loop step after it, while the browse runs
    int rows = 0;
};

// Checks bcn of a shown control with the peer's address and runs the event loop until the last row
// is in the item list.
Browsed connectAndBrowse(TTSMS* form, const QString& url)
{
    form->resize(800, 500);
    form->show();
    form->tm->setValue(kRateMs);
    form->opcLink().setServerLoginPart(QStringLiteral("security"), securityOf(false));
    form->srv->setCurrentText(url);
    form->bcn->setChecked(true);
    QCoreApplication::processEvents();

    Browsed out;
    QElapsedTimer total, step;
    QTimer probe; // a zero timer runs between event-loop steps: the gaps are the step lengths
    QObject::connect(&probe, &QTimer::timeout, [&] {
        out.longestGapMs = std::max(out.longestGapMs, step.nsecsElapsed() / 1e6);
        step.restart();
    });
    total.start();
    step.start();
    form->bcnClick();
    out.connectStepMs = step.nsecsElapsed() / 1e6;
    step.restart();
    probe.start(0);
    while ((!form->sopc->isActive() || form->opcLink().browsing()) && total.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    out.seconds = total.nsecsElapsed() / 1e9;
    out.rows = form->lv->list()->count();
    return out;
}

struct BrowseSummary
{
    std::vector<double> seconds, connectStepMs, longestGapMs;
    int rows = 0;
} g_browse;

void BM_ConnectAndBrowse(benchmark::State& state)
{
    for (auto _ : state) {
        ControlFixture f;
        TTSMS* form = f.create();
        const Browsed b = connectAndBrowse(form, g_peer->url());
        state.SetIterationTime(b.seconds);
        state.counters["rows"] = b.rows;
        state.counters["connect_step_ms"] = b.connectStepMs;
        state.counters["longest_gap_ms"] = b.longestGapMs;
        g_browse.seconds.push_back(b.seconds);
        g_browse.connectStepMs.push_back(b.connectStepMs);
        g_browse.longestGapMs.push_back(b.longestGapMs);
        g_browse.rows = b.rows;
        if (!form->sopc->isActive()) state.SkipWithError("the control did not connect to the peer");
        if (b.rows <= kLoadCount) state.SkipWithError("not every variable reached the item list");
    }
}
BENCHMARK(BM_ConnectAndBrowse)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Throughput

// Counts the changes of Objects/Load that reach a component's dataChange over a window of whole
// ticks of the peer. A change of Load.NNNN carries tick * 10000 + NNNN and Load/Changes is
// 10000 * tick once a tick is done, so the window is the ticks after the Changes value seen at its
// start up to the one seen at its end, and a change belongs to it by its own tick whenever it comes.
class LoadCounter
{
public:
    enum class Phase { FirstValues, Counting, Grace, Done };

    // Which load variable each item is (0..9999), or that it is Load/Changes.
    void map(const OpcGroup* group)
    {
        for (int i = 0; i < group->itemCount(); ++i) {
            const OpcItem* item = group->item(i);
            const QString id = item->itemId();
            if (id == kChangesId) {
                m_index.emplace(item, kChanges);
            } else if (id.startsWith(QLatin1String("ns=1;s=Load."))) {
                bool ok = false;
                const int n = id.mid(12).toInt(&ok);
                if (ok && n >= 0 && n < kLoadCount) m_index.emplace(item, n);
            }
        }
    }
    int mapped() const { return int(m_index.size()); }

    void onDataChange(const QList<OpcItem*>& items)
    {
        for (const OpcItem* item : items) {
            const auto it = m_index.find(item);
            if (it == m_index.end()) continue;
            if (it->second == kChanges)
                onChanges(item->value().toULongLong());
            else
                onLoad(it->second, item->value().toDouble());
        }
    }

    Phase phase() const { return m_phase; }
    void finish() { m_phase = Phase::Done; }

    qint64 received() const { return m_received; }
    qint64 made() const { return (m_endTick - m_startTick) * kLoadCount; }
    double cpu() const { return m_cpu; }
    double wall() const { return m_wall; }
    // Ticks of the window of which no change came, and of which only some came.
    int ticksMissing() const { return m_ticksMissing; }
    int ticksPartial() const { return m_ticksPartial; }
    qint64 lostInPartialTicks() const { return m_lostInPartial; }
    // Changes of one item that came out of order (an older tick after a newer one).
    qint64 outOfOrder() const { return m_outOfOrder; }
    std::pair<qint64, qint64> windowTicks() const { return {m_startTick, m_endTick}; }

    void summarize()
    {
        for (qint64 tick = m_startTick + 1; tick <= m_endTick; ++tick) {
            const auto it = m_perTick.find(tick);
            const int n = it == m_perTick.end() ? 0 : it->second;
            m_received += n;
            if (n == 0)
                ++m_ticksMissing;
            else if (n < kLoadCount) {
                ++m_ticksPartial;
                m_lostInPartial += kLoadCount - n;
            }
        }
    }

private:
    static constexpr int kChanges = -1;

    void onLoad(int index, double value)
    {
        if (m_phase == Phase::FirstValues) {
            if (m_seen.empty()) m_seen.assign(kLoadCount, false);
            if (!m_seen[size_t(index)]) {
                m_seen[size_t(index)] = true;
                ++m_seenCount;
            }
            return;
        }
        if (m_phase == Phase::Done) return;
        const qint64 tick = qint64(std::floor(value / kLoadCount));
        if (m_lastTick.empty()) m_lastTick.assign(kLoadCount, 0);
        qint64& last = m_lastTick[size_t(index)];
        if (tick < last) ++m_outOfOrder;
        last = std::max(last, tick);
        if (tick > m_startTick) ++m_perTick[tick];
    }

    void onChanges(quint64 value)
    {
        const qint64 tick = qint64(value / kLoadCount);
        if (m_phase == Phase::FirstValues && m_seenCount == kLoadCount) {
            m_phase = Phase::Counting;
            m_startTick = tick;
            m_cpu = -cpuSeconds();
            m_clock.start();
        } else if (m_phase == Phase::Counting && m_clock.elapsed() >= kWindowSeconds * 1000) {
            m_phase = Phase::Grace;
            m_endTick = tick;
            m_cpu += cpuSeconds();
            m_wall = m_clock.nsecsElapsed() / 1e9;
        }
    }

    std::unordered_map<const OpcItem*, int> m_index;
    Phase m_phase = Phase::FirstValues;
    std::vector<bool> m_seen;
    int m_seenCount = 0;
    std::vector<qint64> m_lastTick;
    std::unordered_map<qint64, int> m_perTick;
    qint64 m_startTick = 0, m_endTick = 0;
    qint64 m_received = 0, m_outOfOrder = 0, m_lostInPartial = 0;
    int m_ticksMissing = 0, m_ticksPartial = 0;
    double m_cpu = 0, m_wall = 0;
    QElapsedTimer m_clock;
};

struct Throughput
{
    bool ran = false;
    qint64 received = 0, made = 0;
    double cpu = 0, wall = 0;
    int ticksMissing = 0, ticksPartial = 0;
    qint64 lostInPartial = 0, outOfOrder = 0;
    int publishRequests = 0; // node-opcua's Publish requests kept waiting
    double cpuPerMillion() const { return received > 0 ? cpu / (double(received) / 1e6) : 0; }
};
Throughput g_control, g_component, g_componentSecured, g_node, g_nodeDeep, g_nodeSecured;

// Runs the event loop, sleeping while nothing happens, until done() or timeoutMs passed; false then.
template <class Done> bool waitUntil(Done&& done, int timeoutMs)
{
    QTimer wake; // so the wait looks at done() at least this often
    wake.start(20);
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The component connecting through its drivers with the security given, its files in the bench's
// folder; false when it is not connected within the timeout.
bool connectComponent(OpcServer& server, bool secured)
{
    server.setDriverFolder(g_files->path());
    server.setDriverSettings({{QStringLiteral("security"), securityOf(secured)}});
    server.setServerName(g_peer->url());
    server.setActive(true);
    return waitUntil([&] { return !server.isConnecting(); }, kFirstValuesTimeoutMs) && server.isActive();
}

// Runs the event loop until the counter's window and grace are over; false on a timeout.
// One group of the load variables and the peer's change counter, every change counted.
void subscribeLoad(OpcServer& server, LoadCounter& counter)
{
    server.groupDefault().updateRate = kRateMs;
    OpcGroup* group = server.addGroup(QStringLiteral("1"));
    for (int i = 0; i < kLoadCount; ++i)
        group->addItem(loadId(i));
    group->addItem(kChangesId);
    counter.map(group);
    QObject::connect(&server, &OpcServer::dataChange, &server,
                     [&counter](const QList<OpcItem*>& items) { counter.onDataChange(items); });
}

bool runWindow(LoadCounter& counter, QString* error)
{
    using Phase = LoadCounter::Phase;
    if (!waitUntil([&] { return counter.phase() != Phase::FirstValues; }, kFirstValuesTimeoutMs)) {
        *error = QStringLiteral("not every item had its first value within %1 s")
                     .arg(kFirstValuesTimeoutMs / 1000);
        return false;
    }
    if (!waitUntil([&] { return counter.phase() != Phase::Counting; }, (kWindowSeconds + 30) * 1000)) {
        *error = QStringLiteral("Load/Changes stopped coming");
        return false;
    }
    waitUntil([] { return false; }, kGraceMs);
    counter.finish();
    counter.summarize();
    return true;
}

Throughput report(benchmark::State& state, const LoadCounter& counter)
{
    Throughput t;
    t.ran = true;
    t.received = counter.received();
    t.made = counter.made();
    t.cpu = counter.cpu();
    t.wall = counter.wall();
    t.ticksMissing = counter.ticksMissing();
    t.ticksPartial = counter.ticksPartial();
    t.lostInPartial = counter.lostInPartialTicks();
    t.outOfOrder = counter.outOfOrder();
    state.SetIterationTime(t.wall);
    state.counters["received"] = double(t.received);
    state.counters["made"] = double(t.made);
    state.counters["lost"] = double(t.made - t.received);
    state.counters["cpu_cores"] = t.wall > 0 ? t.cpu / t.wall : 0;
    state.counters["cpu_s_per_M"] = t.cpuPerMillion();
    state.counters["ticks_missing"] = t.ticksMissing;
    state.counters["ticks_partial"] = t.ticksPartial;
    return t;
}

// The control as it runs: connected in the form, every item of the browse in the data group at
// 100 ms and both lists shown; the changes are counted beside the form's own handler.
void BM_ThroughputControl(benchmark::State& state)
{
    for (auto _ : state) {
        ControlFixture f;
        TTSMS* form = f.create();
        const Browsed b = connectAndBrowse(form, g_peer->url());
        if (b.rows <= kLoadCount) {
            state.SkipWithError("the browse did not list the load variables");
            return;
        }
        LoadCounter counter;
        counter.map(form->opcLink().dataGroup());
        if (counter.mapped() != kLoadCount + 1) {
            state.SkipWithError("the data group lacks load variables");
            return;
        }
        QObject::connect(form->sopc, &OpcServer::dataChange, form,
                         [&](const QList<OpcItem*>& items) { counter.onDataChange(items); });
        QString error;
        if (!runWindow(counter, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        g_control = report(state, counter);
    }
}
BENCHMARK(BM_ThroughputControl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The component alone with one group of the 10,000 variables and Load/Changes at 100 ms: the same
// work as node-opcua's client below, counting and nothing else; with no security (argument 0) and
// with Basic256Sha256/SignAndEncrypt (1).
void BM_ThroughputComponent(benchmark::State& state)
{
    const bool secured = state.range(0) != 0;
    for (auto _ : state) {
        OpcServer server;
        QStringList errors;
        QObject::connect(&server, &OpcServer::error, &server, [&](const QString& text, bool& raise) {
            errors << text;
            raise = false;
        });
        if (!connectComponent(server, secured)) {
            state.SkipWithError(qPrintable(QStringLiteral("not connected: %1").arg(errors.join(u' '))));
            return;
        }
        LoadCounter counter;
        subscribeLoad(server, counter);
        QString error;
        if (!runWindow(counter, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        (secured ? g_componentSecured : g_component) = report(state, counter);
        server.setActive(false);
    }
}
BENCHMARK(BM_ThroughputComponent)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// node-opcua's own client (bench/opcua-node-client.js) on the same subscription, against the same peer:
// as it comes (first argument 0), and with as many Publish requests waiting as it says; with no
// security (second argument 0) and with Basic256Sha256/SignAndEncrypt and its own certificate (1),
// there with the Publish requests it needs to lose no change.
void BM_NodeOpcuaClient(benchmark::State& state)
{
    const int publishRequests = int(state.range(0));
    const bool secured = state.range(1) != 0;
    QStringList arguments{QStringLiteral(GW_BENCH_DIR "/opcua-node-client.js"), g_peer->url(),
                          QString::number(kWindowSeconds), QString::number(publishRequests)};
    if (secured)
        arguments << kSecured << g_files->filePath(QStringLiteral("node-client.pem"))
                  << g_files->filePath(QStringLiteral("node-client.key"))
                  << g_files->filePath(QStringLiteral("node-client-pki"));
    for (auto _ : state) {
        QProcess node;
        node.setWorkingDirectory(QStringLiteral(GW_UAPEER_DIR));
        node.setProcessChannelMode(QProcess::SeparateChannels);
        node.start(QStandardPaths::findExecutable(QStringLiteral("node")), arguments);
        const int timeoutMs = kFirstValuesTimeoutMs + (kWindowSeconds + 30) * 1000;
        if (!node.waitForFinished(timeoutMs)) {
            node.kill();
            node.waitForFinished();
            state.SkipWithError("the node-opcua client did not finish");
            return;
        }
        const QByteArray out = node.readAllStandardOutput();
        QJsonObject result;
        for (const QByteArray& line : out.split('\n')) {
            const QJsonDocument doc = QJsonDocument::fromJson(line.trimmed());
            if (doc.isObject() && doc.object().contains(QStringLiteral("client"))) result = doc.object();
        }
        if (result.isEmpty() || result.contains(QStringLiteral("error"))) {
            const QString why = result.isEmpty()
                                    ? QString::fromLocal8Bit(node.readAllStandardError().right(2000))
                                    : result.value(QStringLiteral("error")).toString();
            state.SkipWithError(qPrintable(QStringLiteral("the node-opcua client failed: %1").arg(why)));
            return;
        }
        Throughput t;
        t.ran = true;
        t.received = qint64(result.value(QStringLiteral("received")).toDouble());
        t.made = qint64(result.value(QStringLiteral("made")).toDouble());
        t.cpu = result.value(QStringLiteral("cpuSeconds")).toDouble();
        t.wall = result.value(QStringLiteral("wallSeconds")).toDouble();
        t.ticksMissing = result.value(QStringLiteral("ticksMissing")).toInt();
        t.ticksPartial = result.value(QStringLiteral("ticksPartial")).toInt();
        t.lostInPartial = qint64(result.value(QStringLiteral("lostInPartialTicks")).toDouble());
        t.publishRequests = result.value(QStringLiteral("publishRequests")).toInt();
        state.SetIterationTime(t.wall);
        state.counters["received"] = double(t.received);
        state.counters["made"] = double(t.made);
        state.counters["lost"] = double(t.made - t.received);
        state.counters["cpu_cores"] = t.wall > 0 ? t.cpu / t.wall : 0;
        state.counters["cpu_s_per_M"] = t.cpuPerMillion();
        (secured ? g_nodeSecured : publishRequests == 0 ? g_node : g_nodeDeep) = t;
    }
}
BENCHMARK(BM_NodeOpcuaClient)
    ->Args({0, 0})
    ->Args({20, 0})
    ->Args({20, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Where changes are lost

// Counts the load changes the OPC UA driver hands over, before the component folds the data
// changes still waiting for it: a tick missing here never came out of the driver.
struct StageCount
{
    std::unordered_map<qint64, int> perTick; // load changes by their tick
};

// Receives the driver session's events on a thread of its own, counts them and passes them on to
// the component through the wrapping session.
class HandOver final : public QObject
{
public:
    std::function<void(int group, std::vector<OpcItemChange>)> passChanges;
    std::function<void(QEvent*)> passOther;
    StageCount* count = nullptr;

protected:
    bool event(QEvent* e) override
    {
        if (e->type() == OpcDataChangeEvent::eventType()) {
            auto* change = static_cast<OpcDataChangeEvent*>(e);
            std::vector<OpcItemChange> changes = change->takeChanges();
            tally(changes);
            passChanges(change->groupHandle, std::move(changes));
            return true;
        }
        if (e->type() == OpcShutdownEvent::eventType() || e->type() == OpcReconnectedEvent::eventType()) {
            passOther(e);
            return true;
        }
        return QObject::event(e);
    }

private:
    void tally(const std::vector<OpcItemChange>& changes)
    {
        for (const OpcItemChange& c : changes)
            if (c.clientHandle >= 0 && c.clientHandle < kLoadCount) // Load/Changes comes last
                ++count->perTick[qint64(std::floor(c.value.toDouble() / kLoadCount))];
    }
};

// The OPC UA driver's session with a HandOver between it and the component.
class CountedSession final : public OpcSession
{
public:
    CountedSession(const OpcSessionContext& context, StageCount* count, UaDriver& driver)
        : OpcSession(context)
    {
        m_handOver.count = count;
        m_handOver.passChanges = [this](int group, std::vector<OpcItemChange> changes) {
            postDataChange(group, std::move(changes));
        };
        m_handOver.passOther = [this](QEvent* e) {
            if (e->type() == OpcShutdownEvent::eventType()) {
                const auto* shutdown = static_cast<OpcShutdownEvent*>(e);
                postShutdown(shutdown->reason, shutdown->reconnecting);
            } else {
                postReconnected();
            }
        };
        m_thread.setObjectName(QStringLiteral("hand-over"));
        m_handOver.moveToThread(&m_thread);
        m_thread.start();
        OpcSessionContext inner = context;
        inner.receiver = &m_handOver;
        m_inner = driver.open(inner);
    }
    ~CountedSession() override
    {
        m_inner.reset();
        m_thread.quit();
        m_thread.wait();
    }

    OpcServer::Status status() const override { return m_inner->status(); }
    int addGroup(const QString& name, int rate, bool active, double deadBand, int& granted) override
    {
        return m_inner->addGroup(name, rate, active, deadBand, granted);
    }
    int setGroupRate(int group, int rate) override { return m_inner->setGroupRate(group, rate); }
    void removeGroup(int group) override { m_inner->removeGroup(group); }
    int addItem(int group, const QString& id, const QString& path, bool active, int clientHandle) override
    {
        return m_inner->addItem(group, id, path, active, clientHandle);
    }
    void write(int item, const QVariant& value) override { m_inner->write(item, value); }
    QStringList branches(const QStringList& path) const override { return m_inner->branches(path); }
    QStringList leaves(const QStringList& path) const override { return m_inner->leaves(path); }
    bool hasBranch(const QStringList& path, const QString& branch) const override
    {
        return m_inner->hasBranch(path, branch);
    }
    QString itemId(const QStringList& path, const QString& leaf) const override
    {
        return m_inner->itemId(path, leaf);
    }
    bool isListed(const QStringList& path) const override { return m_inner->isListed(path); }

private:
    HandOver m_handOver;
    QThread m_thread;
    std::unique_ptr<OpcSession> m_inner;
};

// Serves opc.tcp:// addresses through the OPC UA driver with the hand-over counted.
class CountedUaDriver final : public OpcDriver
{
public:
    explicit CountedUaDriver(StageCount* count) : m_count(count) {}
    QString progId() const override { return QStringLiteral("OPC UA (counted)"); }
    bool serves(const QString& name) const override { return m_driver.serves(name); }
    std::unique_ptr<OpcSession> open(const OpcSessionContext& context) override
    {
        return std::make_unique<CountedSession>(context, m_count, m_driver);
    }

private:
    StageCount* m_count;
    UaDriver m_driver;
};

struct Stages
{
    bool ran = false;
    Throughput delivered;
    qint64 handedOver = 0, made = 0;
    int ticks = 0, ticksMissing = 0, ticksPartial = 0;
} g_stages;

// The component run again with the driver's hand-over counted: the ticks of the window the driver
// handed over against those that reached dataChange.
void BM_WhereChangesAreLost(benchmark::State& state)
{
    for (auto _ : state) {
        StageCount count;
        OpcServer server;
        server.addDriver(std::make_unique<CountedUaDriver>(&count));
        if (!connectComponent(server, false)) {
            state.SkipWithError("not connected");
            return;
        }
        LoadCounter counter;
        subscribeLoad(server, counter);
        QString error;
        if (!runWindow(counter, &error)) {
            state.SkipWithError(qPrintable(error));
            return;
        }
        server.setActive(false);
        g_stages.ran = true;
        g_stages.delivered = report(state, counter);
        g_stages.made = counter.made();
        const auto [first, last] = counter.windowTicks();
        g_stages.ticks = int(last - first);
        for (qint64 tick = first + 1; tick <= last; ++tick) {
            const auto it = count.perTick.find(tick);
            const int n = it == count.perTick.end() ? 0 : it->second;
            g_stages.handedOver += n;
            if (n == 0)
                ++g_stages.ticksMissing;
            else if (n < kLoadCount)
                ++g_stages.ticksPartial;
        }
        state.counters["handed_over"] = double(g_stages.handedOver);
    }
}
BENCHMARK(BM_WhereChangesAreLost)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Summary

void printThroughput(const char* name, const Throughput& t)
{
    if (!t.ran) {
        std::printf("  %-34s did not run\n", name);
        return;
    }
    std::printf(
        "  %-34s received %8lld of %8lld made (%.0f/s), lost %7lld (%5.1f %%); CPU %5.2f s in %4.1f s = "
        "%.3f cores; %.2f CPU s per million changes\n",
        name, static_cast<long long>(t.received), static_cast<long long>(t.made),
        t.wall > 0 ? double(t.made) / t.wall : 0.0, static_cast<long long>(t.made - t.received),
        t.made > 0 ? 100.0 * double(t.made - t.received) / double(t.made) : 0.0, t.cpu, t.wall,
        t.wall > 0 ? t.cpu / t.wall : 0.0, t.cpuPerMillion());
    if (t.made != t.received)
        std::printf("  %-34s   %d whole ticks of the peer missing, %d ticks short by %lld changes in all\n",
                    "", t.ticksMissing, t.ticksPartial, static_cast<long long>(t.lostInPartial));
    if (t.outOfOrder)
        std::printf("  %-34s   %lld changes out of order\n", "", static_cast<long long>(t.outOfOrder));
}

void printRatio(const char* ours, const Throughput& t, const char* theirs, const Throughput& node)
{
    if (!t.ran || !node.ran || node.cpuPerMillion() <= 0) return;
    std::printf("  CPU s per million changes, %s / %s: %.2f / %.2f = %.2f\n", ours, theirs, t.cpuPerMillion(),
                node.cpuPerMillion(), t.cpuPerMillion() / node.cpuPerMillion());
}

void printSummary()
{
    std::printf("\nOPC UA driver against the node-opcua peer: %d variables changing every %d ms\n",
                kLoadCount, kRateMs);
    if (!g_browse.seconds.empty())
        std::printf(
            "  connect and browse in the control, median of %zu: %.0f ms to the last of %d rows (target < "
            "2000 "
            "ms)\n"
            "  longest event-loop step while browsing: median %.1f ms, worst %.1f ms (target < 50 ms); the "
            "connecting click itself (the session opened on the driver's thread): median %.1f ms, worst %.1f "
            "ms\n",
            g_browse.seconds.size(), median(g_browse.seconds) * 1000, g_browse.rows,
            median(g_browse.longestGapMs),
            *std::max_element(g_browse.longestGapMs.begin(), g_browse.longestGapMs.end()),
            median(g_browse.connectStepMs),
            *std::max_element(g_browse.connectStepMs.begin(), g_browse.connectStepMs.end()));
    std::printf(
        "  throughput, ~%d s of whole ticks of the peer after the first values (target: none lost, CPU < 0.5 "
        "cores):\n",
        kWindowSeconds);
    printThroughput("control (both lists shown)", g_control);
    printThroughput("component (counting only)", g_component);
    printThroughput("component, Basic256Sha256/SignAndEncrypt", g_componentSecured);
    char deep[64];
    std::snprintf(deep, sizeof deep, "node-opcua client, %d Publish", g_nodeDeep.publishRequests);
    char own[64];
    std::snprintf(own, sizeof own, "node-opcua client (%d Publish)", g_node.publishRequests);
    printThroughput(own, g_node);
    printThroughput(deep, g_nodeDeep);
    std::snprintf(deep, sizeof deep, "node-opcua client, %d Publish, secured", g_nodeSecured.publishRequests);
    printThroughput(deep, g_nodeSecured);
    if (g_stages.ran)
        std::printf(
            "  where: of %lld changes made in %d ticks the driver handed over %lld (%d ticks missing, %d "
            "partial); dataChange got %lld (%d ticks missing, %d partial)\n",
            static_cast<long long>(g_stages.made), g_stages.ticks,
            static_cast<long long>(g_stages.handedOver), g_stages.ticksMissing, g_stages.ticksPartial,
            static_cast<long long>(g_stages.delivered.received), g_stages.delivered.ticksMissing,
            g_stages.delivered.ticksPartial);
    printRatio("component", g_component, "node-opcua", g_node);
    printRatio("control", g_control, "node-opcua", g_node);
    printRatio("component", g_component, "node-opcua with more Publish", g_nodeDeep);
    std::printf("  secured (Basic256Sha256/SignAndEncrypt) against none (targets: < 1.5 of none, below "
                "node-opcua secured):\n");
    printRatio("component secured", g_componentSecured, "component none", g_component);
    printRatio("component secured", g_componentSecured, "node-opcua secured", g_nodeSecured);
    printRatio("node-opcua secured", g_nodeSecured, "node-opcua none, same Publish", g_nodeDeep);
}

// The ApplicationUri the peer reports, which a certificate made for it must hold; empty on failure.
QString peerApplicationUri()
{
    UaPeer peer;
    QString error;
    if (!peer.start(&error)) return {};
    UaClient client;
    UaSessionOptions options;
    options.endpointsOnly = true;
    if (!client.connectToServer(peer.url(), options)) return {};
    waitUntil([&] { return client.session() && !client.session()->endpoints().isEmpty(); },
              kFirstValuesTimeoutMs);
    return client.session() && !client.session()->endpoints().isEmpty()
               ? client.session()->endpoints().first().server.applicationUri
               : QString();
}

// The peer's certificate (PEM files in the bench's folder, trusted by the gateway's PKI there) and
// node-opcua's client certificate beside it; the options of a peer offering None and the secured policy.
bool makeCertificates(UaPeerOptions* options, QString* error)
{
    const QString peerUri = peerApplicationUri();
    if (peerUri.isEmpty()) {
        *error = QStringLiteral("the peer's ApplicationUri could not be read");
        return false;
    }
    UaTestCertificate::Profile profile;
    profile.commonName = QStringLiteral("bench peer");
    profile.uris = {peerUri};
    profile.dnsNames = {QStringLiteral("localhost")};
    profile.ipAddresses = {QStringLiteral("127.0.0.1")};
    const UaTestCertificate peer = UaTestCertificate::make(profile);
    profile.commonName = QStringLiteral("node-opcua bench client");
    profile.uris = {QStringLiteral("urn:localhost:node-opcua-bench-client")};
    const UaTestCertificate client = UaTestCertificate::make(profile);
    const UaPki pki = UaDriver::pkiOf(g_files->path());
    options->certificateFile = g_files->filePath(QStringLiteral("peer.pem"));
    options->privateKeyFile = g_files->filePath(QStringLiteral("peer.key"));
    if (!writeTestFile(options->certificateFile, peer.pem()) ||
        !writeTestFile(options->privateKeyFile, peer.keyPem()) ||
        !writeTestFile(pki.folder(UaPki::Folder::TrustedCerts) + QStringLiteral("/peer.der"), peer.der()) ||
        !writeTestFile(g_files->filePath(QStringLiteral("node-client.pem")), client.pem()) ||
        !writeTestFile(g_files->filePath(QStringLiteral("node-client.key")), client.keyPem())) {
        *error = QStringLiteral("the certificates could not be written to %1").arg(g_files->path());
        return false;
    }
    options->policies = {QStringLiteral("None"), QStringLiteral("Basic256Sha256")};
    options->modes = {QStringLiteral("None"), QStringLiteral("SignAndEncrypt")};
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (const QString why = UaPeer::unavailable(); !why.isEmpty()) {
        std::printf("bench_opcua skipped: %s\n", qPrintable(why));
        return 0;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "gateway.info=false");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    QTemporaryDir files;
    g_files = &files;
    UaPeerOptions options;
    options.load = true;
    QString error;
    if (!makeCertificates(&options, &error)) {
        std::fprintf(stderr, "bench_opcua: %s\n", qPrintable(error));
        return 1;
    }
    UaPeer peer(options);
    if (!peer.start(&error)) {
        std::fprintf(stderr, "bench_opcua: the node-opcua peer did not start: %s\n", qPrintable(error));
        return 1;
    }
    g_peer = &peer;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
