/*
 * Connects the item and channel tables to a TCP transport that runs either as a server for many
 * peers or as a client to one host. Data changes are encoded as channel frames into a pass buffer.
 * The buffer is flushed in one go at the end of a pass, on a mode change, on stop, or before any
 * single frame, so a single frame never goes ahead of a pass. Frames arriving from peers are
 * mapped by index to an item and written to its OPC item. apply sets the sockets from the switch,
 * mode and port; switchOn and portChanged wrap it and then announce or withdraw the listening
 * service. The status page is composed on request and reused while its key and age allow.
 */
#include "engine/gatewayoutlet.h"

#include "common/regional.h"
#include "discovery/foundhosts.h"
#include "discovery/serviceannouncer.h"
#include "engine/channeltable.h"
#include "engine/itemtable.h"
#include "engine/statuspagesource.h"
#include "net/channelframe.h"
#include "net/gatewaytransport.h"
#include "net/netlog.h"
#include "net/statuspage.h"
#include "opc/opcserver.h"

#include <QSysInfo>

#include <algorithm>

GatewayOutlet::GatewayOutlet(ItemTable& items, ChannelTable& channels, OpcServer* server, QObject* parent)
    : QObject(parent), m_items(items), m_channels(channels), m_server(server),
      m_transport(std::make_unique<GatewayTransport>()), m_announcer(std::make_unique<ServiceAnnouncer>())
{
    GatewayTransport* t = m_transport.get();
    // The transport asks for page bytes per request; statusPage answers, possibly from its cached
    // composition.
    t->setPageSource(
        [this](const QHostAddress& peer, const QString& hostName) { return statusPage(peer, hostName); });
    // The sender's address is ignored: a frame is handled the same whichever peer sent it.
    connect(t, &GatewayTransport::frameReceived, this,
            [this](quint16 index, qint32 value, const QHostAddress&) { receiveChannelFrame(index, value); });
    connect(t, &GatewayTransport::clientError, this, [this](const QString& reason) {
        // Only logged at debug level; the next attempt comes through retryClient.
        qCDebug(lcNet).noquote() << "connection to" << m_host << "failed:" << reason;
    });
}

// Defined here, where GatewayTransport and ServiceAnnouncer are complete types, so the unique_ptr
// members can be destroyed.
GatewayOutlet::~GatewayOutlet() = default;

void GatewayOutlet::setPageOn(bool on)
{
    m_transport->setHttpEnabled(on);
}

void GatewayOutlet::setAllowList(const AllowList& list)
{
    // Bad entries are only reported; the list is still handed to the transport as a whole.
    if (!list.badEntries().isEmpty())
        qCWarning(lcNet).noquote() << "allow list entries that are no address or network:"
                                   << list.badEntries().join(QStringLiteral(", "));
    m_transport->setAllowList(list);
}

// ---------------------------------------------------------------------------------------------
// Switches

bool GatewayOutlet::portValue(quint16* port, QString* reason) const
{
    // m_port is stored unchecked by setPort, so it is checked here before it is narrowed; e.g.
    // 70000 gives false with a reason, 8764 passes.
    if (m_port < 0 || m_port > 65535) {
        *reason = QStringLiteral("порт %1 вне диапазона 0..65535").arg(m_port);
        return false;
    }
    *port = quint16(m_port);
    return true;
}

void GatewayOutlet::stopAll()
{
    // A pass still buffered goes out before the sockets close, so its frames do not wait in m_pass
    // for a later connection.
    sendPass();
    m_transport->stopClient();
    m_transport->stopServer();
}

bool GatewayOutlet::apply(QString* reason)
{
    // Switched off: both sides stop and apply counts as a success.
    if (!m_on) {
        stopAll();
        return true;
    }
    quint16 port = 0;
    if (!portValue(&port, reason)) return false;
    // Server mode stops any client first, so at most one side runs; a failed listen returns the
    // transport's error text.
    if (m_mode == Mode::Server) {
        m_transport->stopClient();
        if (!m_transport->startServer(port)) {
            *reason = m_transport->errorString();
            return false;
        }
        return true;
    }
    // startClient reports nothing here, so client mode succeeds even before a connection exists;
    // retryClient keeps trying later.
    m_transport->stopServer();
    m_transport->startClient(peerOf(m_host), port);
    return true;
}

bool GatewayOutlet::switchOn(QString* reason)
{
    // The announcement follows the listening state after either outcome.
    if (apply(reason)) {
        updateAnnouncement();
        return true;
    }
    stopAll();
    updateAnnouncement();
    // Cleared so that itemChanged and retryClient do nothing until the gateway is switched on
    // again.
    m_on = false;
    return false;
}

void GatewayOutlet::portChanged()
{
    // Stopping first closes a server still listening on the old port; apply on its own only stops
    // the other side.
    stopAll();
    QString reason;
    // A port change never shows an error: the gateway then simply does not listen.
    if (!apply(&reason)) {
        // Leaves nothing running; unlike switchOn, m_on stays set, so a later port change tries
        // again.
        stopAll();
        qCWarning(lcNet).noquote() << "TCP gateway not switched on after the port change:" << reason;
    }
    updateAnnouncement();
}

void GatewayOutlet::retryClient()
{
    // Only a switched-on client with a host and no connection retries: a running client
    // reconnects, a stopped one is started with the current port and resolved host.
    if (!m_on || m_mode != Mode::Client || m_transport->isClientConnected() || m_host.isEmpty()) return;
    if (m_transport->isClientOn()) {
        m_transport->reconnect();
        return;
    }
    quint16 port = 0;
    QString reason;
    // A bad port is skipped silently here; switchOn is where it is reported.
    if (!portValue(&port, &reason)) return;
    m_transport->startClient(peerOf(m_host), port);
}

QString GatewayOutlet::serviceName()
{
    // left(63) keeps the name to at most 63 characters whatever the machine name's length.
    return QStringLiteral("OPC - GSM Tarnwell %1").arg(QSysInfo::machineHostName()).left(63);
}

void GatewayOutlet::updateAnnouncement()
{
    // The announced port is read back from the transport rather than taken from m_port.
    if (m_transport->isListening())
        m_announcer->announce(serviceName(), QLatin1String(gatewayServiceType), m_transport->serverPort());
    else
        m_announcer->withdraw();
}

// ---------------------------------------------------------------------------------------------
// Frames

void GatewayOutlet::itemChanged(int itemRow, const ItemRow& item, const QList<int>& channelRows)
{
    if (!m_on) return;
    // With allItems the frame index is the item's row; otherwise it is the first channel row bound
    // to the item, and an item in no channel sends nothing. E.g. an item in channel rows 3 and 5
    // sends index 3.
    const int index = m_allItems ? itemRow : channelRows.isEmpty() ? -1 : channelRows.first();
    if (index < 0) return;
    // The tap may disconnect, which empties the item table the row lives in.
    const qint32 value = item.value;
    if (frameTap) frameTap(channelframe::valueReport, index, value);
    // Only appended; nothing leaves until sendPass runs. The index goes on the wire as 16 bits.
    channelframe::appendEncoded(m_pass, channelframe::valueReport, quint16(index), value);
}

void GatewayOutlet::sendPass()
{
    if (m_pass.isEmpty()) return;
    // The whole run goes in one call per side, with the frame size alongside.
    if (m_mode == Mode::Server)
        m_transport->sendRunToServerPeers(m_pass, channelframe::frameSize);
    else
        m_transport->sendRunToClient(m_pass, channelframe::frameSize);
    m_pass.resize(0); // the room stays for the next pass
}

void GatewayOutlet::sendChannelFrame(int command, int index, qint32 value)
{
    // The tap sees the values as given, before the body narrows command to 8 bits and index to 16.
    if (frameTap) frameTap(command, index, value);
    sendToPeers(channelframe::body(quint8(command), quint16(index), value));
}

void GatewayOutlet::sendToPeers(const QByteArray& frame)
{
    // The frames of a pass in progress go first.
    sendPass();
    // The line end is added to the body here, after any pending pass has gone out.
    const QByteArray wire = channelframe::appendLineEnd(frame);
    if (m_mode == Mode::Server)
        m_transport->sendToServerPeers(wire);
    else
        m_transport->sendToClient(wire);
}

void GatewayOutlet::receiveChannelFrame(quint16 index, qint32 value)
{
    // An incoming index is read as outgoing ones are made: an item row with allItems, else a
    // channel row; indexes past the table's end are dropped.
    if (m_allItems) {
        if (index >= m_items.count()) return;
        writeItemValue(m_items.row(index).id, value);
        return;
    }
    if (index >= m_channels.count()) return;
    // In channel mode the channel's caption is looked up as an item id.
    writeItemValue(m_channels.row(index).caption, value);
}

void GatewayOutlet::writeItemValue(const QString& itemId, qint32 value)
{
    // Writes only while the OPC server exists and is active; unknown ids and rows without an item
    // are dropped.
    if (!m_server || !m_server->isActive()) return;
    const int row = m_items.indexOf(itemId);
    if (row < 0) return;
    OpcItem* item = m_items.row(row).item;
    if (!item) return;
    // A refused write is logged at debug level and any other exception as a warning, so none
    // leaves the frame handler.
    try {
        item->writeQueued(QString::number(value));
    } catch (const std::exception& e) {
        qCDebug(lcNet).noquote() << "write of" << value << "to" << itemId << "refused:" << e.what();
    } catch (...) {
        qCWarning(lcNet).noquote() << "write of" << value << "to" << itemId << "dropped: unknown error";
    }
}

// ---------------------------------------------------------------------------------------------
// Status page

QByteArray GatewayOutlet::statusPage(const QHostAddress& peer, const QString& hostName) const
{
    // A page at most 100 ms (or one refresh period) old is as good as a new one, as long as it was
    // made for the same browser, second and tables.
    const QDateTime moment = clock ? clock() : QDateTime::currentDateTime();
    // The ISO time has whole seconds, so a page never serves a later second; the generation, row
    // count and revision change whenever the rows would.
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
                            .arg(hostName, plainAddress(peer).toString(), moment.toString(Qt::ISODate))
                            .arg(m_refreshMs)
                            .arg(m_allItems)
                            .arg(m_items.generation())
                            .arg(m_items.count())
                            .arg(m_channels.revision());
    // A 50 ms refresh reuses a page for at most 50 ms, a 1000 ms refresh for at most 100 ms.
    const int fresh = std::min(m_refreshMs, 100);
    // m_page is mutable so this const method can keep the cache.
    if (m_page.age.isValid() && m_page.age.elapsed() < fresh && m_page.key == key) return m_page.bytes;

    StatusPageInfo info;
    info.refreshMs = m_refreshMs;
    info.decimalSeparator = regional::decimalSeparator();
    info.hostName = hostName;
    info.address = plainAddress(peer).toString();
    info.date = statuspage::dateText(moment.date());
    info.time = statuspage::timeText(moment.time(), regional::timeSeparator());
    // The key is stored now; bytes and timer follow once the page is rendered.
    m_page.key = key;
    QList<StatusRow> rows = statusPageRows(m_items, m_channels, m_allItems);
    // Without ackState there is no acknowledgment column; with it, each row asks for its caption's
    // state.
    if (ackState) {
        info.ackColumn = true;
        for (StatusRow& row : rows)
            row.ack = ackState(row.caption);
    }
    m_page.bytes = statuspage::render(rows, info);
    m_page.age.start();
    return m_page.bytes;
}
