// Folders made and files moved between folders: the folders whose entries changed are synced.
#include "common/durablefolder.h"
#include "support/foldersyncs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

namespace {

// Installed by failuresAreReported through setFolderSync. It ignores the descriptor it is given,
// sets errno to EIO and returns -1 on every call, so the resulting error text can be matched
// against strerror(EIO).
int failingSync(int)
{
    errno = EIO;
    return -1;
}

// Creates the file, or truncates an existing one, and returns true only when opening for writing
// succeeded. The file is closed when f goes out of scope.
bool touch(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly);
}

} // namespace

class TestDurableFolder : public QObject
{
    Q_OBJECT

private slots:
    // Runs after each test function, so the failing hook that failuresAreReported installs does
    // not reach the tests that follow it.
    void cleanup() { durable::setFolderSync(nullptr); }

    // Each row makes the folder made, with the folder existing already present, and lists the
    // folders, relative to the temporary folder, that FolderSyncs must report. For example,
    // "a/b/c" made from nothing expects a/b, a and ".", which are the parents of the three new
    // folders, deepest first. "." names the temporary folder itself, and a folder that is already
    // there expects nothing.
    void madeFoldersHaveTheirParentsSynced_data()
    {
        QTest::addColumn<QString>("made");
        QTest::addColumn<QString>("existing");
        QTest::addColumn<QStringList>("synced");
        QTest::newRow("one folder") << "outbox"
                                    << "" << QStringList{"."};
        QTest::newRow("a folder in a new folder") << "outbox/sent"
                                                  << "" << QStringList{"outbox", "."};
        QTest::newRow("three deep") << "a/b/c"
                                    << "" << QStringList{"a/b", "a", "."};
        QTest::newRow("below one that is there") << "outbox/sent"
                                                 << "outbox" << QStringList{"outbox"};
        QTest::newRow("already there") << "outbox"
                                       << "outbox" << QStringList{};
        QTest::newRow("a trailing slash") << "outbox/"
                                          << "" << QStringList{"."};
    }
    void madeFoldersHaveTheirParentsSynced()
    {
        QFETCH(QString, made);
        QFETCH(QString, existing);
        QFETCH(QStringList, synced);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The existing folder is made with QDir::mkpath rather than durable::makeFolder, and
        // before syncs is constructed.
        if (!existing.isEmpty()) QVERIFY(QDir(dir.path()).mkpath(existing));
        FolderSyncs syncs;
        QString error;
        QVERIFY2(durable::makeFolder(dir.filePath(made), &error), qPrintable(error));
        QVERIFY(QFileInfo(dir.filePath(made)).isDir());
        // below is given the temporary folder as its root, which is why the expected entries can
        // be relative paths.
        QCOMPARE(syncs.below(dir.path()), synced);
    }

    // A plain file already sits where the folder should go, so makeFolder must fail and name that
    // path in its error.
    void aFileInTheWayIsNoFolder()
    {
        QTemporaryDir dir;
        QVERIFY(touch(dir.filePath(QStringLiteral("outbox"))));
        QString error;
        QVERIFY(!durable::makeFolder(dir.filePath(QStringLiteral("outbox")), &error));
        QVERIFY2(error.contains(QStringLiteral("outbox")), qPrintable(error));
    }

    // Moving into outbox/sent expects both outbox/sent and outbox to be synced. A rename within
    // outbox expects that folder once, because source and destination share it.
    void moveSyncsBothFolders_data()
    {
        QTest::addColumn<QString>("to");
        QTest::addColumn<QStringList>("synced");
        QTest::newRow("into a subfolder") << "outbox/sent/m.sms" << QStringList{"outbox/sent", "outbox"};
        QTest::newRow("within the folder") << "outbox/m.sms.old" << QStringList{"outbox"};
    }
    void moveSyncsBothFolders()
    {
        QFETCH(QString, to);
        QFETCH(QStringList, synced);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("outbox/sent")));
        const QString from = dir.filePath(QStringLiteral("outbox/m.sms"));
        QVERIFY(touch(from));
        FolderSyncs syncs;
        QString error;
        QVERIFY2(durable::moveFile(from, dir.filePath(to), &error), qPrintable(error));
        QVERIFY(!QFile::exists(from));
        QVERIFY(QFile::exists(dir.filePath(to)));
        QCOMPARE(syncs.below(dir.path()), synced);
    }

    // Three checks run in order. First a missing source, then a sync that fails while a folder is
    // made, then a move into that folder. The hook stays installed until cleanup.
    void failuresAreReported()
    {
        QTemporaryDir dir;
        QString error;
        QVERIFY(!durable::moveFile(dir.filePath(QStringLiteral("missing")), dir.filePath(QStringLiteral("x")),
                                   &error));
        QVERIFY2(error.contains(QStringLiteral("missing")), qPrintable(error));
        durable::setFolderSync(failingSync);
        // With every sync failing, makeFolder returns false, and its error must contain the
        // system's text for EIO.
        QVERIFY(!durable::makeFolder(dir.filePath(QStringLiteral("new")), &error));
        QVERIFY2(error.contains(QString::fromLocal8Bit(strerror(EIO))), qPrintable(error));
        QVERIFY(touch(dir.filePath(QStringLiteral("f"))));
        // The folder "new" was made even though makeFolder reported failure, so the rename
        // succeeds. moveFile still returns false, and the file is found at its new path.
        QVERIFY(!durable::moveFile(dir.filePath(QStringLiteral("f")), dir.filePath(QStringLiteral("new/f")),
                                   &error));
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("new/f")))); // moved, not yet known to be on disk
    }
};

QTEST_GUILESS_MAIN(TestDurableFolder)
#include "tst_durablefolder.moc"
