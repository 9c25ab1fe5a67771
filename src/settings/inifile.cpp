/*
 * Keeps an INI file in memory as sections of entries. Each entry is a key and its value, or a raw
 * line kept as read, so serialize writes comments and blank lines back where they stood. Lookups
 * go through case-folded indexes built by parse, indexKeys and indexSections. Reads first call
 * refreshIfChanged, which reloads when the file's stat stamp has changed and no writes are
 * pending. Writes change the entries and set m_dirty; flush writes the file atomically with
 * owner-only permissions, skips the write when nothing changed, and refuses when the file exists
 * but could not be read.
 */
#include "settings/inifile.h"

#include "common/atomicfile.h"

#include <QFile>
#include <QStringDecoder>

#include <sys/stat.h>

namespace {

constexpr QFileDevice::Permissions OwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Section and key names are compared without regard to case: through their case-folded form.
QString folded(const QString& name)
{
    // Case folding covers non-ASCII letters too, so Cyrillic names match in either case.
    return name.toCaseFolded();
}

QString decodeText(const QByteArray& bytes)
{
    QByteArrayView view(bytes);
    if (view.startsWith("\xEF\xBB\xBF")) view = view.sliced(3);
    // The whole file must be valid UTF-8. If it is not and the windows-1251 codec is missing, the
    // UTF-8 text with its replacement characters is kept.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8(view);
    if (!utf8.hasError()) return text;
    // A file written by a Windows build of the control is in the Cyrillic code page.
    QStringDecoder cp1251("windows-1251");
    return cp1251.isValid() ? QString(cp1251(view)) : text;
}

// Quotes a value whose blanks at either end, or whose own enclosing quotes, would be lost on reading.
QString encodeValue(QString value)
{
    // Each entry is a single line, so line ends become spaces; CR LF is replaced first so it gives
    // one space, not two.
    value.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    value.replace(QChar('\r'), QChar(' '));
    value.replace(QChar('\n'), QChar(' '));
    const bool padded = !value.isEmpty() && (value.front().isSpace() || value.back().isSpace());
    const bool quoted = value.size() >= 2 && value.front() == QChar('"') && value.back() == QChar('"');
    // parse trims values and decodeValue strips one pair of quotes. So " a" is stored as "" a""
    // with its own quotes added, and a value "x" in quotes keeps its quotes after one pair is
    // stripped.
    if (padded || quoted) return QChar('"') + value + QChar('"');
    return value;
}

QString decodeValue(const QString& stored)
{
    if (stored.size() >= 2 && stored.front() == QChar('"') && stored.back() == QChar('"'))
        return stored.mid(1, stored.size() - 2);
    return stored;
}

} // namespace

// The native path serves the plain stat in currentStamp; the file is read at once.
IniFile::IniFile(QString path) : m_path(std::move(path)), m_nativePath(QFile::encodeName(m_path))
{
    reload();
}

IniFile IniFile::fromBytes(const QByteArray& bytes)
{
    IniFile ini{QString()};
    ini.m_diskBytes = bytes;
    ini.parse(bytes);
    return ini;
}

IniFile::Stamp IniFile::currentStamp() const
{
    // Every read asks for this: a plain stat, without the time zone work of QFileInfo's times.
    struct stat st;
    // A missing file, a failed stat or an empty path gives the default stamp, whose exists flag is
    // false.
    if (m_nativePath.isEmpty() || ::stat(m_nativePath.constData(), &st) != 0) return {};
    // Size, change time in nanoseconds and inode together: a file replaced by rename has a new
    // inode even when size and time match.
    return {true, qint64(st.st_size), qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            quint64(st.st_ino)};
}

void IniFile::reload()
{
    QFile file(m_path);
    QByteArray bytes;
    // An existing file that cannot be opened is noted, so flush will refuse to write over it; a
    // missing file just gives no bytes.
    m_unreadable.clear();
    if (file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    else if (file.exists())
        m_unreadable = file.errorString();
    m_diskStamp = currentStamp();
    m_diskBytes = bytes;
    m_dirty = false;
    parse(bytes);
}

// Reads see the file as it is on disk, as the profile functions do, unless writes are pending.
void IniFile::refreshIfChanged() const
{
    // While writes are pending, changes made on disk are not read, and flush writes over them.
    if (m_dirty) return;
    // Reads are const but may replace the cached contents, hence the const_cast.
    if (currentStamp() != m_diskStamp) const_cast<IniFile*>(this)->reload();
}

void IniFile::appendSection(const QString& name)
{
    // The index is inserted before the append, so it equals the new section's position.
    m_sectionIndex.insert(folded(name), m_sections.size());
    m_sections.append(Section{name, {}, {}});
}

void IniFile::indexKeys(Section& section)
{
    section.keyIndex.clear();
    // Walking backwards, earlier positions overwrite later ones in the index. Keys "A" at 0 and
    // "a" at 3 both index to 0.
    for (qsizetype i = section.entries.size() - 1; i >= 0; --i) // the first of equal keys wins
        if (const QString& key = section.entries.at(i).key; !key.isEmpty())
            section.keyIndex.insert(folded(key), i);
}

void IniFile::indexSections()
{
    m_sectionIndex.clear();
    // Likewise the first of equal section names wins; the nameless first section is never indexed.
    for (qsizetype i = m_sections.size() - 1; i >= 0; --i)
        if (!m_sections.at(i).name.isNull()) m_sectionIndex.insert(folded(m_sections.at(i).name), i);
}

void IniFile::parse(const QByteArray& bytes)
{
    m_sections.clear();
    m_sectionIndex.clear();
    // Lines before the first header go into a nameless first section, which gets no header when
    // written.
    m_sections.append(Section{});
    const QString text = decodeText(bytes);
    const QStringList lines = text.split(QChar('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines.at(i);
        if (line.endsWith(QChar('\r'))) line.chop(1);
        // Skipping the empty element after a final line end keeps serialize from adding a blank
        // line.
        if (i == lines.size() - 1 && line.isEmpty()) break; // the text ended with a line end
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QChar('['))) {
            const qsizetype close = trimmed.indexOf(QChar(']'));
            // A header without ']' takes the rest of the line as its name; text after ']' is
            // dropped.
            const QString name = trimmed.mid(1, close < 0 ? -1 : close - 1).trimmed();
            m_sections.append(Section{name, {}, {}});
            continue;
        }
        const qsizetype eq = trimmed.indexOf(QChar('='));
        // Comments starting with ';', lines without '=' and lines starting with '=' are kept raw,
        // untrimmed, in the current section.
        if (!trimmed.startsWith(QChar(';')) && eq > 0) {
            const QString key = trimmed.left(eq).trimmed();
            if (!key.isEmpty()) {
                m_sections.last().entries.append(Entry{key, trimmed.mid(eq + 1).trimmed(), {}});
                continue;
            }
        }
        m_sections.last().entries.append(Entry{{}, {}, line});
    }
    for (Section& s : m_sections)
        indexKeys(s);
    indexSections();
}

const IniFile::Section* IniFile::findSection(const QString& section) const
{
    const qsizetype at = m_sectionIndex.value(folded(section), -1);
    return at < 0 ? nullptr : &m_sections.at(at);
}

IniFile::Section* IniFile::findSection(const QString& section)
{
    return const_cast<Section*>(std::as_const(*this).findSection(section));
}

const IniFile::Entry* IniFile::findEntry(const QString& section, const QString& key) const
{
    // The returned entry points into the current contents; a later reload or change may move it.
    refreshIfChanged();
    const Section* s = findSection(section);
    if (!s) return nullptr;
    const qsizetype at = s->keyIndex.value(folded(key), -1);
    return at < 0 ? nullptr : &s->entries.at(at);
}

QString IniFile::readString(const QString& section, const QString& key, const QString& defaultValue) const
{
    const Entry* e = findEntry(section, key);
    const QString value = e ? decodeValue(e->value) : defaultValue;
    // The length limit applies to the default value too.
    return value.left(MaxStringLength);
}

int IniFile::readInteger(const QString& section, const QString& key, int defaultValue) const
{
    const Entry* e = findEntry(section, key);
    if (!e) return defaultValue;
    // An unreadable number such as "abc" gives the default.
    return parseInteger(decodeValue(e->value)).value_or(defaultValue);
}

std::optional<int> IniFile::parseInteger(const QString& stored)
{
    const QString text = stored.trimmed();
    bool ok = false;
    // "0xFFFFFFFF" gives -1; nine digits are refused. A sign is refused because toUInt would
    // accept one.
    if (text.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive)) {
        const QString digits = text.mid(2);
        // Hex digits only, at most 32 bits; the bit pattern is taken as a signed number.
        if (digits.isEmpty() || digits.size() > 8 || digits.front() == QChar('+') ||
            digits.front() == QChar('-'))
            return std::nullopt;
        const uint bits = digits.toUInt(&ok, 16);
        return ok ? std::optional<int>(static_cast<int>(bits)) : std::nullopt;
    }
    // A decimal number may have a sign; one out of int range fails and gives nullopt.
    const int value = text.toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

bool IniFile::readBool(const QString& section, const QString& key, bool defaultValue) const
{
    // Any non-zero integer is true; an unreadable value gives the default.
    return readInteger(section, key, defaultValue ? 1 : 0) != 0;
}

bool IniFile::sectionExists(const QString& section) const
{
    refreshIfChanged();
    return findSection(section) != nullptr;
}

bool IniFile::valueExists(const QString& section, const QString& key) const
{
    return findEntry(section, key) != nullptr;
}

QStringList IniFile::sections() const
{
    refreshIfChanged();
    QStringList names;
    for (const Section& s : m_sections)
        if (!s.name.isNull()) names.append(s.name);
    return names;
}

QStringList IniFile::keys(const QString& section) const
{
    refreshIfChanged();
    QStringList names;
    if (const Section* s = findSection(section))
        for (const Entry& e : s->entries)
            if (!e.key.isEmpty()) names.append(e.key);
    return names;
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value)
{
    refreshIfChanged();
    Section* s = findSection(section);
    if (!s) {
        // A null name is stored as an empty, non-null one, so the new section is written with a
        // header and is indexed.
        appendSection(section.isNull() ? QStringLiteral("") : section);
        s = &m_sections.last();
    }
    const QString stored = encodeValue(value);
    const QString foldedKey = folded(key);
    if (const qsizetype found = s->keyIndex.value(foldedKey, -1); found >= 0) {
        Entry& e = s->entries[found];
        // An unchanged value leaves m_dirty as it was, so flush may skip writing.
        if (e.value != stored) {
            e.value = stored;
            m_dirty = true;
        }
        return;
    }
    // A new key goes after the section's last key, before trailing blank lines and comments, so
    // the positions of the keys already indexed stay as they are.
    qsizetype at = s->entries.size();
    // Trailing raw entries (comments, blank lines) are stepped over so they stay at the section's
    // end.
    while (at > 0 && s->entries.at(at - 1).key.isEmpty())
        --at;
    s->entries.insert(at, Entry{key, stored, {}});
    if (!key.isEmpty()) s->keyIndex.insert(foldedKey, at);
    m_dirty = true;
}

void IniFile::writeInteger(const QString& section, const QString& key, int value)
{
    writeString(section, key, QString::number(value));
}

void IniFile::writeBool(const QString& section, const QString& key, bool value)
{
    writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void IniFile::eraseSection(const QString& section)
{
    refreshIfChanged();
    const QString name = folded(section);
    const auto removed =
        m_sections.removeIf([&](const Section& s) { return !s.name.isNull() && folded(s.name) == name; });
    if (removed > 0) {
        indexSections();
        m_dirty = true;
    }
}

void IniFile::deleteKey(const QString& section, const QString& key)
{
    refreshIfChanged();
    if (Section* s = findSection(section)) {
        const QString name = folded(key);
        // Every entry with that key is removed, duplicates included, and the section's keys are
        // indexed again.
        if (s->entries.removeIf([&](const Entry& e) { return !e.key.isEmpty() && folded(e.key) == name; }) >
            0) {
            indexKeys(*s);
            m_dirty = true;
        }
    }
}

QByteArray IniFile::serialize() const
{
    QString text;
    for (const Section& s : m_sections) {
        if (!s.name.isNull()) text += QChar('[') + s.name + QStringLiteral("]\n");
        for (const Entry& e : s.entries) {
            if (e.key.isEmpty())
                text += e.raw + QChar('\n');
            else
                text += e.key + QChar('=') + e.value + QChar('\n');
        }
    }
    return text.toUtf8();
}

bool IniFile::flush(QString* error)
{
    const QByteArray bytes = serialize();
    const Stamp stamp = currentStamp();
    // The refusal holds only while the file exists; once it is gone, writing cannot lose anything.
    if (!m_unreadable.isEmpty() && stamp.exists) {
        // Defaults written over settings that could not be read would lose them for good.
        if (error)
            *error = QStringLiteral("%1 cannot be read (%2); it is left as it is").arg(m_path, m_unreadable);
        return false;
    }
    // An existing file is skipped only when neither it nor the bytes changed since the last read
    // or write. A missing file is skipped only when there is nothing to write, so empty settings
    // create no file.
    const bool unchanged = stamp.exists ? (stamp == m_diskStamp && bytes == m_diskBytes) : bytes.isEmpty();
    if (unchanged) {
        m_dirty = false;
        constexpr QFileDevice::Permissions user =
            QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser;
        // Even when nothing is written, an existing file that others can read is set back to
        // owner-only; the user bits are masked out since Qt reports them alongside the owner bits.
        if (stamp.exists && (QFile::permissions(m_path) & ~user) != OwnerOnly)
            QFile::setPermissions(m_path, OwnerOnly);
        return true;
    }
    // The file carries the scrambled SIM PIN: owner only, from the first byte on.
    if (!writeFileAtomically(m_path, bytes, error, OwnerOnly)) return false;
    m_diskBytes = bytes;
    // The stamp is taken after the write, so the next read does not take this write for an outside
    // change.
    m_diskStamp = currentStamp();
    m_dirty = false;
    return true;
}
