#pragma once

#include "engine/dataoutlet.h"
#include "net/allowlist.h"

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class ChannelTable;
class GatewayTransport;
class ItemTable;
class OpcServer;
class QHostAddress;
class ServiceAnnouncer;

// The TCP gateway: channel frames of the data changes to the peers over the server's connections or
// the client's one, frames from the peers written into the items, and the status page for browsers,
// all from the item and channel tables.
class GatewayOutlet final : public QObject, public DataOutlet
{
    Q_OBJECT
public:
    enum class Mode { Server, Client };

    GatewayOutlet(ItemTable& items, ChannelTable& channels, OpcServer* server, QObject* parent = nullptr);
    ~GatewayOutlet() override;

    // The settings.
    void setOn(bool on) { m_on = on; }
    bool isOn() const { return m_on; }
    void setPort(int port) { m_port = port; }
    int port() const { return m_port; }
    void setMode(Mode mode)
    {
        sendPass();
        m_mode = mode;
    }
    Mode mode() const { return m_mode; }
    // Frames number every item in item order, or only the channel rows.
    void setAllItems(bool on) { m_allItems = on; }
    bool allItems() const { return m_allItems; }
    void setPageOn(bool on);
    // The client's peer host; where it goes is peerAddress() of it.
    void setHost(const QString& host) { m_host = host; }
    QString host() const { return m_host; }
    void setAllowList(const AllowList& list);
    // The status page's refresh period: the OPC update interval.
    void setRefreshMs(int ms) { m_refreshMs = ms; }
    // Where a host name found on the network is reached; the text itself when unset or unknown.
    std::function<QString(const QString& host)> peerAddress;
    std::function<QDateTime()> clock;
    // Two-way SMS: a channel's acknowledgment state for the page's last column (null: no column).
    std::function<QString(const QString& caption)> ackState;

    // Applies the switch and the mode to the sockets; false with the reason when the server
    // cannot listen (then nothing listens and no client runs).
    bool switchOn(QString* reason);
    // The port changed: the sockets move; a failure is only logged.
    void portChanged();
    // Another attempt of a client that is not connected (the client timer).
    void retryClient();

    // Whether data changes go out as frames.
    bool sending() const { return m_on; }
    void sendChannelFrame(int command, int index, qint32 value);
    void sendToPeers(const QByteArray& frame);
    void receiveChannelFrame(quint16 index, qint32 value);
    void writeItemValue(const QString& itemId, qint32 value);
    QByteArray statusPage(const QHostAddress& peer, const QString& hostName) const;

    // The channel frame of a data change; a pass's frames leave together at its end, in one write
    // per peer (any other frame sent meanwhile goes after them).
    void itemChanged(int itemRow, const ItemRow& item, const QList<int>& channelRows) override;
    void endOfPass() override { sendPass(); }

    GatewayTransport& transport() { return *m_transport; }
    ServiceAnnouncer& announcer() { return *m_announcer; }
    // The name the gateway is announced under on the local network while it listens.
    static QString serviceName();

    // Sees every frame handed to the gateway (a diagnostics and test tap).
    std::function<void(int command, int index, qint32 value)> frameTap;

private:
    bool apply(QString* reason);
    bool portValue(quint16* port, QString* reason) const;
    QString peerOf(const QString& host) const { return peerAddress ? peerAddress(host) : host; }
    void updateAnnouncement();
    void stopAll();
    void sendPass();

    ItemTable& m_items;
    ChannelTable& m_channels;
    OpcServer* m_server;
    std::unique_ptr<GatewayTransport> m_transport;
    std::unique_ptr<ServiceAnnouncer> m_announcer;
    bool m_on = false;
    int m_port = 0;
    Mode m_mode = Mode::Server;
    bool m_allItems = false;
    QString m_host;
    int m_refreshMs = 1000;
    QByteArray m_pass; // the frames of the pass so far, on the wire as they come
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
