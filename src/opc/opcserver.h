#pragma once

#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <stdexcept>
#include <vector>

class OpcDriver;
class OpcSession;
class OpcGroup;
class OpcServer;
class OpcDataChangeEvent;
class OpcShutdownEvent;
class OpcReconnectedEvent;

// A failure of the OPC component; raised after the component's error event has run.
class OpcError : public std::runtime_error
{
public:
    explicit OpcError(const QString& text) : std::runtime_error(text.toStdString()), m_text(text) {}
    QString text() const { return m_text; }

private:
    QString m_text;
};

// One item of a group: its identity, its last value, quality and time stamp, and the caller's handle
// of it (its row in the item table).
class OpcItem
{
public:
    QString itemId() const { return m_itemId; }
    QString accessPath() const { return m_accessPath; }
    bool isActive() const { return m_active; }
    // 192 is good.
    int quality() const { return m_quality; }
    // Local date and time of the value; invalid when the server gave none.
    QDateTime timeStamp() const { return m_timeStamp; }
    // The same time as ms since the epoch (UTC), 0 when the server gave none; no time zone is read.
    qint64 timeStampMs() const { return m_timeStampMs; }
    // The value as text: empty for an empty value, array elements each followed by ";".
    const QString& valueText() const { return m_valueText; }
    const QVariant& value() const { return m_value; }
    // The caller's row of the item, -1 when none.
    int clientHandle() const { return m_clientHandle; }
    void setClientHandle(int handle) { m_clientHandle = handle; }
    OpcGroup* group() const { return m_group; }
    // Synchronous write of a value to the server; raises OpcError on failure.
    void write(const QVariant& value);
    // A write that does not wait for a server over the network (see OpcSession::writeQueued).
    void writeQueued(const QVariant& value);

private:
    friend class OpcGroup;
    friend class OpcServer;
    // Writes through the server's session with the given call; a refusal raises OpcError.
    void writeWith(void (OpcSession::*call)(int, const QVariant&), const QVariant& value);
    OpcGroup* m_group = nullptr;
    QString m_itemId;
    QString m_accessPath;
    bool m_active = true;
    int m_quality = 0;
    QDateTime m_timeStamp;
    qint64 m_timeStampMs = 0;
    QString m_valueText;
    QVariant m_value;
    int m_clientHandle = -1;
    int m_handle = -1; // the server's handle of the item
};

// Defaults copied into every group added later.
struct OpcGroupDefaults
{
    int updateRate = 1000;
    bool isActive = true;
    double deadBand = 0.0;
    int localeId = 0;
    int timeBias = 0;
};

// A group of items on the server with its update rate.
class OpcGroup
{
public:
    QString name() const { return m_name; }
    int updateRate() const { return m_updateRate; }
    // Asks the server for the rate and keeps the one it grants; raises OpcError on failure.
    void setUpdateRate(int ms);
    bool isActive() const { return m_active; }
    double deadBand() const { return m_deadBand; }
    // New items are added active when set.
    bool defaultItemActive = true;
    // Registers an item on the server; raises OpcError when the server refuses it.
    OpcItem* addItem(const QString& itemId, const QString& accessPath = QString());
    // Registers items in their order as addItem() does, in one call to the server; returns the group
    // position of the first. Raises OpcError at the first refused, the ones before it added.
    int addItems(const QStringList& itemIds);
    int itemCount() const { return int(m_items.size()); }
    OpcItem* item(int index) const { return m_items[size_t(index)].get(); }
    OpcServer* server() const { return m_server; }

private:
    friend class OpcServer;
    OpcServer* m_server = nullptr;
    QString m_name;
    int m_updateRate = 1000;
    bool m_active = true;
    double m_deadBand = 0.0;
    int m_groupHandle = -1;
    int m_localeId = 0;
    int m_timeBias = 0;
    std::vector<std::unique_ptr<OpcItem>> m_items;
};

// Walks the server's address space from the root. Results are in items().
class OpcBrowser
{
public:
    explicit OpcBrowser(OpcServer* server) : m_server(server) {}
    void moveToRoot();
    // Lists the branches of the current position (none when the space is flat).
    void showBranches();
    // Lists the leaves of the current position.
    void showLeafs();
    const QStringList& items() const { return m_items; }
    // Whether the current position can be listed at once (a network server may still be browsing).
    bool isListed() const;
    // The full item ID of a leaf listed by showLeafs().
    QString itemIdOf(const QString& leafName) const;
    // The full item IDs of all leaves of the current position, in showLeafs() order.
    QStringList leafItemIds() const;
    // Moves into a branch; false when flat or refused.
    bool moveDown(const QString& branch);
    void moveUp();

private:
    OpcServer* m_server;
    QStringList m_path;
    QStringList m_items;
};

// The OPC client component: connects to a server provided by a driver, keeps its groups, and
// delivers the server's data changes, shutdown and errors as events on the UI thread.
class OpcServer : public QObject
{
    Q_OBJECT
public:
    explicit OpcServer(QObject* parent = nullptr);
    ~OpcServer() override;

    // Program identifiers of the servers the drivers provide on this computer.
    static QStringList serverList();

    QString computerName() const { return m_computerName; }
    void setComputerName(const QString& name);
    QString serverName() const { return m_serverName; }
    void setServerName(const QString& name);
    // Who logs in to servers that ask (empty: anonymous); used from the next connection on.
    void setCredentials(const QString& userName, const QString& password);
    // The [SERVER] settings handed to the driver (security, crl...); used from the next connection on.
    void setDriverSettings(const QHash<QString, QString>& settings) { m_driverSettings = settings; }

    bool isActive() const { return m_session != nullptr && !m_connecting; }
    // Connected, but the server was lost and the session is trying to reach it again.
    bool isReconnecting() const { return m_reconnecting; }
    // A server over the network is being connected to in the background: connected() follows once it
    // serves; every failed attempt raises error() with its reason and the time of the next one.
    bool isConnecting() const { return m_connecting; }
    // true connects and raises connected(), at once or (isConnecting()) later; false disconnects, or
    // gives up connecting, and raises disconnected().
    // Failures raise error() and then throw OpcError unless the handler cleared raiseException.
    void setActive(bool active);

    struct Status
    {
        int state = 0;
        QString vendor;
    };
    Status serverStatus() const;
    static QString stateName(int state);

    OpcGroupDefaults& groupDefault() { return m_defaults; }
    void clearGroups();
    OpcGroup* addGroup(const QString& name);
    OpcGroup* findGroup(const QString& name) const;
    int groupCount() const { return int(m_groups.size()); }

    OpcBrowser* browser() { return &m_browser; }

    // The driver-side session of the live connection (for example the simulation server), or null.
    OpcSession* session() const { return m_connecting ? nullptr : m_session.get(); }

    // The folder where drivers look for their files (the simulation server's "simulation.txt").
    // Defaults to the application's folder.
    void setDriverFolder(const QString& folder);
    QString driverFolder() const { return m_driverFolder; }
    // How the user runs the program's tools (--trust, --endpoints) on the driver folder, named where a
    // driver advises one (default "gateway-host").
    void setToolCommand(const QString& command) { m_toolCommand = command; }
    // This component's driver serving a program identifier or class identifier text (case-insensitive),
    // or null. Tests use it to configure a driver before connecting.
    OpcDriver* driver(const QString& serverName) const;
    // Adds a driver to this component (ahead of the built-in ones).
    void addDriver(std::unique_ptr<OpcDriver> driver);

signals:
    void connected();
    void disconnected();
    void serverShutdown(const QString& reason);
    // The server lost earlier (serverShutdown while isReconnecting()) serves again.
    void serverReconnected();
    void error(const QString& text, bool& raiseException);
    // The changed items of a group; valid during the handler only.
    void dataChange(const QList<OpcItem*>& items);

protected:
    bool event(QEvent* e) override;

private:
    friend class OpcGroup;
    friend class OpcItem;
    friend class OpcBrowser;
    [[noreturn]] void fail(const QString& text);
    void raise(const QString& text);
    void disconnectNow();
    OpcSession* liveSession(); // the session, or fails when not connected
    OpcGroup* groupByHandle(int handle) const;
    void applyDataChange(OpcDataChangeEvent* e);
    void applyShutdown(OpcShutdownEvent* e);
    void applyReconnected(OpcReconnectedEvent* e);
    void deliver(const QList<OpcItem*>& items);
    void markItemsBad();

    QString m_computerName;
    QString m_serverName;
    QString m_userName;
    QString m_password;
    QHash<QString, QString> m_driverSettings;
    bool m_reconnecting = false;
    bool m_connecting = false;
    OpcGroupDefaults m_defaults;
    std::vector<std::unique_ptr<OpcGroup>> m_groups;
    std::unique_ptr<OpcSession> m_session;
    OpcBrowser m_browser{this};
    QString m_driverFolder;
    QString m_toolCommand = QStringLiteral("gateway-host");
    std::vector<std::unique_ptr<OpcDriver>> m_drivers;
    quint64 m_connection = 0; // numbers each connection, so late posts of an old one are dropped
    int m_delivering = 0;     // data-change handlers running
    std::vector<std::unique_ptr<OpcGroup>>
        m_retired; // groups removed while a handler still holds their items
    void retire(std::vector<std::unique_ptr<OpcGroup>> groups);
};
