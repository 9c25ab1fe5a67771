/*
 * Maps each settings-file key to a GatewaySettings field through one table of Key entries, which
 * load and save both walk in order. Loading goes through IniReader, which holds or replaces bad
 * values; secrets pass through ScramblePin in both directions. load also collects the [CHN] check
 * marks, the [WEB] view and the [ACK] rosters, while save writes the table and the web section
 * back but never the ack part. ChannelFileStore reads and writes the separate channel file, moves
 * a damaged one aside before anything overwrites it, and skips writes when the file already holds
 * the state.
 */
#include "engine/gatewaysettings.h"

#include "common/applog.h"
#include "common/atomicfile.h"
#include "settings/inifile.h"
#include "settings/inireader.h"
#include "settings/scramble.h"
#include "settings/webpassword.h"

#include <QFile>

namespace {

// The check-mark section, shared by load and saveCheckMarks.
const QString CHN = QStringLiteral("CHN");

using G = GatewaySettings;
using Key = GatewaySettings::Key;

// Each helper below fills a Key of one kind; field is the member pointer that load and save both
// go through.
Key text(const QString& s, const char* k, QString G::*field, const QString& d)
{
    return Key{s, QString::fromLatin1(k), Key::Text, d, 0, field};
}

// Without a range, a number is held only to the full int range, so in effect it is never clamped.
Key number(const QString& s, const char* k, int G::*field, int d,
           int minimum = std::numeric_limits<int>::min(), int maximum = std::numeric_limits<int>::max())
{
    return Key{s, QString::fromLatin1(k), Key::Number, {}, d, field, minimum, maximum};
}

// A flag's default is kept in numberDefault as 0 or 1; load turns it back into a bool.
Key flag(const QString& s, const char* k, Key::Kind kind, bool G::*field, bool d)
{
    return Key{s, QString::fromLatin1(k), kind, {}, d ? 1 : 0, field};
}

// Hidden keys default to an empty string; secret ones are scrambled in the file.
Key hidden(const QString& s, const char* k, QString G::*field, bool secret)
{
    return Key{s, QString::fromLatin1(k), secret ? Key::HiddenSecret : Key::Hidden, QString(), 0, field};
}

QList<Key> makeKeys()
{
    const QString SERVER = QStringLiteral("SERVER");
    const QString TCP = QStringLiteral("TCP");
    const QString GSM = QStringLiteral("GSM");
    const QString AVAR = QStringLiteral("AVAR");
    const QString MQTT = QStringLiteral("MQTT");
    // The list order is both the load order and the save order.
    return {
        text(SERVER, "last", &G::server, QString()),
        number(SERVER, "recv", &G::receiveMs, 100, 1, 100000),
        hidden(SERVER, "user", &G::serverUser, false),
        hidden(SERVER, "password", &G::serverPassword, true),
        flag(SERVER, "en", Key::Switch, &G::opcOn, false),
        hidden(SERVER, "security", &G::serverSecurity, false),
        hidden(SERVER, "crl", &G::serverCrl, false),
        hidden(SERVER, "checkhost", &G::serverCheckHost, false),
        hidden(SERVER, "checkexpiry", &G::serverCheckExpiry, false),
        number(TCP, "port", &G::tcpPort, 8764),
        flag(TCP, "all", Key::Flag, &G::tcpAllChannels, false),
        flag(TCP, "en", Key::Switch, &G::tcpOn, false),
        flag(TCP, "mode", Key::ServerMode, &G::tcpServerMode, true),
        flag(TCP, "http", Key::Flag, &G::tcpHttp, false),
        text(TCP, "server", &G::tcpServer, QStringLiteral("localhost")),
        Key{TCP, QStringLiteral("allow"), Key::Line, QString(), 0, &G::tcpAllow},
        text(GSM, "port", &G::gsmPort, QStringLiteral("COM4")),
        Key{GSM, QStringLiteral("pin"), Key::Pin, QString::fromLatin1(DefaultScrambledPin), 0, &G::pin},
        number(GSM, "time", &G::gsmTime, 5, 1, 1000000),
        flag(GSM, "log", Key::Flag, &G::gsmLog, false),
        flag(GSM, "en", Key::Switch, &G::gsmOn, false),
        flag(AVAR, "log", Key::Flag, &G::alarmLog, true),
        flag(AVAR, "pic", Key::Flag, &G::alarmPictures, false),
        number(AVAR, "buf", &G::trendBuffer, 30, 1, 1000000),
        flag(AVAR, "osc", Key::OscMode, &G::oscMode, false),
        Key{AVAR, QStringLiteral("points"), Key::TrendPoints, QString(), 250000, &G::trendPoints},
        hidden(MQTT, "url", &G::mqttUrl, false),
        hidden(MQTT, "group", &G::mqttGroup, false),
        hidden(MQTT, "node", &G::mqttNode, false),
        hidden(MQTT, "user", &G::mqttUser, false),
        hidden(MQTT, "password", &G::mqttPassword, true),
        hidden(MQTT, "ca", &G::mqttCa, false),
        hidden(MQTT, "writes", &G::mqttWrites, false),
        Key{MQTT, QStringLiteral("en"), Key::Hidden, QStringLiteral("0"), 0,
            &G::mqttOn}, // last: it starts the outlet
    };
}

} // namespace

const QList<GatewaySettings::Key>& GatewaySettings::keys()
{
    // Built once on first use; a function-local static is initialised thread-safely since C++11.
    static const QList<Key> all = makeKeys();
    return all;
}

void GatewaySettings::load(const IniFile& file)
{
    // The reader notes the values it replaced; they are logged only after everything has been
    // read.
    IniReader ini(file);
    load(ini);
    ini.logReplaced();
}

void GatewaySettings::load(IniReader& ini)
{
    // Each Key's kind picks which alternative of the field variant is used; std::get throws
    // bad_variant_access if a kind and a field type disagree in the table.
    for (const Key& k : keys()) {
        switch (k.kind) {
        case Key::Text:
        case Key::Line:
        case Key::Hidden:
            this->*std::get<QString G::*>(k.field) = ini.readString(k.section, k.key, k.textDefault);
            break;
        case Key::Pin:
        case Key::HiddenSecret:
            // The file holds the scrambled form; ScramblePin gives back the clear text kept in
            // memory.
            this->*std::get<QString G::*>(k.field) =
                ScramblePin(ini.readString(k.section, k.key, k.textDefault));
            break;
        case Key::Number:
            // A number outside the key's range is held to its bounds, e.g. recv=0 gives 1 and
            // recv=200000 gives 100000.
            this->*std::get<int G::*>(k.field) =
                ini.readInteger(k.section, k.key, k.numberDefault, k.minimum, k.maximum);
            break;
        case Key::TrendPoints:
            // The most points each trend series keeps; at least one.
            this->*std::get<int G::*>(k.field) =
                ini.readInteger(k.section, k.key, k.numberDefault, 1, std::numeric_limits<int>::max(),
                                IniReader::OutOfRange::Default);
            break;
        case Key::Switch:
        case Key::Flag:
        case Key::ServerMode:
        case Key::OscMode:
            // numberDefault here is 0 or 1, as set by flag().
            this->*std::get<bool G::*>(k.field) = ini.readBool(k.section, k.key, k.numberDefault != 0);
            break;
        }
    }
    web.load(ini);
    // Cleared first so that a reload does not keep marks for rows no longer in the file.
    checkMarks.clear();
    for (const QString& key : ini.keys(CHN)) {
        bool ok = false;
        const int row = key.toInt(&ok);
        // Only the row numbers as saved ("0", "1", ...) are check marks.
        if (!ok || row < 0 || row >= 1'000'000 || QString::number(row) != key) continue;
        // Rows without a key stay false; e.g. keys 0 and 3 give four marks, with 1 and 2
        // unchecked.
        if (checkMarks.size() <= row) checkMarks.resize(row + 1, false);
        checkMarks[row] = ini.readBool(CHN, key, false);
    }
    // ack is read here but never written by save.
    ack.load(ini);
}

void GatewaySettings::save(IniFile& ini) const
{
    for (const Key& k : keys()) {
        switch (k.kind) {
        case Key::Text:
        case Key::Line:
        case Key::Hidden:
            ini.writeString(k.section, k.key, this->*std::get<QString G::*>(k.field));
            break;
        case Key::Pin:
        case Key::HiddenSecret:
            // Scrambled on the way out, the reverse of load.
            ini.writeString(k.section, k.key, ScramblePin(this->*std::get<QString G::*>(k.field)));
            break;
        case Key::Number:
        case Key::TrendPoints:
            // TrendPoints is written as a plain integer; only its reading differs from a Number.
            ini.writeInteger(k.section, k.key, this->*std::get<int G::*>(k.field));
            break;
        case Key::Switch:
        case Key::Flag:
        case Key::ServerMode:
        case Key::OscMode:
            ini.writeBool(k.section, k.key, this->*std::get<bool G::*>(k.field));
            break;
        }
    }
    // Check marks are not written here; save(path) adds them through saveCheckMarks.
    web.save(ini);
}

void GatewaySettings::Ack::load(const IniFile& file)
{
    IniReader ini(file);
    load(ini);
    ini.logReplaced();
}

void GatewaySettings::Ack::load(IniReader& ini)
{
    const QString ACK = QStringLiteral("ACK");
    *this = Ack{};
    // Every field starts from Ack{} defaults, so a missing section leaves the defaults and no
    // rosters.
    on = ini.readBool(ACK, QStringLiteral("en"), false);
    // hold is held to at least 1 minute.
    holdMinutes = ini.readInteger(ACK, QStringLiteral("hold"), 720, 1);
    // The suffix changes only when the key exists; its text is trimmed and gets one leading blank,
    // so an empty value gives a single blank.
    if (ini.valueExists(ACK, QStringLiteral("suffix")))
        suffix = QLatin1Char(' ') + ini.readString(ACK, QStringLiteral("suffix"), QString()).trimmed();
    confirm = ini.readBool(ACK, QStringLiteral("confirm"), true);
    const QString prefix = QStringLiteral("ROSTER ");
    // Every section whose name starts with "ROSTER " in any case is a roster named by the trimmed
    // rest, e.g. [roster Night] gives Night.
    for (const QString& section : ini.sections()) {
        if (!section.startsWith(prefix, Qt::CaseInsensitive)) continue;
        Roster r;
        r.name = section.mid(prefix.size()).trimmed();
        const QStringList numbers =
            ini.readString(section, QStringLiteral("numbers"), QString()).split(u',', Qt::SkipEmptyParts);
        for (const QString& item : numbers) {
            // Each comma-separated entry is number/pin: "A/12,B" gives two entries, the second
            // with an empty pin; entries with no number are dropped.
            const QString number = item.section(u'/', 0, 0).trimmed();
            const QString pin = item.section(u'/', 1).trimmed();
            if (!number.isEmpty()) r.entries.append({number, pin});
        }
        // delay and rounds are each held to at least 1.
        r.delay = std::chrono::minutes(ini.readInteger(section, QStringLiteral("delay"), 10, 1));
        r.rounds = ini.readInteger(section, QStringLiteral("rounds"), 1, 1);
        // A roster with an empty name is dropped; rosters keep the order in which the reader lists
        // the sections.
        if (!r.name.isEmpty()) rosters.append(r);
    }
}

std::optional<Roster> GatewaySettings::Ack::rosterFor(const QString& phoneCell) const
{
    const QString cell = phoneCell.trimmed();
    // A cell not starting with @ is one number: a one-entry roster with no pin, a 10-minute delay
    // and one round. An empty cell gives an entry with an empty number.
    if (!cell.startsWith(u'@')) return Roster{{}, {{cell, {}}}, std::chrono::minutes(10), 1};
    for (const Roster& r : rosters)
        if (r.name.compare(cell.mid(1), Qt::CaseInsensitive) == 0) return r;
    return std::nullopt;
}

AckOptions GatewaySettings::Ack::options() const
{
    AckOptions o;
    o.hold = std::chrono::minutes(holdMinutes);
    o.suffix = suffix;
    o.confirm = confirm;
    return o;
}

void GatewaySettings::saveCheckMarks(IniFile& ini) const
{
    // Erased first so that marks beyond the current count do not survive.
    ini.eraseSection(CHN);
    for (int i = 0; i < checkMarks.size(); ++i)
        ini.writeBool(CHN, QString::number(i), checkMarks[i]);
}

GatewaySettings GatewaySettings::load(const QString& path)
{
    GatewaySettings settings;
    settings.load(IniFile(path));
    return settings;
}

bool GatewaySettings::save(const QString& path, QString* error) const
{
    IniFile ini(path);
    save(ini);
    saveCheckMarks(ini);
    // Nothing reaches the disk until flush, which reports the error text.
    return ini.flush(error);
}

ChannelFileStore::ChannelFileStore(QString path, std::function<void(const QString&)> failure,
                                   std::function<QDateTime()> now)
    : m_path(std::move(path)), m_failure(std::move(failure)), m_now(std::move(now))
{
}

bool ChannelFileStore::load(ChannelListState& state, int checkMarks)
{
    const ChannelFileResult result = channelfile::read(m_path, state);
    if (result.status == ChannelFileResult::Damaged) {
        // The check marks remember how many rows the list had at its last save.
        int lost = result.rowsLost;
        // When the lost rows are not counted exactly, the saved check-mark count gives a lower
        // bound: 40 marks and 25 recovered rows give at least 15 lost.
        if (!result.rowsLostExact && checkMarks >= 0)
            lost = std::max(lost, checkMarks - result.rowsRecovered);
        keepDamaged(
            result.reason,
            QStringLiteral("восстановлено строк: %1, потеряно: %2").arg(result.rowsRecovered).arg(lost));
        // With nothing recovered the list is empty, so the check marks are kept rather than
        // matched to no rows.
        m_keepCheckMarks = !result.recovered;
    }
    // True only when state was filled, from a clean file or a recovered damaged one.
    return result.status == ChannelFileResult::Ok || result.recovered;
}

// Moves a damaged channel file aside so that no save writes over it, and says once where it went
// (and, after loading, how many rows came back).
bool ChannelFileStore::keepDamaged(const QString& reason, const QString& rows)
{
    QString error;
    const QString kept =
        channelfile::moveAside(m_path, m_now ? m_now() : QDateTime::currentDateTime(), &error);
    QString text;
    // When the move fails, the user is told only the first time; the next failure stays silent
    // while m_damaged is set.
    if (!kept.isEmpty())
        text = QStringLiteral("channels.ini повреждён (%1), сохранён как %2").arg(reason, kept);
    else if (!m_damaged)
        text = QStringLiteral("channels.ini повреждён (%1) и не может быть отложен: %2").arg(reason, error);
    if (!text.isEmpty() && !rows.isEmpty()) text += QStringLiteral("; ") + rows;
    // Set when the move failed, so that save tries the move again before writing.
    m_damaged = kept.isEmpty();
    if (!text.isEmpty() && m_failure) m_failure(text);
    return !kept.isEmpty();
}

bool ChannelFileStore::save(const ChannelListState& state, QString* error)
{
    const QByteArray bytes = channelfile::serialize(state);

    // What is on disk now: the same content needs no write; a damaged file is kept aside first.
    QFile current(m_path);
    // A missing file skips the comparison and the damage check.
    if (current.open(QIODevice::ReadOnly)) {
        const QByteArray onDisk = current.readAll();
        current.close();
        // Same bytes and no damage pending: nothing is written and m_onDisk is refreshed.
        if (onDisk == bytes && !m_damaged) {
            m_onDisk = bytes;
            return true;
        }
        ChannelListState scratch;
        // What this store wrote last needs no second look for damage.
        const ChannelFileResult found = onDisk == m_onDisk && !m_onDisk.isEmpty()
                                            ? ChannelFileResult{}
                                            : channelfile::parse(onDisk, scratch);
        // A damaged file, or one left behind by an earlier failed move, is moved aside first; if
        // that fails nothing is written.
        if (found.status == ChannelFileResult::Damaged || m_damaged) {
            if (!keepDamaged(found.status == ChannelFileResult::Damaged ? found.reason
                                                                        : QStringLiteral("не читается"))) {
                if (error) *error = QStringLiteral("повреждённый файл не удалось отложить");
                return false;
            }
        }
    } else if (current.exists()) {
        if (m_damaged && !keepDamaged(current.errorString())) {
            if (error) *error = QStringLiteral("повреждённый файл не удалось отложить");
            return false;
        }
    }
    // From here the old file is gone or may be overwritten.
    m_damaged = false;
    if (!writeFileAtomically(m_path, bytes, error)) return false;
    // m_onDisk changes only after a successful write.
    m_onDisk = bytes;
    return true;
}

void GatewaySettings::Web::load(IniReader& ini)
{
    const QString WEB = QStringLiteral("WEB");
    // A default Web supplies each key's default.
    const Web d;
    // Any key in [WEB] marks the section present, so that save writes it back.
    present = !ini.keys(WEB).isEmpty();
    on = ini.readBool(WEB, QStringLiteral("en"), d.on);
    // The port is held to 0..65535.
    port = ini.readInteger(WEB, QStringLiteral("port"), d.port, 0, 65535);
    bind = ini.readString(WEB, QStringLiteral("bind"), d.bind);
    user = ini.readString(WEB, QStringLiteral("user"), d.user);
    passwordHash = ini.readString(WEB, QStringLiteral("password"), QString());
    cert = ini.readString(WEB, QStringLiteral("cert"), d.cert);
    key = ini.readString(WEB, QStringLiteral("key"), d.key);
    hosts = ini.readString(WEB, QStringLiteral("hosts"), d.hosts);
    insecure = ini.readBool(WEB, QStringLiteral("insecure"), d.insecure);
    // An empty password, or one already hashed, needs nothing more.
    if (passwordHash.isEmpty() || webpassword::isHash(passwordHash)) return;
    // The old scrambled form: read once, hashed, and replaced in the file.
    passwordHash = webpassword::hash(ScramblePin(passwordHash));
    // A reader with no path keeps the hash in memory only.
    if (ini.path().isEmpty()) return;
    // Only the password key is written through a fresh IniFile on the same path; on failure the
    // file keeps the scrambled form, and the next load hashes it again.
    IniFile file(ini.path());
    file.writeString(WEB, QStringLiteral("password"), passwordHash);
    QString error;
    if (file.flush(&error))
        qCInfo(lcGateway).noquote() << "[WEB] password= of" << ini.path() << "is kept as a salted hash now";
    else
        qCWarning(lcGateway).noquote()
            << "[WEB] password= of" << ini.path() << "is still in the old scrambled form:" << error;
}

void GatewaySettings::Web::save(IniFile& ini) const
{
    // A file without the section stays without it while the view keeps its defaults.
    Web d;
    // The defaults with the same present flag, so that only the other fields decide the
    // comparison.
    d.present = present;
    // A file without [WEB] and a view still at its defaults write nothing.
    if (!present && *this == d) return;
    const QString WEB = QStringLiteral("WEB");
    ini.writeInteger(WEB, QStringLiteral("port"), port);
    ini.writeString(WEB, QStringLiteral("bind"), bind);
    ini.writeString(WEB, QStringLiteral("user"), user);
    ini.writeString(WEB, QStringLiteral("password"), passwordHash);
    ini.writeString(WEB, QStringLiteral("cert"), cert);
    ini.writeString(WEB, QStringLiteral("key"), key);
    // hosts and insecure are written only when set or already in the file, so files that never had
    // them stay without them.
    if (!hosts.isEmpty() || ini.valueExists(WEB, QStringLiteral("hosts")))
        ini.writeString(WEB, QStringLiteral("hosts"), hosts);
    if (insecure || ini.valueExists(WEB, QStringLiteral("insecure")))
        ini.writeBool(WEB, QStringLiteral("insecure"), insecure);
    ini.writeBool(WEB, QStringLiteral("en"), on);
}
