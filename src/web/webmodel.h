#pragma once

#include "web/webstate.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointF>

#include <deque>
#include <functional>
#include <vector>

class Engine;
class GatewayOutlet;
class ModemDevice;
class MqttFeed;
class OpcConnection;
class QHostAddress;

// Follows the engine's tables and the links' states and makes the page's state from them on
// demand: only the item rows a data change touched are read again. Keeps the last minutes of every
// channel's values for the page's trend.
class WebModel final : public QObject
{
    Q_OBJECT
public:
    explicit WebModel(Engine& engine, QObject* parent = nullptr);

    // The links whose health the page shows; each may stay unset.
    void setOpc(OpcConnection* opc) { m_opc = opc; }
    void setModem(ModemDevice* modem);
    void setGateway(GatewayOutlet* gateway);
    void setMqtt(MqttFeed* mqtt);
    // The acknowledgment state of a channel row, where acknowledgments exist.
    std::function<QString(int channelRow)> ackState;
    std::function<QDateTime()> clock;
    int intervalMs = 1000;
    // Without a data pass for this long (or ten update intervals, if longer) the values are stale.
    qint64 passSilenceMs = 60000;
    // How long and how many points the trend of a channel keeps.
    qint64 trendSpanMs = 10 * 60 * 1000;
    int trendMaxPoints = 1200;

    // The state now.
    const WebState& state();
    // The item rows data changes touched since the last call, in order, each once.
    std::vector<int> takeTouchedItems();
    // The kept points of a channel row: (ms since the epoch, value).
    QList<QPointF> trend(int channelRow) const;

private:
    void rebuildLayout();
    void readItem(int row);
    void readChannels();
    void readHealth();
    QDateTime now() const { return clock ? clock() : QDateTime::currentDateTime(); }

    Engine& m_engine;
    OpcConnection* m_opc = nullptr;
    ModemDevice* m_modem = nullptr;
    GatewayOutlet* m_gateway = nullptr;
    QString m_mqttText;
    QList<QString> m_peers;
    int m_smsFailed = 0;
    int m_smsDelivered = 0;
    QDateTime m_lastChange;
    QElapsedTimer m_up;
    WebState m_state;
    bool m_layoutDirty = true;
    std::vector<int> m_dirtyItems;
    bool m_rereadItems = false; // every item row is read again, m_dirtyItems aside
    std::vector<int> m_touchedItems;
    quint64 m_layoutCount = 0;
    QHash<QString, std::deque<QPointF>> m_trend; // by channel caption
};
