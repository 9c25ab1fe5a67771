#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// A settings file with the semantics of the Windows profile functions: case-insensitive sections and
// keys kept in file order, lenient readers with defaults, and an owner-only file replaced atomically.
class IniFile final
{
public:
    static constexpr int MaxStringLength = 2047;

    explicit IniFile(QString path);
    // A settings text that belongs to no file (flush() has nowhere to write it).
    static IniFile fromBytes(const QByteArray& bytes);

    const QString& path() const { return m_path; }

    // Missing section or key gives the default. Values longer than MaxStringLength are cut.
    QString readString(const QString& section, const QString& key, const QString& defaultValue) const;
    // Decimal, or hexadecimal after "0x"/"0X"; anything else (and an out-of-range number) gives the default.
    int readInteger(const QString& section, const QString& key, int defaultValue) const;
    // True for any non-zero integer.
    bool readBool(const QString& section, const QString& key, bool defaultValue) const;
    // A value text as readInteger takes it; nothing when it is no number.
    static std::optional<int> parseInteger(const QString& text);

    bool sectionExists(const QString& section) const;
    bool valueExists(const QString& section, const QString& key) const;
    QStringList sections() const;
    QStringList keys(const QString& section) const;

    // Writes go to memory; flush() puts them on disk. A line break cannot live in a profile value and
    // is stored as a blank.
    void writeString(const QString& section, const QString& key, const QString& value);
    void writeInteger(const QString& section, const QString& key, int value);
    void writeBool(const QString& section, const QString& key, bool value);
    void eraseSection(const QString& section);
    void deleteKey(const QString& section, const QString& key);

    // Writes the file when its content differs from what is on disk (atomic replace, mode 0600).
    // Returns false with the reason in error when the file cannot be written.
    bool flush(QString* error = nullptr);
    // Re-reads the file, dropping writes not yet flushed.
    void reload();

    // The file text as it would be written now.
    QByteArray serialize() const;

private:
    struct Entry
    {
        QString key; // empty for a comment or blank line kept verbatim in raw
        QString value;
        QString raw;
    };
    struct Section
    {
        QString name; // the lines before the first section have a null name
        QList<Entry> entries;
        QHash<QString, qsizetype> keyIndex; // folded key -> position of its first entry
    };
    struct Stamp
    {
        bool exists = false;
        qint64 size = 0;
        qint64 modifiedNs = 0;
        quint64 inode = 0; // a file replaced by rename is a new inode
        bool operator==(const Stamp&) const = default;
    };

    Stamp currentStamp() const;
    void refreshIfChanged() const;
    void parse(const QByteArray& bytes);
    const Section* findSection(const QString& section) const;
    Section* findSection(const QString& section);
    const Entry* findEntry(const QString& section, const QString& key) const;
    void appendSection(const QString& name);
    static void indexKeys(Section& section);
    void indexSections();

    QString m_path;
    QByteArray m_nativePath;
    QList<Section> m_sections;
    QHash<QString, qsizetype> m_sectionIndex; // folded name -> position of the first section so named
    QByteArray m_diskBytes;                   // the content as last read from or written to disk
    Stamp m_diskStamp;
    bool m_dirty = false;
    // The file is there but could not be read: a save must not replace what it holds.
    QString m_unreadable;
};
