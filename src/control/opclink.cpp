// The OPC connection's widgets.
#include "control/opclink.h"

#include "engine/itemtable.h"
#include "ui/reportview.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QSpinBox>

OpcLink::OpcLink(ControlContext& context, const OpcLinkWidgets& w, OpcServer* sopc, ItemTable& items)
    : m_context(context), m_w(w), m_sopc(sopc), m_items(items),
      m_connection(std::make_unique<OpcConnection>(sopc, items))
{
    // Each connection step runs through the context's guard under its own name.
    m_connection->runStep = [this](const char* step, const std::function<void()>& run) {
        m_context.guarded(step, run);
    };
    // The rate comes from tm before anything connects; bcnClick and sopcConnect set it again from
    // the box's current value.
    m_connection->setUpdateRate(m_w.tm->value());
    QObject::connect(m_connection.get(), &OpcConnection::statusTextChanged, m_w.sb0,
                     [this](OpcConnection::StatusField field, const QString& text) {
                         // Each status field goes to its own label in the strip.
                         switch (field) {
                         case OpcConnection::StatusField::State:
                             m_w.sb0->setText(text);
                             break;
                         case OpcConnection::StatusField::Server:
                             m_w.sb1->setText(text);
                             // 80 px hold little of a server name or an error: all of it on hover.
                             m_w.sb1->setToolTip(text);
                             break;
                         case OpcConnection::StatusField::Vendor:
                             m_w.sb2->setText(text);
                             break;
                         }
                     });
}

OpcLink::~OpcLink() = default;

void OpcLink::shutDown()
{
    m_connection->shutDown();
}

void OpcLink::srvDropDown()
{
    QStringList current;
    for (int i = 0; i < m_w.srv->count(); ++i)
        current << m_w.srv->itemText(i);
    // The server list is fetched only when all entries joined and trimmed are empty, e.g. an empty
    // box or one holding just " ". Once it is filled, it is never fetched again.
    if (!current.join(QString()).trimmed().isEmpty()) return;
    // The wait cursor covers the possibly slow server query.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QStringList servers = OpcConnection::serverList();
    QApplication::restoreOverrideCursor();
    // The typed or chosen server text survives the clear and refill.
    const QString text = m_w.srv->currentText();
    m_w.srv->clear();
    m_w.srv->addItems(servers);
    m_w.srv->setCurrentText(text);
}

void OpcLink::bcnClick()
{
    // Connecting picks up the current interval; unchecking disconnects.
    if (m_w.bcn->isChecked()) {
        m_connection->setUpdateRate(m_w.tm->value());
        m_connection->connectTo(m_w.srv->currentText());
    } else {
        m_connection->disconnectFrom();
    }
}

void OpcLink::tmChange()
{
    m_connection->setUpdateRate(m_w.tm->value());
}

OpcGroup* OpcLink::dataGroup() const
{
    return m_connection->dataGroup();
}

quint64 OpcLink::itemListGeneration() const
{
    return m_items.generation();
}

void OpcLink::sopcConnect()
{
    m_connection->setUpdateRate(m_w.tm->value());
    m_connection->serverConnected();
}

void OpcLink::opcReconnected()
{
    m_connection->serverReconnected();
}

void OpcLink::sopcDisconnect()
{
    m_connection->serverDisconnected();
}

void OpcLink::setServerLoginPart(const QString& part, const QString& value)
{
    m_connection->setServerLoginPart(part, value);
}

void OpcLink::sopcServerShutdown(const QString& reason)
{
    m_connection->serverShutdown(reason);
}

void OpcLink::sopcError(const QString& errorString, bool& raiseException)
{
    // raiseException is left as the caller set it; the error goes to the connection only.
    Q_UNUSED(raiseException);
    m_connection->serverError(errorString);
}

void OpcLink::ResetOpcStatus()
{
    m_connection->resetStatus();
}

void OpcLink::BrowseLevel(OpcBrowser* browser)
{
    m_connection->browseLevel(browser);
}

void OpcLink::AddItemsToGroup(OpcGroup* group, const QStringList& ids)
{
    m_connection->addItemsToGroup(group, ids);
}

void OpcLink::FillItemRow(ReportRow* row, OpcItem* item)
{
    static const QString dash = QStringLiteral("-");
    // The sub cells are cleared first, so refilling a row does not append to its old cells.
    row->sub.clear();
    row->caption = item->itemId();
    // The cells hold the access path, "X" for an active item or a blank for an inactive one, then
    // three dash cells.
    row->sub << item->accessPath() << (item->isActive() ? QStringLiteral("X") : QStringLiteral(" ")) << dash
             << dash << dash;
}
