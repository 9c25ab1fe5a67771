#include "settings/scramble.h"

QByteArray ScramblePin(const QByteArray& text)
{
    QByteArray out(text);
    for (char& c : out)
        c = static_cast<char>(c ^ static_cast<char>(PinScrambleKey));
    return out;
}

QString ScramblePin(const QString& text)
{
    // A key below 0x20 keeps every UTF-16 unit inside its own block of 32: digits become punctuation,
    // no control character or line break comes out of printable input ('`' aside, which becomes DEL),
    // and surrogates stay surrogates of the same kind, so the result is always valid text.
    QString out(text);
    for (QChar& c : out)
        c = QChar(static_cast<char16_t>(c.unicode() ^ PinScrambleKey));
    return out;
}
