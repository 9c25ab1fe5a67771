#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <utility>
#include <vector>

// The value type of a simulated item.
enum class SimType { Boolean, Integer, Real, Text, Array };

QString simTypeName(SimType type);

// Converts a value to a simulated item's type: numbers and texts in the C locale's notation or the
// system locale's, "true"/"false" or numbers for booleans (non-zero is true), arrays as lists or
// as texts of reals each followed by ";". Returns false when the value does not suit the type.
bool simConvert(const QVariant& in, SimType type, QVariant& out);

// The empty value of a type: false, 0, 0.0, an empty text or an empty array.
QVariant simZeroValue(SimType type);

// How a simulated item's value moves with the server's time (milliseconds since it started).
struct SimGenerator
{
    enum class Kind { Constant, Ramp, Sine, Square, Random, Script, Clock };
    Kind kind = Kind::Constant;
    QVariant value;          // the constant, the script's value before its first point
    double from = 0;         // ramp
    double to = 100;         // ramp
    double amplitude = 100;  // sine
    double offset = 0;       // sine
    qint64 phaseMs = 0;      // sine
    double low = 0;          // square
    double high = 1;         // square
    double start = 0;        // random walk
    double step = 1;         // random walk
    double min = -100;       // random walk
    double max = 100;        // random walk
    quint64 seed = 0;        // random walk; 0 takes one from the item's position
    qint64 periodMs = 10000; // ramp, sine, square period; random walk step interval
    std::vector<std::pair<qint64, QVariant>> points; // script: time since start, value; ascending
    qint64 repeatMs = 0;                             // script cycle length, 0 for a script that runs once

    static SimGenerator constant(const QVariant& value);
    static SimGenerator ramp(double from, double to, qint64 periodMs);
    static SimGenerator sine(double amplitude, qint64 periodMs, double offset = 0, qint64 phaseMs = 0);
    static SimGenerator square(double low, double high, qint64 periodMs);
    static SimGenerator randomWalk(double start, double step, double min, double max, qint64 intervalMs);
    static SimGenerator script(const QVariant& initial, std::vector<std::pair<qint64, QVariant>> points,
                               qint64 repeatMs = 0);
    static SimGenerator clock();

    bool isConstant() const { return kind == Kind::Constant; }
    static QString kindName(Kind kind);
};

// One item of the simulated address space.
struct SimItemDef
{
    QString id;   // the path's names joined by "."
    QString leaf; // the last name of the path
    int branch = 0;
    SimType type = SimType::Real;
    bool writable = false;
    SimGenerator gen;
    int quality = 192;
};

// One branch of the address space; the root is branch 0. Children are kept in the order added.
struct SimBranch
{
    QString name;
    int parent = -1;
    QStringList branchNames;
    std::vector<int> branches;
    QStringList leafNames;
    std::vector<int> leaves;
    QHash<QString, int> branchByName;
    QHash<QString, int> leafByName;
};

// The simulation server's address space: branches and typed items with their generators, plus the
// server's vendor text and state. Built once (from a file, the built-in plant or in code), then
// shared read-only by the sessions using it.
class SimAddressSpace
{
public:
    SimAddressSpace();

    // Adds an item at a path of names separated by "/". Returns an error text, empty on success.
    QString addItem(const QString& path, SimType type, bool writable, const SimGenerator& gen,
                    int quality = 192);

    QString vendor() const { return m_vendor; }
    void setVendor(const QString& vendor) { m_vendor = vendor; }
    int state() const { return m_state; }
    void setState(int state) { m_state = state; }

    int itemCount() const { return int(m_items.size()); }
    const SimItemDef& item(int index) const { return m_items[size_t(index)]; }
    // The item's position, or -1.
    int indexOf(const QString& itemId) const { return m_byId.value(itemId, -1); }
    int branchCount() const { return int(m_branches.size()); }
    const SimBranch& branch(int index) const { return m_branches[size_t(index)]; }
    // The branch at a path of names from the root, or -1.
    int findBranch(const QStringList& path) const;
    bool isFlat() const { return m_branches.front().branches.empty(); }

    // Reads the line format of docs/simulation-server.md. On a fault returns null and sets error to
    // "<sourceName>, line <n>: <what is wrong>".
    static std::shared_ptr<SimAddressSpace> parse(const QString& text, const QString& sourceName,
                                                  QString* error);
    // Reads a file in that format (UTF-8).
    static std::shared_ptr<SimAddressSpace> load(const QString& fileName, QString* error);
    // The built-in plant served when there is no file; its text is in defaultPlantText().
    static std::shared_ptr<SimAddressSpace> defaultPlant();
    static QString defaultPlantText();
    // A space of count items of one type and generator: depth 1 is flat (Tag1..TagN at the root);
    // depth 2 or more nests them in branch levels Area, Unit, Cell... with about the same number of
    // children per branch, e.g. "Area1.Unit1.Tag1".
    static std::shared_ptr<SimAddressSpace> generated(int count, int depth, SimType type = SimType::Real,
                                                      const SimGenerator& gen = SimGenerator::ramp(0, 1000,
                                                                                                   10000));

private:
    int childBranch(int parent, const QString& name);
    QString addLeaf(int branch, const QString& id, const QString& leaf, SimType type, bool writable,
                    const SimGenerator& gen, int quality);

    std::vector<SimBranch> m_branches;
    std::vector<SimItemDef> m_items;
    QHash<QString, int> m_byId;
    QString m_vendor;
    int m_state = 1;
};
