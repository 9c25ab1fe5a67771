/*
 * Serves OPC sessions from a simulated address space: the driver opens a session over a space it
 * was given, or one loaded from a file in the session's folder, or the built-in plant. Each
 * session keeps one lazily made state per item and a worker thread that turns the steady clock
 * into its own millisecond time, refreshes items that have subscribers and moving generators, and
 * delivers changed values to each active group when it is due. Every value change takes a new
 * serial number, and a group member reports its item when that serial passes the last one it sent.
 * All session state sits behind m_mutex, taken by client calls, test calls and the worker alike.
 */
#include "opc/simserver.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace {

constexpr double kTwoPi = 6.283185307179586;
// The worker looks at the clock at least this often, so new groups get their first values soon.
constexpr qint64 kLongestWaitMs = 100;
// A random walk catches up at most this many steps at once after a long jump of the clock.
constexpr qint64 kMaxWalkSteps = 100000;
// After a stall (a suspended machine, a debugger) the worker skips the missed reports beyond this.
constexpr qint64 kMaxCatchUpMs = 1000;

// Adds a fixed increment to the state and mixes the result in the splitmix64 manner; each call
// moves the state, so a walk's numbers depend only on its seed and how many steps it has taken.
quint64 splitmix(quint64& state)
{
    quint64 z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Fits a generator's double to the item's type: booleans are non-zero, integers round and clamp to
// int's range (2.5 gives 3, 3e10 gives the int maximum), and every other type keeps the double.
QVariant numeric(SimType type, double d)
{
    switch (type) {
    case SimType::Boolean:
        return d != 0;
    case SimType::Integer: {
        const double r = std::round(d);
        if (std::isnan(r)) return 0; // refused in a file, but a space built in code may give it
        if (r <= std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
        if (r >= std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
        return int(r);
    }
    default:
        return d;
    }
}

// Converts to the item's type and falls back to the type's zero value when the conversion fails,
// so a generator never yields a value of the wrong kind.
QVariant typed(SimType type, const QVariant& v)
{
    QVariant out;
    if (simConvert(v, type, out)) return out;
    return simZeroValue(type);
}

// Renders a value for error texts, a list as each element followed by ";", so [1, 2] gives "1;2;".
QString shown(const QVariant& v)
{
    if (v.typeId() == QMetaType::QVariantList || v.typeId() == QMetaType::QStringList) {
        QString s;
        for (const QVariant& e : v.toList())
            s += e.toString() + QLatin1Char(';');
        return s;
    }
    return v.toString();
}

// The remainder in [0, m) even for negative a, e.g. -3 modulo 10 gives 7; callers pass an m of at
// least 1.
qint64 positiveModulo(qint64 a, qint64 m)
{
    const qint64 r = a % m;
    return r < 0 ? r + m : r;
}

} // namespace

// A space set on the driver is shared as is; otherwise each open reads the file in the context's
// folder, throwing its "<source>, line n" fault text, or falls back to the built-in plant when
// there is no file.
std::unique_ptr<OpcSession> SimulationDriver::open(const OpcSessionContext& context)
{
    std::shared_ptr<const SimAddressSpace> space = m_space;
    if (!space) {
        const QString file = QDir(context.folder).filePath(fileName());
        if (QFileInfo::exists(file)) {
            QString error;
            space = SimAddressSpace::load(file, &error);
            if (!space) throw OpcError(error);
        } else {
            space = SimAddressSpace::defaultPlant();
        }
    }
    return std::make_unique<SimulationSession>(context, std::move(space), m_startPaused);
}

// ---------------------------------------------------------------------------------------------

SimulationSession::SimulationSession(const OpcSessionContext& context,
                                     std::shared_ptr<const SimAddressSpace> space, bool paused)
    : OpcSession(context), m_space(std::move(space)), m_epochMs(QDateTime::currentMSecsSinceEpoch()),
      m_state(m_space->state()), m_vendor(m_space->vendor()), m_paused(paused)
{
    // One state per item, each made on first use by made().
    m_items.resize(size_t(m_space->itemCount()));
    // The worker starts once the item states exist and runs until the destructor sets m_stop.
    m_worker = std::thread([this] { workerLoop(); });
}

SimulationSession::~SimulationSession()
{
    {
        // m_stop is set under the mutex so the worker sees it after its wait; the join must finish
        // before the members the worker uses are destroyed.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_worker.join();
}

// The item's state; its starting value, the one of the server's time 0, is made on first use, so a
// large space connects at once.
SimulationSession::ItemState& SimulationSession::made(int index)
{
    ItemState& s = m_items[size_t(index)];
    if (s.made) return s;
    s.made = true;
    const SimItemDef& def = m_space->item(index);
    s.quality = def.quality;
    if (def.gen.kind == SimGenerator::Kind::Random) {
        // Without a seed each item gets its own seed from its position, so two unseeded walks do
        // not move in step.
        s.rng = def.gen.seed ? def.gen.seed : quint64(index + 1) * 0x2545F4914F6CDD1Dull;
        // The walk starts at start clamped into [min, max], and its first step is due one period
        // (at least 1 ms) after time 0.
        s.walk = std::clamp(def.gen.start, def.gen.min, def.gen.max);
        s.nextStep = std::max<qint64>(1, def.gen.periodMs);
    }
    // Both the value and the last generated value hold the time-0 value, and the new serial makes
    // the first report of any member include it.
    s.value = s.genValue = generate(index, 0);
    s.serial = ++m_serial;
    return s;
}

// The generator's value at session time t; every kind but the random walk depends on t alone,
// while the walk advances its state and so expects t never to go back.
QVariant SimulationSession::generate(int index, qint64 t)
{
    const SimItemDef& def = m_space->item(index);
    const SimGenerator& g = def.gen;
    // A period of zero or less is taken as 1 ms, so the divisions and modulos below never divide
    // by zero.
    const qint64 period = std::max<qint64>(1, g.periodMs);
    using Kind = SimGenerator::Kind;
    switch (g.kind) {
    case Kind::Constant:
        return typed(def.type, g.value);
    case Kind::Ramp:
        // Rises from from towards to and restarts each period: 0 to 100 over 10000 ms gives 25 at
        // t 2500 and 0 again at t 10000.
        return numeric(def.type,
                       g.from + (g.to - g.from) * (double(positiveModulo(t, period)) / double(period)));
    // The phase shifts time before the fraction of the period is taken: amplitude 100, period
    // 10000, offset 0 gives 100 at t 2500.
    case Kind::Sine:
        return numeric(
            def.type,
            g.offset + g.amplitude *
                           std::sin(kTwoPi * double(positiveModulo(t + g.phaseMs, period)) / double(period)));
    case Kind::Square:
        // Low for the first half of each period, high for the rest; half rounds down, so a 5 ms
        // period is low at 0 and 1 ms and high at 2 to 4.
        return numeric(def.type, positiveModulo(t, period) < period / 2 ? g.low : g.high);
    case Kind::Random: {
        ItemState& s = m_items[size_t(index)];
        // Takes every step due by t: with nextStep 1000, period 1000 and t 3500 it takes 3 steps
        // and sets nextStep to 4000.
        if (t >= s.nextStep) {
            qint64 steps = (t - s.nextStep) / period + 1;
            // After a long jump the steps beyond kMaxWalkSteps are skipped by moving nextStep on
            // without drawing numbers, so the loop stays bounded.
            if (steps > kMaxWalkSteps) {
                s.nextStep += (steps - kMaxWalkSteps) * period;
                steps = kMaxWalkSteps;
            }
            for (qint64 k = 0; k < steps; ++k) {
                // The top 53 bits give u in [0, 1), so each step moves by less than step either
                // way before the clamp to [min, max].
                const double u = double(splitmix(s.rng) >> 11) * 0x1.0p-53;
                s.walk = std::clamp(s.walk + g.step * (2 * u - 1), g.min, g.max);
            }
            s.nextStep += steps * period;
        }
        return numeric(def.type, s.walk);
    }
    case Kind::Script: {
        // With repeatMs the time wraps; the last point at or before it wins, the initial value
        // before the first point: points 0 and 500 with repeat 1000 give the point at 500 at t
        // 1700.
        const qint64 at = g.repeatMs > 0 ? positiveModulo(t, g.repeatMs) : t;
        QVariant v = g.value;
        for (const auto& [time, value] : g.points) {
            if (time > at) break;
            v = value;
        }
        return typed(def.type, v);
    }
    // Wall time at session start plus t, cut down to whole seconds, so the text and thus the item
    // change only once a second.
    case Kind::Clock:
        return typed(def.type,
                     QDateTime::fromMSecsSinceEpoch(m_epochMs + t - positiveModulo(m_epochMs + t, 1000))
                         .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    }
    return QVariant();
}

// Compares with the last generated value, not the current one, so a written value stays until the
// generator itself moves on, and a generated value equal to the current value takes no new serial.
void SimulationSession::refresh(int index, qint64 t)
{
    // A state made just now already holds the value of time 0.
    const bool fresh = !m_items[size_t(index)].made;
    ItemState& s = made(index);
    if (fresh && t == 0) return;
    QVariant v = generate(index, t);
    if (v == s.genValue) return;
    s.genValue = v;
    if (v != s.value) {
        s.value = std::move(v);
        s.stamp = t;
        s.serial = ++m_serial;
    }
}

// Keeps a value and quality given by a client write or a test call, stamped with the session time;
// an unchanged pair takes no new serial, so nothing is reported again.
void SimulationSession::store(int index, const QVariant& value, int quality)
{
    ItemState& s = made(index);
    if (value == s.value && quality == s.quality) return;
    s.value = value;
    s.quality = quality;
    s.stamp = m_now;
    s.serial = ++m_serial;
}

// Only items in m_dynamic follow the clock; the others keep their value until subscribed or read
// through value().
void SimulationSession::advanceTo(qint64 t)
{
    m_now = t;
    for (int index : m_dynamic)
        refresh(index, t);
}

// Moves the clock from one due time to the next so each report carries the values of its own due
// time: a group of rate 100 due at 0, run to 350, reports at 0, 100, 200 and 300, and the clock
// ends at 350.
void SimulationSession::runTo(qint64 target)
{
    for (;;) {
        qint64 next = std::numeric_limits<qint64>::max();
        for (const Group& g : m_groups)
            if (g.active) next = std::min(next, g.nextDue);
        if (next > target) break;
        if (next > m_now) advanceTo(next);
        for (Group& g : m_groups) {
            if (!g.active || g.nextDue > m_now) continue;
            deliver(g);
            g.lastDelivery = m_now;
            // The next report counts from this delivery, whose time is the due time reached above.
            g.nextDue = m_now + g.rate;
        }
    }
    if (target > m_now) advanceTo(target);
}

// Sends each active member whose item has a serial above the one it last sent, as one data change
// per group; after announceShutdown nothing is sent.
void SimulationSession::deliver(Group& g)
{
    if (m_shutdown) return;
    std::vector<OpcItemChange> changes;
    for (Member& m : g.members) {
        if (!m.active) continue;
        const ItemState& s = m_items[size_t(m.item)];
        if (s.serial <= m.sent) continue;
        m.sent = s.serial;
        changes.push_back({m.clientHandle, s.quality, m_epochMs + s.stamp, s.value});
    }
    if (!changes.empty()) postDataChange(g.handle, std::move(changes));
}

// Rebuilt from the subscriber counts after a removal, while subscribe appends an item when it gets
// its first active subscriber.
void SimulationSession::rebuildDynamic()
{
    m_dynamic.clear();
    for (int i = 0; i < int(m_items.size()); ++i)
        if (m_items[size_t(i)].subscribers > 0 && !m_space->item(i).gen.isConstant()) m_dynamic.push_back(i);
}

SimulationSession::Group* SimulationSession::group(int handle)
{
    for (Group& g : m_groups)
        if (g.handle == handle) return &g;
    return nullptr;
}

// Holds the mutex except while waiting; whole milliseconds are taken from the steady clock and the
// rest kept in carryUs, so three waits of 1.4 ms move the clock by 1, 1 and 2 ms.
void SimulationSession::workerLoop()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(m_mutex);
    Clock::time_point last = Clock::now();
    qint64 carryUs = 0;
    while (!m_stop) {
        if (m_paused) {
            // No time passes while paused: on resume the steady-clock mark is reset, so the paused
            // span is not counted.
            m_wake.wait(lock, [this] { return m_stop || !m_paused; });
            last = Clock::now();
            carryUs = 0;
            continue;
        }
        qint64 waitMs = kLongestWaitMs;
        for (const Group& g : m_groups)
            if (g.active) waitMs = std::min(waitMs, std::max<qint64>(1, g.nextDue - m_now));
        m_wake.wait_for(lock, std::chrono::milliseconds(waitMs));
        if (m_stop || m_paused) continue;
        const Clock::time_point now = Clock::now();
        carryUs += std::chrono::duration_cast<std::chrono::microseconds>(now - last).count();
        last = now;
        qint64 step = carryUs / 1000;
        carryUs %= 1000;
        // A 5000 ms stall moves items on by 4000 ms without reports, makes overdue groups due now,
        // then runs the last 1000 ms with reports.
        if (step > kMaxCatchUpMs) {
            advanceTo(m_now + step - kMaxCatchUpMs);
            for (Group& g : m_groups)
                g.nextDue = std::max(g.nextDue, m_now);
            step = kMaxCatchUpMs;
        }
        if (step > 0) runTo(m_now + step);
    }
}

// ---------------------------------------------------------------------------------------------
// The session interface

OpcServer::Status SimulationSession::status() const
{
    std::lock_guard lock(m_mutex);
    return {m_state, m_vendor};
}

int SimulationSession::addGroup(const QString&, int requestedRate, bool active, double deadBand,
                                int& grantedRate)
{
    {
        std::lock_guard lock(m_mutex);
        // The rate granted is never below minimumRate and is returned through grantedRate.
        grantedRate = std::max(requestedRate, minimumRate);
        const int handle = m_nextGroup++;
        // A new group is due at once: its first report carries every item added by then.
        m_groups.push_back({handle, grantedRate, active, deadBand, m_now, -1, {}});
        // Wakes the worker so it shortens its wait and sends the new group's first report soon.
        m_wake.notify_all();
        return handle;
    }
}

int SimulationSession::setGroupRate(int groupHandle, int requestedRate)
{
    std::lock_guard lock(m_mutex);
    Group* g = group(groupHandle);
    if (!g) throw OpcError(QStringLiteral("Unknown group"));
    g->rate = std::max(requestedRate, minimumRate);
    // A delivered group is next due at its last delivery plus the new rate, but not before now:
    // delivered at 1000, rate 2000, now 1200 gives 3000; a group not yet delivered stays due as it
    // was.
    if (g->lastDelivery >= 0) g->nextDue = std::max(m_now, g->lastDelivery + g->rate);
    m_wake.notify_all();
    return g->rate;
}

void SimulationSession::removeGroup(int groupHandle)
{
    std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_groups.begin(), m_groups.end(),
                                 [&](const Group& g) { return g.handle == groupHandle; });
    if (it == m_groups.end()) return;
    bool dropped = false;
    for (const Member& m : it->members)
        if (m.active && --m_items[size_t(m.item)].subscribers == 0) dropped = true;
    m_groups.erase(it);
    if (dropped) rebuildDynamic();
}

int SimulationSession::addItem(int groupHandle, const QString& itemId, const QString&, bool active,
                               int clientHandle)
{
    std::lock_guard lock(m_mutex);
    Group* g = group(groupHandle);
    if (!g) throw OpcError(QStringLiteral("Unknown group"));
    const int index = m_space->indexOf(itemId);
    if (index < 0) throw OpcError(QStringLiteral("Unknown item ID \"%1\"").arg(itemId));
    return subscribe(*g, index, clientHandle, active);
}

void SimulationSession::addItems(int groupHandle, const QStringList& itemIds, bool active,
                                 int firstClientHandle, std::vector<int>& handles)
{
    std::lock_guard lock(m_mutex);
    Group* g = group(groupHandle);
    if (!g) throw OpcError(QStringLiteral("Unknown group"));
    int index = -1;
    for (qsizetype i = 0; i < itemIds.size(); ++i) {
        const QString& id = itemIds[i];
        // A level's items mostly come in the space's order: the one after the last is tried first.
        const int next = index + 1;
        index = next < m_space->itemCount() && m_space->item(next).id == id ? next : m_space->indexOf(id);
        if (index < 0) throw OpcError(QStringLiteral("Unknown item ID \"%1\"").arg(id));
        // Client handles run on from firstClientHandle; an unknown ID throws after the earlier IDs
        // are already subscribed.
        handles.push_back(subscribe(*g, index, firstClientHandle + int(i), active));
    }
}

// Item handles are 1-based positions in m_handles and are not reused; an item's first active
// subscriber brings it up to the session time, since unsubscribed items do not follow the clock.
int SimulationSession::subscribe(Group& g, int index, int clientHandle, bool active)
{
    g.members.push_back({index, clientHandle, active, 0});
    if (active && m_items[size_t(index)].subscribers++ == 0) {
        refresh(index, m_now);
        if (!m_space->item(index).gen.isConstant()) m_dynamic.push_back(index);
    }
    m_handles.emplace_back(g.handle, index);
    return int(m_handles.size());
}

void SimulationSession::write(int itemHandle, const QVariant& value)
{
    std::lock_guard lock(m_mutex);
    // A handle is good only while its group exists, so handles of a removed group throw.
    if (itemHandle < 1 || itemHandle > int(m_handles.size()) ||
        !group(m_handles[size_t(itemHandle - 1)].first))
        throw OpcError(QStringLiteral("Unknown item handle"));
    const int index = m_handles[size_t(itemHandle - 1)].second;
    const SimItemDef& def = m_space->item(index);
    if (!def.writable) throw OpcError(QStringLiteral("Item \"%1\" is read-only").arg(def.id));
    QVariant converted;
    if (!simConvert(value, def.type, converted))
        throw OpcError(QStringLiteral("Value \"%1\" does not suit item \"%2\" of type %3")
                           .arg(shown(value), def.id, simTypeName(def.type)));
    // Client writes set quality 192, the default quality of an item definition.
    store(index, converted, 192);
}

QStringList SimulationSession::branches(const QStringList& path) const
{
    const int b = m_space->findBranch(path);
    if (b < 0) throw OpcError(QStringLiteral("Unknown branch \"%1\"").arg(path.join(QLatin1Char('.'))));
    return m_space->branch(b).branchNames;
}

QStringList SimulationSession::leaves(const QStringList& path) const
{
    const int b = m_space->findBranch(path);
    if (b < 0) throw OpcError(QStringLiteral("Unknown branch \"%1\"").arg(path.join(QLatin1Char('.'))));
    return m_space->branch(b).leafNames;
}

// An unknown path gives false here rather than throwing.
bool SimulationSession::hasBranch(const QStringList& path, const QString& branch) const
{
    const int b = m_space->findBranch(path);
    return b >= 0 && m_space->branch(b).branchByName.contains(branch);
}

QString SimulationSession::itemId(const QStringList& path, const QString& leaf) const
{
    const int b = m_space->findBranch(path);
    // An unknown path and an unknown leaf both throw the leaf's message.
    const int index = b < 0 ? -1 : m_space->branch(b).leafByName.value(leaf, -1);
    if (index < 0) throw OpcError(QStringLiteral("Unknown leaf \"%1\"").arg(leaf));
    return m_space->item(index).id;
}

QStringList SimulationSession::leafItemIds(const QStringList& path) const
{
    const int b = m_space->findBranch(path);
    if (b < 0) throw OpcError(QStringLiteral("Unknown branch \"%1\"").arg(path.join(QLatin1Char('.'))));
    const SimBranch& branch = m_space->branch(b);
    QStringList ids;
    ids.reserve(qsizetype(branch.leaves.size()));
    for (int index : branch.leaves)
        ids << m_space->item(index).id;
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Scripting and test interface

void SimulationSession::announceShutdown(const QString& reason)
{
    std::lock_guard lock(m_mutex);
    // Only the first announcement is posted, and the flag also stops every later delivery.
    if (m_shutdown) return;
    m_shutdown = true;
    postShutdown(reason);
}

bool SimulationSession::setValue(const QString& itemId, const QVariant& value)
{
    std::lock_guard lock(m_mutex);
    const int index = m_space->indexOf(itemId);
    QVariant converted;
    if (index < 0 || !simConvert(value, m_space->item(index).type, converted)) return false;
    // A test value keeps the item's current quality; made() ensures the state exists first.
    store(index, converted, made(index).quality);
    return true;
}

bool SimulationSession::setQuality(const QString& itemId, int quality)
{
    std::lock_guard lock(m_mutex);
    const int index = m_space->indexOf(itemId);
    if (index < 0) return false;
    store(index, made(index).value, quality);
    return true;
}

QVariant SimulationSession::value(const QString& itemId)
{
    std::lock_guard lock(m_mutex);
    const int index = m_space->indexOf(itemId);
    if (index < 0) return QVariant();
    // Only subscribed items follow the clock; bring this one up to date.
    if (m_items[size_t(index)].subscribers == 0) refresh(index, m_now);
    return made(index).value;
}

int SimulationSession::quality(const QString& itemId) const
{
    std::lock_guard lock(m_mutex);
    const int index = m_space->indexOf(itemId);
    if (index < 0) return -1;
    const ItemState& s = m_items[size_t(index)];
    // Being const, this does not make the state; an item not yet made reports its defined quality.
    return s.made ? s.quality : m_space->item(index).quality;
}

void SimulationSession::setServerState(int state)
{
    std::lock_guard lock(m_mutex);
    // Changes only what status() reports, not the shared space.
    m_state = state;
}

void SimulationSession::setVendor(const QString& vendor)
{
    std::lock_guard lock(m_mutex);
    m_vendor = vendor;
}

void SimulationSession::pause()
{
    std::lock_guard lock(m_mutex);
    m_paused = true;
    m_wake.notify_all();
}

void SimulationSession::resume()
{
    std::lock_guard lock(m_mutex);
    m_paused = false;
    m_wake.notify_all();
}

bool SimulationSession::isPaused() const
{
    std::lock_guard lock(m_mutex);
    return m_paused;
}

// Runs whether or not the session is paused; while paused the worker leaves the clock alone, so
// ticks alone move it, and a negative ms counts as 0.
void SimulationSession::tick(int ms)
{
    std::lock_guard lock(m_mutex);
    runTo(m_now + std::max(ms, 0));
}

qint64 SimulationSession::elapsedMs() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}
