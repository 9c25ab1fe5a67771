#pragma once

#include "alarm/ackdesk.h"
#include "settings/channelfile.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <limits>
#include <optional>
#include <variant>

class IniFile;
class IniReader;

// Every key of the settings file as a typed value, with the channel list's check marks ([CHN]);
// loaded and saved with no widget. Secrets (the PIN, the passwords) are in clear here and
// scrambled in the file; the web view's password is a salted hash in both.
struct GatewaySettings
{
    // [SERVER]
    QString server;         // last
    int receiveMs = 100;    // recv
    QString serverUser;     // user (no box)
    QString serverPassword; // password (no box, scrambled)
    bool opcOn = false;     // en
    // How OPC UA connections are secured (no boxes): the endpoint's security (auto, none or
    // policy/mode), crl=required, and 0 to relax the host name or expiry check of the server's
    // certificate.
    QString serverSecurity;
    QString serverCrl;
    QString serverCheckHost;
    QString serverCheckExpiry;
    // [TCP]
    int tcpPort = 8764;                              // port
    bool tcpAllChannels = false;                     // all
    bool tcpOn = false;                              // en
    bool tcpServerMode = true;                       // mode: server (true) or client
    bool tcpHttp = false;                            // http
    QString tcpServer = QStringLiteral("localhost"); // server
    QString tcpAllow;                                // allow
    // [GSM]
    QString gsmPort = QStringLiteral("COM4"); // port
    QString pin = QStringLiteral("0000");     // pin (scrambled)
    int gsmTime = 5;                          // time
    bool gsmLog = false;                      // log
    bool gsmOn = false;                       // en
    // [AVAR]
    bool alarmLog = true;       // log
    bool alarmPictures = false; // pic
    int trendBuffer = 30;       // buf
    bool oscMode = false;       // osc
    int trendPoints = 250000;   // points (at least 1)
    // [MQTT] (no boxes)
    QString mqttUrl;
    QString mqttGroup;
    QString mqttNode;
    QString mqttUser;
    QString mqttPassword; // scrambled
    QString mqttCa;
    QString mqttWrites;
    QString mqttOn = QStringLiteral("0"); // en, last: it starts the outlet
    // [CHN] the channel rows' check marks, by row.
    QList<bool> checkMarks;
    // [WEB] the live web view (no boxes).
    struct Web
    {
        bool on = false;                                // en
        int port = 8765;                                // port
        QString bind = QStringLiteral("127.0.0.1");    // bind
        QString user;                                   // user
        QString passwordHash;                           // password: its salted hash (webpassword)
        QString cert;                                   // cert
        QString key;                                    // key
        QString hosts;         // hosts: the names besides the address and localhost a browser may use
        bool insecure = false; // insecure: a bind off the loopback without TLS is wanted
        bool present = false;  // the file has the section: it is saved back

        // A password still in the old scrambled form is hashed and replaced in the file at once.
        void load(IniReader& ini);
        void save(IniFile& ini) const;
        bool operator==(const Web&) const = default;
    } web;

    // Two-way SMS: [ACK] and the rosters, [ROSTER <name>]. No boxes: edited in the file, read
    // only, and never written, so that a file without them stays as it is.
    struct Ack
    {
        bool on = false;                               // en
        int holdMinutes = 720;                         // hold
        QString suffix = QStringLiteral(" Код: NNNN"); // suffix, after one blank
        bool confirm = true;                           // confirm
        QList<Roster> rosters;                         // numbers=+7.../PIN,+7...; delay (minutes); rounds
        bool operator==(const Ack&) const = default;

        // Reads [ACK] and the rosters; values replaced are logged.
        void load(const IniFile& ini);
        // The same, noting values replaced in the reader instead.
        void load(IniReader& ini);
        // The roster a channel's "Номер GSM" cell names ("@name"), or its one number.
        std::optional<Roster> rosterFor(const QString& phoneCell) const;
        AckOptions options() const;
    };
    Ack ack;

    // One key of the settings file: where it lives, how it is stored, its default and its field.
    struct Key
    {
        enum Kind {
            Text,
            Line,
            Number,
            Switch,
            Flag,
            ServerMode,
            Pin,
            OscMode,
            TrendPoints,
            // Hidden keys have no box: their values are handed on as loaded and saved back;
            // HiddenSecret ones are scrambled in the file like the PIN.
            Hidden,
            HiddenSecret
        };
        QString section;
        QString key;
        Kind kind;
        QString textDefault;
        int numberDefault = 0;
        std::variant<QString GatewaySettings::*, int GatewaySettings::*, bool GatewaySettings::*> field;
        // A Number's range: a number outside it is held to it.
        int minimum = std::numeric_limits<int>::min();
        int maximum = std::numeric_limits<int>::max();
    };
    // Every key in the order it is saved (sections in file order).
    static const QList<Key>& keys();

    // Reads every key (a missing or unreadable one gives its default) and the check marks; each
    // value there but replaced (no number, out of range) is logged with what was used.
    void load(const IniFile& ini);
    // The same, noting the values replaced in the reader instead of logging them.
    void load(IniReader& ini);
    // Writes every key, in table order (to memory: the caller flushes).
    void save(IniFile& ini) const;
    // Replaces [CHN] by the check marks.
    void saveCheckMarks(IniFile& ini) const;
    // The same through the file at path; save returns false with the reason in error.
    static GatewaySettings load(const QString& path);
    bool save(const QString& path, QString* error = nullptr) const;

    bool operator==(const GatewaySettings&) const = default;
};

// The channel file beside the settings file, read into and written from plain rows; a damaged file
// is moved aside before anything is written over it, and the user is told once (with the rows
// recovered). Keeps what it wrote last, so an unchanged list is not written again.
class ChannelFileStore final
{
public:
    // failure: what to tell the user; now: the time that names a file moved aside.
    ChannelFileStore(QString path, std::function<void(const QString&)> failure,
                     std::function<QDateTime()> now = {});

    const QString& path() const { return m_path; }
    // Reads the file into state. A damaged file is moved aside and told about; checkMarks (the
    // settings file's [CHN] keys, when known) count the rows lost. False when state is unchanged.
    bool load(ChannelListState& state, int checkMarks = -1);
    // Whether the check marks are to stay as they are: the list is empty because its file was
    // damaged and not recovered.
    bool keepCheckMarks() const { return m_keepCheckMarks; }
    void listFilledAgain() { m_keepCheckMarks = false; }
    // Writes the state unless the file holds it already. False with the reason in error.
    bool save(const ChannelListState& state, QString* error = nullptr);

private:
    bool keepDamaged(const QString& reason, const QString& rows = {});

    QString m_path;
    std::function<void(const QString&)> m_failure;
    std::function<QDateTime()> m_now;
    bool m_damaged = false;        // a damaged file that could not be moved aside yet
    bool m_keepCheckMarks = false; // the list is empty because its file was damaged
    QByteArray m_onDisk;           // what this store last wrote to (or found in) the file
};
