#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

// Sparkplug B payloads as values, their Protocol Buffers encoding and the topic names.
namespace sparkplug {

enum class DataType : quint32 {
    Int8 = 1,
    Int16 = 2,
    Int32 = 3,
    Int64 = 4,
    UInt8 = 5,
    UInt16 = 6,
    UInt32 = 7,
    UInt64 = 8,
    Float = 9,
    Double = 10,
    Boolean = 11,
    String = 12,
    DateTime = 13,
    Text = 14
};

// One metric of a payload.
struct Metric
{
    QString name; // empty in NDATA (alias only)
    std::optional<quint64> alias;
    quint64 timestamp = 0; // ms UTC, 0: none
    DataType type = DataType::String;
    QVariant value;                // invalid: is_null
    std::optional<qint32> quality; // the "Quality" property

    friend bool operator==(const Metric&, const Metric&) = default;
};

// One message body: NBIRTH, NDATA, NDEATH or NCMD.
struct Payload
{
    quint64 timestamp = 0;
    std::optional<quint64> seq;
    QList<Metric> metrics;

    friend bool operator==(const Payload&, const Payload&) = default;
};

inline constexpr char kNamespace[] = "spBv1.0";
inline constexpr char kBdSeq[] = "bdSeq";
inline constexpr char kRebirth[] = "Node Control/Rebirth";
inline constexpr char kQuality[] = "Quality";

QByteArray encode(const Payload& payload);
// The payload in bytes; nullopt and the reason in *error when they are cut short or damaged, or
// hold a metric of a kind this node does not handle (data sets, templates, arrays).
std::optional<Payload> decode(QByteArrayView bytes, QString* error);

// bool->Boolean, int->Int32, double->Double, qlonglong->Int64, uint->UInt32, qulonglong->UInt64,
// float->Float, short/ushort/char->Int16/UInt16/Int8/UInt8, QDateTime->DateTime, else String.
DataType dataTypeOf(const QVariant& value);
// The value as the Qt type a payload of that data type decodes to (int for Int8..Int32, uint for
// UInt8..UInt32, qlonglong, qulonglong, float, double, bool, QString, a UTC QDateTime); invalid stays
// invalid.
QVariant valueAs(DataType type, const QVariant& value);
QString dataTypeName(DataType type);

// spBv1.0/<group>/<messageType>/<node>
QString topic(const QString& group, const QString& messageType, const QString& node);

} // namespace sparkplug
