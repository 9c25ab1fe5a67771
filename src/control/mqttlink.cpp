// The MQTT outlet: the item and channel lists as the metrics of a Sparkplug B edge node.
#include "control/mqttlink.h"

#include "alarm/alarmcycle.h"
#include "common/applog.h"
#include "common/regional.h"
#include "opc/channels.h"
#include "opc/opcserver.h"
#include "ui/reportview.h"

#include <QFile>
#include <QLabel>
#include <QSpinBox>

namespace {

const QString kAlarmPrefix = QStringLiteral("Alarms/");
constexpr qint64 kFirstBirthWaitMs = 10000;

// What an item's metric carries: its value as typed; what has no scalar type (an array) as the
// text the item list shows.
QVariant metricValue(const OpcItem* item)
{
    const QVariant& value = item->value();
    if (!value.isValid() || sparkplug::dataTypeOf(value) != sparkplug::DataType::String ||
        value.typeId() == QMetaType::QString)
        return value;
    return item->valueText();
}

bool isOn(const QString& value)
{
    return value == QLatin1String("1") || value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

} // namespace

MqttLink::MqttLink(ControlContext& context, const MqttLinkWidgets& w,
                   std::function<quint64()> itemListGeneration, std::function<bool()> browsing,
                   std::function<bool()> connecting)
    : m_context(context), m_w(w), m_itemListGeneration(std::move(itemListGeneration)),
      m_browsing(std::move(browsing)), m_connecting(std::move(connecting))
{
    m_birthCheck.setSingleShot(true);
    m_birthCheck.setInterval(200);
    QObject::connect(&m_birthCheck, &QTimer::timeout, m_w.mqttState,
                     [this] { m_context.guarded("mqttBirth", [this] { checkBirth(); }); });
    for (ReportListModel* list : {m_w.lv->list(), m_w.chann->list()}) {
        const auto soon = [this] {
            if (m_node && !m_birthCheck.isActive()) m_birthCheck.start();
        };
        QObject::connect(list, &QAbstractItemModel::rowsInserted, m_w.mqttState, soon);
        QObject::connect(list, &QAbstractItemModel::rowsRemoved, m_w.mqttState, soon);
        QObject::connect(list, &QAbstractItemModel::modelReset, m_w.mqttState, soon);
    }
    QObject::connect(m_w.tm, &QSpinBox::valueChanged, m_w.mqttState, [this](int ms) {
        if (m_node) m_node->setInterval(ms);
    });
}

MqttLink::~MqttLink() = default;

void MqttLink::setSetting(const QString& key, const QString& value)
{
    m_settings.insert(key, value);
    if (key != QLatin1String("en")) return;
    if (isOn(value))
        start();
    else
        stop();
}

void MqttLink::start()
{
    stop();
    MqttSettings s;
    s.url = m_settings.value(QStringLiteral("url"));
    s.group = m_settings.value(QStringLiteral("group"));
    s.node = m_settings.value(QStringLiteral("node"));
    s.user = m_settings.value(QStringLiteral("user"));
    s.password = m_settings.value(QStringLiteral("password"));
    s.caFile = m_settings.value(QStringLiteral("ca"));
    s.bdSeqFile = bdSeqPath();
    auto node = std::make_unique<MqttEdgeNode>();
    QObject::connect(node.get(), &MqttEdgeNode::stateChanged, m_w.mqttState,
                     [this](MqttEdgeNode::State state, const QString& reason) {
                         m_context.guarded("mqttState", [&] { onState(state, reason); });
                     });
    QObject::connect(node.get(), &MqttEdgeNode::writeRequested, m_w.mqttState,
                     [this](const QString& metric, const QVariant& value) {
                         m_context.guarded("mqttWrite", [&] { onWrite(metric, value); });
                     });
    // A restarted gateway goes on with the next bdSeq, so a late death of its last session (the
    // broker's will) never matches the new birth.
    QFile kept(bdSeqPath());
    bool known = false;
    const quint64 last = kept.open(QIODevice::ReadOnly) ? kept.readAll().trimmed().toULongLong(&known) : 0;
    if (known) node->setNextBdSeq(last + 1);
    node->setInterval(m_w.tm->value());
    node->setMetrics(metricSet());
    node->setBirthHeld(true);
    m_birthHeld = true;
    m_sinceStart.start();
    m_birthKey = listsKey();
    QString error;
    if (!node->start(s, &error)) {
        qCWarning(lcGateway).noquote() << "MQTT not started:" << error;
        m_context.showLoggedStatus(QStringLiteral("MQTT: %1").arg(error));
        return;
    }
    qCInfo(lcGateway).noquote() << "MQTT: edge node" << s.group + QLatin1Char('/') + s.node << "to" << s.url;
    m_node = std::move(node);
    m_birthCheck.start();
}

void MqttLink::stop()
{
    if (!m_node) return;
    m_node->stop();
    m_node.reset();
    m_w.mqttState->clear();
}

void MqttLink::shutDown()
{
    stop();
}

void MqttLink::onState(MqttEdgeNode::State state, const QString& reason)
{
    switch (state) {
    case MqttEdgeNode::State::Off:
        m_w.mqttState->clear();
        break;
    case MqttEdgeNode::State::Connected:
        m_w.mqttState->setText(QStringLiteral("MQTT: connected"));
        m_lastReason.clear();
        break;
    case MqttEdgeNode::State::Connecting:
    case MqttEdgeNode::State::Reconnecting:
        m_w.mqttState->setText(QStringLiteral("MQTT: reconnecting"));
        if (!reason.isEmpty() && reason != m_lastReason) {
            // Shown once per reason: the node keeps trying every few seconds, and logs each attempt.
            m_lastReason = reason;
            m_context.showLoggedStatus(QStringLiteral("MQTT: %1").arg(reason));
        }
        break;
    }
}

// A command from the broker for a metric: written into the item like a channel frame, but only
// when writes are on and only into items that are channels.
void MqttLink::onWrite(const QString& metric, const QVariant& value)
{
    if (!isOn(m_settings.value(QStringLiteral("writes")))) {
        qCWarning(lcGateway).noquote()
            << "MQTT: write of" << value.toString() << "to" << metric << "refused: [MQTT] writes is off";
        return;
    }
    const QList<int>& channelRows = m_w.chann->list()->rowsWithCaption(metric);
    const QList<int>& itemRows = m_w.lv->list()->rowsWithCaption(metric);
    if (channelRows.isEmpty() || itemRows.isEmpty()) {
        qCWarning(lcGateway).noquote() << "MQTT: write to" << metric << "refused: it is not a channel";
        return;
    }
    auto* item = static_cast<OpcItem*>(m_w.lv->list()->row(itemRows.first())->data);
    if (!item) return;
    const QString text =
        value.typeId() == QMetaType::Bool ? QString::number(value.toBool() ? 1 : 0) : value.toString();
    try {
        item->write(text);
        qCInfo(lcGateway).noquote() << "MQTT: wrote" << text << "to" << metric;
    } catch (const std::exception& e) {
        qCWarning(lcGateway).noquote() << "MQTT: write of" << text << "to" << metric << "failed:" << e.what();
    }
}

QString MqttLink::bdSeqPath() const
{
    return m_context.hostFolder + QStringLiteral("mqtt-bdseq.txt");
}

quint64 MqttLink::listsKey() const
{
    // The item list's revision moves with every value; its rows change only when it is emptied
    // (counted by the OPC link) or grows. The channel list's revision moves only on edits.
    return (m_itemListGeneration() << 40) ^ (m_w.chann->list()->revision() << 20) ^
           quint64(m_w.lv->list()->count());
}

bool MqttLink::alarmOf(int channelRow) const
{
    const ReportRow* row = m_w.chann->list()->row(channelRow);
    if (!row) return false;
    const qint32 v = channels::valueToInt(row->sub.value(channels::ChValue), regional::decimalSeparator());
    if (isOut) return isOut(channelRow, v);
    return CheckLimits(v, row->sub.value(channels::ChMin), row->sub.value(channels::ChMax)) ==
           LimitCheck::Alarm;
}

bool MqttLink::listsSettled() const
{
    if (m_browsing() || m_connecting()) return false;
    const ReportListModel* items = m_w.lv->list();
    for (int i = 0; i < items->count(); ++i) {
        const auto* item = static_cast<const OpcItem*>(items->row(i)->data);
        if (item && !item->value().isValid()) return false;
    }
    return true;
}

QList<sparkplug::Metric> MqttLink::metricSet()
{
    m_untyped.clear();
    m_retype = false;
    QList<sparkplug::Metric> metrics;
    const ReportListModel* items = m_w.lv->list();
    metrics.reserve(items->count() + m_w.chann->list()->count());
    for (int i = 0; i < items->count(); ++i) {
        const ReportRow* row = items->row(i);
        const auto* item = static_cast<const OpcItem*>(row->data);
        sparkplug::Metric m;
        m.name = row->caption;
        if (item) {
            m.value = metricValue(item);
            m.quality = item->quality();
            m.timestamp = quint64(item->timeStampMs());
            if (!m.value.isValid()) m_untyped.insert(m.name);
        }
        m.type = sparkplug::dataTypeOf(m.value);
        metrics.append(std::move(m));
    }
    const ReportListModel* chans = m_w.chann->list();
    for (int r = 0; r < chans->count(); ++r) {
        sparkplug::Metric m;
        m.name = kAlarmPrefix + chans->row(r)->caption;
        m.type = sparkplug::DataType::Boolean;
        m.value = alarmOf(r);
        if (!metrics.isEmpty() && metrics.back().name == m.name) continue; // a channel listed twice
        metrics.append(std::move(m));
    }
    return metrics;
}

void MqttLink::itemChanged(OpcItem* item, qint32 value, const QList<int>& channelRows)
{
    if (!m_node) return;
    // The raw time: a local QDateTime would read the time zone for every value.
    const quint64 ms = quint64(item->timeStampMs());
    const QVariant itemValue = metricValue(item);
    if (!m_untyped.isEmpty() && itemValue.isValid() && m_untyped.remove(item->itemId())) m_retype = true;
    m_node->update(item->itemId(), itemValue, item->quality(), ms);
    for (int r : channelRows) {
        const ReportRow* row = m_w.chann->list()->row(r);
        if (!row) continue;
        const bool alarm = isOut ? isOut(r, value)
                                 : CheckLimits(value, row->sub.value(channels::ChMin),
                                               row->sub.value(channels::ChMax)) == LimitCheck::Alarm;
        m_node->update(kAlarmPrefix + row->caption, alarm, std::nullopt, ms);
    }
}

void MqttLink::checkBirth()
{
    if (!m_node) return;
    if (m_birthHeld) {
        if (!listsSettled() && m_sinceStart.elapsed() < kFirstBirthWaitMs) {
            if (!m_birthCheck.isActive()) m_birthCheck.start();
            return;
        }
        m_birthHeld = false;
        m_birthKey = listsKey();
        m_node->setMetrics(metricSet());
        m_node->setBirthHeld(false);
        return;
    }
    if (m_browsing()) return;
    const quint64 key = listsKey();
    if (key == m_birthKey && !m_retype) return;
    m_birthKey = key;
    m_node->setMetrics(metricSet());
}
