#pragma once

#include "settings/inifile.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <limits>

// Reads a settings file as IniFile does and notes every value that is there but is not taken as
// written (no number, or a number out of its range), with the value used instead.
class IniReader final
{
public:
    // One value read and replaced.
    struct Replaced
    {
        QString section;
        QString key;
        QString read; // the text in the file
        QString used; // the value taken instead
        // The log line: "settings: [WEB] port=1876S replaced by 8765".
        QString text() const;
        bool operator==(const Replaced&) const = default;
    };
    // What a number outside its range becomes: the nearest end of the range, or the default.
    enum class OutOfRange { Clamp, Default };

    explicit IniReader(const IniFile& ini) : m_ini(ini) {}
    const IniFile& file() const { return m_ini; }

    QString readString(const QString& section, const QString& key, const QString& defaultValue) const
    {
        return m_ini.readString(section, key, defaultValue);
    }
    int readInteger(const QString& section, const QString& key, int defaultValue,
                    int minimum = std::numeric_limits<int>::min(),
                    int maximum = std::numeric_limits<int>::max(), OutOfRange outside = OutOfRange::Clamp);
    // Any number other than 0 is true; a text that is no number gives the default and is noted.
    bool readBool(const QString& section, const QString& key, bool defaultValue);
    bool sectionExists(const QString& section) const { return m_ini.sectionExists(section); }
    bool valueExists(const QString& section, const QString& key) const
    {
        return m_ini.valueExists(section, key);
    }
    QStringList sections() const { return m_ini.sections(); }
    QStringList keys(const QString& section) const { return m_ini.keys(section); }
    const QString& path() const { return m_ini.path(); }

    // Notes a value the caller replaced by a rule of its own.
    void noteReplaced(const QString& section, const QString& key, const QString& used);
    const QList<Replaced>& replaced() const { return m_replaced; }
    // One warning line per value replaced.
    void logReplaced() const;

private:
    const IniFile& m_ini;
    QList<Replaced> m_replaced;
};
