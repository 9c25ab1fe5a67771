#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <variant>

// The built-in type ids of OPC UA Binary; a Variant's scalar holds its value at the same index.
enum class UaBuiltin : quint8 {
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeId = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValue = 23,
    Variant = 24,
    DiagnosticInfo = 25,
};

// A DateTime as on the wire: 100 ns ticks since 1601-01-01 UTC, kept exact.
struct UaDateTime
{
    qint64 ticks = 0;
    static UaDateTime fromDateTime(const QDateTime& time);
    QDateTime toDateTime() const; // null for 0 and for the largest value
    bool operator==(const UaDateTime&) const = default;
};

// An XmlElement travels as UTF-8 bytes; a type of its own keeps it apart from ByteString.
struct UaXmlElement
{
    QByteArray xml;
    bool operator==(const UaXmlElement&) const = default;
};

// The outcome of an operation: severity in the top two bits, then the code, then info bits.
struct UaStatusCode
{
    quint32 code = 0;
    bool isGood() const { return (code & 0xC0000000u) == 0; }
    bool isUncertain() const { return (code & 0xC0000000u) == 0x40000000u; }
    bool isBad() const { return (code & 0x80000000u) != 0; }
    bool operator==(const UaStatusCode&) const = default;
};

// The address of a node: a namespace index and a numeric, string, GUID or opaque identifier.
struct UaNodeId
{
    quint16 ns = 0;
    std::variant<quint32, QString, QUuid, QByteArray> id = quint32(0);

    bool isNull() const
    {
        return ns == 0 && std::holds_alternative<quint32>(id) && std::get<quint32>(id) == 0;
    }
    // The standard string form: "i=85", "ns=2;s=Boiler.Temperature", "ns=1;g=...", "ns=1;b=<base64>".
    QString toString() const;
    static std::optional<UaNodeId> fromString(QStringView text);
    bool operator==(const UaNodeId&) const = default;
};

// A NodeId that may name its namespace by URI and live on another server.
struct UaExpandedNodeId
{
    UaNodeId nodeId;
    QString namespaceUri; // null when absent
    quint32 serverIndex = 0;
    bool operator==(const UaExpandedNodeId&) const = default;
};

// A name qualified by a namespace index (browse names).
struct UaQualifiedName
{
    quint16 ns = 0;
    QString name;
    bool operator==(const UaQualifiedName&) const = default;
};

// A text for people, with the locale it is written in.
struct UaLocalizedText
{
    QString locale; // null when absent
    QString text;   // null when absent
    bool operator==(const UaLocalizedText&) const = default;
};

// A structure this layer does not know: its type and its body kept as bytes.
struct UaExtensionObject
{
    enum class Body : quint8 { None = 0, Binary = 1, Xml = 2 };
    UaNodeId typeId;
    Body encoding = Body::None;
    QByteArray body;
    bool operator==(const UaExtensionObject&) const = default;
};

// The parts of a DiagnosticInfo that are read; the rest is skipped on decode and never sent.
struct UaDiagnosticInfo
{
    bool operator==(const UaDiagnosticInfo&) const = default;
};

// Holds a recursive member by value semantics (DataValue inside Variant inside DataValue).
template <typename T> class UaBox
{
public:
    UaBox() : m_value(std::make_shared<T>()) {}
    UaBox(T value) : m_value(std::make_shared<T>(std::move(value))) {}
    const T& operator*() const { return *m_value; }
    const T* operator->() const { return m_value.get(); }
    bool operator==(const UaBox& other) const { return *m_value == *other.m_value; }

private:
    std::shared_ptr<const T> m_value;
};

struct UaVariant;
struct UaDataValue;

// One value of a Variant; the alternative's index is its UaBuiltin id.
using UaScalar = std::variant<std::monostate, bool, qint8, quint8, qint16, quint16, qint32, quint32, qint64,
                              quint64, float, double, QString, UaDateTime, QUuid, QByteArray, UaXmlElement,
                              UaNodeId, UaExpandedNodeId, UaStatusCode, UaQualifiedName, UaLocalizedText,
                              UaExtensionObject, UaBox<UaDataValue>, UaBox<UaVariant>, UaDiagnosticInfo>;

// A value of any built-in type: empty, a scalar, or a one-dimensional array with optional dimensions.
struct UaVariant
{
    UaBuiltin type = UaBuiltin::Null;
    bool isArray = false;
    QList<UaScalar> values;   // exactly one for a scalar, none for Null
    QList<qint32> dimensions; // empty when not sent

    static UaVariant scalar(UaScalar value);
    static UaVariant array(UaBuiltin type, QList<UaScalar> values);
    bool isNull() const { return type == UaBuiltin::Null; }
    bool operator==(const UaVariant&) const = default;
};

// A value with its quality and times, each part optional as on the wire.
struct UaDataValue
{
    std::optional<UaVariant> value;
    std::optional<UaStatusCode> status;
    std::optional<UaDateTime> sourceTimestamp;
    std::optional<quint16> sourcePicoseconds;
    std::optional<UaDateTime> serverTimestamp;
    std::optional<quint16> serverPicoseconds;
    bool operator==(const UaDataValue&) const = default;
};
