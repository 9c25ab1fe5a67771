/*
 * Feeds the item and channel tables to a Sparkplug edge node. setSetting collects the [MQTT] keys,
 * and "en" starts or stops the node; start() carries on from the stored bdSeq and holds the first
 * birth. checkBirth releases that birth once the tables settle or 10 s pass, and later sends a new
 * birth whenever tablesKey or a newly typed item calls for one. metricSet lays metrics out by
 * position: item rows, then alarm metrics per channel row, then three ack metrics per distinct
 * caption. It records those positions so that itemChanged, endOfPass and ackChanged can send
 * changes by index.
 */
#include "engine/mqttfeed.h"

#include "engine/alarmstate.h"
#include "engine/channeltable.h"
#include "engine/itemtable.h"
#include "mqtt/mqttlog.h"
#include "opc/opcserver.h"

#include <QDateTime>
#include <QFile>

namespace {

const QString kAlarmPrefix = QStringLiteral("Alarms/");
const QString kAckedSuffix = QStringLiteral("/Acked");
const QString kAckedBySuffix = QStringLiteral("/AckedBy");
const QString kUnnotifiedSuffix = QStringLiteral("/Unnotified");
// Counted by m_sinceStart from start(); after this the held birth goes out even if some items
// still have no value.
constexpr qint64 kFirstBirthWaitMs = 10000;

// What an item's metric carries: its value as typed; what has no scalar type (an array) as the
// text the item list shows.
QVariant metricValue(const OpcItem* item)
{
    const QVariant& value = item->value();
    const int type = value.typeId();
    // Double and QString values return before dataTypeOf is asked; an invalid value stays invalid,
    // which metricSet reads as an item with no type yet.
    if (type == QMetaType::Double || type == QMetaType::QString || !value.isValid() ||
        sparkplug::dataTypeOf(value) != sparkplug::DataType::String)
        return value;
    return item->valueText();
}

bool isOn(const QString& value)
{
    // Only "1" or any case of "true" count as on; "yes", "on", an empty or a missing value all
    // read as off.
    return value == QLatin1String("1") || value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

} // namespace

MqttFeed::MqttFeed(ItemTable& items, ChannelTable& channels, const AlarmState& alarms, QObject* parent)
    : QObject(parent), m_items(items), m_channels(channels), m_alarms(alarms)
{
    m_birthCheck.setSingleShot(true);
    // birthSoon starts this timer only when it is idle, so a burst of table signals within 200 ms
    // leads to one checkBirth.
    m_birthCheck.setInterval(200);
    connect(&m_birthCheck, &QTimer::timeout, this, [this] { checkBirth(); });
    // A signal here only schedules a check; checkBirth compares tablesKey, so a signal that
    // changed nothing sends no birth.
    connect(&m_items, &ItemTable::rowsAppended, this, [this] { birthSoon(); });
    connect(&m_items, &ItemTable::cleared, this, [this] { birthSoon(); });
    connect(&m_channels, &ChannelTable::rowsInserted, this, [this] { birthSoon(); });
    connect(&m_channels, &ChannelTable::rowsRemoved, this, [this] { birthSoon(); });
    connect(&m_channels, &ChannelTable::rowsMoved, this, [this] { birthSoon(); });
    connect(&m_channels, &ChannelTable::cleared, this, [this] { birthSoon(); });
}

MqttFeed::~MqttFeed() = default;

void MqttFeed::birthSoon()
{
    if (m_node && !m_birthCheck.isActive()) m_birthCheck.start();
}

void MqttFeed::setSetting(const QString& key, const QString& value)
{
    m_settings.insert(key, value);
    // Other keys are only stored for start() to read; they must arrive before "en", and changing
    // one later takes effect only on the next start.
    if (key != QLatin1String("en")) return;
    if (isOn(value))
        start();
    else
        stop();
}

void MqttFeed::setAckSource(std::function<AckMetric(const QString& caption)> source)
{
    m_ackSource = std::move(source);
    // m_retype makes checkBirth rebuild the metric set even though tablesKey did not move.
    m_retype = true; // the metric set changes
    birthSoon();
}

void MqttFeed::ackChanged(const QString& caption)
{
    // The positions in m_ackMetricOf belong to the set built at m_setRevision; after a channel
    // edit they may name other metrics, so the change waits for the next birth.
    if (!m_node || !m_ackSource || m_channels.revision() != m_setRevision) return;
    const auto at = m_ackMetricOf.constFind(caption);
    if (at == m_ackMetricOf.constEnd()) return;
    const AckMetric ack = m_ackSource(caption);
    const quint64 ms = quint64(QDateTime::currentMSecsSinceEpoch());
    // metricSet puts a caption's three ack metrics next to each other; if Acked sits at 40, this
    // updates 40, 41 and 42.
    std::vector<MqttEdgeNode::MetricChange> changes = {{*at, ack.acked, std::nullopt, ms},
                                                       {*at + 1, ack.by, std::nullopt, ms},
                                                       {*at + 2, ack.unnotified, std::nullopt, ms}};
    m_node->updateBatch(changes);
}

void MqttFeed::setInterval(int ms)
{
    m_intervalMs = ms;
    // Without a node the interval is only kept, and start() hands it to the next node.
    if (m_node) m_node->setInterval(ms);
}

void MqttFeed::start()
{
    // Stopping first means a repeated "en=1" replaces the running node instead of leaving two.
    stop();
    MqttSettings s;
    s.url = m_settings.value(QStringLiteral("url"));
    s.group = m_settings.value(QStringLiteral("group"));
    s.node = m_settings.value(QStringLiteral("node"));
    s.user = m_settings.value(QStringLiteral("user"));
    s.password = m_settings.value(QStringLiteral("password"));
    s.caFile = m_settings.value(QStringLiteral("ca"));
    s.bdSeqFile = bdSeqPath;
    auto node = std::make_unique<MqttEdgeNode>();
    connect(node.get(), &MqttEdgeNode::stateChanged, this,
            [this](MqttEdgeNode::State state, const QString& reason) { onState(state, reason); });
    connect(node.get(), &MqttEdgeNode::writeRequested, this,
            [this](const QString& metric, const QVariant& value) { onWrite(metric, value); });
    // A restarted gateway goes on with the next bdSeq, so a late death of its last session (the
    // broker's will) never matches the new birth.
    QFile kept(bdSeqPath);
    bool known = false;
    // A missing file, or text that is not a number, leaves known false and the node's own bdSeq; a
    // file holding "7" makes this session use 8.
    const quint64 last = kept.open(QIODevice::ReadOnly) ? kept.readAll().trimmed().toULongLong(&known) : 0;
    if (known) node->setNextBdSeq(last + 1);
    node->setInterval(m_intervalMs);
    node->setMetrics(metricSet());
    // The set made here may lack types for items with no value yet; holding the birth lets
    // checkBirth replace it before it goes out.
    node->setBirthHeld(true);
    m_birthHeld = true;
    m_sinceStart.start();
    m_birthKey = tablesKey();
    QString error;
    // On failure the new node dies with the local pointer and m_node stays null, so checkBirth,
    // itemChanged and ackChanged do nothing until the next start.
    if (!node->start(s, &error)) {
        qCWarning(lcMqtt).noquote() << "MQTT not started:" << error;
        emit problem(QStringLiteral("MQTT: %1").arg(error));
        return;
    }
    qCInfo(lcMqtt).noquote() << "MQTT: edge node" << s.group + QLatin1Char('/') + s.node << "to" << s.url;
    m_node = std::move(node);
    // checkBirth re-arms this timer itself for as long as the birth is held.
    m_birthCheck.start();
}

void MqttFeed::stop()
{
    // Cleared even without a node: the batched positions belong to the old metric set.
    m_batch.clear();
    if (!m_node) return;
    m_node->stop();
    m_node.reset();
    emit stateText(QString());
}

void MqttFeed::shutDown()
{
    stop();
}

void MqttFeed::onState(MqttEdgeNode::State state, const QString& reason)
{
    switch (state) {
    case MqttEdgeNode::State::Off:
        emit stateText(QString());
        break;
    case MqttEdgeNode::State::Connected:
        emit stateText(QStringLiteral("MQTT: connected"));
        // Forgetting the last reason lets the same reason be reported again after the next loss.
        m_lastReason.clear();
        break;
    case MqttEdgeNode::State::Connecting:
    case MqttEdgeNode::State::Reconnecting:
        emit stateText(QStringLiteral("MQTT: reconnecting"));
        if (!reason.isEmpty() && reason != m_lastReason) {
            // Shown once per reason: the node keeps trying every few seconds, and logs each attempt.
            m_lastReason = reason;
            emit problem(QStringLiteral("MQTT: %1").arg(reason));
        }
        break;
    }
}

// A command from the broker for a metric: written into the item like a channel frame, but only
// when writes are on and only into items that are channels.
void MqttFeed::onWrite(const QString& metric, const QVariant& value)
{
    // A missing "writes" key reads as off.
    if (!isOn(m_settings.value(QStringLiteral("writes")))) {
        qCWarning(lcMqtt).noquote() << "MQTT: write of" << value.toString() << "to" << metric
                                    << "refused: [MQTT] writes is off";
        return;
    }
    const int itemRow = m_items.indexOf(metric);
    // The name must be both an item id and a channel caption; a plain item, or a caption no item
    // carries, is refused.
    if (m_channels.rowsWithCaption(metric).isEmpty() || itemRow < 0) {
        qCWarning(lcMqtt).noquote() << "MQTT: write to" << metric << "refused: it is not a channel";
        return;
    }
    OpcItem* item = m_items.row(itemRow).item;
    if (!item) return;
    const QString text =
        value.typeId() == QMetaType::Bool ? QString::number(value.toBool() ? 1 : 0) : value.toString();
    try {
        // Queued: a server over the network never holds the event loop; its refusal is logged.
        item->writeQueued(text);
        qCInfo(lcMqtt).noquote() << "MQTT: wrote" << text << "to" << metric;
    } catch (const std::exception& e) {
        qCWarning(lcMqtt).noquote() << "MQTT: write of" << text << "to" << metric << "failed:" << e.what();
    }
}

quint64 MqttFeed::tablesKey() const
{
    // The item table's rows change only when it is emptied or grows; the channel table's revision
    // moves only on edits.
    return (m_items.generation() << 40) ^ (m_channels.revision() << 20) ^ quint64(m_items.count());
}

bool MqttFeed::alarmOf(int channelRow) const
{
    // A row index outside the table reads as no alarm.
    if (channelRow < 0 || channelRow >= m_channels.count()) return false;
    return m_alarms.isOut(channelRow, m_channels.row(channelRow).value);
}

bool MqttFeed::tablesSettled() const
{
    // An unset callback counts as finished.
    if ((browsing && browsing()) || (connecting && connecting())) return false;
    for (int i = 0; i < m_items.count(); ++i) {
        const OpcItem* item = m_items.row(i).item;
        // Rows without an item do not hold the birth; an item whose value is still invalid does.
        if (item && !item->value().isValid()) return false;
    }
    return true;
}

QList<sparkplug::Metric> MqttFeed::metricSet()
{
    m_untyped.clear();
    m_retype = false;
    // Changes batched so far name positions of the old set, so they are dropped.
    m_batch.clear();
    QList<sparkplug::Metric> metrics;
    metrics.reserve(m_items.count() + m_channels.count());
    for (int i = 0; i < m_items.count(); ++i) {
        const ItemRow& row = m_items.row(i);
        sparkplug::Metric m;
        m.name = row.id;
        if (const OpcItem* item = row.item) {
            m.value = metricValue(item);
            m.quality = item->quality();
            m.timestamp = quint64(item->timeStampMs());
            // Remembered so that itemChanged can ask for a new birth when the item's first value
            // arrives.
            if (!m.value.isValid()) m_untyped.insert(m.name);
        }
        m.type = sparkplug::dataTypeOf(m.value);
        metrics.append(std::move(m));
    }
    m_itemMetrics = m_items.count();
    m_setGeneration = m_items.generation();
    m_setRevision = m_channels.revision();
    m_alarmMetricOf.assign(size_t(m_channels.count()), -1);
    for (int r = 0; r < m_channels.count(); ++r) {
        sparkplug::Metric m;
        m.name = kAlarmPrefix + m_channels.row(r).caption;
        m.type = sparkplug::DataType::Boolean;
        m.value = alarmOf(r);
        // Only the metric just before is compared: rows A, A, B give two alarm metrics with both A
        // rows on the first, while A, B, A give two metrics named "Alarms/A".
        if (!metrics.isEmpty() && metrics.back().name == m.name) {
            // A channel listed twice in a row shares its metric.
            m_alarmMetricOf[size_t(r)] = metrics.size() - 1;
            continue;
        }
        m_alarmMetricOf[size_t(r)] = metrics.size();
        metrics.append(std::move(m));
    }
    m_ackMetricOf.clear();
    if (!m_ackSource) return metrics;
    for (int r = 0; r < m_channels.count(); ++r) {
        const QString& caption = m_channels.row(r).caption;
        // Unlike alarm metrics, ack metrics are made once per distinct caption, however far apart
        // its rows are.
        if (m_ackMetricOf.contains(caption)) continue;
        const AckMetric ack = m_ackSource(caption);
        const QString name = kAlarmPrefix + caption;
        m_ackMetricOf.insert(caption, metrics.size());
        metrics.append({name + kAckedSuffix, {}, 0, sparkplug::DataType::Boolean, ack.acked, {}});
        metrics.append({name + kAckedBySuffix, {}, 0, sparkplug::DataType::String, ack.by, {}});
        metrics.append({name + kUnnotifiedSuffix, {}, 0, sparkplug::DataType::Boolean, ack.unnotified, {}});
    }
    return metrics;
}

void MqttFeed::itemChanged(int itemRow, const ItemRow& row, const QList<int>& channelRows)
{
    if (!m_node || !row.item) return;
    // Positions of a metric set made from other rows name other metrics: the next birth carries them.
    if (m_items.generation() != m_setGeneration || itemRow >= m_itemMetrics) return;
    const OpcItem* item = row.item;
    // The raw time: a local QDateTime would read the time zone for every value.
    const quint64 ms = quint64(item->timeStampMs());
    MqttEdgeNode::MetricChange& change =
        m_batch.emplace_back(MqttEdgeNode::MetricChange{itemRow, metricValue(item), item->quality(), ms});
    // remove succeeds once per id, so the first valid value of an item born untyped sets m_retype,
    // and checkBirth sends a new birth.
    if (!m_untyped.isEmpty() && change.value.isValid() && m_untyped.remove(row.id)) m_retype = true;
    // The item's own change stays in the batch; only its alarm updates wait when the channels were
    // edited.
    if (m_channels.revision() != m_setRevision) return;
    for (int r : channelRows) {
        // With m_alarmMetricOf [12, 12], channel rows 0 and 1 both update position 12.
        if (r < 0 || size_t(r) >= m_alarmMetricOf.size()) continue;
        m_batch.emplace_back(
            MqttEdgeNode::MetricChange{m_alarmMetricOf[size_t(r)], m_alarms.isOut(r, row.value), std::nullopt, ms});
    }
}

void MqttFeed::endOfPass()
{
    // One updateBatch per pass, however many items changed in it.
    if (m_node && !m_batch.empty()) m_node->updateBatch(m_batch);
    m_batch.clear();
    checkBirth();
}

void MqttFeed::checkBirth()
{
    if (!m_node) return;
    if (m_birthHeld) {
        // While held, the check re-arms itself until the tables settle or the wait runs out; the
        // birth then goes out with metrics rebuilt at that moment.
        if (!tablesSettled() && m_sinceStart.elapsed() < kFirstBirthWaitMs) {
            if (!m_birthCheck.isActive()) m_birthCheck.start();
            return;
        }
        m_birthHeld = false;
        m_birthKey = tablesKey();
        m_node->setMetrics(metricSet());
        m_node->setBirthHeld(false);
        return;
    }
    // After the first birth, a running browse defers any new birth; endOfPass or the timer calls
    // this again.
    if (browsing && browsing()) return;
    const quint64 key = tablesKey();
    // The same tables and no newly typed item: the current birth still fits.
    if (key == m_birthKey && !m_retype) return;
    m_birthKey = key;
    m_node->setMetrics(metricSet());
}
