#include "common/atomicfile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

FolderSync g_folderSync = ::fsync;

// Puts the folder's entries (the rename just made) on disk. A file system that cannot sync a
// folder (EINVAL) has nothing more to offer.
bool syncFolder(const QString& path, QString* error)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (g_folderSync(fd) != 0 && errno != EINVAL) failure = errno;
        ::close(fd);
    }
    if (failure == 0) return true;
    if (error)
        *error = QStringLiteral("%1: %2").arg(QFile::decodeName(folder),
                                              QString::fromLocal8Bit(strerror(failure)));
    return false;
}

} // namespace

FolderSync setFolderSync(FolderSync sync)
{
    const FolderSync previous = g_folderSync;
    g_folderSync = sync ? sync : ::fsync;
    return previous;
}

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error,
                         QFileDevice::Permissions perms)
{
    QSaveFile file(path);
    const auto fail = [&] {
        if (error) *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    };
    if (!file.open(QIODevice::WriteOnly)) return fail();
    if (perms) file.setPermissions(perms);
    // commit() renames the temporary file even when flushing its last buffer fails (Qt 6.4), which
    // on a full disk puts a short file in place of the old one: every byte must be out before.
    if (file.write(bytes) != bytes.size() || !file.flush()) return fail();
    if (!file.commit()) return fail();
    // Until the folder is synced, a power cut may undo the rename.
    return syncFolder(path, error);
}
