/*
 * Converts node ids to and from their text form: an optional "ns=<n>;" and then i=, s=, g= or b=.
 * Namespace 0 is written without the prefix. fromString refuses namespaces above 65535, numeric
 * ids above 4294967295, malformed GUIDs and invalid base64.
 */
#include "uatypes.h"

namespace {

// Plain decimal digits only: no sign, no spaces, nothing after.
std::optional<quint64> decimal(QStringView text, quint64 max)
{
    // Refusing more than ten digits before the loop keeps value from overflowing: ten digits are
    // at most 9999999999, far inside quint64. Leading zeros are accepted, so "007" gives 7.
    if (text.isEmpty() || text.size() > 10) return std::nullopt;
    quint64 value = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

} // namespace

QString UaNodeId::toString() const
{
    QString text = ns == 0 ? QString() : QStringLiteral("ns=%1;").arg(ns);
    // The variant is tried as numeric, string, GUID, and then as an opaque byte string in base64.
    if (const auto* numeric = std::get_if<quint32>(&id)) return text + QStringLiteral("i=%1").arg(*numeric);
    if (const auto* string = std::get_if<QString>(&id)) return text + QStringLiteral("s=") + *string;
    if (const auto* guid = std::get_if<QUuid>(&id))
        return text + QStringLiteral("g=") + guid->toString(QUuid::WithoutBraces);
    return text + QStringLiteral("b=") + QString::fromLatin1(std::get<QByteArray>(id).toBase64());
}

std::optional<UaNodeId> UaNodeId::fromString(QStringView text)
{
    UaNodeId node;
    if (text.startsWith(u"ns=")) {
        // The first ';' ends the namespace, so in "ns=2;s=a;b" the string id is "a;b". With
        // "ns=;i=1" the empty digits make decimal fail.
        const qsizetype end = text.indexOf(u';');
        if (end < 0) return std::nullopt;
        const auto ns = decimal(text.sliced(3, end - 3), 0xFFFF);
        if (!ns) return std::nullopt;
        node.ns = quint16(*ns);
        text = text.sliced(end + 1);
    }
    // A value may be empty: "s=" gives an empty string id.
    if (text.size() < 2 || text[1] != u'=') return std::nullopt;
    const QStringView value = text.sliced(2);
    switch (text[0].unicode()) {
    case 'i': {
        const auto numeric = decimal(value, 0xFFFFFFFFu);
        if (!numeric) return std::nullopt;
        node.id = quint32(*numeric);
        return node;
    }
    case 's':
        node.id = value.toString();
        return node;
    case 'g': {
        const QUuid guid = QUuid::fromString(value);
        if (guid.isNull() && value != u"00000000-0000-0000-0000-000000000000") return std::nullopt;
        node.id = guid;
        return node;
    }
    case 'b': {
        const auto decoded =
            QByteArray::fromBase64Encoding(value.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        // An empty base64 value decodes to a null array; storing a non-null empty one keeps the id
        // in one form whichever way it was made.
        node.id = decoded.decoded.isNull() ? QByteArray("") : decoded.decoded;
        return node;
    }
    default:
        return std::nullopt;
    }
}
