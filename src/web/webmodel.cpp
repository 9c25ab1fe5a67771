/*
 * Builds the WebState the web view shows from the engine's item and channel tables and from the
 * status of the links. Table signals only mark work: a shape change sets a layout flag and value
 * changes queue rows. state() then reads either the whole layout, every item, or only the queued
 * rows, followed by all channels and the health. Touched rows are kept apart from the rows to read
 * again, so the server can learn which rows changed since it last asked. Trend points arrive by
 * signal and are kept per channel caption, trimmed by count and by age.
 */
#include "web/webmodel.h"

#include "engine/engine.h"
#include "engine/gatewayoutlet.h"
#include "engine/modemdevice.h"
#include "engine/mqttfeed.h"
#include "engine/opcconnection.h"
#include "net/gatewaytransport.h"

#include <QHostAddress>

#include <algorithm>

namespace {

// Russian status text for the page's health panel; an unlisted state gives an empty string.
QString opcStateText(OpcConnection::State state)
{
    switch (state) {
    case OpcConnection::State::Disconnected:
        return QStringLiteral("не подключён");
    case OpcConnection::State::Connecting:
        return QStringLiteral("подключается");
    case OpcConnection::State::Connected:
        return QStringLiteral("подключён");
    case OpcConnection::State::Lost:
        return QStringLiteral("связь потеряна");
    }
    return {};
}

QString modemStateText(ModemDevice::State state)
{
    switch (state) {
    case ModemDevice::State::Off:
        return QStringLiteral("выключен");
    case ModemDevice::State::Opening:
        return QStringLiteral("открывается");
    case ModemDevice::State::Ready:
        return QStringLiteral("готов");
    case ModemDevice::State::Lost:
        return QStringLiteral("связь потеряна");
    case ModemDevice::State::Retrying:
        return QStringLiteral("новая попытка");
    }
    return {};
}

} // namespace

WebModel::WebModel(Engine& engine, QObject* parent) : QObject(parent), m_engine(engine)
{
    m_up.start();
    ItemTable& items = engine.items();
    ChannelTable& channels = engine.channels();
    // Any change to the shape of either table only sets the flag; the rebuild happens in the next
    // state() call.
    const auto relayout = [this] { m_layoutDirty = true; };
    connect(&items, &ItemTable::rowsAppended, this, relayout);
    connect(&items, &ItemTable::cleared, this, relayout);
    connect(&channels, &ChannelTable::rowsInserted, this, relayout);
    connect(&channels, &ChannelTable::rowsRemoved, this, relayout);
    connect(&channels, &ChannelTable::rowsMoved, this, relayout);
    connect(&channels, &ChannelTable::cleared, this, relayout);
    DataChangeRouter& router = engine.router();
    connect(&router, &DataChangeRouter::itemValues, this, [this](const QList<int>& rows) {
        // While nobody reads the state the list of rows to read again would grow without end: past
        // the table's size every row is read again instead.
        if (!m_rereadItems) {
            m_dirtyItems.insert(m_dirtyItems.end(), rows.begin(), rows.end());
            // Example: a 500-row table with 300 rows queued, then a change of 250 more, gives 550
            // > 500, so the list is dropped and the next state() reads all 500 rows.
            if (m_dirtyItems.size() > size_t(m_engine.items().count())) {
                m_rereadItems = true;
                m_dirtyItems.clear();
            }
        }
        // Touched rows are recorded even while a full reread is pending; they are emptied only by
        // takeTouchedItems().
        m_touchedItems.insert(m_touchedItems.end(), rows.begin(), rows.end());
    });
    // The time of the last data pass feeds both the staleness test and the health's last-change
    // text.
    connect(&router, &DataChangeRouter::passEnded, this, [this] { m_lastChange = now(); });
    connect(&router, &DataChangeRouter::trendValue, this,
            [this](int row, const QDateTime& time, qint32 value) {
                if (row < 0 || row >= m_engine.channels().count()) return;
                // Points are kept by caption rather than by row, so a channel keeps its trend when
                // rows move; channels with the same caption share one trend.
                std::deque<QPointF>& points = m_trend[m_engine.channels().row(row).caption];
                const qint64 ms = time.toMSecsSinceEpoch();
                points.emplace_back(double(ms), double(value));
                // The oldest points go while there are more than trendMaxPoints or the front is
                // older than trendSpanMs before the newest; with the defaults that is at most 1200
                // points over ten minutes.
                while (!points.empty() &&
                       (int(points.size()) > trendMaxPoints || qint64(points.front().x()) < ms - trendSpanMs))
                    points.pop_front();
            });
}

void WebModel::setModem(ModemDevice* modem)
{
    m_modem = modem;
    if (!modem) return;
    // These counters only grow; setting another modem does not reset them.
    connect(modem, &ModemDevice::smsGivenUp, this, [this] { ++m_smsFailed; });
    connect(modem, &ModemDevice::smsDelivered, this, [this] { ++m_smsDelivered; });
}

void WebModel::setGateway(GatewayOutlet* gateway)
{
    m_gateway = gateway;
    if (!gateway) return;
    GatewayTransport& t = gateway->transport();
    connect(&t, &GatewayTransport::peerConnected, this,
            [this](const QHostAddress& peer) { m_peers.append(peer.toString()); });
    connect(&t, &GatewayTransport::peerDisconnected, this,
            [this](const QHostAddress& peer) { m_peers.removeOne(peer.toString()); });
}

void WebModel::setMqtt(MqttFeed* mqtt)
{
    if (!mqtt) return;
    connect(mqtt, &MqttFeed::stateText, this, [this](const QString& text) { m_mqttText = text; });
}

const WebState& WebModel::state()
{
    // A rebuild reads every item, so it also covers any queued rows.
    if (m_layoutDirty) {
        rebuildLayout();
    } else if (m_rereadItems) {
        for (int row = 0; size_t(row) < m_state.items.size(); ++row)
            readItem(row);
    } else {
        for (int row : m_dirtyItems)
            if (row >= 0 && size_t(row) < m_state.items.size()) readItem(row);
    }
    // All three sources of item reads are settled here, so the next call starts only from new
    // signals.
    m_dirtyItems.clear();
    m_rereadItems = false;
    // Channels and health have no change tracking and are read on every call.
    readChannels();
    readHealth();
    return m_state;
}

std::vector<int> WebModel::takeTouchedItems()
{
    std::vector<int> rows;
    rows.swap(m_touchedItems);
    // Sorted and deduplicated: [5, 2, 5, 9] gives [2, 5, 9].
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

void WebModel::rebuildLayout()
{
    m_layoutDirty = false;
    // Each rebuild gets a new layout number; the server and the encoder compare it to tell a shape
    // change from a value change.
    m_state.layout = ++m_layoutCount;
    m_state.items.assign(size_t(m_engine.items().count()), WebItem{});
    for (int r = 0; r < m_engine.items().count(); ++r)
        readItem(r);
    // Channels are reset here and filled by readChannels(), which always follows in state().
    m_state.channels.assign(size_t(m_engine.channels().count()), WebChannel{});
}

void WebModel::readItem(int row)
{
    const ItemRow& r = m_engine.items().row(row);
    WebItem& w = m_state.items[size_t(row)];
    w.id = r.id;
    w.value = r.hasValue ? r.valueText : QString();
    w.time = r.hasValue ? r.timeText : QString();
    w.quality = r.quality;
}

void WebModel::readChannels()
{
    const ChannelTable& channels = m_engine.channels();
    const QDateTime t = now();
    // With no OPC connection set, the source counts as connected, and staleness then rests on the
    // quality and the last pass time.
    const WebSource source{!m_opc || m_opc->state() == OpcConnection::State::Connected, m_lastChange};
    // Example: with intervalMs 10000, ten intervals are 100000 ms, which is longer than 60000, so
    // 100000 is the silence used.
    const qint64 silence = std::max(passSilenceMs, 10 * qint64(intervalMs));
    // Bound by both counts, so a table that differs in size from the built state has only the rows
    // common to both read.
    for (int r = 0; r < channels.count() && size_t(r) < m_state.channels.size(); ++r) {
        const ChannelRow& c = channels.row(r);
        WebChannel& w = m_state.channels[size_t(r)];
        w.caption = c.caption;
        w.value = c.hasValue ? c.valueText : QString();
        w.time = c.hasValue ? c.timeText : QString();
        w.min = c.min.text;
        w.max = c.max.text;
        // A channel is in alarm only when it has a value and the alarm table finds it out of
        // bounds.
        w.alarm = c.hasValue && m_engine.alarms().isOut(r, c.value);
        w.ack = ackState ? ackState(r) : QString();
        w.stale = IsStale(c.hasValue, c.quality, source, t, silence);
    }
}

void WebModel::readHealth()
{
    WebHealth& h = m_state.health;
    if (m_opc) {
        h.opcState = opcStateText(m_opc->state());
        h.opcServer = m_opc->statusText(OpcConnection::StatusField::Server);
    }
    h.opcLastChange =
        m_lastChange.isValid() ? m_lastChange.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : QString();
    if (m_modem) {
        h.modemPort = m_modem->portName();
        h.modemState = modemStateText(m_modem->state());
        // Signal and operator are shown only while the modem is on; otherwise they are empty.
        h.modemSignal = m_modem->isOn() ? m_modem->display().rss : QString();
        h.modemOperator = m_modem->isOn() ? m_modem->display().bss : QString();
        h.smsWaiting = m_modem->created() ? m_modem->waitingCount() : 0;
    }
    h.smsFailed = m_smsFailed;
    h.smsDelivered = m_smsDelivered;
    h.peers = m_peers;
    h.mqtt = m_mqttText;
    // Uptime counts from the model's construction, in whole seconds.
    h.uptimeSeconds = m_up.elapsed() / 1000;
}

QList<QPointF> WebModel::trend(int channelRow) const
{
    if (channelRow < 0 || channelRow >= m_engine.channels().count()) return {};
    const auto it = m_trend.constFind(m_engine.channels().row(channelRow).caption);
    if (it == m_trend.constEnd()) return {};
    // Copied out of the deque as (ms, value) points; an unknown row or caption gives an empty
    // list.
    return QList<QPointF>(it->begin(), it->end());
}
