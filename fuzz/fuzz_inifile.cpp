// The settings file: any bytes are read; every value reads the same from the text written back,
// and writes and deletes keep the file readable.
#include "settings/inifile.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    IniFile ini = IniFile::fromBytes(bytes);
    // The serialized text is parsed again, and the section and key lists must match the first
    // parse in order, since QStringList comparison is order-sensitive.
    const IniFile again = IniFile::fromBytes(ini.serialize());
    // A key that keys() lists but that reads back as this control-character default counts as
    // unreadable.
    const QString missing = QStringLiteral("\x01missing");
    if (again.sections() != ini.sections()) std::abort();
    for (const QString& section : ini.sections()) {
        if (again.keys(section) != ini.keys(section)) std::abort();
        for (const QString& key : ini.keys(section)) {
            const QString value = ini.readString(section, key, missing);
            if (value == missing || again.readString(section, key, missing) != value) std::abort();
            // Both files use the same default of -7, so a value that is not a number must fall
            // back identically in each.
            if (again.readInteger(section, key, -7) != ini.readInteger(section, key, -7)) std::abort();
        }
    }

    const QStringList sections = ini.sections();
    for (const QString& section : sections) {
        const QStringList keys = ini.keys(section);
        if (!keys.isEmpty()) {
            ini.writeString(section, keys.first(), QStringLiteral(" new value "));
            ini.deleteKey(section, keys.last());
        }
        ini.writeInteger(section, QStringLiteral("added"), 42);
        // The key is written as "added" and read as "ADDED", so key lookup must ignore case.
        if (ini.readInteger(section, QStringLiteral("ADDED"), 0) != 42) std::abort();
    }
    if (!sections.isEmpty()) ini.eraseSection(sections.first());
    ini.writeBool(QStringLiteral("CHN"), QStringLiteral("0"), true);
    // The section "CHN" is read back as "chn", so section names must match without case as well.
    if (!ini.readBool(QStringLiteral("chn"), QStringLiteral("0"), false)) std::abort();
    // The edited text is parsed once more, but the result is not compared.
    IniFile::fromBytes(ini.serialize());
    return 0;
}
