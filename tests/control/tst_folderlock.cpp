// The folder lock: another process holding the folder refuses it, whatever the lock file holds
// nothing else does, and a full disk locks all the same.
#include "common/folderlock.h"
#include "support/fulldisk.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

namespace {

// Each value is one state the lock file can be left in before a FolderLock is taken.
// lockFileDecidesNothing prepares one of them per row.
enum class LockFile { Empty, Garbage, DeadPid, LivingStranger, Folder, Link };

// Returns a placeholder instead of an empty array when the file cannot be opened, so a failed
// comparison shows that it could not be read.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Returns true only when the file opened and every byte was written. Truncate drops any longer
// content left from before.
bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The pid of a process that has ended.
qint64 deadPid()
{
    // Runs "true" and waits for it to exit, so the returned pid belongs to a process that has
    // ended. It returns 0 when the program could not start, which lockFileDecidesNothing checks
    // with pid > 0.
    QProcess p;
    p.start(QStringLiteral("true"), {});
    if (!p.waitForStarted()) return 0;
    const qint64 pid = p.processId();
    p.waitForFinished();
    return pid;
}

// Another process holding the folder as a gateway does: an flock on the folder, with its pid in the
// lock file when the test writes it there.
class OtherHolder final
{
public:
    // Runs flock on the folder with --nonblock, so flock exits at once, printing no "locked", when
    // the folder is already held. With --no-fork, the shell takes flock's place and exec makes
    // sleep hold the lock, so pid() names the holder. Returns false when nothing arrives within 30
    // s or the output does not start with "locked".
    bool start(const QString& folder)
    {
        // flock's error messages go to the test's own stderr, while standard output stays readable
        // for the "locked" line.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("flock"),
                        {QStringLiteral("--nonblock"), QStringLiteral("--no-fork"), folder, QStringLiteral("-c"),
                         QStringLiteral("echo locked; exec sleep 600")});
        return m_process.waitForReadyRead(30000) && m_process.readAll().startsWith("locked");
    }
    qint64 pid() const { return m_process.processId(); }
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // A holder that is still running is killed on destruction, so its lock is released even when a
    // failed QVERIFY returns early.
    ~OtherHolder()
    {
        if (m_process.state() != QProcess::NotRunning) kill();
    }

private:
    QProcess m_process;
};

} // namespace

class TestFolderLock : public QObject
{
    Q_OBJECT

private slots:
    // Whatever is left at the lock file's path, the lock must be taken. After the first lock's
    // scope ends, a second FolderLock must take it again.
    void lockFileDecidesNothing_data()
    {
        QTest::addColumn<LockFile>("kind");
        QTest::newRow("empty, as a power cut leaves it") << LockFile::Empty;
        QTest::newRow("garbage") << LockFile::Garbage;
        QTest::newRow("the pid of a process that died") << LockFile::DeadPid;
        QTest::newRow("the pid of a living process that holds nothing") << LockFile::LivingStranger;
        QTest::newRow("a folder in its place") << LockFile::Folder;
        QTest::newRow("a link to another file") << LockFile::Link;
    }
    void lockFileDecidesNothing()
    {
        QFETCH(LockFile, kind);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QString::fromLatin1(FolderLock::kFileName));
        const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
        // Each case puts something different at FolderLock::kFileName before the lock is taken.
        switch (kind) {
        case LockFile::Empty:
            QVERIFY(writeBytes(path, {}));
            break;
        case LockFile::Garbage:
            QVERIFY(writeBytes(path, "\x01\x02not a pid\n"));
            break;
        case LockFile::DeadPid: {
            const qint64 pid = deadPid();
            QVERIFY(pid > 0);
            QVERIFY(writeBytes(path, QByteArray::number(pid) + "\ngateway-service\n"));
            break;
        }
        case LockFile::LivingStranger:
            // Pid 1 belongs to a living process that holds no lock on this folder.
            QVERIFY(writeBytes(path, "1\ninit\n"));
            break;
        case LockFile::Folder:
            QVERIFY(QDir().mkpath(path));
            break;
        case LockFile::Link:
            QVERIFY(writeBytes(elsewhere, "keep me"));
            // The lock file's path becomes a symbolic link to elsewhere. After locking, the path
            // must no longer be a link, and elsewhere must still hold "keep me".
            QVERIFY(QFile::link(elsewhere, path));
            break;
        }
        {
            FolderLock lock(dir.path());
            QVERIFY2(lock.isLocked(), qPrintable(lock.error()));
            // A folder in the lock file's place is left as it is. For every other kind, the file
            // must start with this process's pid and a newline.
            if (kind == LockFile::Folder) {
                QVERIFY(QFileInfo(path).isDir());
            } else {
                QVERIFY(!QFileInfo(path).isSymLink());
                QVERIFY(fileBytes(path).startsWith(QByteArray::number(qint64(::getpid())) + '\n'));
            }
            if (kind == LockFile::Link) QCOMPARE(fileBytes(elsewhere), QByteArray("keep me"));
        }
        FolderLock again(dir.path());
        QVERIFY2(again.isLocked(), qPrintable(again.error()));
    }

    // While flock holds the folder, FolderLock must refuse. It names the holder when the lock file
    // carries its pid and names nobody when the file is empty. Once the holder dies, it must
    // succeed.
    void refusedWhileAnotherProcessHolds()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QString::fromLatin1(FolderLock::kFileName));
        OtherHolder other;
        QVERIFY(other.start(dir.path()));
        {
            // The pid it wrote is named.
            QVERIFY(writeBytes(path, QByteArray::number(other.pid()) + "\ngateway-service\n"));
            FolderLock lock(dir.path());
            QVERIFY(!lock.isLocked());
            // holderPid and the error text are taken from the pid line and name line the test
            // wrote into the lock file.
            QCOMPARE(lock.holderPid(), other.pid());
            QVERIFY2(lock.error().contains(QStringLiteral("(pid %1, gateway-service)").arg(other.pid())),
                     qPrintable(lock.error()));
            QVERIFY(QFile::exists(path)); // a refused process leaves the holder's file alone
        }
        {
            // No room for its pid: refused all the same, naming no one.
            QVERIFY(writeBytes(path, {}));
            FolderLock lock(dir.path());
            QVERIFY(!lock.isLocked());
            // With an empty lock file, holderPid is 0.
            QCOMPARE(lock.holderPid(), 0);
            QVERIFY2(lock.error().contains(QStringLiteral("уже занята другим шлюзом: второй шлюз")),
                     qPrintable(lock.error()));
        }
        // The lock goes with its process.
        other.kill();
        // Killing the holder released its flock, so this lock is taken.
        FolderLock lock(dir.path());
        QVERIFY2(lock.isLocked(), qPrintable(lock.error()));
    }

    void fullDiskLocksAllTheSame_data()
    {
        QTest::addColumn<bool>("staleFile");
        QTest::newRow("no lock file") << false;
        QTest::newRow("a stale lock file") << true;
    }
    // The test is skipped, with FullDisk's reason, where no full disk can be mounted. With the
    // disk filled, the lock must still be taken, both with no lock file and with one naming a dead
    // pid.
    void fullDiskLocksAllTheSame()
    {
        QFETCH(bool, staleFile);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        FullDisk disk(dir.path());
        QString why;
        if (!disk.mount(&why)) QSKIP(qPrintable(why));
        const QString path = dir.filePath(QString::fromLatin1(FolderLock::kFileName));
        if (staleFile) QVERIFY(writeBytes(path, QByteArray::number(deadPid()) + "\ngateway-service\n"));
        QVERIFY(disk.fill());
        FolderLock lock(dir.path());
        QVERIFY2(lock.isLocked(), qPrintable(lock.error()));
        // A pid that is not the holder's is never left behind.
        if (QFile::exists(path)) {
            // An empty file is accepted, since there may be no room to write the pid. Any content
            // that is present must begin with this process's pid.
            const QByteArray held = fileBytes(path);
            QVERIFY2(held.isEmpty() || held.startsWith(QByteArray::number(qint64(::getpid())) + '\n'),
                     held.constData());
        }
        // A second process is still refused.
        OtherHolder other;
        // Because this process holds the lock, flock --nonblock fails and start returns false.
        QVERIFY(!other.start(dir.path()));
    }
};

QTEST_GUILESS_MAIN(TestFolderLock)
#include "tst_folderlock.moc"
