#pragma once

#include "automation/com.h"

#include <QString>
#include <QVariant>

// Conversions between the automation types of the type description (VARIANT_BOOL, long, short,
// BSTR, OLE_COLOR, IFontDisp, enumerations) as they travel in a variant and the property values
// of the control object.
namespace wire {

// The value a getter hands out for a property value of the given automation type.
QVariant toWire(const QString& type, const QVariant& value);
// The property value for what a caller put; DISP_E_TYPEMISMATCH when it cannot be one.
com::HRESULT fromWire(const QString& type, const QVariant& in, QVariant* out);

// VARIANT_BOOL: -1 for true, 0 for false.
inline short variantBool(bool value)
{
    return value ? short(-1) : short(0);
}

} // namespace wire
