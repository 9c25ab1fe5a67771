/*
 * Makes folder changes durable by syncing folder descriptors after each change. syncFolder is the
 * common step; makeFolder and moveFile call it on every folder whose entries they changed. The
 * sync call goes through a swappable function pointer, which setFolderSync replaces.
 */
#include "common/durablefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace durable {

namespace {

// fsync unless a test has swapped it through setFolderSync.
FolderSync g_folderSync = ::fsync;

QString reasonText(const QString& path, int error)
{
    return QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(strerror(error)));
}

} // namespace

FolderSync setFolderSync(FolderSync sync)
{
    const FolderSync previous = g_folderSync;
    g_folderSync = sync ? sync : ::fsync;
    return previous;
}

bool syncFolder(const QString& folder, QString* error)
{
    const QByteArray name = QFile::encodeName(folder);
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed open keeps its errno. A failed sync overrides it unless the error is EINVAL, and
    // the descriptor is always closed.
    int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
        if (g_folderSync(fd) != 0 && errno != EINVAL) failure = errno;
        ::close(fd);
    }
    if (failure == 0) return true;
    if (error) *error = reasonText(folder, failure);
    return false;
}

bool makeFolder(const QString& folder, QString* error)
{
    // The folders about to be made, the deepest first.
    QStringList missing;
    // Walks up until it meets a path that exists. With /a present, making /a/b/c collects /a/b/c
    // and then /a/b. The root is its own parent, which ends the walk.
    for (QString path = QDir::cleanPath(QDir(folder).absolutePath()); !QFileInfo::exists(path);) {
        missing.append(path);
        const QString parent = QFileInfo(path).path();
        if (parent == path) break;
        path = parent;
    }
    if (missing.isEmpty()) {
        if (QFileInfo(folder).isDir()) return true;
        // Nothing is missing, yet the path is not a folder, so something else is in the way.
        if (error) *error = reasonText(folder, ENOTDIR);
        return false;
    }
    if (!QDir().mkpath(folder)) {
        if (error) *error = QStringLiteral("%1: папка не создана").arg(folder);
        return false;
    }
    for (const QString& made : std::as_const(missing)) {
        // Each folder made is synced through its parent, deepest first: /a/b for /a/b/c, then /a
        // for /a/b.
        if (!syncFolder(QFileInfo(made).path(), error)) return false;
    }
    return true;
}

bool moveFile(const QString& from, const QString& to, QString* error)
{
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        if (error) *error = reasonText(from, errno);
        return false;
    }
    // Where the file is to be found after a cut first, then where it is to be gone.
    const QString into = QFileInfo(to).absolutePath();
    const QString left = QFileInfo(from).absolutePath();
    if (!syncFolder(into, error)) return false;
    // A rename within one folder syncs that folder only once.
    return left == into || syncFolder(left, error);
}

} // namespace durable
