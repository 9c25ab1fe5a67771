/*
 * Converts property values between the form they take on the object and the form they travel in a
 * variant, as chosen by the automation type name in the type description. fromWire rejects values
 * that cannot stand for the target type, such as text or fractions where an integer is expected or
 * numbers outside the type's range. toWire, by contrast, converts whatever it gets without
 * checking. Any type name not named explicitly is handled as a 32-bit integer.
 */
#include "automation/wiretypes.h"

#include <QVariantMap>

#include <cmath>
#include <limits>

namespace wire {
namespace {

bool isNumber(const QVariant& v)
{
    // Bool counts as a number, so true can be put to a numeric property and reads as 1; strings
    // never count, even "5".
    switch (v.metaType().id()) {
    case QMetaType::Bool:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Float:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

// A whole number within [low, high], or nothing.
bool wholeNumber(const QVariant& v, long long low, long long high, long long* out)
{
    if (!isNumber(v)) return false;
    const double d = v.toDouble();
    // Fractions, infinities and NaN are rejected: 3.0 passes, 3.5 does not.
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    const long long n =
        v.metaType().id() == QMetaType::ULongLong ? static_cast<long long>(v.toULongLong()) : v.toLongLong();
    if (n < low || n > high) return false;
    *out = n;
    return true;
}

} // namespace

QVariant toWire(const QString& type, const QVariant& value)
{
    // true leaves as -1 and false as 0.
    if (type == QLatin1String("VARIANT_BOOL")) return QVariant::fromValue<short>(variantBool(value.toBool()));
    if (type == QLatin1String("short")) return QVariant::fromValue<short>(static_cast<short>(value.toInt()));
    if (type == QLatin1String("OLE_COLOR")) return QVariant::fromValue<uint>(value.toUInt());
    if (type == QLatin1String("BSTR")) return value.toString();
    if (type == QLatin1String("IFontDisp")) return value.toMap();
    // long and the enumerations
    return QVariant::fromValue<int>(value.toInt());
}

com::HRESULT fromWire(const QString& type, const QVariant& in, QVariant* out)
{
    long long n = 0;
    if (type == QLatin1String("VARIANT_BOOL")) {
        if (!isNumber(in)) return com::DISP_E_TYPEMISMATCH;
        *out = in.toDouble() != 0.0;
        return com::S_OK;
    }
    if (type == QLatin1String("BSTR")) {
        if (in.metaType().id() != QMetaType::QString) return com::DISP_E_TYPEMISMATCH;
        *out = in;
        return com::S_OK;
    }
    if (type == QLatin1String("IFontDisp")) {
        if (in.metaType().id() != QMetaType::QVariantMap) return com::DISP_E_TYPEMISMATCH;
        *out = in;
        return com::S_OK;
    }
    if (type == QLatin1String("OLE_COLOR")) {
        if (!wholeNumber(in, 0, std::numeric_limits<quint32>::max(), &n)) return com::DISP_E_TYPEMISMATCH;
        *out = QVariant::fromValue<uint>(static_cast<uint>(n));
        return com::S_OK;
    }
    if (type == QLatin1String("short")) {
        // 32767 passes, 32768 and 70000 fail; the value is stored as int.
        if (!wholeNumber(in, std::numeric_limits<short>::min(), std::numeric_limits<short>::max(), &n))
            return com::DISP_E_TYPEMISMATCH;
        *out = static_cast<int>(n);
        return com::S_OK;
    }
    // long and the enumerations
    if (!wholeNumber(in, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max(), &n))
        return com::DISP_E_TYPEMISMATCH;
    *out = static_cast<int>(n);
    return com::S_OK;
}

} // namespace wire
