/*
 * Reads and writes the channel list as UTF-8 text with one tab-separated record per line: a magic
 * line with the format version, then height, options, column and row records, and an end record
 * that counts the rows. serialize builds that text and write hands it to writeFileAtomically. read
 * opens the file and passes its bytes to parse, which fills a local state and moves it into the
 * caller's only when every line checks out, so a damaged file leaves the caller's state as it was.
 * Captions pass through escapeField and unescapeField, so a tab or newline inside one cannot split
 * a record. moveAside renames a damaged file to a new timestamped name.
 */
#include "control/channelfile.h"

#include "common/atomicfile.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace channelfile {

namespace {

const QChar Tab('\t');

QString escapeField(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const char16_t u = c.unicode();
        if (u == '\\')
            out += QStringLiteral("\\\\");
        else if (u == '\t')
            out += QStringLiteral("\\t");
        else if (u == '\n')
            out += QStringLiteral("\\n");
        else if (u == '\r')
            out += QStringLiteral("\\r");
        else if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // A well-formed pair is copied as two units and i skips its low half, so the surrogate
            // branch below only sees halves without a partner.
            out += c;
            out += text.at(++i);
        } else if (u < 0x20 || u == 0x7F || c.isSurrogate())
            // Other control characters, and halves of surrogate pairs that UTF-8 cannot carry.
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QChar('0'));
        else
            out += c;
    }
    return out;
}

bool unescapeField(const QString& field, QString& out)
{
    out.clear();
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field.at(i);
        if (c != QChar('\\')) {
            out += c;
            continue;
        }
        if (++i >= field.size()) return false;
        switch (field.at(i).unicode()) {
        case '\\':
            out += QChar('\\');
            break;
        case 't':
            out += QChar('\t');
            break;
        case 'n':
            out += QChar('\n');
            break;
        case 'r':
            out += QChar('\r');
            break;
        case 'u': {
            const QString hex = field.mid(i + 1, 4);
            bool ok = false;
            const uint code = hex.toUInt(&ok, 16);
            if (!ok || hex.size() != 4) return false;
            out += QChar(static_cast<char16_t>(code));
            // Steps over the four hex digits; the loop's ++i then moves past the last one.
            i += 4;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

bool toInt(const QString& text, int& value)
{
    bool ok = false;
    // QString::toInt leaves 0 in value on failure, so callers go only by the returned flag.
    value = text.toInt(&ok, 10);
    return ok;
}

ChannelFileResult damaged(int lineNumber, const QString& why)
{
    return {ChannelFileResult::Damaged, QStringLiteral("line %1: %2").arg(lineNumber).arg(why)};
}

QString flag(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

// Options are always written as name=0/1 pairs in a fixed order. Row sub-items follow the caption
// with no count, and parse takes every field after the third as one of them. For example, a row
// with image 2, caption T1 and sub-items 0 and 100 is written as row, 2, T1, 0, 100 joined by
// tabs.
QByteArray serialize(const ChannelListState& state)
{
    QString text;
    text += QString::fromLatin1(Magic) + Tab + QString::number(FormatVersion) + QChar('\n');
    text += QStringLiteral("height") + Tab + QString::number(state.height) + QChar('\n');
    text += QStringLiteral("options") + Tab + QStringLiteral("gridLines=") + flag(state.gridLines) + Tab +
            QStringLiteral("checkBoxes=") + flag(state.checkBoxes) + Tab + QStringLiteral("rowSelect=") +
            flag(state.rowSelect) + Tab + QStringLiteral("showColumnHeaders=") +
            flag(state.showColumnHeaders) + QChar('\n');
    for (const ChannelColumn& c : state.columns)
        text += QStringLiteral("column") + Tab + QString::number(c.width) + Tab +
                QString::number(c.imageIndex) + Tab + escapeField(c.caption) + QChar('\n');
    for (const ChannelRow& r : state.rows) {
        text += QStringLiteral("row") + Tab + QString::number(r.imageIndex) + Tab + escapeField(r.caption);
        for (const QString& s : r.subItems)
            text += Tab + escapeField(s);
        text += QChar('\n');
    }
    // The row count lets parse notice a file that was cut off exactly at a row boundary.
    text += QStringLiteral("end") + Tab + QString::number(state.rows.size()) + QChar('\n');
    return text.toUtf8();
}

ChannelFileResult parse(const QByteArray& bytes, ChannelListState& state)
{
    QByteArrayView view(bytes);
    // A UTF-8 byte order mark is skipped, so files saved by editors that add one still start with
    // the magic word.
    if (view.startsWith("\xEF\xBB\xBF")) view = view.sliced(3);
    // A file holding only whitespace is reported as Empty rather than Damaged.
    if (view.trimmed().isEmpty()) return {ChannelFileResult::Empty, {}};

    QStringDecoder utf8(QStringConverter::Utf8);
    const QString text = utf8(view);
    // The whole view is decoded first, so any invalid UTF-8 sequence rejects the entire file.
    if (utf8.hasError()) return {ChannelFileResult::Damaged, QStringLiteral("the file is not UTF-8 text")};

    QStringList lines = text.split(QChar('\n'));
    // The final newline that serialize writes leaves an empty last piece. Dropping it keeps the
    // line count right, while an empty line elsewhere still fails as an unknown record.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();

    // Columns and rows are cleared, so only records from the file end up in them.
    ChannelListState out;
    out.columns.clear();
    out.rows.clear();
    bool ended = false;
    for (int i = 0; i < lines.size(); ++i) {
        const int n = i + 1;
        QString line = lines.at(i);
        // Accepts CRLF line endings by dropping a trailing carriage return.
        if (line.endsWith(QChar('\r'))) line.chop(1);
        // Any line after the end record, even an empty one, makes the file damaged.
        if (ended) return damaged(n, QStringLiteral("text after the end record"));
        const QStringList fields = line.split(Tab);
        // split yields at least one element even for an empty line, so fields.at(0) always exists;
        // an empty kind falls through to the unknown-record branch.
        const QString& kind = fields.at(0);

        if (i == 0) {
            if (kind != QLatin1String(Magic) || fields.size() != 2)
                return {ChannelFileResult::Damaged, QStringLiteral("not a channel list file")};
            int version = 0;
            if (!toInt(fields.at(1), version) || version < 1)
                return damaged(n, QStringLiteral("bad format version"));
            // A file from a newer format is refused as a whole rather than read in part.
            if (version > FormatVersion)
                return damaged(
                    n, QStringLiteral("format version %1 is newer than this program reads").arg(version));
            continue;
        }

        // After the first line, records may come in any order and may repeat: a later height or
        // option overrides an earlier one, and columns and rows are appended.
        if (kind == QLatin1String("height")) {
            if (fields.size() != 2 || !toInt(fields.at(1), out.height))
                return damaged(n, QStringLiteral("bad height record"));
        } else if (kind == QLatin1String("options")) {
            for (qsizetype f = 1; f < fields.size(); ++f) {
                const QString& option = fields.at(f);
                // An option without '=' gives eq = -1. left(-1) then returns the whole text as the
                // name and the value stays empty, so for example a bare gridLines fails the 0/1
                // check.
                const qsizetype eq = option.indexOf(QChar('='));
                const QString name = option.left(eq);
                const QString value = eq < 0 ? QString() : option.mid(eq + 1);
                if (value != QLatin1String("0") && value != QLatin1String("1"))
                    return damaged(n, QStringLiteral("bad option \"%1\"").arg(option));
                const bool on = value == QLatin1String("1");
                if (name == QLatin1String("gridLines"))
                    out.gridLines = on;
                else if (name == QLatin1String("checkBoxes"))
                    out.checkBoxes = on;
                else if (name == QLatin1String("rowSelect"))
                    out.rowSelect = on;
                else if (name == QLatin1String("showColumnHeaders"))
                    out.showColumnHeaders = on;
                else
                    return damaged(n, QStringLiteral("unknown option \"%1\"").arg(name));
            }
        } else if (kind == QLatin1String("column")) {
            ChannelColumn c;
            // A column needs exactly four fields, so a caption holding a raw tab would add a fifth
            // field and the record would be rejected.
            if (fields.size() != 4 || !toInt(fields.at(1), c.width) || !toInt(fields.at(2), c.imageIndex) ||
                !unescapeField(fields.at(3), c.caption))
                return damaged(n, QStringLiteral("bad column record"));
            out.columns.append(c);
        } else if (kind == QLatin1String("row")) {
            ChannelRow r;
            if (fields.size() < 3 || !toInt(fields.at(1), r.imageIndex) ||
                !unescapeField(fields.at(2), r.caption))
                return damaged(n, QStringLiteral("bad row record"));
            for (qsizetype f = 3; f < fields.size(); ++f) {
                QString s;
                if (!unescapeField(fields.at(f), s))
                    return damaged(n, QStringLiteral("bad text in row record"));
                r.subItems.append(s);
            }
            out.rows.append(r);
        } else if (kind == QLatin1String("end")) {
            int count = -1;
            if (fields.size() != 2 || !toInt(fields.at(1), count))
                return damaged(n, QStringLiteral("bad end record"));
            // A mismatch catches dropped or doubled row lines. For example, end 3 after two rows
            // gives "3 rows announced, 2 found".
            if (count != out.rows.size())
                return damaged(n,
                               QStringLiteral("%1 rows announced, %2 found").arg(count).arg(out.rows.size()));
            ended = true;
        } else {
            return damaged(n, QStringLiteral("unknown record \"%1\"").arg(kind.left(40)));
        }
    }
    // A file without an end record counts as cut short, even if every line before it parsed.
    if (!ended) return {ChannelFileResult::Damaged, QStringLiteral("the file is cut short (no end record)")};
    state = std::move(out);
    return {ChannelFileResult::Ok, {}};
}

bool write(const QString& path, const ChannelListState& state, QString* error)
{
    return writeFileAtomically(path, serialize(state), error);
}

ChannelFileResult read(const QString& path, ChannelListState& state)
{
    QFile file(path);
    // A missing file is reported as Missing, so the caller can tell it apart from one that exists
    // but cannot be opened, which is reported as Damaged with Qt's error text.
    if (!file.exists()) return {ChannelFileResult::Missing, {}};
    if (!file.open(QIODevice::ReadOnly))
        return {ChannelFileResult::Damaged, QStringLiteral("cannot be read: %1").arg(file.errorString())};
    return parse(file.readAll(), state);
}

QString moveAside(const QString& path, const QDateTime& now, QString* error)
{
    // The new name is the path plus ".damaged-" and the time as yyyyMMdd-HHmmss. If that name is
    // taken, -2, -3 and so on are appended until a free name is found.
    const QString base = path + QStringLiteral(".damaged-") + now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = base;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = base + QChar('-') + QString::number(n);
    QFile file(path);
    // On failure this returns an empty string and fills error if one was given; on success it
    // returns the new path.
    if (!file.rename(target)) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return {};
    }
    return target;
}

} // namespace channelfile
