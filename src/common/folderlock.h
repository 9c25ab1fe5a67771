#pragma once

#include <QString>

#include <memory>

// Keeps one gateway process per folder: an flock on the folder itself, which needs no free space,
// held while any FolderLock of this process holds that folder. The holder's pid goes into a lock
// file where there is room, so that another process refused can name it; the file never decides
// who holds the folder, so an empty or stale one stops nothing, and a holder that died holds nothing.
class FolderLock final
{
public:
    static constexpr const char* kFileName = "gateway.lock";

    explicit FolderLock(const QString& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool isLocked() const { return m_hold != nullptr; }
    // Why the folder was refused (the holder's pid named when it is known), empty when locked.
    QString error() const { return m_error; }
    // The pid of the process holding the folder when refused and known, else 0.
    qint64 holderPid() const { return m_holderPid; }

    struct Hold;

private:
    std::shared_ptr<Hold> m_hold;
    QString m_error;
    qint64 m_holderPid = 0;
};
