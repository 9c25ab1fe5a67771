/*
 * Converts a channel list state to and from a tab-separated UTF-8 text, and reads, writes and sets
 * aside the file that holds it. serialize writes a header with the magic text and version, then
 * height, options, column and row records, and an end record with the row count. escapeField keeps
 * tabs and line ends out of every field, so splitting on line ends and tabs in parse gives the
 * fields back. parse checks the records in order and builds into a local state. It moves that
 * state into the caller's only when the file is whole, or when damage comes after the columns were
 * complete, and recover counts the rows lost.
 */
#include "settings/channelfile.h"

#include "common/atomicfile.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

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
            // A whole surrogate pair is copied as it is, and i is moved past its low half so
            // neither half is escaped as a lone surrogate.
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
            // Skips the four hex digits; the loop's ++i then moves past the last of them.
            i += 4;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Base 10 only, so "0x10" fails and the record is taken as damaged.
bool toInt(const QString& text, int& value)
{
    bool ok = false;
    value = text.toInt(&ok, 10);
    return ok;
}

// lineNumber counts from 1, as the caller passes i + 1.
ChannelFileResult damaged(int lineNumber, const QString& why)
{
    return {ChannelFileResult::Damaged, QStringLiteral("строка %1: %2").arg(lineNumber).arg(why)};
}

bool isRowRecord(const QString& line)
{
    return line.startsWith(QLatin1String("row\t"));
}

QString flag(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

} // namespace

// The end record carries rows.size(), so parse can tell how many rows a damaged file lost. A state
// with one column and two rows gives seven lines: header, height, options, column, two rows and
// end 2.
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
    for (const ChannelFileRow& r : state.rows) {
        text += QStringLiteral("row") + Tab + QString::number(r.imageIndex) + Tab + escapeField(r.caption);
        for (const QString& s : r.subItems)
            text += Tab + escapeField(s);
        text += QChar('\n');
    }
    text += QStringLiteral("end") + Tab + QString::number(state.rows.size()) + QChar('\n');
    return text.toUtf8();
}

ChannelFileResult parse(const QByteArray& bytes, ChannelListState& state)
{
    QByteArrayView view(bytes);
    // A UTF-8 byte order mark is skipped.
    if (view.startsWith("\xEF\xBB\xBF")) view = view.sliced(3);
    // A file of blanks only is Empty, not damaged, and state is left untouched.
    if (view.trimmed().isEmpty()) return {ChannelFileResult::Empty, {}};

    QStringDecoder utf8(QStringConverter::Utf8);
    QString text = utf8(view);
    if (utf8.hasError()) {
        // A file cut inside a character: the lines before the last one may still be whole.
        const qsizetype lastLineEnd = view.lastIndexOf('\n');
        QStringDecoder whole(QStringConverter::Utf8);
        if (lastLineEnd >= 0) text = whole(view.first(lastLineEnd + 1));
        if (lastLineEnd < 0 || whole.hasError())
            return {ChannelFileResult::Damaged, QStringLiteral("текст не в кодировке UTF-8")};
        // The replacement character makes the last line non-empty, so lastLineCut below treats it
        // as cut off.
        text += QStringLiteral("\uFFFD"); // what is left of the cut line
    }

    // A text that ends with a line end splits into a final empty element, which is dropped.
    QStringList lines = text.split(QChar('\n'));
    // A last line without its line end was cut off; only the end record may stand so.
    const bool lastLineCut = !lines.last().isEmpty();
    if (!lastLineCut) lines.removeLast();
    const auto kindOf = [&](qsizetype i) { return lines.at(i).section(Tab, 0, 0); };
    const auto isCut = [&](qsizetype i) { return lastLineCut && i == lines.size() - 1; };
    // A cut last line counts as a row when its kind could be the start of "row"; for example "ro"
    // counts.
    const auto isRow = [&](qsizetype i) {
        const QString kind = kindOf(i);
        return kind == QLatin1String("row") || (isCut(i) && QStringLiteral("row").startsWith(kind));
    };

    ChannelListState out;
    out.columns.clear();
    out.rows.clear();
    bool inRows = false; // a row or the end record was reached, so the columns are complete
    int announced = -1;  // the row count of a readable end record
    // The damage begins at line i: the whole rows before it are kept when the columns were whole.
    const auto recover = [&](qsizetype i, ChannelFileResult result) {
        if (announced >= 0) {
            result.rowsLost = std::max(0, announced - int(out.rows.size()));
            result.rowsLostExact = true;
        } else {
            for (qsizetype j = i; j < lines.size(); ++j)
                result.rowsLost += isRow(j) ? 1 : 0;
        }
        if (inRows) {
            result.recovered = true;
            result.rowsRecovered = int(out.rows.size());
            state = std::move(out);
        }
        return result;
    };
    bool ended = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int n = int(i) + 1;
        QString line = lines.at(i);
        // Lines ending in CR LF are read as well.
        if (line.endsWith(QChar('\r'))) line.chop(1);
        // A line after a valid end record is damage, but the rows before it are still kept, since
        // inRows is set.
        if (ended) return recover(i, damaged(n, QStringLiteral("текст после записи end")));
        const QStringList fields = line.split(Tab);
        const QString& kind = fields.at(0);

        if (i == 0) {
            // A bad header returns without recover, so state stays untouched and nothing counts as
            // recovered.
            if (kind != QLatin1String(Magic) || fields.size() != 2 || isCut(i))
                return {ChannelFileResult::Damaged, QStringLiteral("это не файл списка каналов")};
            int version = 0;
            if (!toInt(fields.at(1), version) || version < 1)
                return damaged(n, QStringLiteral("неверная версия формата"));
            if (version > FormatVersion)
                return damaged(
                    n, QStringLiteral("версия формата %1 новее, чем читает эта программа").arg(version));
            continue;
        }
        // inRows is set before the record is checked, so a bad or cut row or end record still lets
        // the whole rows before it be kept.
        if (isRow(i) || kind == QLatin1String("end") || (isCut(i) && QStringLiteral("end").startsWith(kind)))
            inRows = true;
        // Only an end record may lack its line end. A cut row is counted as lost through isRow,
        // since recover starts at this line.
        if (isCut(i) && kind != QLatin1String("end"))
            return recover(i, damaged(n, QStringLiteral("файл оборван посреди строки")));

        if (kind == QLatin1String("height")) {
            if (fields.size() != 2 || !toInt(fields.at(1), out.height))
                return recover(i, damaged(n, QStringLiteral("неверная запись height")));
        } else if (kind == QLatin1String("options")) {
            // Each field is name=value with the value exactly 0 or 1. A field without '=' has an
            // empty value and is refused. Options that are not listed keep their defaults, and a
            // repeated name takes its last value.
            for (qsizetype f = 1; f < fields.size(); ++f) {
                const QString& option = fields.at(f);
                const qsizetype eq = option.indexOf(QChar('='));
                const QString name = option.left(eq);
                const QString value = eq < 0 ? QString() : option.mid(eq + 1);
                if (value != QLatin1String("0") && value != QLatin1String("1"))
                    return recover(i, damaged(n, QStringLiteral("неверный параметр «%1»").arg(option)));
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
                    return recover(i, damaged(n, QStringLiteral("неизвестный параметр «%1»").arg(name)));
            }
        } else if (kind == QLatin1String("column")) {
            ChannelColumn c;
            // A column needs exactly four fields; its caption cannot hold a raw tab, since
            // escapeField wrote it escaped.
            if (fields.size() != 4 || !toInt(fields.at(1), c.width) || !toInt(fields.at(2), c.imageIndex) ||
                !unescapeField(fields.at(3), c.caption))
                return recover(i, damaged(n, QStringLiteral("неверная запись column")));
            out.columns.append(c);
        } else if (kind == QLatin1String("row")) {
            ChannelFileRow r;
            // A row needs its image index and caption; every further field becomes a sub-item.
            if (fields.size() < 3 || !toInt(fields.at(1), r.imageIndex) ||
                !unescapeField(fields.at(2), r.caption))
                return recover(i, damaged(n, QStringLiteral("неверная запись row")));
            for (qsizetype f = 3; f < fields.size(); ++f) {
                QString s;
                if (!unescapeField(fields.at(f), s))
                    return recover(i, damaged(n, QStringLiteral("неверный текст в записи row")));
                r.subItems.append(s);
            }
            out.rows.append(r);
        } else if (kind == QLatin1String("end")) {
            int count = -1;
            if (fields.size() != 2 || !toInt(fields.at(1), count) || count < 0)
                return recover(i, damaged(n, QStringLiteral("неверная запись end")));
            // A count cut short by the end of the file is no count.
            if (!isCut(i) || count == out.rows.size()) announced = count;
            // recover starts after the end line, so only row records after it are counted. For
            // example, 5 rows read with end 6 gives 5 recovered and 1 lost, exact.
            if (count != out.rows.size())
                return recover(
                    i + 1,
                    damaged(
                        n,
                        QStringLiteral("объявлено строк: %1, найдено: %2").arg(count).arg(out.rows.size())));
            // The next line, if any, is reported as text after the end record.
            ended = true;
        } else {
            // The kind is shortened to 40 characters so a long line does not flood the message.
            return recover(i, damaged(n, QStringLiteral("неизвестная запись «%1»").arg(kind.left(40))));
        }
    }
    // Without an end record no count is known; recover counts from past the last line, so rowsLost
    // is 0 and not exact.
    if (!ended)
        return recover(lines.size(),
                       {ChannelFileResult::Damaged, QStringLiteral("файл оборван (нет записи end)")});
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
    // A missing file is told apart from one that exists but cannot be opened; the latter is
    // Damaged with the system's error text.
    if (!file.exists()) return {ChannelFileResult::Missing, {}};
    if (!file.open(QIODevice::ReadOnly))
        return {ChannelFileResult::Damaged, QStringLiteral("не читается: %1").arg(file.errorString())};
    return parse(file.readAll(), state);
}

QString moveAside(const QString& path, const QDateTime& now, QString* error)
{
    const QString base = path + QStringLiteral(".damaged-") + now.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = base;
    // The name is made unique by adding -2, -3 and so on, until no file has that name.
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = base + QChar('-') + QString::number(n);
    QFile file(path);
    // If the rename fails, the file stays in place and an empty path is returned.
    if (!file.rename(target)) {
        if (error) *error = QStringLiteral("%1: %2").arg(path, file.errorString());
        return {};
    }
    return target;
}

} // namespace channelfile
