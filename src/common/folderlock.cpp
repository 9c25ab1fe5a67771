#include "common/folderlock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// The folder's flock and the pid file beside it; released when the last FolderLock lets go.
struct FolderLock::Hold
{
    Hold(int fd, QString pidFile) : folderFd(fd), pidPath(std::move(pidFile)) {}
    ~Hold()
    {
        ::unlink(QFile::encodeName(pidPath).constData());
        ::close(folderFd); // closing the last descriptor releases the flock
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    int folderFd;
    QString pidPath;
};

namespace {

// The folders this process holds, by device and inode: every FolderLock of one folder shares one
// hold, so a second control in the same process is no second gateway (a second flock of this
// process on the folder would refuse it).
struct HeldFolders
{
    std::mutex mutex;
    QMap<std::pair<dev_t, ino_t>, std::weak_ptr<FolderLock::Hold>> holds;
};

HeldFolders& heldFolders()
{
    static HeldFolders held;
    return held;
}

// Writes "pid\nprogram\n" into the pid file; on a full disk the file is left empty (or not made),
// which only costs the pid in another process's refusal.
void writePidFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        // A link or anything else in its place is replaced; what cannot be is left without a pid.
        ::unlink(name.constData());
        fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return;
    }
    const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n' +
                            QCoreApplication::applicationName().toUtf8() + '\n';
    if (::write(fd, text.constData(), size_t(text.size())) != text.size()) {
        const int ignored = ::ftruncate(fd, 0);
        (void)ignored;
    }
    ::close(fd);
}

// The holder named in the pid file, when that process lives.
std::pair<qint64, QString> readPidFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QList<QByteArray> lines = file.read(4096).split('\n');
    bool ok = false;
    const qint64 pid = lines.value(0).trimmed().toLongLong(&ok);
    if (!ok || pid <= 0 || pid > 0x7fffffff) return {};
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return {};
    return {pid, QString::fromUtf8(lines.value(1).trimmed())};
}

} // namespace

FolderLock::FolderLock(const QString& folder)
{
    const QString absolute = QDir(folder).absolutePath();
    const QString shown = QDir::toNativeSeparators(absolute);
    const auto refuse = [&](const QString& why) {
        m_error = QStringLiteral("папка %1 не блокируется (%2): шлюз на ней не запускается").arg(shown, why);
    };
    const QByteArray path = QFile::encodeName(absolute);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st
    {
    };
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        refuse(QStringLiteral("ошибка файла блокировки"));
        return;
    }
    const auto key = std::pair{st.st_dev, st.st_ino};
    HeldFolders& held = heldFolders();
    std::lock_guard guard(held.mutex);
    if (std::shared_ptr<Hold> shared = held.holds.value(key).lock()) {
        ::close(fd);
        m_hold = std::move(shared);
        return;
    }
    // The gateway writes its files here: a folder it may not write in is refused as before.
    if (::access(path.constData(), W_OK) != 0) {
        const int why = errno;
        ::close(fd);
        refuse(why == EACCES || why == EPERM || why == EROFS ? QStringLiteral("нет прав на запись")
                                                             : QStringLiteral("ошибка файла блокировки"));
        return;
    }
    const QString pidPath = QDir(absolute).filePath(QString::fromLatin1(kFileName));
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        const int why = errno;
        ::close(fd);
        if (why != EWOULDBLOCK) {
            refuse(QStringLiteral("ошибка файла блокировки"));
            return;
        }
        const auto [pid, program] = readPidFile(pidPath);
        m_holderPid = pid;
        const QString holder = pid == 0           ? QString()
                               : program.isEmpty() ? QStringLiteral(" (pid %1)").arg(pid)
                                                   : QStringLiteral(" (pid %1, %2)").arg(pid).arg(program);
        m_error = QStringLiteral("папка %1 уже занята другим шлюзом%2: второй шлюз на ней не запускается")
                      .arg(shown, holder);
        return;
    }
    writePidFile(pidPath);
    auto hold = std::make_shared<Hold>(fd, pidPath);
    held.holds.insert(key, hold);
    m_hold = std::move(hold);
}

FolderLock::~FolderLock()
{
    if (!m_hold) return;
    HeldFolders& held = heldFolders();
    std::lock_guard guard(held.mutex);
    // The last holder of this process releases the folder.
    m_hold.reset();
}
