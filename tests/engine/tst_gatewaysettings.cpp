// The settings value: every key read from and written to the settings file, secrets scrambled; the
// channel file's rows, and a damaged channel file kept aside.
#include "engine/gatewaysettings.h"
#include "settings/inifile.h"
#include "settings/inireader.h"
#include "settings/scramble.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

// All of the files are created in one temporary directory owned by the fixture.
class TstGatewaySettings : public QObject
{
    Q_OBJECT
private slots:
    // The directory is a member, so every test function and data row shares it, and files persist
    // between them.
    void init() { QVERIFY(m_dir.isValid()); }
    void defaultsWhenTheFileIsMissing();
    void everyKeyRoundTrips_data();
    void everyKeyRoundTrips();
    void checkMarksReplaceTheSection();
    void channelRowsRoundTrip();
    void aDamagedChannelFileIsKeptAside();
    void twoWayKeysAreReadAndNeverWritten();
    void valuesReplacedAreLoggedOnce_data();
    void valuesReplacedAreLoggedOnce();

private:
    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    static QByteArray read(const QString& file);

    QTemporaryDir m_dir;
};

// Returns an empty array when the file cannot be opened, so a missing file compares as empty
// content.
QByteArray TstGatewaySettings::read(const QString& file)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void TstGatewaySettings::defaultsWhenTheFileIsMissing()
{
    // A missing file loads as the default-constructed settings.
    QCOMPARE(GatewaySettings::load(path("none.ini")), GatewaySettings());
    QCOMPARE(GatewaySettings().pin, QString::fromLatin1(DefaultPin));
    // The key table has 34 entries, one for each row of everyKeyRoundTrips_data, so a new key
    // without a matching row fails here.
    QCOMPARE(GatewaySettings::keys().size(), 34);
    QCOMPARE(GatewaySettings::keys().last().key, QStringLiteral("en")); // MQTT's switch comes last
}

void TstGatewaySettings::everyKeyRoundTrips_data()
{
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("stored"); // the value as the file holds it
    QTest::addColumn<QVariant>("value"); // the field as the program sees it
    // Each row is named "section/key". The stored text is read as UTF-8, and the expected field
    // goes in as a QVariant whose type is the type of the field.
    const auto row = [](const char* s, const char* k, const char* stored, const QVariant& value) {
        QTest::addRow("%s/%s", s, k) << QString::fromLatin1(s) << QString::fromLatin1(k)
                                     << QString::fromUtf8(stored) << value;
    };
    row("SERVER", "last", "Sim.Server.1", QStringLiteral("Sim.Server.1"));
    row("SERVER", "recv", "250", 250);
    row("SERVER", "user", "operator", QStringLiteral("operator"));
    // The file holds the scrambled form of the password; the program sees the unscrambled one.
    row("SERVER", "password", "ok~l", QStringLiteral("ptas")); // scrambled
    row("SERVER", "en", "1", true);
    row("SERVER", "security", "Basic256Sha256/SignAndEncrypt",
        QStringLiteral("Basic256Sha256/SignAndEncrypt"));
    row("SERVER", "crl", "required", QStringLiteral("required"));
    // This switch stays a string field, so the stored "0" is compared as text and not as a bool.
    row("SERVER", "checkhost", "0", QStringLiteral("0"));
    row("SERVER", "checkexpiry", "0", QStringLiteral("0"));
    row("TCP", "port", "9000", 9000);
    row("TCP", "all", "1", true);
    row("TCP", "en", "1", true);
    // "0" loads as false in a bool field.
    row("TCP", "mode", "0", false);
    row("TCP", "http", "1", true);
    row("TCP", "server", "10.0.0.2", QStringLiteral("10.0.0.2"));
    row("TCP", "allow", "10.0.0.0/8", QStringLiteral("10.0.0.0/8"));
    row("GSM", "port", "/dev/gsm-modem", QStringLiteral("/dev/gsm-modem"));
    // The GSM PIN is scrambled in the file just as the passwords are.
    row("GSM", "pin", ".-,+", QStringLiteral("1234"));
    row("GSM", "time", "7", 7);
    row("GSM", "log", "1", true);
    row("GSM", "en", "1", true);
    row("AVAR", "log", "0", false);
    row("AVAR", "pic", "1", true);
    row("AVAR", "buf", "60", 60);
    row("AVAR", "osc", "1", true);
    row("AVAR", "points", "1000", 1000);
    row("MQTT", "url", "mqtt://broker:1883", QStringLiteral("mqtt://broker:1883"));
    row("MQTT", "group", "plant", QStringLiteral("plant"));
    row("MQTT", "node", "gw1", QStringLiteral("gw1"));
    row("MQTT", "user", "edge", QStringLiteral("edge"));
    row("MQTT", "password", "ok~l", QStringLiteral("ptas"));
    row("MQTT", "ca", "/etc/ca.pem", QStringLiteral("/etc/ca.pem"));
    // These two MQTT switches are string fields, unlike the bool "en" switches of the other
    // sections.
    row("MQTT", "writes", "1", QStringLiteral("1"));
    row("MQTT", "en", "1", QStringLiteral("1"));
}

void TstGatewaySettings::everyKeyRoundTrips()
{
    QFETCH(QString, section);
    QFETCH(QString, key);
    QFETCH(QString, stored);
    QFETCH(QVariant, value);

    const QString file = m_dir.filePath(QStringLiteral("in.ini"));
    // The file is removed first, so each row starts from a file that holds only its own key.
    QFile::remove(file);
    IniFile in(file);
    in.writeString(section, key, stored);
    QVERIFY(in.flush());

    const GatewaySettings loaded = GatewaySettings::load(file);
    // Finds the table entry for this section and key; each entry's field is a std::variant of
    // member pointers.
    const auto it =
        std::find_if(GatewaySettings::keys().begin(), GatewaySettings::keys().end(),
                     [&](const GatewaySettings::Key& k) { return k.section == section && k.key == key; });
    QVERIFY(it != GatewaySettings::keys().end());
    QVariant seen;
    GatewaySettings others = loaded;
    // The generic lambda reads the field through whichever member pointer the variant holds, then
    // resets that same field to its default in a copy. If the copy then equals the defaults,
    // loading this one key changed no other field.
    std::visit(
        [&](auto field) {
            seen = QVariant::fromValue(loaded.*field);
            others.*field = GatewaySettings().*field;
        },
        it->field);
    QCOMPARE(seen, value);
    QCOMPARE(others, GatewaySettings()); // no other key moved from its default

    const QString out = m_dir.filePath(QStringLiteral("out.ini"));
    // Saving must write back exactly the stored text (scrambled again for secrets), and reloading
    // the saved file must give equal settings.
    QVERIFY(loaded.save(out));
    QCOMPARE(IniFile(out).readString(section, key, QString()), stored);
    QCOMPARE(GatewaySettings::load(out), loaded);
}

void TstGatewaySettings::checkMarksReplaceTheSection()
{
    const QString file = path("marks.ini");
    IniFile in(file);
    in.writeString(QStringLiteral("CHN"), QStringLiteral("0"), QStringLiteral("1"));
    in.writeString(QStringLiteral("CHN"), QStringLiteral("2"), QStringLiteral("1"));
    // "07" is not read as row 7. With rows 0 and 2 set and row 1 absent, the list has three marks
    // and the missing one is false.
    in.writeString(QStringLiteral("CHN"), QStringLiteral("07"), QStringLiteral("1")); // not a row number
    QVERIFY(in.flush());
    GatewaySettings s = GatewaySettings::load(file);
    QCOMPARE(s.checkMarks, (QList<bool>{true, false, true}));

    // Saving replaces the whole CHN section: after this, only keys 0 and 1 remain, and the old "2"
    // and "07" are gone.
    s.checkMarks = {false, true};
    QVERIFY(s.save(file));
    const IniFile out(file);
    QCOMPARE(out.keys(QStringLiteral("CHN")), (QStringList{QStringLiteral("0"), QStringLiteral("1")}));
    QCOMPARE(GatewaySettings::load(file).checkMarks, s.checkMarks);
}

void TstGatewaySettings::channelRowsRoundTrip()
{
    QStringList failures;
    // The store reports failures through this callback; the test collects them so it can check
    // that there are none.
    ChannelFileStore store(path("channels.ini"), [&](const QString& text) { failures << text; });
    ChannelListState state;
    // Non-ASCII column names check that text survives the save and load.
    state.columns = {{QStringLiteral("Канал"), 120, -1}, {QStringLiteral("Значение"), 60, 2}};
    state.rows = {{QStringLiteral("Random.Int4"),
                   {QStringLiteral("5"), QString(), QStringLiteral("0"), QStringLiteral("10")},
                   -1},
                  {QStringLiteral("Bucket.Real8"), {}, 3}};
    QVERIFY(store.save(state));
    const QByteArray written = read(store.path());
    // A second save of the same state must leave the file's bytes exactly as they were.
    QVERIFY(store.save(state)); // unchanged: not written again
    QCOMPARE(read(store.path()), written);

    ChannelListState loaded;
    ChannelFileStore again(store.path(), [&](const QString& text) { failures << text; });
    // The file is loaded through a second store, so the result comes from the file and not from
    // the first store.
    QVERIFY(again.load(loaded));
    QCOMPARE(loaded, state);
    QVERIFY(failures.isEmpty());
}

void TstGatewaySettings::aDamagedChannelFileIsKeptAside()
{
    QStringList failures;
    // A fixed clock is injected so that the name of the file kept aside is predictable.
    const QDateTime now(QDate(2026, 12, 13), QTime(10, 30, 5));
    ChannelFileStore store(
        path("channels.ini"), [&](const QString& text) { failures << text; }, [&] { return now; });
    QFile damaged(store.path());
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    damaged.write("not a channel list\n");
    damaged.close();

    ChannelListState state;
    // Loading fails. The second argument shows up in the message as the count of rows lost.
    QVERIFY(!store.load(state, 4));
    QVERIFY(store.keepCheckMarks());
    QCOMPARE(failures.size(), 1);
    QVERIFY2(failures.first().startsWith(QStringLiteral("channels.ini повреждён (")),
             qPrintable(failures.first()));
    QVERIFY(failures.first().contains(QStringLiteral("channels.ini.damaged-20261213-103005")));
    QVERIFY(failures.first().endsWith(QStringLiteral("; восстановлено строк: 0, потеряно: 4")));
    // The damaged file is renamed with a suffix built from the injected time, so nothing is left
    // at the original path.
    QVERIFY(QFile::exists(store.path() + QStringLiteral(".damaged-20261213-103005")));
    QVERIFY(!QFile::exists(store.path()));
}

void TstGatewaySettings::twoWayKeysAreReadAndNeverWritten()
{
    const QString file = path("ack.ini");
    {
        IniFile ini(file);
        ini.writeString("ACK", "en", "1");
        ini.writeString("ACK", "hold", "30");
        ini.writeString("ACK", "suffix", QStringLiteral("Ответьте NNNN"));
        ini.writeString("ACK", "confirm", "0");
        // A roster has its own section named after it. Numbers are separated by commas, and a
        // number may carry a code after a slash.
        ini.writeString("ROSTER duty", "numbers", "+79160000001/1234, 89160000002");
        ini.writeString("ROSTER duty", "delay", "5");
        ini.writeString("ROSTER duty", "rounds", "2");
        QVERIFY(ini.flush());
    }
    const GatewaySettings s = GatewaySettings::load(file);
    QVERIFY(s.ack.on);
    QCOMPARE(s.ack.holdMinutes, 30);
    // The suffix is loaded with a leading space that the file did not have.
    QCOMPARE(s.ack.suffix, QStringLiteral(" Ответьте NNNN"));
    QVERIFY(!s.ack.confirm);
    // "@Duty" finds the section "ROSTER duty", so the name after '@' is matched without regard to
    // case.
    const std::optional<Roster> duty = s.ack.rosterFor(QStringLiteral("@Duty"));
    QVERIFY(duty);
    QCOMPARE(duty->entries, (QList<RosterEntry>{{"+79160000001", "1234"}, {"89160000002", ""}}));
    QCOMPARE(duty->delay, std::chrono::minutes(5));
    QCOMPARE(duty->rounds, 2);
    // A name with no roster section gives no roster.
    QVERIFY(!s.ack.rosterFor(QStringLiteral("@nobody")));
    // A plain number that is not in any roster still gets a roster of one entry.
    QCOMPARE(s.ack.rosterFor(QStringLiteral("+79160000009"))->entries.size(), 1);

    // Off by default, and a file saved from the defaults gets no two-way section.
    const GatewaySettings plain;
    QVERIFY(!plain.ack.on);
    QCOMPARE(plain.ack.suffix, QStringLiteral(" Код: NNNN"));
    QVERIFY(plain.save(path("plain.ini")));
    // Saved defaults carry no [ACK] section; the two-way keys are read but are not among the keys
    // the save writes.
    QVERIFY(!read(path("plain.ini")).contains("[ACK]"));
}
void TstGatewaySettings::valuesReplacedAreLoggedOnce_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("logged");
    // A value that fails to parse is replaced, and the log line names the section, the key, the
    // text read and the value used.
    QTest::newRow("typo in a number")
        << QByteArray("[WEB]\nport=1876S\n") << QStringList{"settings: [WEB] port=1876S replaced by 8765"};
    // Words are not accepted as switches and become 0. The log follows the order in which settings
    // are read, not the file's order, so [TCP] comes before [WEB].
    QTest::newRow("word for a switch")
        << QByteArray("[WEB]\nen=on\n[TCP]\nen=yes\n")
        << QStringList{"settings: [TCP] en=yes replaced by 0", "settings: [WEB] en=on replaced by 0"};
    // Out-of-range numbers are held to their range: 0 becomes 1, and 2000000 becomes 1000000.
    QTest::newRow("held to its range") << QByteArray("[SERVER]\nrecv=0\n[GSM]\ntime=2000000\n")
                                       << QStringList{"settings: [SERVER] recv=0 replaced by 1",
                                                      "settings: [GSM] time=2000000 replaced by 1000000"};
    // An empty value also counts as replaced.
    QTest::newRow("empty value") << QByteArray("[AVAR]\nbuf=\n")
                                 << QStringList{"settings: [AVAR] buf= replaced by 30"};
    // Two-way and roster values are checked the same way; the numbers line is taken as written and
    // is not logged.
    QTest::newRow("two-way and rosters")
        << QByteArray("[ACK]\nhold=-5\nconfirm=ja\n[ROSTER duty]\nnumbers=+79001234567\ndelay=x\n")
        << QStringList{"settings: [ACK] hold=-5 replaced by 1", "settings: [ACK] confirm=ja replaced by 1",
                       "settings: [ROSTER duty] delay=x replaced by 10"};
    // A check mark that is not a number becomes 0, while the valid mark before it is not logged.
    QTest::newRow("check mark") << QByteArray("[CHN]\n0=1\n1=x\n")
                                << QStringList{"settings: [CHN] 1=x replaced by 0"};
    // Each of these texts is taken as written, so nothing is logged.
    QTest::newRow("all as written") << QByteArray(
                                           "[WEB]\nport=0x2000\nen=1\n[SERVER]\nrecv=100000\n[CHN]\n0=-1\n")
                                    << QStringList{};
}

// Every value there but not taken as written gets one log line with its key, the text read and the
// value used, in any section, whoever reads the file (the service as well as the control).
void TstGatewaySettings::valuesReplacedAreLoggedOnce()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, logged);
    const QString ini = path("replaced.ini");
    QFile f(ini);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(file);
    f.close();

    const IniFile text(ini);
    // The reader collects each replacement, so the list can be checked directly without going
    // through the log.
    IniReader reader(text);
    GatewaySettings noted;
    noted.load(reader);
    QStringList lines;
    for (const IniReader::Replaced& r : reader.replaced())
        lines << r.text();
    QCOMPARE(lines, logged);

    // Each expected line must be warned exactly once, and failOnWarning turns any other "replaced
    // by" warning into a failure, so loading by path logs each replacement once and nothing more.
    for (const QString& line : logged)
        QTest::ignoreMessage(QtWarningMsg, line.toUtf8().constData());
    QTest::failOnWarning(QRegularExpression(QStringLiteral("replaced by")));
    const GatewaySettings loaded = GatewaySettings::load(ini);
    // Loading by path and loading through the reader must give the same settings.
    QCOMPARE(loaded, noted);
}

QTEST_GUILESS_MAIN(TstGatewaySettings)
#include "tst_gatewaysettings.moc"
