#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

// Replaces the file at path with bytes in one step: readers see the old content or the new one,
// and a write that fails (a full disk included) leaves the old file as it was. The new file gets
// perms, from its first byte on, when they are given. Returns false with the reason in error.
bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error,
                         QFileDevice::Permissions perms = {});
