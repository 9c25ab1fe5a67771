/*
 * Runs the edge node's MQTT session on a QThread of its own and feeds it from the caller's thread.
 * start() checks the settings, builds an MqttWorker, moves it to a new thread and queues begin()
 * with the current metrics, interval and hold flag. Later setters forward their values by queued
 * calls. Metric values go through the shared mailbox under its mutex rather than by signals:
 * update() and updateBatch() keep the newest value per metric and wake the worker only when the
 * mailbox was empty. A generation counter drops signals that a worker of an earlier start() sends
 * after a restart or stop.
 */
#include "mqttedgenode.h"

#include "mqttworker.h"

#include <QThread>

MqttEdgeNode::MqttEdgeNode(QObject* parent) : QObject(parent), m_mailbox(std::make_shared<MqttMailbox>()) {}

MqttEdgeNode::~MqttEdgeNode()
{
    // Passes false, so nothing is published here: the thread is only stopped and joined, and the
    // broker publishes the registered will.
    shutDown(false);
}

bool MqttEdgeNode::start(const MqttSettings& settings, QString* error)
{
    const auto target = mqttTarget(settings, error);
    if (!target) return false;
    // A running session is stopped with a published NDEATH before the new worker is made, so only
    // one worker thread exists at a time.
    if (m_thread) shutDown(true);

    // Each start gets a fresh generation. The lambdas below compare it with m_generation, so
    // signals already queued from an earlier worker are ignored once shutDown() bumps it.
    const quint64 generation = ++m_generation;
    auto* worker = new MqttWorker(*target, m_mailbox);
    m_thread = std::make_unique<QThread>();
    m_thread->setObjectName(QStringLiteral("mqtt"));
    worker->moveToThread(m_thread.get());
    // The worker is deleted on its own thread once that thread's event loop ends, which is after
    // shutDown() has waited for it.
    connect(m_thread.get(), &QThread::finished, worker, &QObject::deleteLater);
    connect(worker, &MqttWorker::stateChanged, this, [this, generation](State state, const QString& reason) {
        if (generation == m_generation) setState(state, reason);
    });
    connect(worker, &MqttWorker::writeRequested, this,
            [this, generation](const QString& metric, const QVariant& value) {
                if (generation == m_generation) emit writeRequested(metric, value);
            });
    connect(worker, &MqttWorker::rebirthSent, this, [this, generation](quint64 bdSeq) {
        if (generation == m_generation) emit rebirthSent(bdSeq);
    });
    m_worker = worker;
    quint64 metricsGeneration = 0;
    {
        QMutexLocker lock(&m_mailbox->mutex);
        // The worker goes into the mailbox before the thread starts, so that update() can wake it.
        // The metrics generation is read under the same lock, which pairs the set passed to
        // begin() with the mailbox's per-position arrays.
        m_mailbox->worker = worker;
        metricsGeneration = m_mailbox->metricsGeneration;
    }
    m_thread->start();
    // Queued, so begin() runs on the worker's thread. The values are captured by copy now, and
    // calls queued later by the setters are delivered after it.
    QMetaObject::invokeMethod(
        worker,
        [worker, metrics = m_metrics, metricsGeneration, interval = m_intervalMs, held = m_birthHeld] {
            worker->begin(metrics, metricsGeneration, interval, held);
        },
        Qt::QueuedConnection);
    setState(State::Connecting, {});
    return true;
}

void MqttEdgeNode::setNextBdSeq(quint64 bdSeq)
{
    // Stored modulo 256, so 300 becomes 44. The worker constructor reads it, so it only takes
    // effect for the next start().
    m_mailbox->nextBdSeq = bdSeq % 256;
}

void MqttEdgeNode::stop()
{
    // A node that never started, or has already stopped, emits no state change.
    if (!m_thread) return;
    shutDown(true);
    setState(State::Off, {});
}

void MqttEdgeNode::shutDown(bool sendDeath)
{
    if (!m_thread) return;
    {
        QMutexLocker lock(&m_mailbox->mutex);
        // Cleared under the mailbox lock first, so an update() on another thread can no longer
        // queue changesWaiting to a worker that is about to be deleted.
        m_mailbox->worker = nullptr;
    }
    MqttWorker* worker = std::exchange(m_worker, nullptr);
    // Bumping the generation drops this worker's stateChanged, writeRequested and rebirthSent
    // signals that are still queued.
    ++m_generation;
    // Blocks until finish() has run on the worker thread. Without sendDeath, the worker's handle
    // is only closed when the worker is destroyed.
    if (sendDeath) QMetaObject::invokeMethod(worker, &MqttWorker::finish, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    m_thread.reset();
}

void MqttEdgeNode::setInterval(int ms)
{
    // Negative values become 0. The worker then sends data as soon as the previous NDATA has been
    // reported published.
    m_intervalMs = std::max(0, ms);
    if (m_worker)
        QMetaObject::invokeMethod(
            m_worker, [worker = m_worker, ms = m_intervalMs] { worker->setInterval(ms); },
            Qt::QueuedConnection);
}

void MqttEdgeNode::setMetrics(const QList<sparkplug::Metric>& metrics)
{
    m_metrics = metrics;
    quint64 generation = 0;
    {
        QMutexLocker lock(&m_mailbox->mutex);
        // Rebuilds the set of accepted names, then erases pending values whose metric has left the
        // set, so the worker never drains a name it no longer has.
        m_mailbox->known.clear();
        for (const auto& metric : metrics)
            m_mailbox->known.insert(metric.name);
        for (auto it = m_mailbox->pending.begin(); it != m_mailbox->pending.end();)
            it = m_mailbox->known.contains(it.key()) ? std::next(it) : m_mailbox->pending.erase(it);
        // Positions name other metrics now: what waits by position is dropped with the old set.
        generation = ++m_mailbox->metricsGeneration;
        // The per-position arrays are sized to the new list and reset: every slot is empty and
        // none is waiting.
        m_mailbox->byIndex.assign(size_t(metrics.size()), {});
        m_mailbox->indexWaiting.assign(size_t(metrics.size()), 0);
        m_mailbox->waitingIndexes.clear();
    }
    if (m_worker)
        QMetaObject::invokeMethod(
            m_worker, [worker = m_worker, metrics, generation] { worker->setMetrics(metrics, generation); },
            Qt::QueuedConnection);
}

void MqttEdgeNode::setBirthHeld(bool held)
{
    m_birthHeld = held;
    if (m_worker)
        QMetaObject::invokeMethod(
            m_worker, [worker = m_worker, held] { worker->setBirthHeld(held); }, Qt::QueuedConnection);
}

void MqttEdgeNode::update(const QString& name, const QVariant& value, std::optional<qint32> quality,
                          quint64 timeMs)
{
    QMutexLocker lock(&m_mailbox->mutex);
    // Names outside the last setMetrics() list return without touching the pending map.
    if (!m_mailbox->known.contains(name)) return;
    auto found = m_mailbox->pending.find(name);
    // A second value for a name that is already pending overwrites the first and counts one
    // dropped, so the map holds at most one entry per known name.
    if (found != m_mailbox->pending.end()) {
        *found = {value, quality, timeMs};
        m_mailbox->dropped.fetch_add(1);
        return;
    }
    // Only the first pending entry wakes the worker. One queued changesWaiting covers every value
    // until drain() empties the map.
    const bool wake = m_mailbox->pending.isEmpty();
    m_mailbox->pending.insert(name, {value, quality, timeMs});
    // Held under the lock: shutDown() clears the worker under it before the worker goes away.
    if (wake && m_mailbox->worker)
        QMetaObject::invokeMethod(m_mailbox->worker, &MqttWorker::changesWaiting, Qt::QueuedConnection);
}

void MqttEdgeNode::updateBatch(std::vector<MetricChange>& changes)
{
    if (changes.empty()) return;
    QMutexLocker lock(&m_mailbox->mutex);
    MqttMailbox& box = *m_mailbox;
    // The worker is woken only if both the name map and the position list were empty before this
    // batch.
    const bool wake = box.pending.isEmpty() && box.waitingIndexes.empty();
    const qsizetype size = qsizetype(box.byIndex.size());
    quint64 replaced = 0;
    for (MetricChange& c : changes) {
        // Indexes are checked against the byIndex size, which setMetrics() sets to the list
        // length. The default index -1 is always skipped.
        if (c.index < 0 || c.index >= size) continue;
        const size_t i = size_t(c.index);
        // indexWaiting keeps each position in waitingIndexes at most once. A position that is
        // already waiting keeps its place, only its value is replaced, and the replacement is
        // counted.
        if (box.indexWaiting[i])
            ++replaced;
        else {
            box.indexWaiting[i] = 1;
            box.waitingIndexes.push_back(c.index);
        }
        // The old value goes out with the list.
        MqttPendingValue& slot = box.byIndex[i];
        slot.value.swap(c.value);
        slot.quality = c.quality;
        slot.timeMs = c.timeMs;
    }
    changes.clear();
    // Added once per batch. For example, five changes of which two hit positions already waiting
    // add 2.
    if (replaced) box.dropped.fetch_add(replaced);
    // Held under the lock: shutDown() clears the worker under it before the worker goes away.
    if (wake && !box.waitingIndexes.empty() && box.worker)
        QMetaObject::invokeMethod(box.worker, &MqttWorker::changesWaiting, Qt::QueuedConnection);
}

quint64 MqttEdgeNode::droppedCount() const
{
    // Read without taking the mailbox mutex, because the counter is atomic.
    return m_mailbox->dropped.load();
}

void MqttEdgeNode::setState(State state, const QString& reason)
{
    m_state = state;
    emit stateChanged(state, reason);
}
