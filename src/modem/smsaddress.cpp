#include "modem/smsaddress.h"

#include <QRegularExpression>

bool isSmsNumber(const QString& number)
{
    static const QRegularExpression phoneNumber(QStringLiteral("^\\+?[0-9]{1,20}$"));
    return phoneNumber.match(number).hasMatch();
}

bool isDialString(const QString& number)
{
    static const QRegularExpression dialString(QStringLiteral("^[0-9+*#,]*$"));
    return dialString.match(number).hasMatch();
}
