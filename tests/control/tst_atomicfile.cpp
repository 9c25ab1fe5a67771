// Files replaced whole (settings, channel list, alarm pictures) on a disk that runs full.
#include "alarm/jpegwriter.h"
#include "common/atomicfile.h"
#include "common/durablefolder.h"
#include "settings/channelfile.h"
#include "settings/inifile.h"
#include "support/fulldisk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class Writer { Settings, ChannelList, Picture };

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    // An unreadable file gives a marker value, so comparisons against real content fail instead of
    // matching an empty array.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Each row holds an item name, five column strings and -1, and the large save uses 120 rows.
ChannelListState channelsWithRows(int rows)
{
    ChannelListState s;
    for (int i = 0; i < rows; ++i)
        s.rows.append({QStringLiteral("Plant.Area.Item%1").arg(i),
                       {QStringLiteral("12,5"), QStringLiteral("-"), QStringLiteral("-100"),
                        QStringLiteral("100"), QStringLiteral("Alarm text %1").arg(i)},
                       -1});
    return s;
}

// Saves with the writer under test; small content for the first save, about 8 KiB (less than the
// file's write buffer, so nothing reaches the disk before the commit) for the second.
bool save(Writer writer, const QString& path, bool large, QString& error)
{
    switch (writer) {
    case Writer::Settings: {
        IniFile ini(path);
        // The large save writes 400 keys into section CHN, the small save one key.
        for (int i = 0; i < (large ? 400 : 1); ++i)
            ini.writeString(QStringLiteral("CHN"), QString::number(i), QStringLiteral("value"));
        return ini.flush(&error);
    }
    case Writer::ChannelList:
        return channelfile::write(path, channelsWithRows(large ? 120 : 1), &error);
    case Writer::Picture: {
        const AlarmResult r = WriteJpegData(QByteArray(large ? 8000 : 100, 'j'), path);
        // reason is copied into error whether or not the write succeeded.
        error = r.reason;
        return r.ok;
    }
    }
    return false;
}

// What the folder sync saw: the folder it was given and the saved file's bytes at that moment.
struct FolderSyncSeen
{
    int calls = 0;
    ino_t folder = 0;
    QByteArray fileBytes;
    QString file;
};
// Global because the sync hook is a plain function taking only a descriptor, with no way to pass
// context.
FolderSyncSeen g_seen;

// Notes the inode only when the descriptor is a directory. It reads the saved file at sync time so
// the test can see which content is in place when the folder is synced, then performs a real
// fsync.
int recordingSync(int fd)
{
    ++g_seen.calls;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) g_seen.folder = st.st_ino;
    g_seen.fileBytes = fileBytes(g_seen.file);
    return ::fsync(fd);
}

int failingSync(int)
{
    // Simulates the folder sync failing with EIO. Each writer must report this with the folder
    // path and the strerror text.
    errno = EIO;
    return -1;
}

ino_t inodeOf(const QString& path)
{
    struct stat st
    {
    };
    // Returns 0 when the path cannot be stat'ed.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

class TestAtomicFile : public QObject
{
    Q_OBJECT

private slots:
    // Clears the hook after every test so a recording or failing hook does not affect the next
    // one.
    void cleanup() { durable::setFolderSync(nullptr); }

    void folderIsSyncedAfterTheRename()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        g_seen = {};
        g_seen.file = dir.filePath(QStringLiteral("saved"));
        durable::setFolderSync(recordingSync);
        QString error;
        QVERIFY2(writeFileAtomically(g_seen.file, "old", &error), qPrintable(error));
        QVERIFY2(writeFileAtomically(g_seen.file, "new", &error), qPrintable(error));
        // One folder sync per save. The bytes seen at the second sync being "new" show the rename
        // came before the folder sync.
        QCOMPARE(g_seen.calls, 2);
        QCOMPARE(g_seen.folder, inodeOf(dir.path()));
        QCOMPARE(g_seen.fileBytes, QByteArray("new"));
        QCOMPARE(fileBytes(g_seen.file), QByteArray("new"));
    }

    void folderSyncFailureIsReported_data()
    {
        QTest::addColumn<Writer>("writer");
        QTest::newRow("settings file") << Writer::Settings;
        QTest::newRow("channel file") << Writer::ChannelList;
        QTest::newRow("alarm picture") << Writer::Picture;
    }
    void folderSyncFailureIsReported()
    {
        QFETCH(Writer, writer);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        durable::setFolderSync(failingSync);
        QString error;
        QVERIFY(!save(writer, dir.filePath(QStringLiteral("saved")), false, error));
        QVERIFY2(error.contains(dir.path()), qPrintable(error));
        QVERIFY2(error.contains(QString::fromLocal8Bit(strerror(EIO))), qPrintable(error));
    }

    void fullDiskKeepsTheOldFile_data()
    {
        QTest::addColumn<Writer>("writer");
        QTest::newRow("settings file") << Writer::Settings;
        QTest::newRow("channel file") << Writer::ChannelList;
        QTest::newRow("alarm picture") << Writer::Picture;
    }
    void fullDiskKeepsTheOldFile()
    {
        QFETCH(Writer, writer);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        FullDisk disk(dir.path());
        QString why;
        // Skipped, with the reason, where the full disk cannot be mounted.
        if (!disk.mount(&why)) QSKIP(qPrintable(why));

        const QString path = dir.filePath(QStringLiteral("saved"));
        QString error;
        QVERIFY2(save(writer, path, false, error), qPrintable(error));
        const QByteArray old = fileBytes(path);
        QVERIFY(!old.isEmpty());
        QVERIFY(disk.fill());

        // The second save's content fits the write buffer, so the failure can only surface at
        // commit, after the disk is full.
        QVERIFY(!save(writer, path, true, error));
        QVERIFY2(error.contains(QStringLiteral("saved")), qPrintable(error));
        QCOMPARE(fileBytes(path), old);
        // Hidden files are listed too, so any leftover temporary file, dot-named or not, would
        // show up beside filler and saved.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({QStringLiteral("filler"), QStringLiteral("saved")}));
    }
};

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomicfile.moc"
