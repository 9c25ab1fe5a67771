/*
 * Turns control records into JSON and back, and keeps them as one file per class id under a
 * per-user folder. add makes the folder and writes the record atomically. remove deletes the
 * record and prunes the folders it leaves empty. The lookups read records back through fromJson,
 * so a file lacking a class id, a module path or a misc status is never returned.
 */
#include "automation/registry.h"

#include "common/atomicfile.h"
#include "common/durablefolder.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

QByteArray ControlRecord::toJson() const
{
    QJsonObject o;
    o.insert(QLatin1String("classId"), classId.toString(QUuid::WithBraces).toUpper());
    o.insert(QLatin1String("progId"), progId);
    o.insert(QLatin1String("module"), modulePath);
    o.insert(QLatin1String("threadingModel"), threadingModel);
    // Written as upper-case hex with a 0x prefix, e.g. 255 becomes "0xFF", which is what
    // fromJson's base-0 parse reads back.
    o.insert(QLatin1String("miscStatus"), QStringLiteral("0x") + QString::number(miscStatus, 16).toUpper());
    o.insert(QLatin1String("typeLibrary"), typeLibraryId.toString(QUuid::WithBraces).toUpper());
    o.insert(QLatin1String("typeLibraryVersion"), typeLibraryVersion);
    o.insert(QLatin1String("control"), control);
    o.insert(QLatin1String("toolboxBitmap"), toolboxBitmap);
    return QJsonDocument(o).toJson();
}

std::optional<ControlRecord> ControlRecord::fromJson(const QByteArray& json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    ControlRecord r;
    r.classId = QUuid::fromString(o.value(QLatin1String("classId")).toString());
    r.progId = o.value(QLatin1String("progId")).toString();
    r.modulePath = o.value(QLatin1String("module")).toString();
    r.threadingModel = o.value(QLatin1String("threadingModel")).toString();
    bool ok = false;
    // Base 0 takes the 0x prefix as hex, so "0xFF" gives 255. A missing or non-numeric value
    // leaves ok false, and the record is refused below.
    r.miscStatus = o.value(QLatin1String("miscStatus")).toString().toUInt(&ok, 0);
    r.typeLibraryId = QUuid::fromString(o.value(QLatin1String("typeLibrary")).toString());
    r.typeLibraryVersion = o.value(QLatin1String("typeLibraryVersion")).toString();
    r.control = o.value(QLatin1String("control")).toBool();
    r.toolboxBitmap = o.value(QLatin1String("toolboxBitmap")).toString();
    // Only these three are required; the other fields may be empty or false.
    if (r.classId.isNull() || r.modulePath.isEmpty() || !ok) return std::nullopt;
    return r;
}

namespace controlRegistry {

QString folder()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // The base directory rules ignore a relative path.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/opc-gsm-gateway/controls");
}

QString recordPath(const QUuid& classId)
{
    // The file name is the class id upper-case without braces, e.g. {ab...} becomes AB....json in
    // the folder.
    return folder() + QLatin1Char('/') + classId.toString(QUuid::WithoutBraces).toUpper() +
           QStringLiteral(".json");
}

bool add(const ControlRecord& record, QString* error)
{
    // The folder must exist before the atomic write; if it cannot be made, nothing is written and
    // the error names the folder.
    if (!durable::makeFolder(folder())) {
        if (error) *error = QStringLiteral("cannot create %1").arg(folder());
        return false;
    }
    return writeFileAtomically(recordPath(record.classId), record.toJson(), error);
}

bool remove(const QUuid& classId, QString* error)
{
    QFile file(recordPath(classId));
    // A record that is already absent counts as removed; only a failed delete of an existing file
    // is an error.
    if (file.exists() && !file.remove()) {
        if (error) *error = file.errorString();
        return false;
    }
    // Registering made the folder and its parent; they go too once nothing else is in them.
    QDir dir(folder());
    if (dir.rmdir(dir.path()) && dir.cdUp()) dir.rmdir(dir.path());
    return true;
}

std::optional<ControlRecord> findByClassId(const QUuid& classId)
{
    QFile file(recordPath(classId));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    auto record = ControlRecord::fromJson(file.readAll());
    // A record whose own class id differs from its file name is treated as absent.
    if (record && record->classId != classId) return std::nullopt;
    return record;
}

std::optional<ControlRecord> findByProgId(const QString& progId)
{
    const QDir dir(folder());
    // Files are scanned in name order, and unreadable or unparsable ones are skipped. The first
    // record whose ProgID matches case-insensitively wins.
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly)) continue;
        auto record = ControlRecord::fromJson(file.readAll());
        if (record && record->progId.compare(progId, Qt::CaseInsensitive) == 0) return record;
    }
    return std::nullopt;
}

std::optional<ControlRecord> find(const QString& classIdOrProgId)
{
    const QUuid id = QUuid::fromString(classIdOrProgId);
    // A string that does not parse as a UUID gives a null id and is looked up as a ProgID.
    return id.isNull() ? findByProgId(classIdOrProgId) : findByClassId(id);
}

} // namespace controlRegistry
