/*
 * Keeps a container document as one JSON object: the class id, braced and upper-case, and the
 * control's state in Base64. save builds the object and leaves the write to writeFileAtomically.
 * load reads the whole file and refuses it unless the class id parses and the state decodes.
 */
#include "automation/document.h"

#include "common/atomicfile.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

bool ContainerDocument::save(const QString& path, QString* error) const
{
    QJsonObject o;
    o.insert(QLatin1String("classId"), classId.toString(QUuid::WithBraces).toUpper());
    o.insert(QLatin1String("state"), QString::fromLatin1(state.toBase64()));
    return writeFileAtomically(path, QJsonDocument(o).toJson(), error);
}

std::optional<ContainerDocument> ContainerDocument::load(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = file.errorString();
        return std::nullopt;
    }
    // Malformed JSON gives a null document whose object() is empty, so the class id read below is
    // null and the file is refused.
    const QJsonDocument json = QJsonDocument::fromJson(file.readAll());
    const QJsonObject o = json.object();
    ContainerDocument doc;
    doc.classId = QUuid::fromString(o.value(QLatin1String("classId")).toString());
    // AbortOnBase64DecodingErrors makes the result false on any bad character. A missing state key
    // gives an empty string, which decodes to an empty state that is accepted.
    const auto decoded = QByteArray::fromBase64Encoding(o.value(QLatin1String("state")).toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (doc.classId.isNull() || !decoded) {
        if (error) *error = QStringLiteral("%1 is not a control document").arg(path);
        return std::nullopt;
    }
    doc.state = *decoded;
    return doc;
}
