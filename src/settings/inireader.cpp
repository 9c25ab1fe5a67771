/*
 * Reads integers through IniFile's own parser and keeps a list of every value that is present but
 * not taken as written, with the value used instead; logReplaced turns that list into warning
 * lines. readBool goes through readInteger, so a boolean that is no number is noted too.
 */
#include "settings/inireader.h"

#include "common/applog.h"

#include <algorithm>

QString IniReader::Replaced::text() const
{
    return QStringLiteral("settings: [%1] %2=%3 replaced by %4").arg(section, key, read, used);
}

int IniReader::readInteger(const QString& section, const QString& key, int defaultValue, int minimum,
                           int maximum, OutOfRange outside)
{
    // A key that is absent gives the default without a note; only a value present in the file can
    // count as replaced.
    if (!m_ini.valueExists(section, key)) return defaultValue;
    const std::optional<int> read = IniFile::parseInteger(m_ini.readString(section, key, QString()));
    int used = defaultValue;
    if (read && *read >= minimum && *read <= maximum)
        used = *read;
    else if (read && outside == OutOfRange::Clamp)
        used = std::clamp(*read, minimum, maximum);
    // With range 1..65535, default 8765 and "70000": Clamp gives 65535 and Default gives 8765, and
    // either is noted.
    if (!read || used != *read) noteReplaced(section, key, QString::number(used));
    return used;
}

bool IniReader::readBool(const QString& section, const QString& key, bool defaultValue)
{
    return readInteger(section, key, defaultValue ? 1 : 0) != 0;
}

void IniReader::noteReplaced(const QString& section, const QString& key, const QString& used)
{
    m_replaced.append({section, key, m_ini.readString(section, key, QString()), used});
}

void IniReader::logReplaced() const
{
    for (const Replaced& r : m_replaced)
        qCWarning(lcGateway).noquote() << r.text();
}
