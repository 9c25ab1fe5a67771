#include "modem/modeminput.h"

namespace {

// One SMS in the GSM 7-bit alphabet; every character allowed below takes one septet.
constexpr int kTextModeLimit = 160;

bool agreedEverywhere(QChar c)
{
    const char16_t u = c.unicode();
    if (u < 0x20 || u > 0x7E) return false;
    return !QStringView(u"@$_[]{}~\\^|`").contains(c);
}

} // namespace

bool fitsTextMode(const QString& text)
{
    if (text.size() > kTextModeLimit) return false;
    for (QChar c : text) {
        if (!agreedEverywhere(c)) return false;
    }
    return true;
}

bool isValidPin(const QString& pin)
{
    if (pin.size() < 4 || pin.size() > 8) return false;
    for (QChar c : pin) {
        if (c < u'0' || c > u'9') return false;
    }
    return true;
}
