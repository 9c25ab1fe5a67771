#pragma once

#include <QString>

// Folder entries that survive a power cut: a folder made, or a file moved from one folder into
// another, is on disk with its entry once these return true (the folders that changed are synced).
namespace durable {

// Syncs the entries of folder (fsync on its descriptor). A file system that cannot sync a folder
// (EINVAL) has nothing more to offer and counts as synced.
bool syncFolder(const QString& folder, QString* error = nullptr);

// Makes folder and every missing folder above it, as QDir::mkpath does, and syncs the parent of
// each one made, the deepest first. A folder that is there already is left as it is.
bool makeFolder(const QString& folder, QString* error = nullptr);

// Renames from to to (as rename(2), which replaces a file at to), then syncs the folder it came into and, when another, the one it left. False
// with the reason when the rename or a sync failed; after a failed sync the file is at to.
bool moveFile(const QString& from, const QString& to, QString* error = nullptr);

// The call that syncs a folder (fsync on its descriptor); a test may put another in its place.
// Returns the one it replaces; nullptr puts fsync back.
using FolderSync = int (*)(int fd);
FolderSync setFolderSync(FolderSync sync);

} // namespace durable
