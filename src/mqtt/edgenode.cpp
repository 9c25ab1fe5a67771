/*
 * Keeps a Sparkplug edge node's metric set and builds its birth, death and data payloads.
 * setMetrics builds the list, a name-to-index hash and a map from each given position to its
 * metric. update and updateGiven write values through updateAt and mark the metric changed. birth
 * sends everything and restarts seq, data sends only the changed metrics by alias, and both clear
 * the marks. commands maps an NCMD's metrics back to names.
 */
#include "edgenode.h"

using sparkplug::DataType;
using sparkplug::Metric;
using sparkplug::Payload;

namespace {

// Both seq and bdSeq wrap at 256, so 0 comes after 255.
constexpr quint64 kSeqModulo = 256;

Metric bdSeqMetric(quint64 bdSeq, quint64 timeMs)
{
    Metric metric;
    metric.name = QString::fromLatin1(sparkplug::kBdSeq);
    metric.timestamp = timeMs;
    metric.type = DataType::UInt64;
    metric.value = qulonglong(bdSeq);
    return metric;
}

} // namespace

void EdgeNodeState::setMetrics(const QList<Metric>& metrics)
{
    m_metrics.clear();
    m_indexOf.clear();
    m_metrics.reserve(metrics.size());
    m_ofGiven.clear();
    m_ofGiven.reserve(metrics.size());
    for (const Metric& given : metrics) {
        // Empty names and the node's own control names get no metric; their positions map to -1 so
        // that updateGiven refuses them.
        if (given.name.isEmpty() || given.name == QLatin1String(sparkplug::kBdSeq) ||
            given.name == QLatin1String(sparkplug::kRebirth)) {
            m_ofGiven.append(-1);
            continue;
        }
        // A repeated name keeps the first metric and its alias, and its position maps to that
        // metric.
        if (const auto first = m_indexOf.constFind(given.name); first != m_indexOf.constEnd()) {
            m_ofGiven.append(*first);
            continue;
        }
        m_ofGiven.append(m_metrics.size());
        Metric metric = given;
        // The metric at index i gets alias i + 1; with three metrics the aliases are 1..3 and
        // rebirth takes 4.
        metric.alias = quint64(m_metrics.size()) + 1;
        metric.value = sparkplug::valueAs(metric.type, metric.value);
        m_indexOf.insert(metric.name, m_metrics.size());
        m_metrics.append(std::move(metric));
    }
    // The new set starts with nothing marked changed, whatever the old set had marked.
    m_changed = QList<bool>(m_metrics.size(), false);
    m_changedCount = 0;
}

bool EdgeNodeState::update(const QString& name, const QVariant& value, std::optional<qint32> quality,
                           quint64 timeMs)
{
    const auto found = m_indexOf.constFind(name);
    if (found == m_indexOf.constEnd()) return false;
    updateAt(*found, value, quality, timeMs);
    return true;
}

bool EdgeNodeState::updateGiven(qsizetype given, const QVariant& value, std::optional<qint32> quality,
                                quint64 timeMs)
{
    if (given < 0 || given >= m_ofGiven.size() || m_ofGiven[given] < 0) return false;
    updateAt(m_ofGiven[given], value, quality, timeMs);
    return true;
}

void EdgeNodeState::updateAt(qsizetype index, const QVariant& value, std::optional<qint32> quality,
                             quint64 timeMs)
{
    const qsizetype found = index;
    Metric& metric = m_metrics[found];
    // The data type was announced in the birth; a value of another type is sent as that type.
    metric.value = sparkplug::valueAs(metric.type, value);
    metric.quality = quality;
    metric.timestamp = timeMs;
    // The count tracks marked metrics, so a second update before the next message is not counted
    // twice.
    if (!m_changed[found]) {
        m_changed[found] = true;
        ++m_changedCount;
    }
}

Payload EdgeNodeState::birth(quint64 nowMs)
{
    Payload payload;
    payload.timestamp = nowMs;
    // A birth always has seq 0, so the next data message gets 1.
    payload.seq = 0;
    m_seq = 1;
    payload.metrics.reserve(m_metrics.size() + 2);
    payload.metrics.append(bdSeqMetric(m_bdSeq, nowMs));
    Metric rebirth;
    rebirth.name = QString::fromLatin1(sparkplug::kRebirth);
    rebirth.alias = rebirthAlias();
    rebirth.timestamp = nowMs;
    rebirth.type = DataType::Boolean;
    rebirth.value = false;
    payload.metrics.append(rebirth);
    for (const Metric& metric : m_metrics) {
        payload.metrics.append(metric);
        // A metric whose timestamp is unset or zero takes the birth's time.
        if (!metric.timestamp) payload.metrics.last().timestamp = nowMs;
    }
    m_changed.fill(false);
    m_changedCount = 0;
    return payload;
}

Payload EdgeNodeState::death() const
{
    Payload payload;
    payload.metrics.append(bdSeqMetric(m_bdSeq, 0));
    return payload;
}

std::optional<Payload> EdgeNodeState::data(quint64 nowMs)
{
    if (m_changedCount == 0) return std::nullopt;
    Payload payload;
    payload.timestamp = nowMs;
    payload.seq = m_seq;
    // Example: when seq is 255, this message sends 255 and the next one gets 0.
    m_seq = (m_seq + 1) % kSeqModulo;
    payload.metrics.reserve(m_changedCount);
    for (qsizetype i = 0; i < m_metrics.size(); ++i) {
        if (!m_changed[i]) continue;
        Metric metric = m_metrics[i];
        // Data messages identify metrics by alias only; the name is cleared from the copy, and the
        // stored metric keeps it.
        metric.name.clear();
        if (!metric.timestamp) metric.timestamp = nowMs;
        payload.metrics.append(std::move(metric));
        m_changed[i] = false;
    }
    m_changedCount = 0;
    return payload;
}

void EdgeNodeState::nextSession()
{
    m_bdSeq = (m_bdSeq + 1) % kSeqModulo;
}

QList<EdgeNodeState::Command> EdgeNodeState::commands(const Payload& ncmd, QStringList* ignored) const
{
    QList<Command> commands;
    for (const Metric& metric : ncmd.metrics) {
        QString name = metric.name;
        // A nameless metric is resolved by alias: rebirthAlias() first, then 1..size to the metric
        // at alias - 1. Any other alias leaves the name empty.
        if (name.isEmpty() && metric.alias) {
            if (*metric.alias == rebirthAlias())
                name = QString::fromLatin1(sparkplug::kRebirth);
            else if (*metric.alias >= 1 && *metric.alias <= quint64(m_metrics.size()))
                name = m_metrics[qsizetype(*metric.alias - 1)].name;
        }
        // A rebirth with a false value is no command. It falls through, and because the control
        // name is not in the hash, it is named in ignored.
        if (name == QLatin1String(sparkplug::kRebirth) && metric.value.toBool()) {
            commands.append({true, {}, {}});
        } else if (m_indexOf.contains(name)) {
            commands.append({false, name, metric.value});
        } else if (ignored) {
            ignored->append(!name.isEmpty() ? name
                            : metric.alias  ? QStringLiteral("alias %1").arg(*metric.alias)
                                            : QStringLiteral("a metric without name or alias"));
        }
    }
    return commands;
}
