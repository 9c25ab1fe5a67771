#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// One column of the channel list as stored in the channel file.
struct ChannelColumn
{
    QString caption;
    int width = 0;
    int imageIndex = -1;
    bool operator==(const ChannelColumn&) const = default;
};

// One channel row: the OPC item ID and its sub-item texts (value, time, MIN, MAX, SMS template,
// sound file, GSM number).
struct ChannelFileRow
{
    QString caption;
    QStringList subItems;
    int imageIndex = -1;
    bool operator==(const ChannelFileRow&) const = default;
};

// Everything the channel file keeps of the channel list (its check marks live in the settings file).
struct ChannelListState
{
    int height = 73;
    QList<ChannelColumn> columns;
    bool gridLines = true;
    bool checkBoxes = true;
    bool rowSelect = false;
    bool showColumnHeaders = true;
    QList<ChannelFileRow> rows;
    bool operator==(const ChannelListState&) const = default;
};

// What reading a channel file found.
struct ChannelFileResult
{
    enum Status { Ok, Missing, Empty, Damaged };
    Status status = Ok;
    QString reason; // why the file is damaged or could not be read
    // A damaged file whose columns were whole: state holds what stood before the damage, with the
    // rows that are whole.
    bool recovered = false;
    int rowsRecovered = 0;
    // Rows known to be lost: those its end record announces beyond the whole ones (then exact), or
    // else the row records seen damaged or cut off (the rows after a cut leave no trace).
    int rowsLost = 0;
    bool rowsLostExact = false;
};

// The channel file format (see docs/channel-file.md).
namespace channelfile {

inline constexpr int FormatVersion = 1;
inline constexpr char Magic[] = "OPC-GSM channel list";

QByteArray serialize(const ChannelListState& state);
// Leaves state untouched unless the result is Ok or a recovered damaged file.
ChannelFileResult parse(const QByteArray& bytes, ChannelListState& state);

// Writes the file by atomic replace. Returns false with the reason in error on failure.
bool write(const QString& path, const ChannelListState& state, QString* error = nullptr);
// Missing and empty files are not damaged; state is changed only when the result is Ok or a
// recovered damaged file.
ChannelFileResult read(const QString& path, ChannelListState& state);

// Moves a damaged file aside to "<path>.damaged-yyyyMMdd-hhmmss" (with a number added when that
// name is taken). Returns the new path, or an empty text with the reason in error.
QString moveAside(const QString& path, const QDateTime& now, QString* error = nullptr);

} // namespace channelfile
