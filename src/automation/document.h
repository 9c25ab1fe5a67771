#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <optional>

// A container's document: the class id of the control it embeds and the control's streamed state,
// kept as JSON in one file that is replaced atomically.
struct ContainerDocument
{
    QUuid classId;
    QByteArray state;

    bool save(const QString& path, QString* error) const;
    // Nothing when the file is missing or is not such a document (the reason in error).
    static std::optional<ContainerDocument> load(const QString& path, QString* error);
};
