#pragma once

#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A small file system of its own (a tmpfs, which needs root) mounted on a folder, that a test fills
// to the last byte and frees again; unmounted when it goes.
class FullDisk final
{
public:
    explicit FullDisk(QString folder) : m_folder(std::move(folder)) {}
    ~FullDisk()
    {
        if (m_mounted) ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    // Mounts the file system; false with the reason (to skip the test) when that is not possible.
    bool mount(QString* why)
    {
        if (::geteuid() != 0) {
            *why = QStringLiteral("a small full disk is a tmpfs mounted by the test, which needs root");
            return false;
        }
        if (!QDir().mkpath(m_folder)) {
            *why = QStringLiteral("%1 cannot be made").arg(m_folder);
            return false;
        }
        if (::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", 0, "size=64k,mode=0700") !=
            0) {
            *why = QStringLiteral("mounting a tmpfs was refused: %1")
                       .arg(QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        m_mounted = true;
        return true;
    }

    // Takes every free block; true when the file system is full.
    bool fill()
    {
        const int fd =
            ::open(QFile::encodeName(fillerPath()).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        const QByteArray block(4096, 'f');
        while (::write(fd, block.constData(), size_t(block.size())) > 0) {
        }
        while (::write(fd, "f", 1) > 0) {
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        return full;
    }

    // Gives the space back.
    bool free() { return QFile::remove(fillerPath()); }

private:
    QString fillerPath() const { return m_folder + QStringLiteral("/filler"); }

    QString m_folder;
    bool m_mounted = false;
};
