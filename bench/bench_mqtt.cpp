// The MQTT outlet under load against a local Mosquitto. The default run: one control (offscreen,
// in this process) on the simulation server with 10,000 items changing every 100 ms, with the outlet
// off and on: CPU of the process, metrics received, values not seen, latency from the item's time
// stamp to the subscriber, and the edge node's dropped count. With --scale N: N real gateway-host
// processes of 1,000 such items each, one broker, one subscriber: what the broker costs and what
// arrives. The subscriber always runs as a child process of this program (--listen), so its work
// is counted neither in the gateway's CPU nor in the broker's.
#include "mosquittobroker.h"
#include "mqtt/sparkplug.h"
#include "opc/simserver.h"
#include "support/controlfixture.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QtTest>

#include <mosquitto.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The simulation's update period in ms. It is written as recv into every host.ini and passed to
// the subscriber, which uses it to turn gaps in time stamps into missed values.
constexpr int kRateMs = 100;
const QString kGroup = QStringLiteral("Bench");

// Filled from the command line; main replaces an items value of 0 with the default for the chosen
// mode.
struct Options
{
    int gateways = 0; // 0: the single in-process control
    int items = 0;    // 0: 10,000 for the single control, 1,000 for each of N gateways
    // The measured window and the wait before it, both in seconds.
    int seconds = 20;
    int warmUpSeconds = 8;
};

// ---------------------------------------------------------------------------------------------
// The subscriber (child process)

// What the subscriber saw between "go" and "stop".
struct Seen
{
    quint64 messages = 0;
    quint64 births = 0;
    quint64 metrics = 0;
    quint64 bytes = 0;
    quint64 unseen = 0; // values skipped in an alias's run of time stamps
    // One entry per counted NDATA metric: milliseconds from the metric's time stamp to its arrival
    // here.
    std::vector<qint32> latencies;
    QString sysReceived, sysSent; // $SYS load/messages 1min, when the broker reports it
};

// Counts every NDATA metric of every node and the gaps in each metric's time stamps.
class Subscriber
{
public:
    explicit Subscriber(int rateMs) : m_rateMs(rateMs) {}

    // The client is created with this object as its user data, which is how the static callbacks
    // reach take. The subscriptions are sent from the connect callback, only when the broker
    // accepted (rc 0).
    bool connect(quint16 port)
    {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* mosq, void*, int rc) {
            if (rc != 0) return;
            mosquitto_subscribe(mosq, nullptr, "spBv1.0/#", 0);
            mosquitto_subscribe(mosq, nullptr, "$SYS/broker/load/messages/+/1min", 0);
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            static_cast<Subscriber*>(self)->take(m);
        });
        // The network loop then runs on a thread of mosquitto's own, so take runs off the caller's
        // thread and everything it shares with go and stop is guarded by m_mutex.
        if (mosquitto_connect(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
        return mosquitto_loop_start(m_mosq) == MOSQ_ERR_SUCCESS;
    }

    // Starts a fresh count. m_last is kept, so the first NDATA after go can already be compared
    // with time stamps seen before it.
    void go()
    {
        QMutexLocker lock(&m_mutex);
        m_seen = Seen{};
        // Reserved ahead so push_back in take rarely reallocates while it holds the lock.
        m_seen.latencies.reserve(8'000'000);
        m_counting = true;
    }

    // Counting stops before the results are moved out, so messages arriving afterwards add
    // nothing. go resets m_seen before any later use.
    Seen stop()
    {
        QMutexLocker lock(&m_mutex);
        m_counting = false;
        return std::move(m_seen);
    }

private:
    void take(const mosquitto_message* m)
    {
        // The arrival time is taken before waiting for the lock, so contention with go or stop
        // does not add to the latency.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        const QByteArray topic(m->topic);
        const QByteArray bytes(static_cast<const char*>(m->payload), m->payloadlen);
        QMutexLocker lock(&m_mutex);
        // Broker statistics are kept as the newest text value: topics containing /received/ fill
        // sysReceived, and the other subscribed $SYS topic fills sysSent.
        if (topic.startsWith("$SYS")) {
            (topic.contains("/received/") ? m_seen.sysReceived : m_seen.sysSent) = QString::fromLatin1(bytes);
            return;
        }
        // Parts 2 and 3 of the topic are the message type and the edge node name; shorter topics
        // are ignored.
        const QList<QByteArray> parts = topic.split('/');
        if (parts.size() < 4) return;
        const bool birth = parts[2] == "NBIRTH";
        if (!birth && parts[2] != "NDATA") return;
        // Payloads that do not decode are dropped without being counted.
        const auto payload = sparkplug::decode(bytes, nullptr);
        if (!payload) return;
        // Time stamps are kept per node, so equal aliases of different nodes do not mix. Each
        // vector is indexed by alias and grows on demand, with 0 meaning nothing seen yet.
        std::vector<quint64>& last = m_last[parts[3].toStdString()];
        if (m_counting) {
            ++m_seen.messages;
            m_seen.bytes += quint64(bytes.size());
            if (birth) ++m_seen.births;
        }
        for (const sparkplug::Metric& metric : payload->metrics) {
            if (!metric.alias) continue;
            const quint64 alias = *metric.alias;
            if (last.size() <= alias) last.resize(alias + 1, 0);
            // A birth sets the baseline time stamp but adds no metric, latency or gap.
            if (birth) {
                last[alias] = metric.timestamp;
                continue;
            }
            if (m_counting) {
                ++m_seen.metrics;
                m_seen.latencies.push_back(qint32(now - qint64(metric.timestamp)));
                // With no baseline, or a time stamp no newer than the last one, no gap is counted.
                // Rounding to the nearest period absorbs jitter. With a 100 ms rate and a last
                // stamp of 1000: 1300 gives (300 + 50) / 100 = 3 steps, so 2 unseen; 1140 gives 1
                // step, so none.
                if (last[alias] && metric.timestamp > last[alias]) {
                    const quint64 steps = (metric.timestamp - last[alias] + m_rateMs / 2) / quint64(m_rateMs);
                    if (steps > 1) m_seen.unseen += steps - 1;
                }
            }
            // Keeping the newest stamp means an out-of-order older value cannot make a later gap
            // count twice.
            last[alias] = std::max(last[alias], metric.timestamp);
        }
    }

    const int m_rateMs;
    mosquitto* m_mosq = nullptr;
    QMutex m_mutex;
    bool m_counting = false;
    Seen m_seen;
    std::unordered_map<std::string, std::vector<quint64>> m_last; // node -> alias -> newest time stamp
};

// nth_element reorders values in place, so calls on the same vector are fine in any order. k =
// floor(p · n), clamped to n − 1: with n = 200, p 0.99 gives 198 and p 0.5 gives 100. An empty
// vector gives 0.
qint32 percentile(std::vector<qint32>& values, double p)
{
    if (values.empty()) return 0;
    const size_t k = std::min(values.size() - 1, size_t(p * double(values.size())));
    std::nth_element(values.begin(), values.begin() + qsizetype(k), values.end());
    return values[k];
}

// Reads "go" and "stop" from stdin and answers "ready" and one line of results.
int runListener(quint16 port, int rateMs)
{
    Subscriber subscriber(rateMs);
    if (!subscriber.connect(port)) {
        std::printf("error cannot connect\n");
        return 1;
    }
    // Flushed because stdout is a pipe to the parent, which waits for this line in
    // Listener::start.
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    QElapsedTimer window;
    // If stdin closes before "stop" arrives, the listener returns 1 without printing results.
    while (std::getline(std::cin, line)) {
        if (line == "go") {
            subscriber.go();
            window.start();
        } else if (line == "stop") {
            Seen seen = subscriber.stop();
            const double seconds = window.elapsed() / 1000.0;
            const qint32 p50 = percentile(seen.latencies, 0.5);
            const qint32 p99 = percentile(seen.latencies, 0.99);
            const qint32 most =
                seen.latencies.empty() ? 0 : *std::max_element(seen.latencies.begin(), seen.latencies.end());
            // One line of key=value fields separated by spaces, which Listener::stop splits apart.
            // A $SYS value the broker never sent prints as "-".
            std::printf(
                "seen seconds=%.2f messages=%llu births=%llu metrics=%llu bytes=%llu unseen=%llu p50=%d "
                "p99=%d max=%d sysReceived1min=%s sysSent1min=%s\n",
                seconds, (unsigned long long)seen.messages, (unsigned long long)seen.births,
                (unsigned long long)seen.metrics, (unsigned long long)seen.bytes,
                (unsigned long long)seen.unseen, p50, p99, most,
                seen.sysReceived.isEmpty() ? "-" : qPrintable(seen.sysReceived),
                seen.sysSent.isEmpty() ? "-" : qPrintable(seen.sysSent));
            std::fflush(stdout);
            // The listener ends after its first report, so each child process measures exactly one
            // window.
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The parent: the subscriber's process, CPU counters

// The subscriber child process, driven through its stdin.
class Listener
{
public:
    bool start(quint16 port)
    {
        // The child is this same program run with --listen, the broker port and the rate; main
        // dispatches it before any other option is read.
        m_process.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--listen"), QString::number(port), QString::number(kRateMs)});
        // Succeeds only once the child prints "ready", which it does after connecting and starting
        // the client loop. An "error" line or a 30 s silence fails.
        return m_process.waitForStarted() && readLine(30000).startsWith("ready");
    }
    qint64 processId() const { return m_process.processId(); }
    void go()
    {
        m_process.write("go\n");
        // Waiting for the write means the child has "go" before the parent starts its own clocks.
        m_process.waitForBytesWritten();
    }
    // "seen key=value ..." as a map.
    QMap<QString, QString> stop()
    {
        m_process.write("stop\n");
        QMap<QString, QString> values;
        const QByteArray line = readLine(60000);
        // The leading "seen" has no '=' and is skipped by the eq > 0 check.
        for (const QByteArray& field : line.trimmed().split(' ')) {
            const qsizetype eq = field.indexOf('=');
            if (eq > 0)
                values.insert(QString::fromLatin1(field.left(eq)), QString::fromLatin1(field.mid(eq + 1)));
        }
        // The child exits after answering, so the wait normally returns at once.
        m_process.waitForFinished(10000);
        return values;
    }

private:
    QByteArray readLine(int timeoutMs)
    {
        QElapsedTimer t;
        t.start();
        while (!m_process.canReadLine() && t.elapsed() < timeoutMs)
            QTest::qWait(20);
        return m_process.readLine();
    }
    QProcess m_process;
};

// User plus system time of every thread of this process. getrusage with RUSAGE_SELF excludes child
// processes, so the subscriber's work is not included.
double selfCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// user + system time of another process from /proc/<pid>/stat; 0 when it is gone.
double processCpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray stat = f.readAll();
    // The command name is in parentheses and may contain spaces, so parsing starts two bytes past
    // the last ')'. There, index 0 is file field 3, so utime (14) is index 11 and stime (15) is
    // index 12. Both are in clock ticks, which is why they are divided by _SC_CLK_TCK.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return 0;
    // After the name: state is field 3 of the file, utime 14 and stime 15.
    return double(fields[11].toULongLong() + fields[12].toULongLong()) / double(sysconf(_SC_CLK_TCK));
}

// The broker fixture does not tell its process id: the mosquitto among this process's children.
qint64 brokerPid()
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number) continue;
        QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray stat = f.readAll();
        const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        // rest[1] is file field 4, the parent pid. The match is a process whose command name is
        // mosquitto and whose parent is this process. If none matches, 0 is returned and
        // processCpuSeconds then yields 0.
        if (stat.contains("(mosquitto)") && rest.size() > 1 && rest[1].toLongLong() == getpid()) return pid;
    }
    return 0;
}

QString simulationText(int items)
{
    QString text;
    // About 48 characters per line, reserved so the string does not grow step by step.
    text.reserve(items * 48);
    // Each item a ramp of its own period, so every tick changes every value.
    for (int i = 0; i < items; ++i)
        text += QStringLiteral("L/I%1 real r ramp from=0 to=1000 period=%2\n")
                    .arg(i, 5, 10, QLatin1Char('0'))
                    .arg(7 + i % 13);
    return text;
}

void printSeen(const QMap<QString, QString>& seen, quint64 made)
{
    // Every rate divides by the window length that the subscriber measured, not by the parent's.
    const double seconds = seen.value(QStringLiteral("seconds")).toDouble();
    const double metrics = seen.value(QStringLiteral("metrics")).toDouble();
    std::printf("  subscriber: %.0f messages/s, %.0f metrics/s, %.1f KB/s, births %s\n",
                seen.value(QStringLiteral("messages")).toDouble() / seconds, metrics / seconds,
                seen.value(QStringLiteral("bytes")).toDouble() / seconds / 1024,
                qPrintable(seen.value(QStringLiteral("births"))));
    // The percentage shows 0 when nothing was made, so it never divides by zero.
    std::printf("  made %llu values, received %.0f (%.2f %%), gaps in the time stamps %s values\n",
                (unsigned long long)made, metrics, made ? 100.0 * metrics / double(made) : 0.0,
                qPrintable(seen.value(QStringLiteral("unseen"))));
    std::printf("  latency from the item's time stamp: median %s ms, p99 %s ms, max %s ms\n",
                qPrintable(seen.value(QStringLiteral("p50"))), qPrintable(seen.value(QStringLiteral("p99"))),
                qPrintable(seen.value(QStringLiteral("max"))));
    std::printf("  broker $SYS load/messages 1min: received %s, sent %s\n",
                qPrintable(seen.value(QStringLiteral("sysReceived1min"))),
                qPrintable(seen.value(QStringLiteral("sysSent1min"))));
}

// ---------------------------------------------------------------------------------------------
// One control in this process

struct SingleRun
{
    // CPU seconds divided by wall seconds, so 1.0 is one core kept fully busy.
    double cpu = 0; // cores
    quint64 dropped = 0;
    QMap<QString, QString> seen;
    bool ok = false;
};

SingleRun runSingle(MosquittoBroker& broker, const Options& o, bool mqtt)
{
    SingleRun run;
    ControlFixture f;
    QFile ini(f.hostFolder() + QStringLiteral("host.ini"));
    if (!ini.open(QIODevice::WriteOnly)) return run;
    // host.ini is written before create(), so the settings are in place when the control starts.
    // The only difference between the off run and the on run is en.
    ini.write(
        QStringLiteral("[SERVER]\r\nrecv=%1\r\n[MQTT]\r\nurl=%2\r\ngroup=%3\r\nnode=single\r\nen=%4\r\n")
            .arg(kRateMs)
            .arg(broker.url(), kGroup, mqtt ? QStringLiteral("1") : QStringLiteral("0"))
            .toUtf8());
    ini.close();
    TTSMS* form = f.create();
    if (!f.connectSimulation(simulationText(o.items))) {
        std::fprintf(stderr, "bench_mqtt: the simulation did not connect\n");
        return run;
    }
    // The simulation starts producing changes only from here, after the connection.
    f.simulation()->resume();
    Listener listener;
    // Only the on run has a subscriber; the off run measures the process's CPU alone.
    if (mqtt && !listener.start(broker.port())) {
        std::fprintf(stderr, "bench_mqtt: the subscriber did not start\n");
        return run;
    }
    // The warm-up lets the outlet connect and send its births before counting begins. An outlet
    // that is still not connected is reported, but the run goes on.
    QTest::qWait(o.warmUpSeconds * 1000);
    if (mqtt && form->mqttState->text() != QStringLiteral("MQTT: connected"))
        std::fprintf(stderr, "bench_mqtt: the outlet is not connected: %s\n",
                     qPrintable(form->mqttState->text()));
    if (mqtt) listener.go();
    QElapsedTimer wall;
    wall.start();
    const double cpu0 = selfCpuSeconds();
    // droppedCount is read before and after the window, and the difference is taken. A missing
    // node counts as 0.
    const quint64 dropped0 = mqtt && form->mqtt().node() ? form->mqtt().node()->droppedCount() : 0;
    QTest::qWait(o.seconds * 1000);
    run.cpu = (selfCpuSeconds() - cpu0) / (wall.elapsed() / 1000.0);
    if (mqtt) {
        run.dropped = form->mqtt().node() ? form->mqtt().node()->droppedCount() - dropped0 : 0;
        run.seen = listener.stop();
    }
    run.ok = true;
    return run;
}

int runSingleBench(MosquittoBroker& broker, const Options& o)
{
    std::printf("bench_mqtt: one control, %d simulated items changing every %d ms, %d s window\n", o.items,
                kRateMs, o.seconds);
    // Each run builds its own ControlFixture, and the off run goes first.
    const SingleRun off = runSingle(broker, o, false);
    const SingleRun on = runSingle(broker, o, true);
    if (!off.ok || !on.ok) return 1;
    // Values offered in the subscriber's window: items × window ms / rate. For example, 10,000
    // items over 20.0 s give 10,000 × 20,000 / 100 = 2,000,000.
    const quint64 made =
        quint64(o.items) * quint64(on.seen.value(QStringLiteral("seconds")).toDouble() * 1000) / kRateMs;
    std::printf("  CPU of the gateway process: %.3f cores with [MQTT] en=0, %.3f with en=1: the outlet costs "
                "%.3f cores\n",
                off.cpu, on.cpu, on.cpu - off.cpu);
    printSeen(on.seen, made);
    std::printf("  MqttEdgeNode::droppedCount() over the window: %llu\n", (unsigned long long)on.dropped);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// N gateway-host processes

int runScaleOut(MosquittoBroker& broker, const Options& o)
{
    // gateway-host and sms.so are expected in the same directory as this program.
    const QString bin = QCoreApplication::applicationDirPath();
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A registration record of our own, so the user's stays as it is.
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.filePath(QStringLiteral("xdg")));
    // These settings reach every child started with env, the registration and all hosts.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("gateway.info=false"));
    QProcess reg;
    reg.setProcessEnvironment(env);
    // The module is registered once, under the temporary XDG_DATA_HOME, before any host starts. If
    // that fails, its stderr is printed.
    reg.start(bin + QStringLiteral("/gateway-host"),
              {QStringLiteral("--register"), bin + QStringLiteral("/sms.so")});
    if (!reg.waitForFinished(30000) || reg.exitCode() != 0) {
        std::fprintf(stderr, "bench_mqtt: the module does not register: %s\n",
                     reg.readAllStandardError().constData());
        return 1;
    }
    const QByteArray space = simulationText(o.items).toUtf8();
    std::vector<std::unique_ptr<QProcess>> hosts;
    for (int i = 0; i < o.gateways; ++i) {
        // Each host runs from a folder of its own, gw1, gw2, …, holding a copy of gateway-host,
        // the same simulation.txt, and a gateway-host.ini whose node name matches the folder.
        const QString folder = dir.filePath(QStringLiteral("gw%1").arg(i + 1));
        QDir().mkpath(folder);
        QFile::copy(bin + QStringLiteral("/gateway-host"), folder + QStringLiteral("/gateway-host"));
        QFile sim(folder + QStringLiteral("/simulation.txt"));
        QFile ini(folder + QStringLiteral("/gateway-host.ini"));
        if (!sim.open(QIODevice::WriteOnly) || !ini.open(QIODevice::WriteOnly)) return 1;
        sim.write(space);
        ini.write(QStringLiteral("[SERVER]\r\nlast=Simulator.OPC.1\r\nrecv=%1\r\nen=1\r\n"
                                 "[MQTT]\r\nurl=%2\r\ngroup=%3\r\nnode=gw%4\r\nen=1\r\n")
                      .arg(kRateMs)
                      .arg(broker.url(), kGroup)
                      .arg(i + 1)
                      .toUtf8());
        auto host = std::make_unique<QProcess>();
        host->setProcessEnvironment(env);
        host->setWorkingDirectory(folder);
        host->setProcessChannelMode(QProcess::MergedChannels);
        // stdout and stderr are merged into host.log, which is parsed after the run for the
        // dropped totals.
        host->setStandardOutputFile(folder + QStringLiteral("/host.log"));
        host->start(folder + QStringLiteral("/gateway-host"), {});
        hosts.push_back(std::move(host));
    }
    Listener listener;
    if (!listener.start(broker.port())) {
        std::fprintf(stderr, "bench_mqtt: the subscriber did not start\n");
        return 1;
    }
    QTest::qWait(o.warmUpSeconds * 1000);
    // The broker's pid is looked up after the warm-up, right before the CPU baselines are read.
    const qint64 brokerId = brokerPid();
    listener.go();
    QElapsedTimer wall;
    wall.start();
    const double broker0 = processCpuSeconds(brokerId);
    const double subscriber0 = processCpuSeconds(listener.processId());
    double hosts0 = 0;
    for (const auto& h : hosts)
        hosts0 += processCpuSeconds(h->processId());
    QTest::qWait(o.seconds * 1000);
    const double seconds = wall.elapsed() / 1000.0;
    const double brokerCpu = (processCpuSeconds(brokerId) - broker0) / seconds;
    const double subscriberCpu = (processCpuSeconds(listener.processId()) - subscriber0) / seconds;
    double hosts1 = 0;
    int running = 0;
    for (const auto& h : hosts) {
        hosts1 += processCpuSeconds(h->processId());
        running += h->state() == QProcess::Running;
    }
    // The subscriber is stopped before the hosts, so their shutdown is not counted.
    const QMap<QString, QString> seen = listener.stop();
    // All hosts are asked to end first and waited for afterwards, so they shut down side by side.
    // Any host still running after 15 s is killed.
    for (const auto& h : hosts)
        h->terminate();
    for (const auto& h : hosts)
        if (!h->waitForFinished(15000)) h->kill();
    // The edge nodes log their dropped count now and then: the newest total of each.
    quint64 dropped = 0;
    for (int i = 0; i < o.gateways; ++i) {
        QFile log(dir.filePath(QStringLiteral("gw%1/host.log").arg(i + 1)));
        if (!log.open(QIODevice::ReadOnly)) continue;
        quint64 newest = 0;
        for (const QByteArray& line : log.readAll().split('\n')) {
            // Each matching line ends in "(N in all)". The digits between the last '(' before " in
            // all)" and that text are taken, and later lines overwrite earlier ones. For example,
            // "(1234 in all)" gives 1234.
            const qsizetype at = line.lastIndexOf(" in all)");
            if (at < 0) continue;
            newest =
                line.mid(line.lastIndexOf('(', at) + 1, at - line.lastIndexOf('(', at) - 1).toULongLong();
        }
        dropped += newest;
    }
    // The same count as in the single run, multiplied by the number of gateways.
    const quint64 made = quint64(o.gateways) * quint64(o.items) *
                         quint64(seen.value(QStringLiteral("seconds")).toDouble() * 1000) / kRateMs;
    std::printf(
        "bench_mqtt --scale %d: %d gateway-host processes (%d running at the end) of %d items every %d ms "
        "(%d metrics/s offered), %.0f s window\n",
        o.gateways, o.gateways, running, o.items, kRateMs, o.gateways * o.items * 1000 / kRateMs, seconds);
    std::printf("  CPU: broker %.3f cores, all gateways %.3f cores (%.3f each), subscriber %.3f cores\n",
                brokerCpu, (hosts1 - hosts0) / seconds, (hosts1 - hosts0) / seconds / o.gateways,
                subscriberCpu);
    printSeen(seen, made);
    std::printf("  dropped counts the gateways logged (in all, whole run): %llu\n",
                (unsigned long long)dropped);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        // --listen is checked first and needs two values after it, so the child returns before any
        // QApplication or broker is made.
        if (a == "--listen" && i + 2 < argc)
            return runListener(quint16(std::stoi(argv[i + 1])), std::stoi(argv[i + 2]));
        if (a == "--scale" && more)
            o.gateways = std::stoi(argv[++i]);
        else if (a == "--items" && more)
            o.items = std::stoi(argv[++i]);
        else if (a == "--seconds" && more)
            o.seconds = std::stoi(argv[++i]);
        else if (a == "--warm-up" && more)
            o.warmUpSeconds = std::stoi(argv[++i]);
        else {
            // An unknown option, or one missing its value, prints the usage and exits with 2.
            std::fprintf(stderr,
                         "usage: bench_mqtt [--scale GATEWAYS] [--items N] [--seconds S] [--warm-up S]\n");
            return 2;
        }
    }
    if (o.items <= 0) o.items = o.gateways > 0 ? 1000 : 10000;
    // Without a usable broker, the benchmark reports the reason and exits with 0 rather than
    // failing.
    if (const QString why = MosquittoBroker::unavailable(); !why.isEmpty()) {
        std::printf("bench_mqtt skipped: %s\n", qPrintable(why));
        return 0;
    }
    // Set before QApplication so the offscreen platform is used. The variables also pass to every
    // child process, since QProcess children inherit the environment and runScaleOut copies it.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "gateway.info=false");
    QApplication app(argc, argv);
    MosquittoBroker broker;
    QString error;
    if (!broker.start(&error)) {
        std::fprintf(stderr, "bench_mqtt: the broker did not start: %s\n", qPrintable(error));
        return 1;
    }
    return o.gateways > 0 ? runScaleOut(broker, o) : runSingleBench(broker, o);
}
