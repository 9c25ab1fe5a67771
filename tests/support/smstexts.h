#pragma once

#include <QString>

// Alarm-like SMS texts of a given length, made by repeating one sentence.
inline QString repeatedText(const QString& sentence, int length)
{
    QString text;
    while (text.size() < length)
        text += sentence;
    return text.left(length);
}

inline QString cyrillicText(int length)
{
    return repeatedText(QStringLiteral("Авария насоса №3: давление выше нормы. "), length);
}

inline QString latinText(int length)
{
    return repeatedText(QStringLiteral("Pump 3 stopped, pressure above limit. "), length);
}
