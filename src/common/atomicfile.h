#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

// Replaces the file at path with bytes in one step: readers see the old content or the new one,
// and a write that fails (a full disk included) leaves the old file as it was. The new file gets
// perms, from its first byte on, when they are given. The folder is synced after the rename, so
// the new file survives a power cut. Returns false with the reason in error; when only the folder
// sync failed, the new content is in place but not yet known to be on disk.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error,
                         QFileDevice::Permissions perms = {});
