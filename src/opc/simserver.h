#pragma once

#include "opc/opcdriver.h"
#include "opc/simaddressspace.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The built-in simulation server offered under the program identifier "Simulator.OPC.1". It serves
// the space given by setAddressSpace(), else "simulation.txt" in the component's driver folder,
// else the built-in plant.
class SimulationDriver final : public OpcDriver
{
public:
    static QString programId() { return QStringLiteral("Simulator.OPC.1"); }
    static QString fileName() { return QStringLiteral("simulation.txt"); }

    QString progId() const override { return programId(); }
    QString classId() const override { return QStringLiteral("{6F1C3B2E-8A47-4D59-9E0B-2C7A5D13F846}"); }
    std::unique_ptr<OpcSession> open(const OpcSessionContext& context) override;

    // Serves this space in later sessions instead of the file or the built-in plant; null goes back.
    void setAddressSpace(std::shared_ptr<const SimAddressSpace> space) { m_space = std::move(space); }
    // Later sessions start with generation paused, so a test drives them with tick() alone.
    void setStartPaused(bool paused) { m_startPaused = paused; }

private:
    std::shared_ptr<const SimAddressSpace> m_space;
    bool m_startPaused = false;
};

// A session of the simulation server. Its generators run on the server's own clock: a worker
// thread advances it in real time unless paused, and tick() advances it from the caller. Each
// group's changed items are posted to the component at most once per granted update rate.
class SimulationSession final : public OpcSession
{
    Q_OBJECT
public:
    // The fastest update rate granted, in milliseconds.
    static constexpr int minimumRate = 50;

    SimulationSession(const OpcSessionContext& context, std::shared_ptr<const SimAddressSpace> space,
                      bool paused);
    ~SimulationSession() override;

    OpcServer::Status status() const override;
    int addGroup(const QString& name, int requestedRate, bool active, double deadBand,
                 int& grantedRate) override;
    int setGroupRate(int groupHandle, int requestedRate) override;
    void removeGroup(int groupHandle) override;
    int addItem(int groupHandle, const QString& itemId, const QString& accessPath, bool active,
                int clientHandle) override;
    void addItems(int groupHandle, const QStringList& itemIds, bool active, int firstClientHandle,
                  std::vector<int>& handles) override;
    void write(int itemHandle, const QVariant& value) override;
    QStringList branches(const QStringList& path) const override;
    QStringList leaves(const QStringList& path) const override;
    bool hasBranch(const QStringList& path, const QString& branch) const override;
    QString itemId(const QStringList& path, const QString& leaf) const override;
    QStringList leafItemIds(const QStringList& path) const override;

    // Scripting and test interface.
    const SimAddressSpace& addressSpace() const { return *m_space; }
    // Posts the shutdown notice; the component then raises serverShutdown and switches itself off.
    void announceShutdown(const QString& reason);
    // Sets an item's value now (converted to its type; read-only items too). It holds until the
    // item's generator moves on by itself. False for an unknown item or an unsuitable value.
    bool setValue(const QString& itemId, const QVariant& value);
    bool setQuality(const QString& itemId, int quality);
    // The item's current value and quality (invalid and -1 for an unknown item).
    QVariant value(const QString& itemId);
    int quality(const QString& itemId) const;
    void setServerState(int state);
    void setVendor(const QString& vendor);
    // Stops and restarts the real-time clock; tick() works either way.
    void pause();
    void resume();
    bool isPaused() const;
    // Advances the server's clock by ms: steps the generators and posts every group's changes at
    // each of its due times within the step. tick(0) delivers what is due now (new groups are due
    // at once, with every item).
    void tick(int ms);
    // The server's clock: milliseconds since the session started.
    qint64 elapsedMs() const;

private:
    struct ItemState
    {
        QVariant value;
        QVariant genValue; // the generator's last output; a set value holds until it moves
        int quality = 192;
        qint64 stamp = 0;
        quint64 serial = 0;
        quint64 rng = 0;
        double walk = 0;
        qint64 nextStep = 0;
        int subscribers = 0;
        bool made = false; // the starting state is made when the item is first used
    };
    struct Member
    {
        int item;
        int clientHandle;
        bool active;
        quint64 sent;
    };
    struct Group
    {
        int handle;
        int rate;
        bool active;
        double deadBand;
        qint64 nextDue;
        qint64 lastDelivery; // -1 before the first
        std::vector<Member> members;
    };

    Group* group(int handle);
    ItemState& made(int index);
    int subscribe(Group& g, int index, int clientHandle, bool active);
    QVariant generate(int index, qint64 t);
    void refresh(int index, qint64 t);
    void store(int index, const QVariant& value, int quality);
    void advanceTo(qint64 t);
    void runTo(qint64 target);
    void deliver(Group& g);
    void rebuildDynamic();
    void workerLoop();

    const std::shared_ptr<const SimAddressSpace> m_space;
    const qint64 m_epochMs;

    mutable std::mutex m_mutex;
    std::vector<ItemState> m_items;
    std::vector<Group> m_groups;
    std::vector<std::pair<int, int>> m_handles; // item handle - 1 -> group handle, item index
    std::vector<int> m_dynamic;                 // subscribed items whose generator moves
    qint64 m_now = 0;
    quint64 m_serial = 0;
    int m_nextGroup = 1;
    int m_state;
    QString m_vendor;
    bool m_shutdown = false;

    std::condition_variable m_wake;
    bool m_paused;
    bool m_stop = false;
    std::thread m_worker;
};
