#pragma once

#include <QString>

#include <optional>

// The one way texts are escaped: as HTML text (pages) and as backslash escapes on one line (spool
// files, logs of device traffic).
namespace textcodec {

// "&", "<", ">" and '"' as entities; everything else as it is.
QString html(const QString& text);

// Which characters besides "\\", "\n", "\r" and "\t" become "\uXXXX": the other C0 controls, DEL
// and lone surrogates (Controls), and also C1 controls, line and paragraph separators and the byte
// order mark, which a text editor could mistake (Unicode).
enum class Escapes { Controls, Unicode };

// One line with backslash escapes; everything else as it is.
QString escaped(const QString& text, Escapes which = Escapes::Unicode);
// The text escaped() made; nothing when an escape is unknown or cut short.
std::optional<QString> unescaped(const QString& text);

} // namespace textcodec
