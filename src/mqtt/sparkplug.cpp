/*
 * Converts between the plain Payload and Metric values and the Protocol Buffers wire message, and
 * provides the type helpers around them. encode goes through each metric and sets its name, alias,
 * timestamp, data type and an optional Quality property. It then writes the value into the field
 * its data type uses, or marks the metric null. decode parses the bytes and hands each metric in
 * order to readMetric, which settles the data type, reads the value through readValue and
 * integerAs, then reads Quality. The first failure stops decoding and leaves its reason in *error.
 * valueAs narrows integers the same way decode does, so a value given to it comes out as the Qt
 * type a decoded payload would hold.
 */
#include "sparkplug.h"

#include "sparkplugpayload.pb.h"

#include <QDateTime>

#include <climits>

namespace sparkplug {

namespace {

using WireMetric = sparkplugwire::Payload::Metric;

// Accepts exactly the codes 1 to 14 that DataType declares, which run without gaps from Int8 to
// Text; 0 and any higher code fail.
bool isKnownType(quint32 type)
{
    return type >= quint32(DataType::Int8) && type <= quint32(DataType::Text);
}

// A QDateTime becomes milliseconds since the epoch; any other variant is taken as a millisecond
// count through toULongLong, which yields 0 when it cannot convert.
quint64 dateTimeMs(const QVariant& value)
{
    if (value.metaType().id() == QMetaType::QDateTime) return quint64(value.toDateTime().toMSecsSinceEpoch());
    return value.toULongLong();
}

void writeValue(WireMetric* metric, DataType type, const QVariant& value)
{
    // Signed integers of up to 32 bits travel as the two's complement bits of an int32 in a uint32,
    // which is how the usual host applications read them back.
    switch (type) {
    case DataType::Int8:
        // Example: -1 as Int8 stays -1 through qint8 and qint32 and is stored as 0xFFFFFFFF; an
        // out-of-range 300 is first cut to 8 bits and becomes 44.
        metric->set_int_value(quint32(qint32(qint8(value.toInt()))));
        break;
    case DataType::Int16:
        metric->set_int_value(quint32(qint32(qint16(value.toInt()))));
        break;
    case DataType::Int32:
        metric->set_int_value(quint32(value.toInt()));
        break;
    case DataType::UInt8:
        // Unsigned types are cut to their width and zero-extended, so 256 as UInt8 is sent as 0.
        metric->set_int_value(quint8(value.toUInt()));
        break;
    case DataType::UInt16:
        metric->set_int_value(quint16(value.toUInt()));
        break;
    // UInt32 goes in the 64-bit field: the widely used host applications read it only there.
    case DataType::UInt32:
        metric->set_long_value(quint32(value.toUInt()));
        break;
    case DataType::Int64:
        // Int64 goes as its bit pattern, -1 as 0xFFFFFFFFFFFFFFFF, which integerAs turns back into
        // -1.
        metric->set_long_value(quint64(value.toLongLong()));
        break;
    case DataType::UInt64:
        metric->set_long_value(value.toULongLong());
        break;
    case DataType::DateTime:
        metric->set_long_value(dateTimeMs(value));
        break;
    case DataType::Float:
        metric->set_float_value(value.toFloat());
        break;
    case DataType::Double:
        metric->set_double_value(value.toDouble());
        break;
    case DataType::Boolean:
        metric->set_boolean_value(value.toBool());
        break;
    case DataType::String:
    case DataType::Text:
        metric->set_string_value(value.toString().toStdString());
        break;
    }
}

// Narrows a raw wire integer to the width of the type and returns it as int, uint, qlonglong,
// qulonglong or a UTC QDateTime, undoing the two's complement packing of writeValue: int_value
// 0xFFFFFFFF read as Int16 gives -1. Non-integer types give an invalid QVariant.
QVariant integerAs(DataType type, quint64 raw)
{
    switch (type) {
    case DataType::Int8:
        return int(qint8(raw));
    case DataType::Int16:
        return int(qint16(raw));
    case DataType::Int32:
        return int(qint32(raw));
    case DataType::UInt8:
        return uint(quint8(raw));
    case DataType::UInt16:
        return uint(quint16(raw));
    case DataType::UInt32:
        return uint(quint32(raw));
    case DataType::Int64:
        return qlonglong(raw);
    case DataType::UInt64:
        return qulonglong(raw);
    case DataType::DateTime:
        return QDateTime::fromMSecsSinceEpoch(qint64(raw), Qt::UTC);
    default:
        return {};
    }
}

// DateTime counts as an integer because it travels in the integer fields; the default branch
// covers the eight integer types plus DateTime.
bool isInteger(DataType type)
{
    switch (type) {
    case DataType::Float:
    case DataType::Double:
    case DataType::Boolean:
    case DataType::String:
    case DataType::Text:
        return false;
    default:
        return true;
    }
}

// Used only to word error messages; an unset value field, or one not listed here, reads as
// "missing".
QString valueFieldName(WireMetric::ValueCase field)
{
    switch (field) {
    case WireMetric::kIntValue:
        return QStringLiteral("32-bit integer");
    case WireMetric::kLongValue:
        return QStringLiteral("64-bit integer");
    case WireMetric::kFloatValue:
        return QStringLiteral("float");
    case WireMetric::kDoubleValue:
        return QStringLiteral("double");
    case WireMetric::kBooleanValue:
        return QStringLiteral("boolean");
    case WireMetric::kStringValue:
        return QStringLiteral("string");
    case WireMetric::kBytesValue:
        return QStringLiteral("bytes");
    default:
        return QStringLiteral("missing");
    }
}

// The value a metric carries read as its data type; invalid when the field does not fit the type.
std::optional<QVariant> readValue(const WireMetric& metric, DataType type)
{
    const auto field = metric.value_case();
    // Integer types accept either integer field, so an Int32 sent in long_value, or a UInt32 in
    // int_value, still decodes.
    if (isInteger(type)) {
        if (field == WireMetric::kIntValue) return integerAs(type, metric.int_value());
        if (field == WireMetric::kLongValue) return integerAs(type, metric.long_value());
        return std::nullopt;
    }
    switch (type) {
    case DataType::Float:
        // Float and Double each accept the other's field and convert the precision.
        if (field == WireMetric::kFloatValue) return QVariant(metric.float_value());
        if (field == WireMetric::kDoubleValue) return QVariant(float(metric.double_value()));
        return std::nullopt;
    case DataType::Double:
        if (field == WireMetric::kDoubleValue) return QVariant(metric.double_value());
        if (field == WireMetric::kFloatValue) return QVariant(double(metric.float_value()));
        return std::nullopt;
    case DataType::Boolean:
        if (field == WireMetric::kBooleanValue) return QVariant(metric.boolean_value());
        return std::nullopt;
    default:
        // String, Text and any other remaining type accept only string_value.
        if (field == WireMetric::kStringValue) return QVariant(QString::fromStdString(metric.string_value()));
        return std::nullopt;
    }
}

// A metric without a data type (as some hosts send commands) is read as what its value field holds.
std::optional<DataType> typeOfField(WireMetric::ValueCase field)
{
    switch (field) {
    case WireMetric::kIntValue:
        return DataType::Int32;
    case WireMetric::kLongValue:
        return DataType::Int64;
    case WireMetric::kFloatValue:
        return DataType::Float;
    case WireMetric::kDoubleValue:
        return DataType::Double;
    case WireMetric::kBooleanValue:
        return DataType::Boolean;
    case WireMetric::kStringValue:
    // An unset value field is taken as String, so a typeless null metric still decodes; bytes or
    // any other field fall through to nullopt and readMetric fails.
    case WireMetric::VALUE_NOT_SET:
        return DataType::String;
    default:
        return std::nullopt;
    }
}

// Writes the reason only when the caller passed an error pointer, and returns false so callers can
// return its result directly.
bool fail(QString* error, const QString& reason)
{
    if (error) *error = reason;
    return false;
}

bool readQuality(const sparkplugwire::Payload::PropertySet& properties, const QString& label,
                 std::optional<qint32>* quality, QString* error)
{
    // Names and values are parallel lists, so a count mismatch leaves no way to pair them and the
    // metric is refused.
    if (properties.keys_size() != properties.values_size())
        return fail(error, QStringLiteral("the properties of metric %1 have %2 names but %3 values")
                               .arg(label)
                               .arg(properties.keys_size())
                               .arg(properties.values_size()));
    for (int i = 0; i < properties.keys_size(); ++i) {
        if (properties.keys(i) != kQuality) continue;
        const auto& property = properties.values(i);
        // A null Quality property is skipped; when the key appears more than once, the last
        // non-null one wins.
        if (property.is_null()) continue;
        // An integer property is read as its 32-bit pattern, so a long value of 0x1000000C0 keeps
        // its low 32 bits and gives 192.
        if (property.has_int_value())
            *quality = qint32(property.int_value());
        else if (property.has_long_value())
            *quality = qint32(qint64(property.long_value()));
        else
            return fail(error, QStringLiteral("the quality of metric %1 is not an integer").arg(label));
    }
    // Properties other than Quality are ignored.
    return true;
}

bool readMetric(const WireMetric& wire, int index, Metric* metric, QString* error)
{
    if (wire.has_name()) metric->name = QString::fromStdString(wire.name());
    if (wire.has_alias()) metric->alias = wire.alias();
    // An absent timestamp reads as 0, which Metric treats as none.
    metric->timestamp = wire.timestamp();
    // The label names the metric in errors by name, else by alias, else by its position counted
    // from 1.
    const QString label = !metric->name.isEmpty() ? QStringLiteral("\"%1\"").arg(metric->name)
                          : metric->alias         ? QStringLiteral("with alias %1").arg(*metric->alias)
                                                  : QStringLiteral("number %1").arg(index + 1);
    // A declared data type wins over the value field, and a code outside 1 to 14 is refused.
    if (wire.has_datatype()) {
        if (!isKnownType(wire.datatype()))
            return fail(error, QStringLiteral("metric %1 is of data type %2, which this node does not handle")
                                   .arg(label)
                                   .arg(wire.datatype()));
        metric->type = DataType(wire.datatype());
    } else {
        const auto type = typeOfField(wire.value_case());
        if (!type)
            return fail(error, QStringLiteral("metric %1 has no data type and a %2 value")
                                   .arg(label, valueFieldName(wire.value_case())));
        metric->type = *type;
    }
    // A null metric, or one with no value field, keeps an invalid value, which encode writes back
    // as is_null.
    if (!wire.is_null() && wire.value_case() != WireMetric::VALUE_NOT_SET) {
        const auto value = readValue(wire, metric->type);
        if (!value)
            return fail(error,
                        QStringLiteral("metric %1 is a %2 but carries a %3 value")
                            .arg(label, dataTypeName(metric->type), valueFieldName(wire.value_case())));
        metric->value = *value;
    }
    return !wire.has_properties() || readQuality(wire.properties(), label, &metric->quality, error);
}

} // namespace

QByteArray encode(const Payload& payload)
{
    sparkplugwire::Payload wire;
    // A timestamp of 0 is left off the wire, and seq goes out only when set.
    if (payload.timestamp) wire.set_timestamp(payload.timestamp);
    if (payload.seq) wire.set_seq(*payload.seq);
    for (const Metric& metric : payload.metrics) {
        WireMetric* out = wire.add_metrics();
        if (!metric.name.isEmpty()) out->set_name(metric.name.toStdString());
        if (metric.alias) out->set_alias(*metric.alias);
        if (metric.timestamp) out->set_timestamp(metric.timestamp);
        // The data type is always written, even for a null metric.
        out->set_datatype(quint32(metric.type));
        if (metric.quality) {
            auto* properties = out->mutable_properties();
            properties->add_keys(kQuality);
            auto* quality = properties->add_values();
            quality->set_type(quint32(DataType::Int32));
            // A negative quality travels as its two's complement bits, which readQuality's qint32
            // cast restores.
            quality->set_int_value(quint32(*metric.quality));
        }
        if (metric.value.isValid())
            writeValue(out, metric.type, metric.value);
        else
            out->set_is_null(true);
    }
    std::string bytes;
    wire.SerializeToString(&bytes);
    return QByteArray(bytes.data(), qsizetype(bytes.size()));
}

std::optional<Payload> decode(QByteArrayView bytes, QString* error)
{
    sparkplugwire::Payload wire;
    // ParseFromArray takes an int length, so a larger view is refused before the cast could wrap.
    if (bytes.size() > INT_MAX || !wire.ParseFromArray(bytes.data(), int(bytes.size()))) {
        fail(error, QStringLiteral("the payload of %1 bytes is cut short or damaged").arg(bytes.size()));
        return std::nullopt;
    }
    Payload payload;
    payload.timestamp = wire.timestamp();
    if (wire.has_seq()) payload.seq = wire.seq();
    payload.metrics.reserve(wire.metrics_size());
    for (int i = 0; i < wire.metrics_size(); ++i) {
        Metric metric;
        // Decoding stops at the first bad metric, and its label appears in the error.
        if (!readMetric(wire.metrics(i), i, &metric, error)) return std::nullopt;
        payload.metrics.append(std::move(metric));
    }
    return payload;
}

DataType dataTypeOf(const QVariant& value)
{
    // Long and ULong map to the 64-bit types whatever width long has; QString, an invalid variant
    // and any type not listed fall to String.
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return DataType::Boolean;
    case QMetaType::Int:
        return DataType::Int32;
    case QMetaType::UInt:
        return DataType::UInt32;
    case QMetaType::LongLong:
    case QMetaType::Long:
        return DataType::Int64;
    case QMetaType::ULongLong:
    case QMetaType::ULong:
        return DataType::UInt64;
    case QMetaType::Short:
        return DataType::Int16;
    case QMetaType::UShort:
        return DataType::UInt16;
    case QMetaType::Char:
    case QMetaType::SChar:
        return DataType::Int8;
    case QMetaType::UChar:
        return DataType::UInt8;
    case QMetaType::Float:
        return DataType::Float;
    case QMetaType::Double:
        return DataType::Double;
    case QMetaType::QDateTime:
        return DataType::DateTime;
    default:
        return DataType::String;
    }
}

QVariant valueAs(DataType type, const QVariant& value)
{
    if (!value.isValid()) return {};
    switch (type) {
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
        // Signed small types go through toLongLong so negatives keep their sign before narrowing:
        // -5 as Int8 gives -5, and 200 as Int8 gives -56.
        return integerAs(type, quint64(value.toLongLong()));
    case DataType::UInt8:
    case DataType::UInt16:
    case DataType::UInt32:
    case DataType::UInt64:
        return integerAs(type, value.toULongLong());
    case DataType::Int64:
        return value.toLongLong();
    case DataType::DateTime:
        // Accepts a QDateTime or a millisecond count and returns a UTC QDateTime.
        return integerAs(type, dateTimeMs(value));
    case DataType::Float:
        return value.toFloat();
    case DataType::Double:
        return value.toDouble();
    case DataType::Boolean:
        return value.toBool();
    case DataType::String:
    case DataType::Text:
        return value.toString();
    }
    // Reached only for a DataType value outside the declared codes.
    return {};
}

QString dataTypeName(DataType type)
{
    static const char* const names[] = {"Int8",    "Int16",  "Int32",    "Int64", "UInt8",
                                        "UInt16",  "UInt32", "UInt64",   "Float", "Double",
                                        "Boolean", "String", "DateTime", "Text"};
    // The table follows the enum order from Int8 = 1; code 0 wraps to a huge unsigned index and,
    // like any code above 14, is shown as its number.
    const quint32 index = quint32(type) - 1;
    if (index < std::size(names)) return QString::fromLatin1(names[index]);
    return QString::number(quint32(type));
}

QString topic(const QString& group, const QString& messageType, const QString& node)
{
    // Example: group G, message type NDATA and node N give spBv1.0/G/NDATA/N.
    return QStringLiteral("%1/%2/%3/%4").arg(QLatin1String(kNamespace), group, messageType, node);
}

} // namespace sparkplug
