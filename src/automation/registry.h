#pragma once

#include <QString>
#include <QUuid>

#include <optional>

// One registered control class: what a container needs to find, load and create it.
struct ControlRecord
{
    QUuid classId;
    QString progId;
    QString modulePath; // absolute
    QString threadingModel;
    unsigned miscStatus = 0;
    QUuid typeLibraryId;
    QString typeLibraryVersion;
    bool control = false;
    QString toolboxBitmap; // "<module path>,<resource number>"

    QByteArray toJson() const;
    static std::optional<ControlRecord> fromJson(const QByteArray& json);
};

// The per-user registry of controls: one JSON file per class id in
// $XDG_DATA_HOME/opc-gsm-gateway/controls (~/.local/share when the variable is unset or relative).
namespace controlRegistry {

QString folder();
QString recordPath(const QUuid& classId);
// Writes the record atomically; false with the reason in error.
bool add(const ControlRecord& record, QString* error);
// Removes the record of the class (and the folder when that leaves it empty); true when none is left.
bool remove(const QUuid& classId, QString* error);
std::optional<ControlRecord> findByClassId(const QUuid& classId);
std::optional<ControlRecord> findByProgId(const QString& progId);
// A class id in braces or a ProgID.
std::optional<ControlRecord> find(const QString& classIdOrProgId);

} // namespace controlRegistry
