// The [WEB] section: its keys with their defaults, the password kept as a salted hash (an old
// scrambled one replaced on reading), a file without the section left without it, the options the
// server gets from it, and --web-password.
#include "engine/gatewaysettings.h"
#include "settings/scramble.h"
#include "settings/webpassword.h"
#include "web/webserver.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Qt Test runs each private slot as a test case, and a slot ending in _data supplies the named
// rows for the slot of the same name without that suffix.
class TestWebSettings : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    void keysRoundTrip();
    void noSectionStaysAway();
    void oldScrambledPasswordReplaced();
    void hashMatches_data();
    void hashMatches();
    void askTwice_data();
    void askTwice();
    void serviceSetsPassword();
};

namespace {

// Returns an empty byte array when the file cannot be opened, so callers get no bytes rather than
// an error.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed QVERIFY here records the failure and returns from this helper only; the calling test
// goes on running.
void write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

// A default-constructed Web section is off, listens on port 8765 and binds to loopback;
// WebOptionsOf carries the port over as quint16 and takes its second argument as intervalMs, so
// 250 comes back as 250.
void TestWebSettings::defaults()
{
    const GatewaySettings::Web web;
    QVERIFY(!web.on);
    QCOMPARE(web.port, 8765);
    QCOMPARE(web.bind, QStringLiteral("127.0.0.1"));
    const WebOptions o = WebOptionsOf(web, 250);
    QCOMPARE(o.port, quint16(8765));
    QCOMPARE(o.intervalMs, 250);
}

void TestWebSettings::keysRoundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("host.ini"));
    const QString hash = webpassword::hash(QStringLiteral("s3cret"), 1000);
    write(
        path,
        "[WEB]\r\nport=9000\r\nbind=0.0.0.0\r\nuser=operator\r\npassword=" + hash.toLatin1() +
            "\r\ncert=/etc/gw.pem\r\nkey=/etc/gw.key\r\nhosts=gw.plant, 10.0.0.5\r\ninsecure=1\r\nen=1\r\n");
    GatewaySettings s = GatewaySettings::load(path);
    QVERIFY(s.web.on);
    QCOMPARE(s.web.port, 9000);
    QCOMPARE(s.web.bind, QStringLiteral("0.0.0.0"));
    QCOMPARE(s.web.user, QStringLiteral("operator"));
    QCOMPARE(s.web.passwordHash, hash);
    QCOMPARE(s.web.cert, QStringLiteral("/etc/gw.pem"));
    QCOMPARE(s.web.key, QStringLiteral("/etc/gw.key"));
    QVERIFY(s.web.insecure);
    const WebOptions o = WebOptionsOf(s.web, 100);
    QCOMPARE(o.hosts, (QStringList{QStringLiteral("gw.plant"), QStringLiteral("10.0.0.5")}));
    QVERIFY(o.insecure);
    QVERIFY(webpassword::matches(QStringLiteral("s3cret"), o.passwordHash));
    // Replacing the hash and saving checks that save writes the hash record and not the password
    // text, and that a reload compares equal to the whole Web struct.
    s.web.passwordHash = webpassword::hash(QStringLiteral("other"), 1000);
    QVERIFY(s.save(path));
    const QByteArray saved = read(path);
    QVERIFY(!saved.contains("other"));
    QVERIFY(saved.contains("password=" + s.web.passwordHash.toLatin1()));
    QCOMPARE(GatewaySettings::load(path).web, s.web);
}

// Saving a default GatewaySettings must not write a [WEB] header, so a file that never had the
// section stays without it.
void TestWebSettings::noSectionStaysAway()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("host.ini"));
    QVERIFY(GatewaySettings().save(path));
    QVERIFY(!read(path).contains("[WEB]"));
}

// ScramblePin produces the old stored form of the password; load must turn it into a record that
// isHash accepts and that still matches the original text.
void TestWebSettings::oldScrambledPasswordReplaced()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("host.ini"));
    const QByteArray scrambled = ScramblePin(QByteArray("geheim-42"));
    write(path, "[TCP]\r\nport=8764\r\n[WEB]\r\nuser=operator\r\npassword=" + scrambled + "\r\nen=1\r\n");
    const GatewaySettings first = GatewaySettings::load(path);
    QVERIFY(webpassword::isHash(first.web.passwordHash));
    QVERIFY(webpassword::matches(QStringLiteral("geheim-42"), first.web.passwordHash));
    // Replaced in the file at once, the rest kept: the next start reads the hash.
    const QByteArray after = read(path);
    QVERIFY(!after.contains(scrambled));
    QVERIFY(after.contains("password=" + first.web.passwordHash.toLatin1()));
    QVERIFY(after.contains("port=8764"));
    QCOMPARE(GatewaySettings::load(path).web.passwordHash, first.web.passwordHash);
    // Masking with ReadGroup and ReadOther and comparing with empty Permissions requires both bits
    // to be clear on the rewritten file.
    QCOMPARE(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

// Each row gives a typed password, a stored record and the expected result of matches; only the
// first row, exact in case, spaces and the non-ASCII letter, is accepted.
void TestWebSettings::hashMatches_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("record");
    QTest::addColumn<bool>("matches");
    const QString record = webpassword::hash(QStringLiteral("Pass wort ü"), 1000);
    QString damaged = record;
    // Cutting the last four characters leaves a record that must no longer verify the right
    // password.
    damaged.chop(4);
    QTest::newRow("the password") << "Pass wort ü" << record << true;
    QTest::newRow("another") << "pass wort ü" << record << false;
    QTest::newRow("empty") << "" << record << false;
    QTest::newRow("no record") << ""
                               << "" << false;
    // A record holding the plain text itself must not be accepted as a match.
    QTest::newRow("the password in clear") << "Pass wort ü"
                                           << "Pass wort ü" << false;
    QTest::newRow("a damaged record") << "Pass wort ü" << damaged << false;
    // A record whose iteration field is zero must be refused even though its other fields are
    // present.
    QTest::newRow("no iterations") << "x"
                                   << "pbkdf2-sha256$0$AAAAAAAAAAAAAAAAAAAAAA==$" << false;
}

void TestWebSettings::hashMatches()
{
    QFETCH(QString, password);
    QFETCH(QString, record);
    QFETCH(bool, matches);
    QCOMPARE(webpassword::matches(password, record), matches);
}

// The typed bytes stand in for standard input; on failure ask returns an empty string and sets the
// error text, and a single line counts the same as two empty ones.
void TestWebSettings::askTwice_data()
{
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error");
    QTest::newRow("twice the same") << QByteArray("geheim\ngeheim\n") << "geheim"
                                    << "";
    QTest::newRow("line ends of a terminal") << QByteArray("geheim\r\ngeheim\r\n") << "geheim"
                                             << "";
    QTest::newRow("two different") << QByteArray("geheim\ngeheIm\n") << ""
                                   << "пароли не совпадают";
    QTest::newRow("nothing typed") << QByteArray("\n\n") << ""
                                   << "пароль не введён";
    QTest::newRow("only once") << QByteArray("geheim\n") << ""
                               << "пароль не введён";
}

void TestWebSettings::askTwice()
{
    QFETCH(QByteArray, typed);
    QFETCH(QString, password);
    QFETCH(QString, error);
    // fmemopen reads the row's bytes as a stream, and open_memstream gathers everything ask writes
    // into a malloc'd buffer; its pointer and size are valid only after the stream is closed,
    // hence the fclose before reading prompts and the free afterwards.
    std::FILE* in = fmemopen(typed.data(), size_t(typed.size()), "r");
    char* prompts = nullptr;
    size_t promptSize = 0;
    std::FILE* out = open_memstream(&prompts, &promptSize);
    QString why;
    QCOMPARE(webpassword::ask(in, out, &why), password);
    QCOMPARE(why, error);
    std::fclose(in);
    std::fclose(out);
    // The prompts never show what was typed.
    QVERIFY(!QByteArray(prompts, qsizetype(promptSize)).contains("geheim"));
    std::free(prompts);
}

// Runs the built service with --config pointing at the directory and the password typed twice on
// stdin; closing the write channel gives it end of input.
void TestWebSettings::serviceSetsPassword()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gateway.ini"));
    write(path, "[TCP]\r\nport=8764\r\n[WEB]\r\nuser=operator\r\nen=1\r\n");
    QProcess service;
    // Merging stderr into stdout lets the check below cover every line the service prints, not
    // just standard output.
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.start(QStringLiteral(GW_BIN_DIR "/gateway-service"),
                  {QStringLiteral("--config"), dir.path(), QStringLiteral("--web-password")});
    QVERIFY(service.waitForStarted(20000));
    service.write("new secret\nnew secret\n");
    service.closeWriteChannel();
    QVERIFY(service.waitForFinished(60000));
    const QByteArray out = service.readAll();
    // QVERIFY2 shows the service's merged output as the failure message when the exit code is not
    // zero.
    QVERIFY2(service.exitCode() == 0, out.constData());
    QVERIFY(!out.contains("new secret"));
    const GatewaySettings s = GatewaySettings::load(path);
    QVERIFY(webpassword::matches(QStringLiteral("new secret"), s.web.passwordHash));
    QVERIFY(!read(path).contains("new secret"));
    // The [TCP] port still reading 8764 shows the rewrite kept the other sections intact.
    QCOMPARE(s.tcpPort, 8764);

    // Typed differently the second time: nothing changes.
    QProcess again;
    // The second run types two different lines, so the service must exit with code 1 and leave the
    // stored hash unchanged.
    again.start(QStringLiteral(GW_BIN_DIR "/gateway-service"),
                {QStringLiteral("--config"), dir.path(), QStringLiteral("--web-password")});
    QVERIFY(again.waitForStarted(20000));
    again.write("one\ntwo\n");
    again.closeWriteChannel();
    QVERIFY(again.waitForFinished(60000));
    QCOMPARE(again.exitCode(), 1);
    QCOMPARE(GatewaySettings::load(path).web.passwordHash, s.web.passwordHash);
}

QTEST_GUILESS_MAIN(TestWebSettings)
#include "tst_websettings.moc"
