#pragma once

#include "control/controlcontext.h"
#include "opc/opcserver.h"

#include <QStringList>

#include <memory>
#include <vector>

class DropDownCombo;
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

// The OPC server's side of the control: server selection, connection, the browse of the address
// space into the data group and the item list, and the component's events.
class OpcLink final
{
public:
    OpcLink(ControlContext& context, const OpcLinkWidgets& w, OpcServer* sopc);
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
    // Browses the whole address space into the data group and the item list, continuing on the
    // event loop in chunks.
    void BrowseLevel(OpcBrowser* browser);
    bool browsing() const { return m_browse != nullptr; }
    void AddItemsToGroup(OpcGroup* group, const QStringList& ids);
    void FillItemRow(ReportRow* row, OpcItem* item);
    OpcGroup* dataGroup() const;
    // Counts the times the item list was emptied: a pass over changed items ends when it moves.
    quint64 itemListGeneration() const { return m_itemListGeneration; }
    // Ends a running browse and the connection (the control closes).
    void shutDown();

private:
    // A walk over the server's address space, depth first, that can pause between chunks.
    struct BrowseWalk
    {
        struct Level
        {
            QStringList branches;
            int nextBranch = 0;
            QStringList leaves;
            int nextLeaf = 0;
            bool root = false;
            bool listed = false;
        };
        OpcBrowser* browser = nullptr;
        std::vector<Level> stack;
    };
    void continueBrowse(quint64 generation);
    void showServerStatus();
    void scheduleBrowse(quint64 generation, int delayMs = 0);

    ControlContext& m_context;
    OpcLinkWidgets m_w;
    OpcServer* m_sopc;
    std::unique_ptr<BrowseWalk> m_browse;
    quint64 m_browseGeneration = 0;
    quint64 m_itemListGeneration = 0;
    QString m_serverUser;
    QString m_serverPassword;
};
