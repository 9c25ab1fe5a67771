#pragma once

#include "automation/com.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

// The type description of a control library, read from its JSON form (resource ":/typelib/1" of
// the module): the library, its types in order, the properties and events with their DISPIDs.
struct TypeLibrary
{
    struct Property
    {
        QString name;
        com::DispId dispId = 0;
        QString type;
        bool canGet = false;
        bool canPut = false;
        bool canPutRef = false;
        bool hidden = false;
    };
    struct Parameter
    {
        QString name;
        QString type;
        bool byRef = false;
    };
    struct Event
    {
        QString name;
        com::DispId dispId = 0;
        QList<Parameter> parameters;
    };
    struct Constant
    {
        QString name;
        int value = 0;
        QString helpString;
    };
    struct Type
    {
        QString name;
        QString kind;
        QUuid guid;
        QString helpString;
        QList<Property> properties;
        QList<Event> events;
        QList<Constant> constants;
    };

    QString name;
    QUuid libraryId;
    int major = 0;
    int minor = 0;
    int locale = 0;
    QString helpString;
    QList<Type> types;

    // Parses the JSON form; nothing when it is not a type description.
    static std::optional<TypeLibrary> parse(const QByteArray& json, QString* error = nullptr);
    // The description held in the resources of the loaded modules (":/typelib/1").
    static std::optional<TypeLibrary> fromResource(QString* error = nullptr);

    const Type* type(const QString& typeName) const;
    const Property* property(const QString& interfaceName, com::DispId id) const;
    const Property* property(const QString& interfaceName, const QString& memberName) const;
    const Event* event(const QString& interfaceName, com::DispId id) const;
};

// The resource path of the type description inside a control module.
inline const QString typeLibraryResource = QStringLiteral(":/typelib/1");
