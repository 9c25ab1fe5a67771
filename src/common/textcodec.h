#pragma once

#include <QString>

#include <optional>

// The one way texts are escaped: as HTML text (pages) and as backslash escapes on one line (spool
// files, logs of device traffic).
namespace textcodec {

// "&", "<", ">" and '"' as entities; everything else as it is.
QString html(const QString& text);

// One line with backslash escapes: "\\", "\n", "\r", "\t", and "\uXXXX" for other control
// characters, C1 controls, line and paragraph separators, the byte order mark and lone
// surrogates; everything else as it is.
QString escaped(const QString& text);
// The text escaped() made; nothing when an escape is unknown or cut short.
std::optional<QString> unescaped(const QString& text);

} // namespace textcodec
