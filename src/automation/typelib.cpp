/*
 * Reads the JSON type description into a TypeLibrary and answers lookups of a type by name and of
 * its properties and events by DISPID or name. parse fills every type with its properties, events
 * with parameters, and constants, in the order of the JSON arrays. It then accepts the result only
 * if it has a name, a valid library id and at least one type. Each lookup scans in order and
 * returns a pointer into types for the first match, or nullptr. These pointers stay usable only
 * while the TypeLibrary they point into is neither changed nor destroyed.
 */
#include "automation/typelib.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

std::optional<TypeLibrary> TypeLibrary::parse(const QByteArray& json, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &parseError);
    // Bytes that are not JSON, or JSON whose top level is not an object, give nothing.
    if (!doc.isObject()) {
        if (error) *error = parseError.errorString();
        return std::nullopt;
    }
    const QJsonObject root = doc.object();
    TypeLibrary lib;
    lib.name = root.value(QLatin1String("name")).toString();
    lib.libraryId = QUuid::fromString(root.value(QLatin1String("libraryId")).toString());
    // The version string is split at dots: "3.2" gives major 3 and minor 2, and "3" gives minor 0
    // because the missing part reads as an empty string.
    const QStringList version = root.value(QLatin1String("version")).toString().split(QLatin1Char('.'));
    lib.major = version.value(0).toInt();
    lib.minor = version.value(1).toInt();
    // Base 0 accepts a decimal or a 0x-prefixed locale, so "16" and "0x10" both give 16. Text that
    // does not parse gives 0.
    lib.locale = root.value(QLatin1String("locale")).toString().toInt(nullptr, 0);
    lib.helpString = root.value(QLatin1String("helpString")).toString();
    for (const QJsonValue& t : root.value(QLatin1String("types")).toArray()) {
        const QJsonObject o = t.toObject();
        Type type;
        type.name = o.value(QLatin1String("name")).toString();
        type.kind = o.value(QLatin1String("kind")).toString();
        type.guid = QUuid::fromString(o.value(QLatin1String("guid")).toString());
        type.helpString = o.value(QLatin1String("helpString")).toString();
        for (const QJsonValue& p : o.value(QLatin1String("properties")).toArray()) {
            const QJsonObject po = p.toObject();
            // The access list sets the three flags: ["get", "put"] makes canGet and canPut true
            // and canPutRef false. Missing fields read as empty strings, 0 or false.
            const QJsonArray access = po.value(QLatin1String("access")).toArray();
            type.properties.append(
                {po.value(QLatin1String("name")).toString(), po.value(QLatin1String("dispId")).toInt(),
                 po.value(QLatin1String("type")).toString(), access.contains(QLatin1String("get")),
                 access.contains(QLatin1String("put")), access.contains(QLatin1String("putref")),
                 po.value(QLatin1String("hidden")).toBool()});
        }
        for (const QJsonValue& e : o.value(QLatin1String("events")).toArray()) {
            const QJsonObject eo = e.toObject();
            Event event{
                eo.value(QLatin1String("name")).toString(), eo.value(QLatin1String("dispId")).toInt(), {}};
            for (const QJsonValue& p : eo.value(QLatin1String("parameters")).toArray()) {
                const QJsonObject po = p.toObject();
                event.parameters.append({po.value(QLatin1String("name")).toString(),
                                         po.value(QLatin1String("type")).toString(),
                                         po.value(QLatin1String("byRef")).toBool()});
            }
            type.events.append(event);
        }
        for (const QJsonValue& c : o.value(QLatin1String("constants")).toArray()) {
            const QJsonObject co = c.toObject();
            type.constants.append({co.value(QLatin1String("name")).toString(),
                                   co.value(QLatin1String("value")).toInt(),
                                   co.value(QLatin1String("helpString")).toString()});
        }
        lib.types.append(type);
    }
    // A libraryId that is missing or not a valid uuid reads as the null uuid, so it fails here
    // like an empty name or an empty list of types.
    if (lib.name.isEmpty() || lib.libraryId.isNull() || lib.types.isEmpty()) {
        if (error) *error = QStringLiteral("not a type description");
        return std::nullopt;
    }
    return lib;
}

std::optional<TypeLibrary> TypeLibrary::fromResource(QString* error)
{
    QFile file(typeLibraryResource);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("no type description at %1").arg(typeLibraryResource);
        return std::nullopt;
    }
    // The whole resource is read and goes through the same checks as any other JSON.
    return parse(file.readAll(), error);
}

const TypeLibrary::Type* TypeLibrary::type(const QString& typeName) const
{
    // Names are compared case-sensitively, and when two types share a name the first one wins.
    for (const Type& t : types)
        if (t.name == typeName) return &t;
    return nullptr;
}

const TypeLibrary::Property* TypeLibrary::property(const QString& interfaceName, com::DispId id) const
{
    if (const Type* t = type(interfaceName))
        for (const Property& p : t->properties)
            if (p.dispId == id) return &p;
    return nullptr;
}

const TypeLibrary::Property* TypeLibrary::property(const QString& interfaceName,
                                                   const QString& memberName) const
{
    if (const Type* t = type(interfaceName))
        for (const Property& p : t->properties)
            if (p.name.compare(memberName, Qt::CaseInsensitive) == 0) return &p;
    return nullptr;
}

const TypeLibrary::Event* TypeLibrary::event(const QString& interfaceName, com::DispId id) const
{
    if (const Type* t = type(interfaceName))
        for (const Event& e : t->events)
            if (e.dispId == id) return &e;
    return nullptr;
}
