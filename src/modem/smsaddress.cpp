/*
 * Checks, normalizes, compares and masks phone numbers. internationalNumber is the shared step
 * that sameSmsNumber, isSenderNumber and maskedNumber all go through.
 */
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

QString internationalNumber(const QString& number)
{
    QString n;
    for (QChar c : number) {
        // A "+" is kept wherever it stands, so isSmsNumber below rejects one that is not first.
        if (c.isDigit() || c == u'+')
            n.append(c);
        else if (c != u' ' && c != u'-' && c != u'(' && c != u')')
            return {};
    }
    if (!isSmsNumber(n)) return {};
    if (n.startsWith(u'+')) return n;
    if (n.startsWith(QLatin1String("00")) && n.size() > 2) return u'+' + n.mid(2);
    // Example: "8 (916) 123-45-67" becomes "89161234567", which is 11 digits starting with 8, so
    // the result is "+79161234567".
    if (n.size() == 11 && (n.startsWith(u'8') || n.startsWith(u'7'))) return QStringLiteral("+7") + n.mid(1);
    return n;
}

bool sameSmsNumber(const QString& a, const QString& b)
{
    // Two texts that are not numbers would both give the empty string, so the empty check keeps
    // them from matching.
    const QString x = internationalNumber(a);
    return !x.isEmpty() && x == internationalNumber(b);
}

bool isSenderNumber(const SmsSender& sender, const QString& number)
{
    return !sender.alphanumeric() && sameSmsNumber(sender.address, number);
}

QString maskedNumber(const QString& number)
{
    // A number that does not normalize is masked as given, so its length and ends come from the
    // raw text.
    const QString n = internationalNumber(number).isEmpty() ? number : internationalNumber(number);
    if (n.size() <= 7) return QString(n.size(), u'*');
    return n.left(5) + QString(n.size() - 7, u'*') + n.right(2);
}
