#pragma once

#include "opc/opcserver.h"

#include <QEvent>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <unordered_map>
#include <vector>

// What a session needs to know about the component it serves.
struct OpcSessionContext
{
    QObject* receiver = nullptr; // the component; data changes and shutdowns are posted to it
    quint64 connection = 0;      // the component's number of this connection
    QString folder;              // where the driver finds its files
    QString serverName;          // the name the server was chosen by (an address for network drivers)
    QString userName;            // who logs in, empty for anonymous
    QString password;
    // The [SERVER] settings a driver reads for its connections by key (security, crl...).
    QHash<QString, QString> settings;
    // How the user runs this program's tools on folder (such as "gateway-host"), for advice in messages.
    QString toolCommand;
};

// One item's new state in a data change: the component's handle of the item in its group
// (its position there), the value, quality and time stamp (ms since the epoch, 0 for none).
struct OpcItemChange
{
    int clientHandle = -1;
    int quality = 0;
    qint64 timeStampMs = 0;
    QVariant value;
};

struct OpcWaitingChanges;

// A group's changed items, posted by a session to the component on the user-interface thread.
// Until the component takes them, later changes of the group are folded into this event.
class OpcDataChangeEvent final : public QEvent
{
public:
    OpcDataChangeEvent(quint64 connection, int groupHandle, std::vector<OpcItemChange> changes);
    ~OpcDataChangeEvent() override;
    static QEvent::Type eventType();

    // The changes, the newest of each item; changes posted from now on go into a new event.
    std::vector<OpcItemChange> takeChanges();

    const quint64 connection;
    const int groupHandle;

private:
    friend class OpcSession;
    void fold(std::vector<OpcItemChange>&& newer);
    void leaveWaiting();

    std::vector<OpcItemChange> m_changes;
    std::unordered_map<int, size_t> m_positions; // client handle -> place in m_changes, once folding
    std::shared_ptr<OpcWaitingChanges> m_waiting;
};

// The server's notice that it shuts down, posted by a session to the component. A session that
// lost its server and keeps trying to reach it again says so with reconnecting; the component stays
// connected and later gets an OpcReconnectedEvent.
class OpcShutdownEvent final : public QEvent
{
public:
    OpcShutdownEvent(quint64 connection, const QString& reason, bool reconnecting = false)
        : QEvent(eventType()), connection(connection), reason(reason), reconnecting(reconnecting)
    {
    }
    static QEvent::Type eventType();

    const quint64 connection;
    const QString reason;
    const bool reconnecting;
};

// A session that had lost its server serves again, with the same groups and items.
class OpcReconnectedEvent final : public QEvent
{
public:
    explicit OpcReconnectedEvent(quint64 connection) : QEvent(eventType()), connection(connection) {}
    static QEvent::Type eventType();

    const quint64 connection;
};

// A live connection to one server. Calls come from the user-interface thread; failures are thrown
// as OpcError with a text for the component's error event. Data changes and shutdown notices go
// to the component only through postDataChange() and postShutdown(), from any thread. A group has
// at most one data change waiting for the component: a receiver that falls behind gets the newest
// values at once instead of working through stale ones.
class OpcSession : public QObject
{
    Q_OBJECT
public:
    explicit OpcSession(const OpcSessionContext& context);
    ~OpcSession() override = default;

    virtual OpcServer::Status status() const = 0;

    // Creates a group and returns its handle (never reused within the session); grantedRate
    // receives the rate the server grants.
    virtual int addGroup(const QString& name, int requestedRate, bool active, double deadBand,
                         int& grantedRate) = 0;
    // Returns the rate granted.
    virtual int setGroupRate(int groupHandle, int requestedRate) = 0;
    virtual void removeGroup(int groupHandle) = 0;
    // Registers an item in a group and returns the server's handle of it. Data changes name the
    // item by clientHandle.
    virtual int addItem(int groupHandle, const QString& itemId, const QString& accessPath, bool active,
                        int clientHandle) = 0;
    // Registers items in a group in their order, itemIds[i] under client handle firstClientHandle + i,
    // and appends the server's handle of each to handles. Throws at the first item refused, once the
    // handles of those before it are appended.
    virtual void addItems(int groupHandle, const QStringList& itemIds, bool active, int firstClientHandle,
                          std::vector<int>& handles)
    {
        for (qsizetype i = 0; i < itemIds.size(); ++i)
            handles.push_back(
                addItem(groupHandle, itemIds[i], QString(), active, firstClientHandle + int(i)));
    }
    virtual void write(int itemHandle, const QVariant& value) = 0;
    // A write that does not wait for the server. A driver that goes over the network hands it to its
    // thread, where the newest value of an item waiting there replaces older ones and a refusal goes
    // to the log; the others write at once, as write() does.
    virtual void writeQueued(int itemHandle, const QVariant& value) { write(itemHandle, value); }

    // Browsing by path of branch names from the root.
    virtual QStringList branches(const QStringList& path) const = 0;
    virtual QStringList leaves(const QStringList& path) const = 0;
    virtual bool hasBranch(const QStringList& path, const QString& branch) const = 0;
    // The item ID of a leaf at the path; throws when there is no such leaf.
    virtual QString itemId(const QStringList& path, const QString& leaf) const = 0;
    // The item IDs of all leaves at the path, in the order leaves() lists them.
    virtual QStringList leafItemIds(const QStringList& path) const
    {
        QStringList ids;
        for (const QString& leaf : leaves(path))
            ids << itemId(path, leaf);
        return ids;
    }
    // Whether branches() and leaves() of the path answer without waiting for the server; a browse
    // on the user-interface thread comes back later while it is false.
    virtual bool isListed(const QStringList& path) const
    {
        Q_UNUSED(path);
        return true;
    }

    // Whether the session connects in the background after open(): it then posts postReconnected()
    // once it serves, and postShutdown(reason, true) for every failed attempt, trying again by itself.
    virtual bool connectsLater() const { return false; }

protected:
    void postDataChange(int groupHandle, std::vector<OpcItemChange> changes) const;
    void postShutdown(const QString& reason, bool reconnecting = false) const;
    void postReconnected() const;
    const OpcSessionContext& context() const { return m_context; }

private:
    const OpcSessionContext m_context;
    const std::shared_ptr<OpcWaitingChanges> m_waiting;
};

// Provides one kind of server under a program identifier; opens sessions to it.
class OpcDriver
{
public:
    virtual ~OpcDriver() = default;
    virtual QString progId() const = 0;
    // The class identifier text, such as "{...}", or empty.
    virtual QString classId() const { return QString(); }
    // Whether a server name chosen by the user is one of this driver's (by default its identifiers).
    virtual bool serves(const QString& serverName) const;
    // The server names the server list shows for this driver; may ask the network (a second or two).
    virtual QStringList serverNames() const { return {progId()}; }
    // Connects, or starts connecting for a session that connectsLater(); throws OpcError with the
    // reason when the server cannot be reached (or its name is no address of this driver).
    virtual std::unique_ptr<OpcSession> open(const OpcSessionContext& context) = 0;
};

// The drivers built into the component, one of each, in the order the server list shows them.
std::vector<std::unique_ptr<OpcDriver>> makeBuiltInDrivers();
