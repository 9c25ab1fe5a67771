#include "common/folderlock.h"

#include <QDir>
#include <QHash>
#include <QLockFile>

#include <mutex>

namespace {

// The folders this process holds: every FolderLock of a folder shares one lock file, so a second
// control in the same process is no second gateway.
struct HeldFolders
{
    std::mutex mutex;
    QHash<QString, std::weak_ptr<QLockFile>> locks;
};

HeldFolders& heldFolders()
{
    static HeldFolders held;
    return held;
}

} // namespace

FolderLock::FolderLock(const QString& folder)
{
    const QString path = QDir(QDir(folder).absolutePath()).filePath(QString::fromLatin1(kFileName));
    HeldFolders& held = heldFolders();
    std::lock_guard guard(held.mutex);
    if (std::shared_ptr<QLockFile> shared = held.locks.value(path).lock()) {
        m_lock = std::move(shared);
        return;
    }
    auto lock = std::make_shared<QLockFile>(path);
    // Only a holder that is gone makes the lock stale, however long a gateway runs.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        held.locks.insert(path, lock);
        m_lock = std::move(lock);
        return;
    }
    qint64 pid = 0;
    QString host;
    QString app;
    if (lock->error() == QLockFile::LockFailedError && lock->getLockInfo(&pid, &host, &app)) {
        m_holderPid = pid;
        const QString holder = app.isEmpty() ? QStringLiteral("pid %1").arg(pid)
                                             : QStringLiteral("pid %1, %2").arg(pid).arg(app);
        m_error = QStringLiteral("папка %1 уже занята другим шлюзом (%2): второй шлюз на ней не запускается")
                      .arg(QDir::toNativeSeparators(QDir(folder).absolutePath()), holder);
    } else {
        m_error =
            QStringLiteral("папка %1 не блокируется (%2): шлюз на ней не запускается")
                .arg(QDir::toNativeSeparators(QDir(folder).absolutePath()),
                     lock->error() == QLockFile::PermissionError ? QStringLiteral("нет прав на запись")
                                                                 : QStringLiteral("ошибка файла блокировки"));
    }
}

FolderLock::~FolderLock()
{
    if (!m_lock) return;
    HeldFolders& held = heldFolders();
    std::lock_guard guard(held.mutex);
    // The last holder of this process releases the file.
    m_lock.reset();
}
