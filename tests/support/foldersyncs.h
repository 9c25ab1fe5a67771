/*
 * Test helper that records folder syncs. While an instance lives, it installs its static sync as
 * the durable folder sync hook and records each synced folder by resolving the descriptor through
 * /proc/self/fd. It restores the previous hook when destroyed. Only one instance can be current,
 * through s_current.
 */
#pragma once

#include "common/durablefolder.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <unistd.h>

// Records the folders synced while it lives (their clean absolute paths, in order), and syncs them.
class FolderSyncs final
{
public:
    FolderSyncs()
    {
        // The instance is set before the hook is installed, so no sync is missed.
        s_current = this;
        m_previous = durable::setFolderSync(&FolderSyncs::sync);
    }
    ~FolderSyncs()
    {
        durable::setFolderSync(m_previous);
        s_current = nullptr;
    }
    FolderSyncs(const FolderSyncs&) = delete;
    FolderSyncs& operator=(const FolderSyncs&) = delete;

    const QStringList& folders() const { return m_folders; }
    void clear() { m_folders.clear(); }
    // The folders synced, relative to base ("." for base itself).
    QStringList below(const QString& base) const
    {
        QStringList out;
        // canonicalPath resolves links the way /proc paths do; a base folder that equals the
        // synced folder gives an empty relative path, reported as ".".
        const QDir root(QDir(base).canonicalPath());
        for (const QString& f : m_folders) {
            const QString relative = root.relativeFilePath(f);
            out << (relative.isEmpty() ? QStringLiteral(".") : relative);
        }
        return out;
    }

private:
    static int sync(int fd)
    {
        // Paths are recorded only while an instance is current; the fsync still runs either way.
        if (s_current)
            s_current->m_folders << QDir::cleanPath(
                QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd)));
        // The real fsync result is returned, so callers still see failures.
        return ::fsync(fd);
    }

    static inline FolderSyncs* s_current = nullptr;
    durable::FolderSync m_previous = nullptr;
    QStringList m_folders;
};
