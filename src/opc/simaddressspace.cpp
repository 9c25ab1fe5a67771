/*
 * Builds the simulation server's address space, a tree of branches with typed leaf items, each
 * with an access mode, a quality and a value generator. The tree comes from one of three sources:
 * the line-based text format (parse, load), the built-in plant text, or a grid made by
 * generated(). A text line goes through tokenize and then parseItemLine, which checks it and hands
 * it to addItem. addItem creates the branches with childBranch and the item with addLeaf. Any
 * fault inside a line is thrown as a LineError, which parse catches, labels with the source name
 * and line number, and turns into a null result. Branch 0 is the root made by the constructor, and
 * every path walk starts there.
 */
#include "opc/simaddressspace.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStringDecoder>

#include <cmath>
#include <limits>
#include <set>

namespace {

// Tries the C locale first, so "1.5" is read the same everywhere, then the default locale, so
// "1,5" also passes under a locale with a decimal comma. Infinity and NaN are refused.
bool toNumber(const QString& text, double& value)
{
    bool ok = false;
    const QString t = text.trimmed();
    value = QLocale::c().toDouble(t, &ok);
    if (!ok) value = QLocale().toDouble(t, &ok);
    return ok && std::isfinite(value);
}

// Accepts "true" or "false" in any case, or else any number, where nonzero is true: "0.0" gives
// false and "2" gives true. On failure, value may already hold a number parsed by toNumber.
bool toBool(const QString& text, bool& value)
{
    const QString t = text.trimmed();
    if (t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        value = true;
        return true;
    }
    if (t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        value = false;
        return true;
    }
    double d = 0;
    if (!toNumber(t, d)) return false;
    value = d != 0;
    return true;
}

// std::round rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3. A value beyond int
// after rounding, such as 1e10, is refused and out is left unchanged.
bool toInteger(double d, QVariant& out)
{
    const double r = std::round(d);
    if (!std::isfinite(r) || r < std::numeric_limits<int>::min() || r > std::numeric_limits<int>::max())
        return false;
    out = int(r);
    return true;
}

// Bool counts as numeric, so a bool converts to 1 or 0 for number types and to "true" or "false"
// for text through toString.
bool isNumeric(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

} // namespace

// The value an item starts with when its line gives no value=, for example 0 for an int.
QVariant simZeroValue(SimType type)
{
    switch (type) {
    case SimType::Boolean:
        return false;
    case SimType::Integer:
        return 0;
    case SimType::Real:
        return 0.0;
    case SimType::Text:
        return QString();
    case SimType::Array:
        return QVariantList();
    }
    return QVariant();
}

QString simTypeName(SimType type)
{
    switch (type) {
    case SimType::Boolean:
        return QStringLiteral("bool");
    case SimType::Integer:
        return QStringLiteral("int");
    case SimType::Real:
        return QStringLiteral("real");
    case SimType::Text:
        return QStringLiteral("text");
    case SimType::Array:
        return QStringLiteral("array");
    }
    return QString();
}

// Returns false and leaves out unchanged when the input cannot take the type. A null variant or a
// list is neither numeric nor text, so it fails for every scalar type.
bool simConvert(const QVariant& in, SimType type, QVariant& out)
{
    const bool numeric = isNumeric(in);
    const bool text = in.typeId() == QMetaType::QString || in.typeId() == QMetaType::QByteArray;
    switch (type) {
    case SimType::Boolean: {
        bool b = false;
        // For a number, nonzero is true. Text must pass toBool. Anything else fails.
        if (numeric)
            b = in.toDouble() != 0;
        else if (!text || !toBool(in.toString(), b))
            return false;
        out = b;
        return true;
    }
    case SimType::Integer:
    case SimType::Real: {
        double d = 0;
        if (numeric)
            d = in.toDouble();
        else if (!text || !toNumber(in.toString(), d))
            return false;
        // Integer goes through toInteger, so the text "3.6" gives 4 and 1e10 fails. Real keeps the
        // double as it is.
        if (type == SimType::Integer) return toInteger(d, out);
        out = d;
        return true;
    }
    case SimType::Text:
        // Only numbers and text become text. A list is refused rather than joined.
        if (numeric || text) {
            out = in.toString();
            return true;
        }
        return false;
    case SimType::Array: {
        QVariantList list;
        // Each element is converted as Real, so a string list {"1","x"} fails at "x" and an int
        // element is stored as a double.
        if (in.typeId() == QMetaType::QVariantList || in.typeId() == QMetaType::QStringList) {
            for (const QVariant& e : in.toList()) {
                QVariant r;
                if (!simConvert(e, SimType::Real, r)) return false;
                list << r;
            }
        } else if (text) {
            // The text form ends each element with ";", as in "1;2.5;". The empty last part is
            // dropped, so "" gives an empty list. An empty middle part, as in "1;;2", fails
            // toNumber.
            QStringList parts = in.toString().split(QLatin1Char(';'));
            if (!parts.isEmpty() && parts.last().trimmed().isEmpty()) parts.removeLast();
            for (const QString& p : parts) {
                double d = 0;
                if (!toNumber(p, d)) return false;
                list << d;
            }
        } else {
            return false;
        }
        out = list;
        return true;
    }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

SimGenerator SimGenerator::constant(const QVariant& value)
{
    SimGenerator g;
    g.value = value;
    return g;
}

SimGenerator SimGenerator::ramp(double from, double to, qint64 periodMs)
{
    SimGenerator g;
    g.kind = Kind::Ramp;
    g.from = from;
    g.to = to;
    g.periodMs = periodMs;
    return g;
}

SimGenerator SimGenerator::sine(double amplitude, qint64 periodMs, double offset, qint64 phaseMs)
{
    SimGenerator g;
    g.kind = Kind::Sine;
    g.amplitude = amplitude;
    g.periodMs = periodMs;
    g.offset = offset;
    g.phaseMs = phaseMs;
    return g;
}

SimGenerator SimGenerator::square(double low, double high, qint64 periodMs)
{
    SimGenerator g;
    g.kind = Kind::Square;
    g.low = low;
    g.high = high;
    g.periodMs = periodMs;
    return g;
}

// The step interval is kept in periodMs, the same field parseItemLine fills from "interval".
SimGenerator SimGenerator::randomWalk(double start, double step, double min, double max, qint64 intervalMs)
{
    SimGenerator g;
    g.kind = Kind::Random;
    g.start = start;
    g.step = step;
    g.min = min;
    g.max = max;
    g.periodMs = intervalMs;
    return g;
}

SimGenerator SimGenerator::script(const QVariant& initial, std::vector<std::pair<qint64, QVariant>> points,
                                  qint64 repeatMs)
{
    SimGenerator g;
    g.kind = Kind::Script;
    g.value = initial;
    g.points = std::move(points);
    g.repeatMs = repeatMs;
    return g;
}

// The period is fixed at one second. The clock takes no parameters in the line format.
SimGenerator SimGenerator::clock()
{
    SimGenerator g;
    g.kind = Kind::Clock;
    g.periodMs = 1000;
    return g;
}

// The same names that parseItemLine accepts for generators.
QString SimGenerator::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Constant:
        return QStringLiteral("const");
    case Kind::Ramp:
        return QStringLiteral("ramp");
    case Kind::Sine:
        return QStringLiteral("sine");
    case Kind::Square:
        return QStringLiteral("square");
    case Kind::Random:
        return QStringLiteral("random");
    case Kind::Script:
        return QStringLiteral("script");
    case Kind::Clock:
        return QStringLiteral("clock");
    }
    return QString();
}

// ---------------------------------------------------------------------------------------------

SimAddressSpace::SimAddressSpace() : m_vendor(QStringLiteral("OPC simulation server"))
{
    // Index 0 is the root. findBranch, addItem and generated() all start from it, so it must exist
    // before any item is added.
    m_branches.emplace_back();
}

// An empty path gives 0, the root. {"Boiler","Burner"} walks root, then Boiler, then Burner. The
// walk returns -1 as soon as a name is missing.
int SimAddressSpace::findBranch(const QStringList& path) const
{
    int b = 0;
    for (const QString& name : path) {
        b = m_branches[size_t(b)].branchByName.value(name, -1);
        if (b < 0) return -1;
    }
    return b;
}

// Find-or-create: an existing child of the same name is returned, so items with a shared path
// prefix share one branch.
int SimAddressSpace::childBranch(int parent, const QString& name)
{
    const int found = m_branches[size_t(parent)].branchByName.value(name, -1);
    if (found >= 0) return found;
    // The new branch goes at the end, so its index is the size before the push.
    const int b = int(m_branches.size());
    SimBranch nb;
    nb.name = name;
    nb.parent = parent;
    m_branches.push_back(std::move(nb));
    // The parent reference is taken only after push_back, because the push may reallocate
    // m_branches and invalidate any earlier reference.
    SimBranch& p = m_branches[size_t(parent)];
    p.branchNames << name;
    p.branches.push_back(b);
    p.branchByName.insert(name, b);
    return b;
}

// Returns an empty string on success and the fault text otherwise. The duplicate check is repeated
// here because generated() calls this directly, bypassing addItem.
QString SimAddressSpace::addLeaf(int branch, const QString& id, const QString& leaf, SimType type,
                                 bool writable, const SimGenerator& gen, int quality)
{
    if (m_byId.contains(id)) return QStringLiteral("duplicate item ID \"%1\"").arg(id);
    const int index = int(m_items.size());
    SimItemDef def;
    def.id = id;
    def.leaf = leaf;
    def.branch = branch;
    def.type = type;
    def.writable = writable;
    def.gen = gen;
    def.quality = quality;
    m_items.push_back(std::move(def));
    m_byId.insert(id, index);
    SimBranch& b = m_branches[size_t(branch)];
    b.leafNames << leaf;
    b.leaves.push_back(index);
    b.leafByName.insert(leaf, index);
    return QString();
}

// "Boiler/Burner/Power" gives the names [Boiler, Burner, Power] and the ID "Boiler.Burner.Power".
// Boiler and Burner become branches under the root, and Power becomes the leaf. The paths "A.B"
// and "A/B" both give the ID "A.B", so the second of them is refused as a duplicate.
QString SimAddressSpace::addItem(const QString& path, SimType type, bool writable, const SimGenerator& gen,
                                 int quality)
{
    const QStringList names = path.split(QLatin1Char('/'));
    // Refuses empty segments, as in "A//B" or a trailing "/", and names with blanks around them.
    for (const QString& n : names)
        if (n.trimmed().isEmpty() || n != n.trimmed())
            return QStringLiteral("empty name or blanks around a name in path \"%1\"").arg(path);
    const QString id = names.join(QLatin1Char('.'));
    // Checked before any branch is created, so a refused item leaves no empty branches behind.
    if (m_byId.contains(id)) return QStringLiteral("duplicate item ID \"%1\"").arg(id);
    int b = 0;
    for (qsizetype i = 0; i + 1 < names.size(); ++i)
        b = childBranch(b, names[i]);
    return addLeaf(b, id, names.last(), type, writable, gen, quality);
}

// ---------------------------------------------------------------------------------------------
// The line format

namespace {

// Thrown anywhere inside the parsing of one line and caught only in parse.
struct LineError
{
    QString text;
};

// Splits a line into blank-separated tokens; double quotes group blanks into a token and are
// dropped; "#" outside quotes starts a comment.
QStringList tokenize(const QString& line)
{
    QStringList tokens;
    QString cur;
    bool inQuote = false;
    // Marks that a quote was seen, so "" still yields an empty token.
    bool any = false;
    for (const QChar c : line) {
        // Inside quotes, blanks and "#" are kept. Quotes in mid-token are dropped and the pieces
        // are joined: value="Tank 1" gives the token value=Tank 1.
        if (inQuote) {
            if (c == QLatin1Char('"'))
                inQuote = false;
            else
                cur += c;
        } else if (c == QLatin1Char('"')) {
            inQuote = true;
            any = true;
        } else if (c == QLatin1Char('#')) {
            // A "#" outside quotes ends the line.
            break;
        } else if (c.isSpace()) {
            if (any || !cur.isEmpty()) tokens << cur;
            cur.clear();
            any = false;
        } else {
            cur += c;
        }
    }
    if (inQuote) throw LineError{QStringLiteral("unterminated quote")};
    if (any || !cur.isEmpty()) tokens << cur;
    return tokens;
}

// Uses only the C locale, unlike toNumber, so a file reads the same on every machine and "1,5" is
// refused.
double number(const QString& name, const QString& text)
{
    bool ok = false;
    const double d = QLocale::c().toDouble(text, &ok);
    if (!ok || !std::isfinite(d))
        throw LineError{QStringLiteral("\"%1\" is not a number in parameter \"%2\"").arg(text, name)};
    return d;
}

// Times go up to about 31 years either way, so that the server's clock plus any of them stays
// far inside its 64-bit milliseconds.
constexpr double kLongestSeconds = 1e9;

// A time in seconds as milliseconds; what is beyond kLongestSeconds is refused with `beyond`.
qint64 milliseconds(double s, const QString& beyond)
{
    // The limit is 1e9 s, which is 1e12 ms.
    if (std::fabs(s) > kLongestSeconds)
        throw LineError{QStringLiteral("%1 is beyond %2 seconds").arg(beyond).arg(qint64(kLongestSeconds))};
    // llround rounds to the nearest millisecond, so 0.0004 s becomes 0.
    return qint64(std::llround(s * 1000));
}

// Both checks are needed: 0.0004 passes s > 0 but rounds to 0 ms, and the second check refuses it.
qint64 seconds(const QString& name, const QString& text)
{
    const double s = number(name, text);
    if (s <= 0) throw LineError{QStringLiteral("parameter \"%1\" must be greater than 0").arg(name)};
    const qint64 ms = milliseconds(s, QStringLiteral("parameter \"%1\"").arg(name));
    if (ms <= 0) throw LineError{QStringLiteral("parameter \"%1\" must be at least 0.001").arg(name)};
    return ms;
}

// The values a generator gives must be finite and, for an int item, within int.
void checkRange(SimType type, const SimGenerator& g)
{
    using Kind = SimGenerator::Kind;
    const bool integer = type == SimType::Integer;
    // Only checks anything for int items. Real values are already finite from number().
    auto withinInt = [&](double v, const char* name) {
        if (integer && (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()))
            throw LineError{
                QStringLiteral("parameter \"%1\" is out of the range of int").arg(QLatin1String(name))};
    };
    switch (g.kind) {
    case Kind::Ramp:
        withinInt(g.from, "from");
        withinInt(g.to, "to");
        // from=-1e308 and to=1e308 are each finite, but their difference overflows to infinity.
        if (!std::isfinite(g.to - g.from))
            throw LineError{QStringLiteral("parameters \"from\" and \"to\" are too far apart")};
        break;
    case Kind::Sine: {
        // The sine spans offset ± |amplitude|. For example, amplitude=1450 offset=1450 spans 0 to
        // 2900, which fits int.
        const double low = g.offset - std::fabs(g.amplitude);
        const double high = g.offset + std::fabs(g.amplitude);
        const bool fits =
            integer ? low >= std::numeric_limits<int>::min() && high <= std::numeric_limits<int>::max()
                    : std::isfinite(low) && std::isfinite(high);
        if (!fits)
            throw LineError{QStringLiteral("parameters \"offset\" and \"amplitude\" reach beyond %1")
                                .arg(simTypeName(type))};
        break;
    }
    case Kind::Square:
        withinInt(g.low, "low");
        withinInt(g.high, "high");
        break;
    // step is not range-checked, only the start and the bounds are.
    case Kind::Random:
        withinInt(g.start, "start");
        withinInt(g.min, "min");
        withinInt(g.max, "max");
        break;
    default:
        break;
    }
}

// Stricter than simConvert: this is for literal values in a file, so only exact forms are taken.
QVariant typedValue(SimType type, const QString& text)
{
    QVariant out;
    bool ok = false;
    switch (type) {
    case SimType::Boolean: {
        const QString t = text.trimmed();
        // Only 0, 1, true and false are accepted, so "2" is refused here although simConvert would
        // take it.
        ok = t == QLatin1String("0") || t == QLatin1String("1") ||
             t.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
             t.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0;
        ok = ok && simConvert(t, type, out);
        break;
    }
    case SimType::Integer: {
        // toInt refuses "1.5" and anything beyond int.
        const int v = QLocale::c().toInt(text.trimmed(), &ok);
        out = v;
        break;
    }
    case SimType::Real: {
        const double v = QLocale::c().toDouble(text.trimmed(), &ok);
        ok = ok && std::isfinite(v);
        out = v;
        break;
    }
    // Text is kept verbatim, untrimmed. tokenize has already removed the quotes.
    case SimType::Text:
        out = text;
        ok = true;
        break;
    // "1;2.5;4;" gives [1.0, 2.5, 4.0]. The loop keeps going after a bad part, but ok stays false
    // and the whole value is refused.
    case SimType::Array: {
        QVariantList list;
        QStringList parts = text.split(QLatin1Char(';'));
        if (!parts.isEmpty() && parts.last().trimmed().isEmpty()) parts.removeLast();
        ok = true;
        for (const QString& p : parts) {
            bool one = false;
            const double v = QLocale::c().toDouble(p.trimmed(), &one);
            ok = ok && one && std::isfinite(v);
            list << v;
        }
        out = list;
        break;
    }
    }
    if (!ok)
        throw LineError{QStringLiteral("value \"%1\" does not suit type %2").arg(text, simTypeName(type))};
    return out;
}

// The names map in order to 1 through 5: running 1, failed 2, no config 3, suspended 4, test 5.
// Otherwise any non-negative integer is taken as it is, 0 included.
int stateNumber(const QString& text)
{
    static const char* const names[] = {"running", "failed", "no config", "suspended", "test"};
    for (int i = 0; i < 5; ++i)
        if (text.compare(QLatin1String(names[i]), Qt::CaseInsensitive) == 0) return i + 1;
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 0) throw LineError{QStringLiteral("unknown state \"%1\"").arg(text)};
    return n;
}

// Expects tokens in the order path, type, access, generator, then name=value parameters, with
// script points written as +seconds=value.
void parseItemLine(SimAddressSpace& space, const QStringList& tokens)
{
    if (tokens.size() < 4)
        throw LineError{QStringLiteral("expected <path> <type> <access> <generator> [name=value ...]")};
    const QString& path = tokens[0];

    static const QHash<QString, SimType> types = {{QStringLiteral("bool"), SimType::Boolean},
                                                  {QStringLiteral("int"), SimType::Integer},
                                                  {QStringLiteral("real"), SimType::Real},
                                                  {QStringLiteral("text"), SimType::Text},
                                                  {QStringLiteral("array"), SimType::Array}};
    // Type names are case-sensitive, so "Real" is refused.
    if (!types.contains(tokens[1]))
        throw LineError{
            QStringLiteral("unknown type \"%1\" (bool, int, real, text or array)").arg(tokens[1])};
    const SimType type = types.value(tokens[1]);

    bool writable = false;
    // Access must be exactly "r" or "rw".
    if (tokens[2] == QLatin1String("rw"))
        writable = true;
    else if (tokens[2] != QLatin1String("r"))
        throw LineError{QStringLiteral("unknown access \"%1\" (r or rw)").arg(tokens[2])};

    using Kind = SimGenerator::Kind;
    static const QHash<QString, Kind> kinds = {
        {QStringLiteral("const"), Kind::Constant}, {QStringLiteral("ramp"), Kind::Ramp},
        {QStringLiteral("sine"), Kind::Sine},      {QStringLiteral("square"), Kind::Square},
        {QStringLiteral("random"), Kind::Random},  {QStringLiteral("script"), Kind::Script},
        {QStringLiteral("clock"), Kind::Clock}};
    if (!kinds.contains(tokens[3]))
        throw LineError{
            QStringLiteral("unknown generator \"%1\" (const, ramp, sine, square, random, script or clock)")
                .arg(tokens[3])};
    SimGenerator g;
    g.kind = kinds.value(tokens[3]);
    const QString genName = tokens[3];

    // const and script suit every type. clock suits only text. ramp, sine, square and random suit
    // only bool, int and real, so an array item with sine is refused.
    const bool numericType = type == SimType::Boolean || type == SimType::Integer || type == SimType::Real;
    const bool suits = g.kind == Kind::Constant || g.kind == Kind::Script ||
                       (g.kind == Kind::Clock ? type == SimType::Text : numericType);
    if (!suits)
        throw LineError{QStringLiteral("generator %1 does not suit type %2").arg(genName, simTypeName(type))};

    // quality is not listed because it is accepted for every generator before this table is
    // consulted.
    static const QHash<Kind, QStringList> allowed = {
        {Kind::Constant, {QStringLiteral("value")}},
        {Kind::Ramp, {QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("period")}},
        {Kind::Sine,
         {QStringLiteral("amplitude"), QStringLiteral("period"), QStringLiteral("offset"),
          QStringLiteral("phase")}},
        {Kind::Square, {QStringLiteral("low"), QStringLiteral("high"), QStringLiteral("period")}},
        {Kind::Random,
         {QStringLiteral("start"), QStringLiteral("step"), QStringLiteral("min"), QStringLiteral("max"),
          QStringLiteral("interval"), QStringLiteral("seed")}},
        {Kind::Script, {QStringLiteral("value"), QStringLiteral("repeat")}},
        {Kind::Clock, {}}};

    // 192 is the good quality.
    int quality = 192;
    bool hasValue = false;
    // Catches a named parameter given twice. Script points skip this set because they continue
    // before the check.
    std::set<QString> seen;
    for (qsizetype i = 4; i < tokens.size(); ++i) {
        const QString& tok = tokens[i];
        const qsizetype eq = tok.indexOf(QLatin1Char('='));
        // -1 means there is no "=", and 0 means an empty name as in "=5". Both are refused, which
        // also keeps name non-empty for front().
        if (eq <= 0)
            throw LineError{QStringLiteral("parameter \"%1\" is not of the form name=value").arg(tok)};
        const QString name = tok.left(eq);
        const QString text = tok.mid(eq + 1);
        // A script point is "+45=true" or "45=true", meaning 45 s after the start, stored as 45000
        // ms. The times must rise strictly, and each value is read with the item's type.
        if (g.kind == Kind::Script && (name.front() == QLatin1Char('+') || name.front().isDigit())) {
            const double s = number(name, name.front() == QLatin1Char('+') ? name.mid(1) : name);
            if (s < 0) throw LineError{QStringLiteral("script time \"%1\" is negative").arg(name)};
            const qint64 ms = milliseconds(s, QStringLiteral("script time \"%1\"").arg(name));
            if (!g.points.empty() && ms <= g.points.back().first)
                throw LineError{QStringLiteral("script time \"%1\" is not after the one before").arg(name)};
            g.points.emplace_back(ms, typedValue(type, text));
            continue;
        }
        if (!seen.insert(name).second)
            throw LineError{QStringLiteral("parameter \"%1\" given twice").arg(name)};
        if (name == QLatin1String("quality")) {
            bool ok = false;
            quality = text.toInt(&ok);
            if (!ok || quality < 0 || quality > 255)
                throw LineError{QStringLiteral("quality \"%1\" is not a number from 0 to 255").arg(text)};
            continue;
        }
        // Refuses a parameter that belongs to another generator, for example period on a const
        // item.
        if (!allowed.value(g.kind).contains(name))
            throw LineError{QStringLiteral("unknown parameter \"%1\" for %2").arg(name, genName)};
        if (name == QLatin1String("value")) {
            g.value = typedValue(type, text);
            hasValue = true;
        } else if (name == QLatin1String("from")) {
            g.from = number(name, text);
        } else if (name == QLatin1String("to")) {
            g.to = number(name, text);
        } else if (name == QLatin1String("period") || name == QLatin1String("interval")) {
            g.periodMs = seconds(name, text);
        } else if (name == QLatin1String("amplitude")) {
            g.amplitude = number(name, text);
        } else if (name == QLatin1String("offset")) {
            g.offset = number(name, text);
        } else if (name == QLatin1String("phase")) {
            // phase may be zero or negative, unlike period.
            g.phaseMs = milliseconds(number(name, text), QStringLiteral("parameter \"phase\""));
        } else if (name == QLatin1String("low")) {
            g.low = number(name, text);
        } else if (name == QLatin1String("high")) {
            g.high = number(name, text);
        } else if (name == QLatin1String("start")) {
            g.start = number(name, text);
        } else if (name == QLatin1String("step")) {
            g.step = number(name, text);
        } else if (name == QLatin1String("min")) {
            g.min = number(name, text);
        } else if (name == QLatin1String("max")) {
            g.max = number(name, text);
        } else if (name == QLatin1String("seed")) {
            bool ok = false;
            g.seed = text.toULongLong(&ok);
            if (!ok)
                throw LineError{QStringLiteral("\"%1\" is not a number in parameter \"seed\"").arg(text)};
        } else if (name == QLatin1String("repeat")) {
            g.repeatMs = seconds(name, text);
        }
    }
    // A const or script line without value= starts at the type's zero, for example 0 for the int
    // item Tank/Valve.
    if (!hasValue) g.value = simZeroValue(type);
    // min equal to max is allowed, which pins the walk.
    if (g.kind == Kind::Random && g.min > g.max) throw LineError{QStringLiteral("min is greater than max")};
    checkRange(type, g);
    if (g.kind == Kind::Script) {
        if (g.points.empty()) throw LineError{QStringLiteral("script without points (+seconds=value)")};
        // The repeat must cover the last point. Tank/Flow has its last point at +40 and repeat=50,
        // so it passes; repeat=30 would fail. A repeatMs of 0 skips the check.
        if (g.repeatMs > 0 && g.repeatMs < g.points.back().first)
            throw LineError{QStringLiteral("repeat is shorter than the script")};
    }
    // Path and duplicate faults from addItem become LineErrors, so they too get the line number.
    const QString fault = space.addItem(path, type, writable, g, quality);
    if (!fault.isEmpty()) throw LineError{fault};
}

} // namespace

// The first faulty line stops the parse and gives null, and the partly built space is dropped.
// error may be null when the caller does not need the text.
std::shared_ptr<SimAddressSpace> SimAddressSpace::parse(const QString& text, const QString& sourceName,
                                                        QString* error)
{
    auto space = std::make_shared<SimAddressSpace>();
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype n = 0; n < lines.size(); ++n) {
        QString line = lines[n];
        // Removes the carriage return of CRLF line ends.
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        try {
            const QString trimmed = line.trimmed();
            // The rest of the line is tokenized, so quotes and "#" comments work: vendor: "My
            // server" # x gives My server. Several tokens are joined with single blanks.
            if (trimmed.startsWith(QLatin1String("vendor:"))) {
                space->setVendor(tokenize(trimmed.mid(7)).join(QLatin1Char(' ')));
                continue;
            }
            if (trimmed.startsWith(QLatin1String("state:"))) {
                // Joining the tokens with one blank lets "no   config" match the two-word state
                // name.
                space->setState(stateNumber(tokenize(trimmed.mid(6)).join(QLatin1Char(' '))));
                continue;
            }
            const QStringList tokens = tokenize(line);
            // Blank and comment-only lines give no tokens and are skipped.
            if (tokens.isEmpty()) continue;
            parseItemLine(*space, tokens);
        } catch (const LineError& e) {
            // Line numbers count from 1.
            if (error) *error = QStringLiteral("%1, line %2: %3").arg(sourceName).arg(n + 1).arg(e.text);
            return nullptr;
        }
    }
    if (error) error->clear();
    return space;
}

std::shared_ptr<SimAddressSpace> SimAddressSpace::load(const QString& fileName, QString* error)
{
    QFile f(fileName);
    // Messages name only the file, not its folder.
    const QString name = QFileInfo(fileName).fileName();
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("%1: cannot be read (%2)").arg(name, f.errorString());
        return nullptr;
    }
    // The stateful decoder records invalid UTF-8, which is refused rather than read with
    // replacement characters.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(f.readAll());
    if (utf8.hasError()) {
        if (error) *error = QStringLiteral("%1: not a UTF-8 text").arg(name);
        return nullptr;
    }
    return parse(text, name, error);
}

// The items use every generator and type, and they are parsed by defaultPlant.
QString SimAddressSpace::defaultPlantText()
{
    return QStringLiteral(R"(# The built-in plant of the simulation server.
vendor: OPC simulation server
state: running

# path                  type   access generator parameters
Heartbeat               bool   r   square period=2
$Version                text   r   const  value="1.0"
Boiler/Temperature      real   r   sine   amplitude=120 period=60 offset=10
Boiler/Pressure         real   r   ramp   from=0 to=160 period=40
Boiler/Setpoint         real   rw  const  value=85.5
Boiler/Burner/Running   bool   rw  square period=30
Boiler/Burner/Power     int    r   random start=50 step=15 min=-150 max=150 interval=1
Boiler/Burner/Mode      text   rw  const  value="Auto"
Pumps/P1/Speed          int    r   sine   amplitude=1450 period=120 offset=1450
Pumps/P1/Current        real   r   random start=12 step=0.5 min=0 max=40 interval=1
Pumps/P1/Running        bool   rw  const  value=true
Pumps/P2/Speed          int    r   sine   amplitude=1450 period=90 offset=1450 phase=30
Pumps/P2/Fault          bool   r   script value=false +45=true +60=false repeat=90
Tank/Level              real   r   sine   amplitude=60 period=90 offset=50
Tank/Flow               real   r   script value=20 +10=150 +20=20 +30=-120 +40=20 repeat=50
Tank/Valve              int    rw  const  value=0
Tank/Name               text   rw  const  value="Tank 1"
Tank/Profile            array  r   const  value="1;2.5;4;"
Line/Counter            int    r   ramp   from=0 to=1000 period=100
Line/Status             text   r   script value=Stopped +5=Running +50=Stopped repeat=60
$System/Time            text   r   clock
$System/Load            real   r   random start=20 step=2 min=0 max=100 interval=1
)");
}

std::shared_ptr<SimAddressSpace> SimAddressSpace::defaultPlant()
{
    QString error;
    auto space = parse(defaultPlantText(), QStringLiteral("built-in plant"), &error);
    // Q_ASSERT_X stops a debug build. In a release build a broken text gives a null space without
    // a message.
    Q_ASSERT_X(space, "defaultPlant", qPrintable(error));
    return space;
}

// A negative count is taken as 0 and a depth below 1 as 1. The last level holds the leaves, and
// the levels above it are branches.
std::shared_ptr<SimAddressSpace> SimAddressSpace::generated(int count, int depth, SimType type,
                                                            const SimGenerator& gen)
{
    auto space = std::make_shared<SimAddressSpace>();
    count = std::max(count, 0);
    depth = std::max(depth, 1);
    // The smallest fan-out whose depth-th power holds every item.
    qint64 fanout = 1;
    auto capacity = [&](qint64 f) {
        qint64 c = 1;
        // Multiplication stops once c reaches count, so large fan-outs cannot overflow.
        for (int i = 0; i < depth && c < count; ++i)
            c *= f;
        return c;
    };
    while (capacity(fanout) < count)
        ++fanout;
    // Levels past the third are all named Cell.
    static const char* const levelNames[] = {"Area", "Unit", "Cell"};
    const auto levels = static_cast<size_t>(depth);
    // branchAt keeps the branch index of the current prefix at each level. digits keeps the
    // position that branch was made for, and -1 forces a lookup.
    std::vector<int> branchAt(levels, 0);
    std::vector<qint64> digits(levels, -1);
    std::vector<qint64> pos(levels, 0);
    for (int i = 0; i < count; ++i) {
        // Item i's position in each branch level, most significant first.
        qint64 rest = i;
        // Writes i in base fan-out, most significant digit first. With depth 1 the whole of i is
        // the leaf position. For count=10 and depth=2, i=6 gives positions [1, 2], the branch
        // Area2 and the leaf Tag3, with the ID "Area2.Tag3".
        for (int level = depth - 1; level >= 0; --level) {
            pos[size_t(level)] = depth == 1 ? rest : rest % fanout;
            rest /= fanout;
        }
        int b = 0;
        QString id;
        for (int level = 0; level + 1 < depth; ++level) {
            // Items run in order, so a level's digit changes only when a new branch starts. Deeper
            // digits are then reset so the deeper branches are found again under the new parent.
            if (digits[size_t(level)] != pos[size_t(level)]) {
                digits[size_t(level)] = pos[size_t(level)];
                const QString name =
                    QLatin1String(levelNames[std::min(level, 2)]) + QString::number(pos[size_t(level)] + 1);
                branchAt[size_t(level)] = space->childBranch(b, name);
                for (int deeper = level + 1; deeper < depth; ++deeper)
                    digits[size_t(deeper)] = -1;
            }
            b = branchAt[size_t(level)];
            // The ID joins branch names with ".", in the same format addItem derives from a path.
            id += space->m_branches[size_t(b)].name + QLatin1Char('.');
        }
        const QString leaf = QStringLiteral("Tag") + QString::number(pos[size_t(depth - 1)] + 1);
        // Every generated item is writable with quality 192. The IDs are unique by construction,
        // so addLeaf's fault text is not checked.
        space->addLeaf(b, id + leaf, leaf, type, true, gen, 192);
    }
    return space;
}
