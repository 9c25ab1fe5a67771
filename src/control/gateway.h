#pragma once

#include "control/controlcontext.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>

class DropDownCombo;
struct FoundHost;
class GatewayTransport;
class HostBrowser;
class ServiceAnnouncer;
class OpcServer;
class QHostAddress;
class QCheckBox;
class QLineEdit;
class QObject;
class QRadioButton;
class QSpinBox;
class QTimer;
class ReportView;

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
    ReportView* lv;
    ReportView* chann;
    OpcServer* sopc;
};

// The TCP gateway: channel frames to and from the peers over the server's connections or the
// client's one, and the status page for browsers.
class Gateway final
{
public:
    Gateway(ControlContext& context, const GatewayWidgets& w);
    ~Gateway();

    // Switches
    void en_tcpClick();
    void _portChange();
    void tmr_csTimer();
    void httpMouseDown();
    void srv_tcpDropDown();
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

    GatewayTransport& transport() { return *m_transport; }
    HostBrowser& hostBrowser() { return *m_browser; }
    ServiceAnnouncer& announcer() { return *m_announcer; }
    // The name the gateway is announced under on the local network while it listens.
    static QString serviceName();

    // Sees every frame handed to the gateway (a diagnostics and test tap).
    std::function<void(int command, int index, qint32 value)> frameTap;

private:
    // Applies the switch and the mode to the sockets; false with the reason when the server
    // cannot listen.
    bool apply(QString* reason);
    bool portValue(quint16* port, QString* reason) const;
    QByteArray statusPage(const QHostAddress& peer, const QString& hostName) const;
    void hostFound(const FoundHost& host);
    // Where the client goes for the host box's text: the address multicast DNS gave for a host
    // found on the network, otherwise the text itself.
    QString peerAddress(const QString& host) const;
    // Announces the service while the server listens, and withdraws it otherwise.
    void updateAnnouncement();

    ControlContext& m_context;
    GatewayWidgets m_w;
    std::unique_ptr<GatewayTransport> m_transport;
    std::unique_ptr<HostBrowser> m_browser;
    std::unique_ptr<ServiceAnnouncer> m_announcer;
    std::unique_ptr<QObject> m_popupWatch; // ends the browse when the host list closes
    bool m_listWanted = false;             // the host list was opened and its browse runs
    QString m_host;                        // the client's peer host, copied from the host box
    QHash<QString, QString> m_addresses;   // plain host names found on the network, lower case
    // The page last composed: browsers that ask within the same short moment get the same bytes,
    // so twenty refreshing browsers cost one composition instead of twenty.
    struct ComposedPage
    {
        QString key;
        QByteArray bytes;
        QElapsedTimer age;
    };
    mutable ComposedPage m_page;
};
