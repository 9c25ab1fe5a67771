// The MQTT feed's widgets.
#include "control/mqttlink.h"

#include "engine/itemtable.h"
#include "opc/opcserver.h"

#include <QLabel>
#include <QSpinBox>

MqttLink::MqttLink(ControlContext& context, const MqttLinkWidgets& w, ItemTable& items, ChannelTable& channels,
                   const AlarmState& alarms, std::function<bool()> browsing, std::function<bool()> connecting)
    : m_context(context), m_w(w), m_items(items),
      m_feed(std::make_unique<MqttFeed>(items, channels, alarms))
{
    // The feed asks these callbacks each time it needs to know whether a browse or a connect is
    // still pending.
    m_feed->browsing = std::move(browsing);
    m_feed->connecting = std::move(connecting);
    m_feed->bdSeqPath = m_context.hostFolder + QStringLiteral("mqtt-bdseq.txt");
    m_feed->setInterval(m_w.tm->value());
    // The connections use mqttState as their context, so they end when that label is destroyed; an
    // empty state text clears the label.
    QObject::connect(m_feed.get(), &MqttFeed::stateText, m_w.mqttState, [this](const QString& text) {
        if (text.isEmpty())
            m_w.mqttState->clear();
        else
            m_w.mqttState->setText(text);
    });
    QObject::connect(m_feed.get(), &MqttFeed::problem, m_w.mqttState,
                     [this](const QString& text) { m_context.showLoggedStatus(text); });
    // Each spin box change sets the feed's pace at once.
    QObject::connect(m_w.tm, &QSpinBox::valueChanged, m_w.mqttState, [this](int ms) { m_feed->setInterval(ms); });
}

MqttLink::~MqttLink() = default;

void MqttLink::setSetting(const QString& key, const QString& value)
{
    // The folder is known once the control is made, before the settings load.
    m_feed->bdSeqPath = m_context.hostFolder + QStringLiteral("mqtt-bdseq.txt");
    // The path and interval are set again before every key, so they are current when "en" starts
    // the outlet.
    m_feed->setInterval(m_w.tm->value());
    m_feed->setSetting(key, value);
}

void MqttLink::itemChanged(OpcItem* item, qint32 value, const QList<int>& channelRows)
{
    // The item's client handle is its row; a handle outside the table, as after the table was
    // emptied, is ignored. Only a copy of the row carries the new value, so the table itself is
    // left unchanged.
    const int row = item->clientHandle();
    if (row < 0 || row >= m_items.count()) return;
    ItemRow current = m_items.row(row);
    current.value = value;
    m_feed->itemChanged(row, current, channelRows);
}

void MqttLink::checkBirth()
{
    // Ends the pass, letting the collected values go out.
    m_feed->endOfPass();
}

void MqttLink::shutDown()
{
    m_feed->shutDown();
}
