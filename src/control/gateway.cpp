// The TCP gateway's side of the control.
#include "control/gateway.h"

#include "common/applog.h"
#include "common/regional.h"
#include "discovery/hostbrowser.h"
#include "discovery/serviceannouncer.h"
#include "net/allowlist.h"
#include "net/channelframe.h"
#include "net/gatewaytransport.h"
#include "net/statuspage.h"
#include "opc/channels.h"
#include "opc/opcserver.h"
#include "ui/reportlist.h"
#include "ui/reportview.h"
#include "ui/widgets.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QEvent>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>

namespace {

// Runs a function when the watched widget is hidden.
class HideWatch final : public QObject
{
public:
    explicit HideWatch(std::function<void()> hidden) : m_hidden(std::move(hidden)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Hide) m_hidden();
        return false;
    }

private:
    std::function<void()> m_hidden;
};

} // namespace

Gateway::Gateway(ControlContext& context, const GatewayWidgets& w)
    : m_context(context), m_w(w), m_transport(std::make_unique<GatewayTransport>()),
      m_browser(std::make_unique<HostBrowser>()), m_announcer(std::make_unique<ServiceAnnouncer>())
{
    HostBrowser* browser = m_browser.get();
    QObject::connect(browser, &HostBrowser::hostAdded, browser,
                     [this](const FoundHost& host) { hostFound(host); });
    QObject::connect(browser, &HostBrowser::finished, browser, [this] { m_listWanted = false; });
    QObject::connect(browser, &HostBrowser::addressFound, browser, [this](const FoundHost& host) {
        m_addresses.insert(host.name.toLower(), host.address);
    });
    m_popupWatch = std::make_unique<HideWatch>([this] {
        m_listWanted = false;
        m_browser->stop();
    });
    m_w.srv_tcp->view()->window()->installEventFilter(m_popupWatch.get());
    QObject::connect(m_w.srv_tcp, &QComboBox::activated, browser, [this](int index) { hostPicked(index); });

    GatewayTransport* t = m_transport.get();
    t->setHttpEnabled(m_w.http->isChecked());
    t->setPageSource(
        [this](const QHostAddress& peer, const QString& hostName) { return statusPage(peer, hostName); });
    QObject::connect(m_w.http, &QCheckBox::toggled, t, [t](bool on) { t->setHttpEnabled(on); });
    QObject::connect(m_w.tcp_allow, &QLineEdit::textChanged, t, [t](const QString& text) {
        const AllowList list = AllowList::parse(text);
        if (!list.badEntries().isEmpty())
            qCWarning(lcGateway).noquote() << "allow list entries that are no address or network:"
                                           << list.badEntries().join(QStringLiteral(", "));
        t->setAllowList(list);
    });
    QObject::connect(
        t, &GatewayTransport::frameReceived, t,
        [this](quint16 index, qint32 value, const QHostAddress&) { ReceiveChannelFrame(index, value); });
    QObject::connect(t, &GatewayTransport::clientError, t, [this](const QString& reason) {
        qCDebug(lcGateway).noquote() << "connection to" << m_host << "failed:" << reason;
    });
}

Gateway::~Gateway() = default;

bool Gateway::sending() const
{
    return m_w.en_tcp->isChecked();
}

bool Gateway::allItems() const
{
    return m_w.en_chn->isChecked();
}

// ---------------------------------------------------------------------------------------------
// Switches

bool Gateway::portValue(quint16* port, QString* reason) const
{
    const int value = m_w._port->value();
    if (value < 0 || value > 65535) {
        *reason = QStringLiteral("порт %1 вне диапазона 0..65535").arg(value);
        return false;
    }
    *port = quint16(value);
    return true;
}

bool Gateway::apply(QString* reason)
{
    if (!m_w.en_tcp->isChecked()) {
        m_transport->stopClient();
        m_transport->stopServer();
        return true;
    }
    quint16 port = 0;
    if (!portValue(&port, reason)) return false;
    if (m_w.mod1->isChecked()) {
        m_transport->stopClient();
        if (!m_transport->startServer(port)) {
            *reason = m_transport->errorString();
            return false;
        }
        return true;
    }
    m_transport->stopServer();
    m_transport->startClient(peerAddress(m_host), port);
    return true;
}

void Gateway::en_tcpClick()
{
    // The host box is taken when the gateway is switched, so a host loaded from the settings
    // after the port is the one the client goes to.
    m_host = m_w.srv_tcp->currentText();
    QString reason;
    if (apply(&reason)) {
        updateAnnouncement();
        return;
    }
    m_transport->stopClient();
    m_transport->stopServer();
    updateAnnouncement();
    m_w.en_tcp->setChecked(false);
    m_context.showFailure(QStringLiteral("TCP шлюз не включён: ") + reason);
}

void Gateway::_portChange()
{
    m_transport->stopServer();
    m_transport->stopClient();
    m_host = m_w.srv_tcp->currentText();
    QString reason;
    // A port change never shows an error: the gateway then simply does not listen.
    if (!apply(&reason)) {
        m_transport->stopClient();
        m_transport->stopServer();
        qCWarning(lcGateway).noquote() << "TCP gateway not switched on after the port change:" << reason;
    }
    updateAnnouncement();
}

void Gateway::tmr_csTimer()
{
    if (!m_w.en_tcp->isChecked() || !m_w.mod2->isChecked() || m_transport->isClientConnected() ||
        m_w.srv_tcp->currentText().isEmpty())
        return;
    if (m_transport->isClientOn()) {
        m_transport->reconnect();
        return;
    }
    quint16 port = 0;
    QString reason;
    if (!portValue(&port, &reason)) return;
    if (m_host.isEmpty()) m_host = m_w.srv_tcp->currentText();
    m_transport->startClient(peerAddress(m_host), port);
}

void Gateway::httpMouseDown()
{
    if (m_w.http->isChecked()) return;
    Dialogs* dialogs = m_context.dialogs();
    if (!dialogs) return;
    const Dialogs::Button answer = dialogs->messageBox(
        QStringLiteral(
            "Режим просмотра OPC каналов\nлюбым браузером в реальном времени\nв сети Intranet / Internet"),
        QStringLiteral("HTTP - сервер"), Dialogs::Yes | Dialogs::No | Dialogs::Cancel,
        Dialogs::Icon::Question);
    if (answer == Dialogs::Yes) m_w.http->setChecked(true);
}

void Gateway::srv_tcpDropDown()
{
    m_w.srv_tcp->clear();
    m_w.srv_tcp->clearEditText();
    // The names come in while the list is open; the browse ends by itself or when the list closes.
    m_listWanted = true;
    m_browser->start(std::chrono::seconds(2));
}

void Gateway::hostFound(const FoundHost& host)
{
    DropDownCombo* box = m_w.srv_tcp;
    // Adding to an empty list would pick the first name: the box stays as the user left it.
    const bool none = box->currentIndex() < 0;
    const QString text = box->currentText();
    box->addItem(host.mdnsName);
    if (none) {
        box->setCurrentIndex(-1);
        box->setEditText(text);
    }
    // The list opened empty, which does not show: it shows with the first name, and an open list
    // grows to show each further one.
    if (m_listWanted && box->isVisible()) box->QComboBox::showPopup();
}

void Gateway::hostPicked(int index)
{
    const FoundHost* host = m_browser->found().find(m_w.srv_tcp->itemText(index));
    if (host && host->gatewayPort != 0) m_w._port->setValue(host->gatewayPort);
}

QString Gateway::peerAddress(const QString& host) const
{
    return m_addresses.value(plainHostName(host).toLower(), host);
}

QString Gateway::serviceName()
{
    return QStringLiteral("OPC - GSM Tarnwell %1").arg(QSysInfo::machineHostName()).left(63);
}

void Gateway::updateAnnouncement()
{
    if (m_transport->isListening())
        m_announcer->announce(serviceName(), QLatin1String(gatewayServiceType), m_transport->serverPort());
    else
        m_announcer->withdraw();
}

// ---------------------------------------------------------------------------------------------
// Frames

void Gateway::SendChannelFrame(int command, int index, qint32 value)
{
    if (frameTap) frameTap(command, index, value);
    SendToPeers(channelframe::body(quint8(command), quint16(index), value));
}

void Gateway::SendToPeers(const QByteArray& frame)
{
    const QByteArray wire = channelframe::appendLineEnd(frame);
    if (m_w.mod1->isChecked())
        m_transport->sendToServerPeers(wire);
    else
        m_transport->sendToClient(wire);
}

void Gateway::ReceiveChannelFrame(quint16 index, qint32 value)
{
    const ReportListModel* list = allItems() ? m_w.lv->list() : m_w.chann->list();
    if (index >= list->count()) return;
    WriteItemValue(list->row(index)->caption, value);
}

void Gateway::WriteItemValue(const QString& itemId, qint32 value)
{
    if (!m_w.sopc->isActive()) return;
    const ReportListModel* items = m_w.lv->list();
    const QList<int>& rows = items->rowsWithCaption(itemId);
    if (rows.isEmpty()) return;
    auto* item = static_cast<OpcItem*>(items->row(*std::min_element(rows.begin(), rows.end()))->data);
    if (!item) return;
    try {
        item->writeQueued(QString::number(value));
    } catch (const std::exception& e) {
        qCDebug(lcGateway).noquote() << "write of" << value << "to" << itemId << "refused:" << e.what();
    } catch (...) {
        qCDebug(lcGateway).noquote() << "write of" << value << "to" << itemId << "refused";
    }
}

// ---------------------------------------------------------------------------------------------
// Status page

QByteArray Gateway::statusPage(const QHostAddress& peer, const QString& hostName) const
{
    using namespace channels;
    // A page at most 100 ms (or one refresh period) old is as good as a new one, as long as it was
    // made for the same browser, second and lists.
    const QDateTime moment = m_context.now();
    const QString key = QStringLiteral("%1|%2|%3|%4|%5|%6|%7")
                            .arg(hostName, plainAddress(peer).toString(), moment.toString(Qt::ISODate))
                            .arg(m_w.tm->value())
                            .arg(allItems())
                            .arg(m_w.lv->list()->revision())
                            .arg(m_w.chann->list()->revision());
    const int fresh = std::min(m_w.tm->value(), 100);
    if (m_page.age.isValid() && m_page.age.elapsed() < fresh && m_page.key == key) return m_page.bytes;

    QList<StatusRow> rows;
    auto cell = [](const ReportRow* r, int k) { return r->sub.value(k); };
    if (allItems()) {
        const ReportListModel* items = m_w.lv->list();
        rows.reserve(items->count());
        for (int i = 0; i < items->count(); ++i) {
            const ReportRow* r = items->row(i);
            rows.append({r->caption, {cell(r, ItemValue), cell(r, ItemTime), {}, {}, {}, {}}});
        }
    } else {
        const ReportListModel* chans = m_w.chann->list();
        rows.reserve(chans->count());
        for (int i = 0; i < chans->count(); ++i) {
            const ReportRow* r = chans->row(i);
            rows.append({r->caption,
                         {cell(r, ChValue), cell(r, ChTime), cell(r, ChMin), cell(r, ChMax),
                          cell(r, ChTemplate), cell(r, ChNumber)}});
        }
    }
    StatusPageInfo info;
    info.refreshMs = m_w.tm->value();
    info.decimalSeparator = regional::decimalSeparator();
    info.hostName = hostName;
    info.address = plainAddress(peer).toString();
    info.date = statuspage::dateText(moment.date());
    info.time = statuspage::timeText(moment.time(), regional::timeSeparator());
    m_page.key = key;
    m_page.bytes = statuspage::render(rows, info);
    m_page.age.start();
    return m_page.bytes;
}
