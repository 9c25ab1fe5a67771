#pragma once

#include "uatypes.h"

#include <QVariant>

// The built-in type a node of this DataType holds: the base types Boolean (i=1) to DateTime (i=13)
// and the common subtypes of them in namespace 0; nullopt for any other type.
std::optional<UaBuiltin> uaBuiltinOfDataType(const UaNodeId& dataType);

// A value typed in as text, as a Variant of the built-in type; nullopt and the reason when the text
// is not such a value or lies outside its range. Booleans take 1/0, true/false; whole-number types
// take a whole number only (a decimal point with zeros after it is fine); Float refuses what would
// overflow it.
std::optional<UaVariant> uaVariantFromText(const QString& text, UaBuiltin type, QString* error);

// A Variant as a Qt value: numbers keep their kind, texts and names become strings, a DateTime a
// QDateTime (UTC), an array a QVariantList; a null Variant an invalid QVariant.
QVariant uaToQVariant(const UaVariant& value);

// The name of a built-in type ("Int16").
QString uaBuiltinName(UaBuiltin type);
