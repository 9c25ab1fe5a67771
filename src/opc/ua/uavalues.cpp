/*
 * Converts values between OPC UA built-in types, typed-in text and Qt values. uaBuiltinOfDataType
 * maps namespace-0 numeric DataType ids to a built-in type. uaVariantFromText trims and parses
 * text for one built-in type, using wholeNumber for integer types and realNumber for Float and
 * Double. uaToQVariant turns a Variant into a QVariant through scalarToQVariant, which recurses
 * into boxed Variants and DataValues. uaBuiltinName supplies the type names used in messages.
 */
#include "uavalues.h"

#include <QLocale>

#include <cmath>
#include <limits>

std::optional<UaBuiltin> uaBuiltinOfDataType(const UaNodeId& dataType)
{
    // Only numeric ids in namespace 0 can name a standard DataType here. String, GUID and opaque
    // ids, and other namespaces, give nullopt.
    if (dataType.ns != 0 || !std::holds_alternative<quint32>(dataType.id)) return std::nullopt;
    const quint32 id = std::get<quint32>(dataType.id);
    // The base DataTypes i=1 to i=13 have the same numbers as UaBuiltin, so they cast directly.
    // For example, i=6 becomes Int32.
    if (id >= 1 && id <= 13) return UaBuiltin(id);
    switch (id) {
    case 288: // IntegerId
    case 289: // Counter
        return UaBuiltin::UInt32;
    case 290: // Duration
        return UaBuiltin::Double;
    case 294: // UtcTime
        return UaBuiltin::DateTime;
    case 295: // LocaleId
        return UaBuiltin::String;
    case 29: // Enumeration: its values travel as Int32
        return UaBuiltin::Int32;
    }
    return std::nullopt;
}

QString uaBuiltinName(UaBuiltin type)
{
    static const char* const names[] = {
        "Null",           "Boolean",       "SByte",         "Byte",          "Int16",           "UInt16",
        "Int32",          "UInt32",        "Int64",         "UInt64",        "Float",           "Double",
        "String",         "DateTime",      "Guid",          "ByteString",    "XmlElement",      "NodeId",
        "ExpandedNodeId", "StatusCode",    "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",
        "Variant",        "DiagnosticInfo"};
    // A value past the table gives "type N" instead of reading out of bounds.
    const auto index = size_t(type);
    return index < std::size(names) ? QString::fromLatin1(names[index])
                                    : QStringLiteral("type %1").arg(index);
}

namespace {

// A whole number in [low, high] from text in the C or the user's locale.
template <typename T> std::optional<T> wholeNumber(const QString& text, UaBuiltin type, QString* error)
{
    bool ok = false;
    // Signed types are parsed as 64-bit and then range-checked. "200" for SByte fails with the
    // range -128 to 127.
    if constexpr (std::is_signed_v<T>) {
        const qlonglong v = text.toLongLong(&ok);
        if (ok) {
            if (v < qlonglong(std::numeric_limits<T>::min()) ||
                v > qlonglong(std::numeric_limits<T>::max())) {
                *error = QStringLiteral("%1 is outside the range of %2 (%3 to %4)")
                             .arg(text, uaBuiltinName(type))
                             .arg(qlonglong(std::numeric_limits<T>::min()))
                             .arg(qlonglong(std::numeric_limits<T>::max()));
                return std::nullopt;
            }
            return T(v);
        }
    } else {
        // A leading '-' skips the unsigned parse and goes to the decimal path. There "-0" becomes
        // -0.0, which is whole and not below 0, so it returns 0, while "-5" is reported as outside
        // the range.
        if (!text.startsWith(QLatin1Char('-'))) {
            const qulonglong v = text.toULongLong(&ok);
            if (ok) {
                if (v > qulonglong(std::numeric_limits<T>::max())) {
                    *error = QStringLiteral("%1 is outside the range of %2 (0 to %3)")
                                 .arg(text, uaBuiltinName(type))
                                 .arg(qulonglong(std::numeric_limits<T>::max()));
                    return std::nullopt;
                }
                return T(v);
            }
        }
    }
    // A decimal like "12.0" or "1e3" is fine when it is whole.
    double d = text.toDouble(&ok);
    // Falls back to the user's locale. For example, "12,0" in a locale with a decimal comma is
    // read as 12.
    if (!ok) d = QLocale().toDouble(text, &ok);
    if (!ok || !std::isfinite(d)) {
        *error = QStringLiteral("\"%1\" is not a number").arg(text);
        return std::nullopt;
    }
    // A fractional value such as "2.5" is refused for every integer type.
    if (d != std::trunc(d)) {
        *error = QStringLiteral("%1 is not a whole number, as %2 needs").arg(text, uaBuiltinName(type));
        return std::nullopt;
    }
    // The bounds as doubles: max of a 64-bit type rounds up, so compare with >=.
    const double low = double(std::numeric_limits<T>::min());
    const double high = double(std::numeric_limits<T>::max());
    // For UInt64, high is 2^64 as a double. "18446744073709551615" parses exactly through
    // toULongLong, but "1.8446744073709552e19" equals high and is refused.
    if (d < low || d > high || (sizeof(T) == 8 && d >= high)) {
        *error = QStringLiteral("%1 is outside the range of %2 (%3 to %4)")
                     .arg(text, uaBuiltinName(type))
                     .arg(QString::number(std::numeric_limits<T>::min()),
                          QString::number(std::numeric_limits<T>::max()));
        return std::nullopt;
    }
    // d is whole and inside the range here, so the conversion to T is exact.
    return T(d);
}

std::optional<double> realNumber(const QString& text, QString* error)
{
    bool ok = false;
    double d = text.toDouble(&ok);
    if (!ok) d = QLocale().toDouble(text, &ok);
    if (!ok) {
        *error = QStringLiteral("\"%1\" is not a number").arg(text);
        return std::nullopt;
    }
    return d;
}

} // namespace

std::optional<UaVariant> uaVariantFromText(const QString& input, UaBuiltin type, QString* error)
{
    // String text keeps its leading and trailing spaces. Every other type is trimmed before
    // parsing.
    const QString text = type == UaBuiltin::String ? input : input.trimmed();
    auto scalar = [](auto value) { return std::optional<UaVariant>(UaVariant::scalar(value)); };
    // The tag argument only carries the target type, so whole(qint16()) parses with T = qint16.
    auto whole = [&](auto tag) -> std::optional<UaVariant> {
        using T = decltype(tag);
        const auto v = wholeNumber<T>(text, type, error);
        return v ? scalar(*v) : std::nullopt;
    };
    switch (type) {
    case UaBuiltin::Boolean: {
        // Lower-casing makes "TRUE" and "False" acceptable. Words such as "yes" are refused.
        const QString t = text.toLower();
        if (t == QLatin1String("1") || t == QLatin1String("true")) return scalar(true);
        if (t == QLatin1String("0") || t == QLatin1String("false")) return scalar(false);
        *error = QStringLiteral("\"%1\" is not a Boolean (1, 0, true or false)").arg(text);
        return std::nullopt;
    }
    case UaBuiltin::SByte:
        return whole(qint8());
    case UaBuiltin::Byte:
        return whole(quint8());
    case UaBuiltin::Int16:
        return whole(qint16());
    case UaBuiltin::UInt16:
        return whole(quint16());
    case UaBuiltin::Int32:
        return whole(qint32());
    case UaBuiltin::UInt32:
        return whole(quint32());
    case UaBuiltin::Int64:
        return whole(qint64());
    case UaBuiltin::UInt64:
        return whole(quint64());
    case UaBuiltin::Float: {
        const auto d = realNumber(text, error);
        if (!d) return std::nullopt;
        // Only finite magnitudes above the float maximum are refused, such as 1e39. Values that
        // are not finite pass the test.
        if (std::isfinite(*d) && std::fabs(*d) > double(std::numeric_limits<float>::max())) {
            *error = QStringLiteral("%1 is outside the range of Float").arg(text);
            return std::nullopt;
        }
        return scalar(float(*d));
    }
    case UaBuiltin::Double: {
        const auto d = realNumber(text, error);
        return d ? scalar(*d) : std::nullopt;
    }
    case UaBuiltin::String:
        return scalar(text);
    case UaBuiltin::DateTime: {
        // Needs ISO 8601 form. Milliseconds are optional, and text that is not ISO gives an
        // invalid QDateTime.
        const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (!time.isValid()) {
            *error = QStringLiteral("\"%1\" is not a date and time (2026-01-31T12:00:00Z)").arg(text);
            return std::nullopt;
        }
        return scalar(UaDateTime::fromDateTime(time));
    }
    // Types such as Guid, NodeId or LocalizedText have no text form here.
    default:
        *error = QStringLiteral("values of type %1 cannot be written as text").arg(uaBuiltinName(type));
        return std::nullopt;
    }
}

namespace {

QVariant scalarToQVariant(const UaScalar& value)
{
    // Maps each alternative to the closest plain Qt value, chosen at compile time per type.
    return std::visit(
        [](const auto& v) -> QVariant {
            using T = std::decay_t<decltype(v)>;
            // Signed 8, 16 and 32-bit values widen to int, and unsigned ones to uint. 64-bit
            // values stay 64-bit. StatusCode becomes its raw number. ExpandedNodeId keeps only its
            // NodeId string, so it loses the namespace URI and server index. QualifiedName keeps
            // only its name, and LocalizedText only its text. A DataValue gives its value, or an
            // invalid QVariant when it has none.
            if constexpr (std::is_same_v<T, std::monostate>)
                return QVariant();
            else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, float> ||
                               std::is_same_v<T, double> || std::is_same_v<T, QString> ||
                               std::is_same_v<T, QByteArray>)
                return QVariant::fromValue(v);
            else if constexpr (std::is_same_v<T, qint8> || std::is_same_v<T, qint16> ||
                               std::is_same_v<T, qint32>)
                return QVariant(int(v));
            else if constexpr (std::is_same_v<T, quint8> || std::is_same_v<T, quint16> ||
                               std::is_same_v<T, quint32>)
                return QVariant(uint(v));
            else if constexpr (std::is_same_v<T, qint64>)
                return QVariant(qlonglong(v));
            else if constexpr (std::is_same_v<T, quint64>)
                return QVariant(qulonglong(v));
            else if constexpr (std::is_same_v<T, UaDateTime>)
                return QVariant(v.toDateTime());
            else if constexpr (std::is_same_v<T, QUuid>)
                return QVariant(v.toString(QUuid::WithoutBraces));
            else if constexpr (std::is_same_v<T, UaXmlElement>)
                return QVariant(QString::fromUtf8(v.xml));
            else if constexpr (std::is_same_v<T, UaNodeId>)
                return QVariant(v.toString());
            else if constexpr (std::is_same_v<T, UaExpandedNodeId>)
                return QVariant(v.nodeId.toString());
            else if constexpr (std::is_same_v<T, UaStatusCode>)
                return QVariant(uint(v.code));
            else if constexpr (std::is_same_v<T, UaQualifiedName>)
                return QVariant(v.name);
            else if constexpr (std::is_same_v<T, UaLocalizedText>)
                return QVariant(v.text);
            else if constexpr (std::is_same_v<T, UaBox<UaVariant>>)
                return uaToQVariant(*v);
            else if constexpr (std::is_same_v<T, UaBox<UaDataValue>>)
                return v->value ? uaToQVariant(*v->value) : QVariant();
            else
                return QVariant(); // structures and diagnostics have no plain value
        },
        value);
}

} // namespace

QVariant uaToQVariant(const UaVariant& value)
{
    if (value.isNull()) return QVariant();
    // A scalar Variant whose values list is empty gives an invalid QVariant instead of reading a
    // missing first element.
    if (!value.isArray) return value.values.isEmpty() ? QVariant() : scalarToQVariant(value.values.front());
    QVariantList list;
    list.reserve(value.values.size());
    // Each element is converted on its own, so boxed Variants inside an array become nested values
    // in the list.
    for (const UaScalar& v : value.values)
        list.append(scalarToQVariant(v));
    return list;
}
