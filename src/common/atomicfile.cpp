#include "common/atomicfile.h"

#include "common/durablefolder.h"

#include <QFileInfo>
#include <QSaveFile>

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
    return durable::syncFolder(QFileInfo(path).absolutePath(), error);
}
