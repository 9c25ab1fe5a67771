#pragma once

#include "control/controlcontext.h"
#include "engine/opcconnection.h"
#include "opc/opcserver.h"

#include <QStringList>

#include <memory>

class DropDownCombo;
class ItemTable;
class QCheckBox;
class QLabel;
class QSpinBox;
struct ReportRow;
class ReportView;

// The widgets the OPC link works with.
struct OpcLinkWidgets
{
    DropDownCombo* srv;
    QCheckBox* bcn;
    QSpinBox* tm;
    ReportView* lv;
    QLabel* sb0;
    QLabel* sb1;
    QLabel* sb2;
};

// The OPC connection's widgets: the server box, the connect switch and the update interval drive
// the connection; the item list follows the item table and the status strip the status texts.
class OpcLink final
{
public:
    OpcLink(ControlContext& context, const OpcLinkWidgets& w, OpcServer* sopc, ItemTable& items);
    ~OpcLink();

    void srvDropDown();
    void bcnClick();
    void tmChange();
    void sopcConnect();
    void sopcDisconnect();
    void sopcServerShutdown(const QString& reason);
    // The server lost earlier serves again: the status returns, the lists kept their rows.
    void opcReconnected();
    // Who logs in to servers that ask for a user: part is "user" or "password".
    void setServerLoginPart(const QString& part, const QString& value);
    void sopcError(const QString& errorString, bool& raiseException);
    void ResetOpcStatus();
    // Browses the whole address space into the data group and the item table, continuing on the
    // event loop in chunks.
    void BrowseLevel(OpcBrowser* browser);
    bool browsing() const { return m_connection->browsing(); }
    void AddItemsToGroup(OpcGroup* group, const QStringList& ids);
    void FillItemRow(ReportRow* row, OpcItem* item);
    OpcGroup* dataGroup() const;
    // Counts the times the item list was emptied: a pass over changed items ends when it moves.
    quint64 itemListGeneration() const;
    // Ends a running browse and the connection (the control closes).
    void shutDown();
    OpcConnection& connection() { return *m_connection; }

private:
    void rowsAppended(int first, int count);

    ControlContext& m_context;
    OpcLinkWidgets m_w;
    OpcServer* m_sopc;
    ItemTable& m_items;
    std::unique_ptr<OpcConnection> m_connection;
};
