#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The health of every link as the page shows it.
struct WebHealth
{
    QString opcState;
    QString opcServer;
    QString opcLastChange; // the time of the last data change
    QString modemPort;
    QString modemState;
    QString modemSignal;
    QString modemOperator; // the network the modem is registered with
    int smsWaiting = 0;
    int smsFailed = 0;
    int smsDelivered = 0;
    QStringList peers; // the TCP gateway's peers
    QString mqtt;
    qint64 uptimeSeconds = 0;

    bool operator==(const WebHealth&) const = default;
};

// One channel row as the page shows it.
struct WebChannel
{
    QString caption;
    QString value;
    QString time;
    QString min;
    QString max;
    bool alarm = false; // out of its limits
    QString ack;        // the acknowledgment state, where acknowledgments exist
    bool stale = false; // its source has stopped (IsStale)

    bool operator==(const WebChannel&) const = default;
};

// One item as the page shows it.
struct WebItem
{
    QString id;
    QString value;
    QString time;
    int quality = 0;

    bool operator==(const WebItem&) const = default;
};

// Everything the page shows at one moment. layout names the shape of the tables: a change of it
// (rows added, removed or renamed) is sent as a new snapshot.
struct WebState
{
    WebHealth health;
    std::vector<WebChannel> channels;
    std::vector<WebItem> items;
    quint64 layout = 0;
};

// What tells whether the values' source still speaks.
struct WebSource
{
    bool sessionUp = true; // the session with the OPC server is there
    QDateTime lastPass;    // the end of the last data pass; null: none yet
};

// Whether a value is stale at now: its source has stopped (the session is lost, or no data pass came
// for silenceMs) or its quality is bad. A value that merely stays the same is not stale; a row
// without a value is not stale.
bool IsStale(bool hasValue, int quality, const WebSource& source, const QDateTime& now, qint64 silenceMs);

// The message a page gets on connecting: the whole state, the update interval and whether writes
// are offered.
QByteArray WebSnapshotMessage(const WebState& state, int intervalMs, bool writes);

// What changed from before to after, as one message: only the changed fields of the health, the
// changed channels and the changed items, by row. Nothing when nothing changed; a snapshot when
// the layout changed. itemRows, when given, are the only item rows that may have changed (sorted).
std::optional<QByteArray> WebDeltaMessage(const WebState& before, const WebState& after, int intervalMs,
                                          bool writes, const std::vector<int>* itemRows = nullptr);

// The state as a plain page made on the server, for a client without scripts.
QByteArray WebPlainTables(const WebState& state);
