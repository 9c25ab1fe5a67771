#pragma once

#include <QString>

#include <memory>

class QLockFile;

// Keeps one gateway process per folder: a lock file in the folder, held while any FolderLock of
// this process holds that folder. Another process on the same folder is refused with the holder's
// pid; a lock left by a process that died is taken over.
class FolderLock final
{
public:
    static constexpr const char* kFileName = "gateway.lock";

    explicit FolderLock(const QString& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool isLocked() const { return m_lock != nullptr; }
    // Why the folder was refused (the holder's pid named), empty when locked.
    QString error() const { return m_error; }
    // The pid of the process holding the folder when refused, else 0.
    qint64 holderPid() const { return m_holderPid; }

private:
    std::shared_ptr<QLockFile> m_lock;
    QString m_error;
    qint64 m_holderPid = 0;
};
