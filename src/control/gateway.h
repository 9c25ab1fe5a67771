#pragma once

#include "control/controlcontext.h"
#include "engine/gatewayoutlet.h"

#include <QByteArray>
#include <QHash>
#include <QPalette>
#include <QString>

#include <functional>
#include <memory>

class ChannelTable;
class DropDownCombo;
struct FoundHost;
class GatewayTransport;
class HostBrowser;
class ItemTable;
class ServiceAnnouncer;
class OpcServer;
class QCheckBox;
class QLineEdit;
class QObject;
class QRadioButton;
class QSpinBox;
class QTimer;

// The widgets and components the TCP gateway works with.
struct GatewayWidgets
{
    QCheckBox* en_tcp;
    QSpinBox* _port;
    QCheckBox* en_chn;
    QCheckBox* http;
    QRadioButton* mod1;
    QRadioButton* mod2;
    DropDownCombo* srv_tcp;
    QTimer* tmr_cs;
    QLineEdit* tcp_allow; // the peers allowed to write, as the settings file holds them
    QSpinBox* tm;         // the OPC update interval, the status page's refresh period
    OpcServer* sopc;
};

// The TCP gateway's widgets: the switches give the outlet its settings, the host list browses the
// local network for other gateways.
class Gateway final
{
public:
    Gateway(ControlContext& context, const GatewayWidgets& w, ItemTable& items, ChannelTable& channels);
    ~Gateway();

    // Switches
    void en_tcpClick();
    void _portChange();
    void tmr_csTimer();
    void httpMouseDown();
    void srv_tcpDropDown();
    // Every 5 s while the gateway is switched on as a server that does not listen (its port was
    // taken): another attempt.
    void listenRetryTimer();
    // How often a server that could not listen tries again.
    static constexpr int kListenRetryMs = 5000;
    QTimer* listenRetry() const { return m_listenRetry.get(); }
    // An entry of the host list chosen: a gateway found on the network brings its port along.
    void hostPicked(int index);

    // Frames
    void SendChannelFrame(int command, int index, qint32 value);
    void SendToPeers(const QByteArray& frame);
    void ReceiveChannelFrame(quint16 index, qint32 value);
    void WriteItemValue(const QString& itemId, qint32 value);

    // Whether data changes go out as frames, and whether their rows count in the item list.
    bool sending() const;
    bool allItems() const;

    GatewayOutlet& outlet() { return *m_outlet; }
    GatewayTransport& transport();
    HostBrowser& hostBrowser() { return *m_browser; }
    ServiceAnnouncer& announcer();
    // The name the gateway is announced under on the local network while it listens.
    static QString serviceName();

    // Sees every frame handed to the gateway (a diagnostics and test tap).
    std::function<void(int command, int index, qint32 value)> frameTap;

private:
    // The switches as they stand, given to the outlet.
    void takeSettings();
    // After a switch or a port change: a server that should listen and does not is shown in red
    // with the reason, and tried again every 5 s.
    void showListening(const QString& reason);
    void hostFound(const FoundHost& host);
    // Where the client goes for the host box's text: the address multicast DNS gave for a host
    // found on the network, otherwise the text itself.
    QString peerAddress(const QString& host) const;

    ControlContext& m_context;
    GatewayWidgets m_w;
    std::unique_ptr<GatewayOutlet> m_outlet;
    std::unique_ptr<HostBrowser> m_browser;
    std::unique_ptr<QObject> m_popupWatch; // ends the browse when the host list closes
    std::unique_ptr<QTimer> m_listenRetry;
    QPalette m_portPalette;                // the port box as it is while the server listens
    bool m_listWanted = false;             // the host list was opened and its browse runs
    QHash<QString, QString> m_addresses;   // plain host names found on the network, lower case
};
