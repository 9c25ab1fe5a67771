#pragma once

#include "engine/itemtable.h"
#include "opc/opcserver.h"

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class DataChangeRouter;

// The connection to the OPC server: the server chosen, connect and disconnect, the walk over the
// server's address space into the data group and the item table, the server's events and the
// status texts that tell about them.
class OpcConnection final : public QObject
{
    Q_OBJECT
public:
    enum class State { Disconnected, Connecting, Connected, Lost };
    Q_ENUM(State)
    // The three fields of the status strip: the server's state, its name (or the last error) and
    // its vendor.
    enum class StatusField { State, Server, Vendor };
    Q_ENUM(StatusField)

    OpcConnection(OpcServer* server, ItemTable& items, QObject* parent = nullptr);
    ~OpcConnection() override;

    // Wires the server's events to the handlers below and its data changes to the router (a gateway
    // without a form; the form calls the handlers from its own).
    void followServer(DataChangeRouter* router);

    // Program identifiers of the servers the drivers provide on this computer.
    static QStringList serverList();
    // Who logs in to servers that ask: part is "user" or "password". Any other [SERVER] setting
    // without a box (security, crl...) is handed to the driver.
    void setServerLoginPart(const QString& part, const QString& value);
    // The data group's update rate: for the next connection, and at once for a live one.
    void setUpdateRate(int ms);
    int updateRate() const { return m_updateRate; }

    // Connects to the server; raises OpcError when it refuses at once.
    void connectTo(const QString& serverName);
    void disconnectFrom();
    // Ends a running browse and the connection (the gateway closes).
    void shutDown();

    // The component's events.
    void serverConnected();
    void serverDisconnected();
    void serverShutdown(const QString& reason);
    void serverReconnected();
    void serverError(const QString& text);

    // Ends a browse, empties the item table and shows the connection as stopped.
    void resetStatus();
    // Browses the whole address space into the data group and the item table, continuing on the
    // event loop in chunks.
    void browseLevel(OpcBrowser* browser);
    bool browsing() const { return m_browse != nullptr; }
    // Adds the items to the group and their rows to the item table in one step.
    void addItemsToGroup(OpcGroup* group, const QStringList& ids);
    OpcGroup* dataGroup() const;

    State state() const { return m_state; }
    QString statusText(StatusField field) const { return m_status[int(field)]; }
    OpcServer* server() const { return m_server; }
    ItemTable& items() { return m_items; }

    // Runs a step the event loop starts (a chunk of the browse); a failure that leaves it is
    // reported by the runner. Unset, the failure is logged.
    std::function<void(const char* step, const std::function<void()>& run)> runStep;

signals:
    void stateChanged(OpcConnection::State state);
    void statusTextChanged(OpcConnection::StatusField field, const QString& text);
    void browseFinished(int items);

private:
    // A walk over the server's address space, depth first, that can pause between chunks.
    struct BrowseWalk
    {
        struct Level
        {
            QStringList branches;
            int nextBranch = 0;
            QStringList leafIds; // the item ids of the level's own items
            int nextLeaf = 0;
            bool root = false;
            bool listed = false;
        };
        OpcBrowser* browser = nullptr;
        std::vector<Level> stack;
        // What appending a row to the item table (and the lists behind it) took in the last step.
        qint64 appendNsPerRow = 2000;
        size_t stepRows = 0; // the rows the last step appended
    };
    void continueBrowse(quint64 generation);
    // Adds the items to the group and makes their rows, for appendRows() to put in the table.
    void takeIntoGroup(OpcGroup* group, const QStringList& ids, std::vector<ItemRow>& rows);
    // Appends the rows to the item table in one step, each item knowing its row.
    void appendRows(std::vector<ItemRow>& rows);
    void scheduleBrowse(quint64 generation, int delayMs = 0);
    void run(const char* step, const std::function<void()>& f);
    void showServerStatus();
    void setStatus(StatusField field, const QString& text);
    void setState(State state);

    OpcServer* m_server;
    ItemTable& m_items;
    std::unique_ptr<BrowseWalk> m_browse;
    quint64 m_browseGeneration = 0;
    QString m_serverUser;
    QString m_serverPassword;
    QHash<QString, QString> m_driverSettings;
    int m_updateRate = 1000;
    State m_state = State::Disconnected;
    QString m_status[3];
};
