/*
 * Wires a TwoWaySms engine into the form. The constructor builds the engine over the channel
 * table, alarm state and modem, and routes the alarm state's SMS notifications into it. It adds a
 * list of received messages to the GSM page and turns the engine's signals into list entries and
 * status-strip messages. markChannels colours the caption column of a report list from the
 * engine's acknowledgement state. The destructor clears both callbacks this link installed on
 * objects it does not own, so neither can call into a destroyed link.
 */
#include "control/twowaylink.h"

#include "control/controlcontext.h"
#include "engine/alarmstate.h"
#include "engine/twowaysms.h"
#include "ui/reportlist.h"

#include <QBrush>
#include <QGroupBox>
#include <QListWidget>
#include <QVBoxLayout>

// The clock lambda captures the context by reference, so the context must outlive the engine.
TwoWayLink::TwoWayLink(ControlContext& context, QWidget* gsmPage, ChannelTable& channels, AlarmState& alarms,
                       ModemDevice& modem, const GatewaySettings::Ack& settings)
    : m_context(context), m_alarms(alarms),
      m_twoWay(std::make_unique<TwoWaySms>(channels, alarms, modem, [&context] { return context.now(); }))
{
    m_twoWay->configure(settings);
    // Overwrites whatever notifySms held before; the lambda captures this, which is why the
    // destructor resets it.
    m_alarms.notifySms = [this](const ChannelRow& row, const QString& text) {
        return m_twoWay->notify(row.caption, row.phone, text);
    };

    auto* box = new QGroupBox(QStringLiteral(" Входящие "), gsmPage);
    box->setObjectName(QStringLiteral("incomingBox"));
    auto* layout = new QVBoxLayout(box);
    m_incoming = new QListWidget(box);
    m_incoming->setObjectName(QStringLiteral("incoming"));
    m_incoming->setMinimumHeight(36);
    layout->addWidget(m_incoming);
    // When the page's layout is not a QVBoxLayout, the box is still parented to the page but
    // placed in no layout; with one, it goes before the last item with stretch 1.
    if (auto* page = qobject_cast<QVBoxLayout*>(gsmPage->layout()))
        page->insertWidget(page->count() - 1, box, 1); // above the bottom panel

    // Each connection uses the list widget as its context object, so the connections end when that
    // widget is destroyed.
    QObject::connect(m_twoWay.get(), &TwoWaySms::messageReceived, m_incoming,
                     [this](const TwoWaySms::Received& m) {
                         m_incoming->addItem(QStringLiteral("%1 %2: %3 — %4")
                                                 .arg(m.at.toString(QStringLiteral("dd.MM HH:mm")), m.number,
                                                      m.text.simplified(), m.verdict));
                         // A burst of messages must not grow the list without end.
                         while (m_incoming->count() > 500)
                             delete m_incoming->takeItem(0);
                         m_incoming->scrollToBottom();
                     });
    QObject::connect(m_twoWay.get(), &TwoWaySms::openChanged, m_incoming, [this](int open) {
        m_context.showLoggedStatus(QStringLiteral("Тревог без подтверждения: %1").arg(open));
    });
    QObject::connect(m_twoWay.get(), &TwoWaySms::acknowledged, m_incoming,
                     [this](const QString& caption, const QString& who) {
                         m_context.showStatus(
                             QStringLiteral("Тревога %1 подтверждена: %2").arg(caption, who));
                     });
    QObject::connect(m_twoWay.get(), &TwoWaySms::unnotified, m_incoming, [this](const QString& caption) {
        m_context.showFailure(QStringLiteral("Никто не уведомлен о тревоге: %1").arg(caption));
    });
    // When the context does not start timers, the engine's timer is never started here.
    if (m_context.startTimers()) m_twoWay->startTimer();
}

void TwoWayLink::markChannels(ReportListModel& list)
{
    // Remembered so that the destructor can clear the extraRole it installs.
    m_marked = &list;
    list.extraRole = [this](const ReportRow& row, int column, int role) -> QVariant {
        // Only the caption column's foreground colour is set; every other column or role gets an
        // empty QVariant.
        if (column != 0 || role != Qt::ForegroundRole) return {};
        // An acknowledged alarm shows green even when nobody was notified, since this test comes
        // first.
        if (m_twoWay->desk().acknowledgedBy(row.caption)) return QBrush(Qt::darkGreen);
        if (m_twoWay->nobodyNotified(row.caption)) return QBrush(Qt::red);
        return {};
    };
    // On each acknowledgement change, only the rows carrying that caption are restyled.
    QObject::connect(m_twoWay.get(), &TwoWaySms::ackChanged, &list,
                     [&list](const QString& caption) { list.restyleRows(list.rowsWithCaption(caption)); });
}

TwoWayLink::~TwoWayLink()
{
    m_alarms.notifySms = nullptr;
    if (m_marked) m_marked->extraRole = nullptr;
}
