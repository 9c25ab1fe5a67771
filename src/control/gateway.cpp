// The TCP gateway's widgets.
#include "control/gateway.h"

#include "discovery/hostbrowser.h"
#include "discovery/serviceannouncer.h"
#include "engine/gatewayoutlet.h"
#include "net/allowlist.h"
#include "net/gatewaytransport.h"
#include "ui/widgets.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QEvent>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTimer>

namespace {

// Runs a function when the watched widget is hidden.
class HideWatch final : public QObject
{
public:
    explicit HideWatch(std::function<void()> hidden) : m_hidden(std::move(hidden)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Returns false so the hide event still reaches the watched object.
        if (event->type() == QEvent::Hide) m_hidden();
        return false;
    }

private:
    std::function<void()> m_hidden;
};

} // namespace

// Wires the host browser, a hide watch on the host list's popup window, the listen-retry timer and
// the widget signals to the outlet. The outlet gets its clock, peer-address lookup and frame tap
// as callbacks into this object. The connections use browser or o as their context, so they end
// when that object is destroyed.
Gateway::Gateway(ControlContext& context, const GatewayWidgets& w, ItemTable& items, ChannelTable& channels)
    : m_context(context), m_w(w), m_outlet(std::make_unique<GatewayOutlet>(items, channels, w.sopc)),
      m_browser(std::make_unique<HostBrowser>())
{
    HostBrowser* browser = m_browser.get();
    QObject::connect(browser, &HostBrowser::hostAdded, browser,
                     [this](const FoundHost& host) { hostFound(host); });
    QObject::connect(browser, &HostBrowser::finished, browser, [this] { m_listWanted = false; });
    QObject::connect(browser, &HostBrowser::addressFound, browser, [this](const FoundHost& host) {
        // Addresses are keyed by lower-case name so that peerAddress can match the host box text
        // regardless of case.
        m_addresses.insert(host.name.toLower(), host.address);
    });
    m_popupWatch = std::make_unique<HideWatch>([this] {
        m_listWanted = false;
        m_browser->stop();
    });
    // The filter sits on the popup's window, whose hiding means the list closed, and the browse is
    // stopped then.
    m_w.srv_tcp->view()->window()->installEventFilter(m_popupWatch.get());
    // Keeps the port box's current palette so showListening can restore it after showing the box
    // in red.
    m_portPalette = m_w._port->palette();
    m_listenRetry = std::make_unique<QTimer>();
    m_listenRetry->setInterval(kListenRetryMs);
    QObject::connect(m_listenRetry.get(), &QTimer::timeout, browser,
                     [this] { m_context.guarded("listenRetryTimer", [this] { listenRetryTimer(); }); });
    QObject::connect(m_w.srv_tcp, &QComboBox::activated, browser, [this](int index) { hostPicked(index); });

    GatewayOutlet* o = m_outlet.get();
    o->clock = [this] { return m_context.now(); };
    o->peerAddress = [this](const QString& host) { return peerAddress(host); };
    o->frameTap = [this](int command, int index, qint32 value) {
        // frameTap is read on each frame, so it may be set after construction.
        if (frameTap) frameTap(command, index, value);
    };
    o->setPageOn(m_w.http->isChecked());
    o->setRefreshMs(m_w.tm->value());
    // The outlet first takes the widgets' current state; the connections below keep it current
    // from then on.
    takeSettings();
    QObject::connect(m_w.http, &QCheckBox::toggled, o, [o](bool on) { o->setPageOn(on); });
    QObject::connect(m_w.tcp_allow, &QLineEdit::textChanged, o,
                     [o](const QString& text) { o->setAllowList(AllowList::parse(text)); });
    QObject::connect(m_w.tm, &QSpinBox::valueChanged, o, [o](int ms) { o->setRefreshMs(ms); });
    // Any toggle of the four switches hands all settings over again; a mode change toggles both
    // radio buttons, so takeSettings runs twice.
    for (QAbstractButton* b :
         {static_cast<QAbstractButton*>(m_w.en_tcp), static_cast<QAbstractButton*>(m_w.en_chn),
          static_cast<QAbstractButton*>(m_w.mod1), static_cast<QAbstractButton*>(m_w.mod2)})
        QObject::connect(b, &QAbstractButton::toggled, o, [this] { takeSettings(); });
}

Gateway::~Gateway() = default;

GatewayTransport& Gateway::transport()
{
    return m_outlet->transport();
}

ServiceAnnouncer& Gateway::announcer()
{
    return m_outlet->announcer();
}

void Gateway::takeSettings()
{
    m_outlet->setOn(m_w.en_tcp->isChecked());
    m_outlet->setAllItems(m_w.en_chn->isChecked());
    // The mode is Server when mod1 is checked and Client otherwise.
    m_outlet->setMode(m_w.mod1->isChecked() ? GatewayOutlet::Mode::Server : GatewayOutlet::Mode::Client);
    m_outlet->setPort(m_w._port->value());
}

bool Gateway::sending() const
{
    return m_outlet->sending();
}

bool Gateway::allItems() const
{
    return m_outlet->allItems();
}

// ---------------------------------------------------------------------------------------------
// Switches

void Gateway::en_tcpClick()
{
    // The host box is taken when the gateway is switched, so a host loaded from the settings
    // after the port is the one the client goes to.
    takeSettings();
    m_outlet->setHost(m_w.srv_tcp->currentText());
    QString reason;
    // A tooltip on the port box means a listen failure is already shown, so the failure message is
    // posted only the first time, not on every click.
    const bool wasRed = !m_w._port->toolTip().isEmpty();
    if (m_outlet->switchOn(&reason)) {
        showListening({});
        return;
    }
    // The box stays checked, as a modem whose port is missing stays on: the port is tried again
    // until it is free, and the saved settings keep the gateway on.
    showListening(reason);
    if (!wasRed)
        m_context.showFailure(QStringLiteral("TCP шлюз не слушает: %1; новая попытка каждые %2 с")
                                  .arg(reason)
                                  .arg(kListenRetryMs / 1000));
}

void Gateway::listenRetryTimer()
{
    // The retry stops itself once the gateway is off, in client mode, or already listening.
    if (!m_w.en_tcp->isChecked() || !m_w.mod1->isChecked() || m_outlet->transport().isListening()) {
        m_listenRetry->stop();
        return;
    }
    takeSettings();
    QString reason;
    if (m_outlet->switchOn(&reason)) {
        showListening({});
        // Only a successful retry posts a status message; a failed one just refreshes the red
        // marking and its reason.
        m_context.showStatus(
            QStringLiteral("TCP шлюз слушает порт %1").arg(m_outlet->transport().serverPort()));
        return;
    }
    showListening(reason);
}

void Gateway::showListening(const QString& reason)
{
    // Only a switched-on server that is not listening counts as failed, so client mode never turns
    // red. Without a reason, the transport's own error text is used.
    const bool failed =
        m_w.en_tcp->isChecked() && m_w.mod1->isChecked() && !m_outlet->transport().isListening();
    const QString why = failed ? QStringLiteral("TCP шлюз не слушает: ") +
                                     (reason.isEmpty() ? m_outlet->transport().errorString() : reason)
                               : QString();
    // Starting from the saved palette means clearing the failure restores the original text
    // colour.
    QPalette p = m_portPalette;
    if (failed) p.setColor(QPalette::Text, Qt::red);
    m_w._port->setPalette(p);
    m_w._port->setToolTip(why);
    m_w.en_tcp->setToolTip(why);
    // The timer starts only when startTimers is set. The isActive check keeps a repeated failure
    // from restarting the timer and pushing the next attempt back.
    if (!failed)
        m_listenRetry->stop();
    else if (m_context.startTimers() && !m_listenRetry->isActive())
        m_listenRetry->start();
}

void Gateway::_portChange()
{
    // The first call gives the outlet the new port before portChanged; the second hands the switch
    // states back afterwards.
    takeSettings();
    m_outlet->setHost(m_w.srv_tcp->currentText());
    m_outlet->portChanged();
    // The outlet's switch is on again after a port change the server could not take.
    takeSettings();
    showListening({});
}

void Gateway::tmr_csTimer()
{
    // With an empty host box the client is not retried. The box text is given to the outlet only
    // when it holds no host yet, so the host taken when the gateway was switched on is kept.
    if (m_w.srv_tcp->currentText().isEmpty()) return;
    takeSettings();
    if (m_outlet->host().isEmpty()) m_outlet->setHost(m_w.srv_tcp->currentText());
    m_outlet->retryClient();
}

void Gateway::httpMouseDown()
{
    // The question is asked only while the box is unchecked, and only when dialogs exist. Yes
    // checks the box; No or Cancel leave it unchecked.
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
    // The box is emptied of both items and edited text before the browse fills it; the browse
    // stops after two seconds at the latest.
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
    // The chosen text is looked up among the browser's found hosts; a port of 0 leaves the port
    // box unchanged.
    const FoundHost* host = m_browser->found().find(m_w.srv_tcp->itemText(index));
    if (host && host->gatewayPort != 0) m_w._port->setValue(host->gatewayPort);
}

QString Gateway::peerAddress(const QString& host) const
{
    // The text is reduced by plainHostName and lower-cased to match the keys stored from
    // addressFound. With no match the text itself is returned, for example an IP address typed by
    // hand.
    return m_addresses.value(plainHostName(host).toLower(), host);
}

QString Gateway::serviceName()
{
    return GatewayOutlet::serviceName();
}

// ---------------------------------------------------------------------------------------------
// Frames

void Gateway::SendChannelFrame(int command, int index, qint32 value)
{
    // These four frame calls pass straight through to the outlet.
    m_outlet->sendChannelFrame(command, index, value);
}

void Gateway::SendToPeers(const QByteArray& frame)
{
    m_outlet->sendToPeers(frame);
}

void Gateway::ReceiveChannelFrame(quint16 index, qint32 value)
{
    m_outlet->receiveChannelFrame(index, value);
}

void Gateway::WriteItemValue(const QString& itemId, qint32 value)
{
    m_outlet->writeItemValue(itemId, value);
}
