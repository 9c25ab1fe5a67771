// The service's rules: the watchdog gate, the notify protocol, the journal lines, the
// configuration folder and the folder lock within one process.
#include "common/folderlock.h"
#include "service/configfolder.h"
#include "service/journallog.h"
#include "service/servicenotifier.h"
#include "service/watchdoggate.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = WatchdogGate::Clock;

// Each slot checks one rule of the service directly in this process, without starting
// gateway-service; most are data-driven, so a `_data` slot fills a table and the slot of the same
// name runs once per row.
class TestServiceRules : public QObject
{
    Q_OBJECT
private slots:
    void watchdogGate_data();
    void watchdogGate();
    void watchdogTimeout_data();
    void watchdogTimeout();
    void notifySocket_data();
    void notifySocket();
    void journalLine_data();
    void journalLine();
    void journalStream();
    void configFolder_data();
    void configFolder();
    void folderLockSharedInProcess();
};

void TestServiceRules::watchdogGate_data()
{
    // A value of -1 leaves the matching lost-since field of the gate unset, which the gate treats
    // as not lost.
    QTest::addColumn<int>("opcLostFor");   // seconds, -1: not lost
    QTest::addColumn<int>("modemLostFor"); // seconds, -1: not lost
    QTest::addColumn<bool>("ping");
    QTest::newRow("both fine") << -1 << -1 << true;
    // The rows fix the OPC limit between 40 and 41 s and the modem limit between 35 and 36 s, both
    // inclusive: at exactly the limit pings still go out, one second later they stop.
    QTest::newRow("opc lost, recovering") << 39 << -1 << true;
    QTest::newRow("opc lost at its recovery time") << 40 << -1 << true;
    QTest::newRow("opc lost beyond its recovery") << 41 << -1 << false;
    QTest::newRow("modem lost, recovering") << -1 << 35 << true;
    QTest::newRow("modem lost beyond its recovery") << -1 << 36 << false;
    // Two parts that are both still within their own limit keep pings going. One part lost beyond
    // its limit stops them even while the other is fine, as the last row shows.
    QTest::newRow("both recovering") << 30 << 30 << true;
    QTest::newRow("modem long lost, opc fine") << -1 << 3600 << false;
}

void TestServiceRules::watchdogGate()
{
    QFETCH(int, opcLostFor);
    QFETCH(int, modemLostFor);
    QFETCH(bool, ping);
    // A fixed point 24 h after the clock's zero keeps the test off the real clock, and subtracting
    // up to 3600 s still leaves a valid time point.
    const Clock::time_point now = Clock::time_point{} + 24h;
    WatchdogGate gate;
    if (opcLostFor >= 0) gate.opcLostSince = now - std::chrono::seconds(opcLostFor);
    if (modemLostFor >= 0) gate.modemLostSince = now - std::chrono::seconds(modemLostFor);
    QCOMPARE(gate.mayPing(now), ping);
}

void TestServiceRules::watchdogTimeout_data()
{
    // `usec` is the raw timeout text in microseconds and `pid` the raw process id it is meant for.
    // An empty pid applies to any process; a pid that differs from 77, the own pid passed below,
    // turns the watchdog off. Zero, negative or non-numeric timeouts also give none.
    QTest::addColumn<QByteArray>("usec");
    QTest::addColumn<QByteArray>("pid");
    QTest::addColumn<qint64>("expected"); // -1: no watchdog
    QTest::newRow("for any pid") << QByteArray("30000000") << QByteArray() << qint64(30000000);
    QTest::newRow("for this pid") << QByteArray("4000000") << QByteArray("77") << qint64(4000000);
    QTest::newRow("for another pid") << QByteArray("4000000") << QByteArray("78") << qint64(-1);
    QTest::newRow("unset") << QByteArray() << QByteArray() << qint64(-1);
    QTest::newRow("zero") << QByteArray("0") << QByteArray() << qint64(-1);
    QTest::newRow("not a number") << QByteArray("30s") << QByteArray() << qint64(-1);
    QTest::newRow("negative") << QByteArray("-5") << QByteArray() << qint64(-1);
}

void TestServiceRules::watchdogTimeout()
{
    QFETCH(QByteArray, usec);
    QFETCH(QByteArray, pid);
    QFETCH(qint64, expected);
    // The parsed timeout comes back as an optional duration whose count is in microseconds, so it
    // compares directly with the table value.
    const auto timeout = ServiceNotifier::watchdogTimeout(usec, pid, 77);
    QCOMPARE(timeout ? timeout->count() : qint64(-1), expected);
    // The ping interval is half the timeout: 30000000 µs gives 15000000 µs and 4000000 µs gives
    // 2000000 µs. Without a timeout there is no interval.
    ServiceNotifier notifier("@x", timeout);
    QCOMPARE(notifier.pingInterval() ? notifier.pingInterval()->count() : qint64(-1),
             expected < 0 ? expected : expected / 2);
}

void TestServiceRules::notifySocket_data()
{
    QTest::addColumn<bool>("abstract");
    QTest::newRow("path") << false;
    QTest::newRow("abstract namespace") << true;
}

void TestServiceRules::notifySocket()
{
    QFETCH(bool, abstract);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The pid in the abstract name keeps parallel test runs from colliding; the path variant lives
    // inside the temporary folder.
    const QByteArray name = abstract ? "@gw-notify-test-" + QByteArray::number(::getpid())
                                     : QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name is copied without a terminating NUL. For the abstract case the leading '@' is
    // overwritten by a NUL byte, the Linux marker for the abstract namespace. The address length
    // below counts exactly the name's bytes, so the notifier has to address the socket with the
    // same length to reach it.
    memcpy(address.sun_path, name.constData(), size_t(name.size()));
    if (abstract) address.sun_path[0] = '\0';
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address),
                    socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()))),
             0);

    // No watchdog timeout is given here, yet the notifier is enabled because it has an address to
    // send to.
    ServiceNotifier notifier(name, std::nullopt);
    QVERIFY(notifier.enabled());
    // Both assignments travel in one datagram separated by a newline, and one `recv` gets them
    // whole.
    QVERIFY(notifier.notify("READY=1\nSTATUS=OPC: connected"));
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    QCOMPARE(QByteArray(buffer, int(n)), QByteArray("READY=1\nSTATUS=OPC: connected"));
    ::close(fd);
    // Nobody listens any more: the call says so and nothing else happens.
    QVERIFY(!notifier.notify("WATCHDOG=1"));
    // Neither an empty address nor a relative path yields a usable socket, so `notify` just
    // returns false.
    QVERIFY(!ServiceNotifier(QByteArray(), std::nullopt).notify("READY=1"));
    QVERIFY(!ServiceNotifier("relative/path", std::nullopt).notify("READY=1"));
}

void TestServiceRules::journalLine_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("category");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("prefixed");
    QTest::addColumn<QByteArray>("expected");
    // The `<N>` prefix is the syslog priority: debug 7, info 6, warning 4, critical 3, fatal 2.
    // The category "default" is dropped, while any other category is written as "name: ". With
    // `prefixed` false the priority is left out but the category stays.
    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("modem") << "AT+CSQ" << true
                           << QByteArray("<7>modem: AT+CSQ\n");
    QTest::newRow("info") << int(QtInfoMsg) << QByteArray("gateway") << "ready" << true
                          << QByteArray("<6>gateway: ready\n");
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("default") << "lost" << true
                             << QByteArray("<4>lost\n");
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("gateway") << "refused" << true
                              << QByteArray("<3>gateway: refused\n");
    QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray("default") << "abort" << true
                           << QByteArray("<2>abort\n");
    QTest::newRow("plain") << int(QtWarningMsg) << QByteArray("gateway") << "lost" << false
                           << QByteArray("gateway: lost\n");
    // A multi-line message gets the priority prefix on each of its lines.
    QTest::newRow("each line prefixed")
        << int(QtInfoMsg) << QByteArray("default") << "one\ntwo" << true << QByteArray("<6>one\n<6>two\n");
    // The PIN is masked even though it is not in the secret list passed below, so this masking
    // comes from the `AT+CPIN=` command form itself.
    QTest::newRow("PIN masked") << int(QtDebugMsg) << QByteArray("modem") << "AT+CPIN=4711" << true
                                << QByteArray("<7>modem: AT+CPIN=****\n");
    // Here a secret from the list passed in is replaced with "***" wherever it appears in the
    // text.
    QTest::newRow("password masked") << int(QtInfoMsg) << QByteArray("mqtt") << "login s3cr3t! failed"
                                     << false << QByteArray("mqtt: login *** failed\n");
    QTest::newRow("cyrillic") << int(QtInfoMsg) << QByteArray("default") << "модем включён" << false
                              << QByteArray("модем включён\n");
}

void TestServiceRules::journalLine()
{
    QFETCH(int, type);
    QFETCH(QByteArray, category);
    QFETCH(QString, message);
    QFETCH(bool, prefixed);
    QFETCH(QByteArray, expected);
    // The first listed secret is what the "password masked" row expects to see replaced.
    QCOMPARE(journallog::formatMessage(QtMsgType(type), category.constData(), message, prefixed,
                                       {QStringLiteral("s3cr3t!"), QString()}),
             expected);
}

void TestServiceRules::journalStream()
{
    // The device and inode of this process's stderr, written as "dev:ino", are what
    // `stderrIsJournal` compares `JOURNAL_STREAM` against.
    struct stat st
    {
    };
    QCOMPARE(::fstat(STDERR_FILENO, &st), 0);
    // The old value is put back at the end so later tests see the environment unchanged. `isNull`
    // tells an unset variable apart from one set to an empty value.
    const QByteArray saved = qgetenv("JOURNAL_STREAM");
    qputenv("JOURNAL_STREAM",
            QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino)));
    QVERIFY(journallog::stderrIsJournal());
    // stderr was redirected after the manager started the process: another file, no prefixes.
    qputenv("JOURNAL_STREAM",
            QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino) + 1));
    QVERIFY(!journallog::stderrIsJournal());
    // A value that cannot be parsed gives false rather than an error.
    qputenv("JOURNAL_STREAM", "garbage");
    QVERIFY(!journallog::stderrIsJournal());
    if (saved.isNull())
        qunsetenv("JOURNAL_STREAM");
    else
        qputenv("JOURNAL_STREAM", saved);
}

void TestServiceRules::configFolder_data()
{
    // `option` stands for the `--settings` value. A single `.ini` other than channels.ini is taken
    // as the settings file whatever its name. With none, gateway-host.ini is used. With several,
    // the folder is refused unless the option names one, and the error then mentions `--settings`.
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("settings"); // empty: refused
    QTest::newRow("the control's file")
        << QStringList{"gateway-host.ini", "channels.ini"} << QString() << "gateway-host.ini";
    QTest::newRow("another host's name")
        << QStringList{"plant.ini", "channels.ini"} << QString() << "plant.ini";
    QTest::newRow("a new folder") << QStringList{} << QString() << "gateway-host.ini";
    QTest::newRow("several") << QStringList{"a.ini", "b.ini"} << QString() << QString();
    QTest::newRow("several, one named") << QStringList{"a.ini", "b.ini"} << "b.ini"
                                        << "b.ini";
}

void TestServiceRules::configFolder()
{
    QFETCH(QStringList, files);
    QFETCH(QString, option);
    QFETCH(QString, settings);
    QTemporaryDir dir;
    // The files are created empty, which is enough for every row here.
    for (const QString& name : files) {
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QString error;
    const std::optional<ConfigFolder> config = ConfigFolder::resolve(dir.path(), option, &error);
    if (settings.isEmpty()) {
        QVERIFY(!config);
        QVERIFY2(error.contains("--settings"), qPrintable(error));
        return;
    }
    QVERIFY2(config, qPrintable(error));
    // channels.ini and outbox keep their fixed names in the same folder whichever settings file
    // was chosen.
    QCOMPARE(config->settingsPath, dir.filePath(settings));
    QCOMPARE(config->channelPath, dir.filePath("channels.ini"));
    QCOMPARE(config->outboxPath, dir.filePath("outbox"));
    // A folder that does not exist is refused even without an option.
    QVERIFY(!ConfigFolder::resolve(dir.filePath("missing"), QString(), &error));
}

void TestServiceRules::folderLockSharedInProcess()
{
    QTemporaryDir dir;
    const QString lockPath = dir.filePath(QString::fromLatin1(FolderLock::kFileName));
    {
        FolderLock first(dir.path());
        QVERIFY2(first.isLocked(), qPrintable(first.error()));
        QVERIFY(QFile::exists(lockPath));
        {
            // A second control of the same process is no second gateway.
            FolderLock second(dir.path() + QStringLiteral("/"));
            // The trailing slash checks that another spelling of the same folder still finds the
            // existing lock. A holder pid of 0 is what the test expects when the holder is this
            // same process.
            QVERIFY(second.isLocked());
            QCOMPARE(second.holderPid(), 0);
        }
        // The lock file outlives the second holder, so the folder is only released once the last
        // holder in the process is gone.
        QVERIFY(QFile::exists(lockPath));
    }
    // The last holder gave the folder back.
    QVERIFY(!QFile::exists(lockPath));
    // After the release the folder can be locked afresh.
    FolderLock again(dir.path());
    QVERIFY(again.isLocked());
}

QTEST_GUILESS_MAIN(TestServiceRules)
#include "tst_servicerules.moc"
