// gateway-service as the service manager sees it: started as a process beside a notify socket the
// test owns, on a configuration folder of its own.
#include "support/servicerun.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr int kTimeout = 60000;
// The watchdog time-out the test asks for: a ping every 150 ms.
constexpr int kWatchdogUsec = 300000;

} // namespace

class TestService : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void readyStatusAndWatchdog();
    void pingsStopWhileTheLoopIsStopped();
    void stoppingOnTerm();
    void secondProcessRefused();
    void staleLockTakenOver();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestService::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestService::readyStatusAndWatchdog()
{
    NotifySocket notify;
    QVERIFY(notify.isValid());
    ServiceProcess service(m_dir->path());
    service.start(&notify, kWatchdogUsec);
    QTRY_VERIFY_WITH_TIMEOUT(!notify.lines("READY=1").isEmpty(), kTimeout);
    QVERIFY2(!notify.lines("STATUS=").isEmpty(), notify.messages().join(" | ").constData());
    QVERIFY(notify.lines("STATUS=").first().contains("OPC: "));
    QVERIFY(notify.lines("STATUS=").first().contains("SMS waiting: 0"));
    QTRY_VERIFY_WITH_TIMEOUT(notify.lines("WATCHDOG=1").size() >= 3, kTimeout);
    // The manager shows the status from the moment the service is ready.
    const auto firstWith = [&](const QByteArray& key) {
        for (qsizetype i = 0; i < notify.messages().size(); ++i)
            if (notify.messages()[i].contains(key)) return i;
        return qsizetype(-1);
    };
    QVERIFY(firstWith("STATUS=") <= firstWith("READY=1"));
}

void TestService::pingsStopWhileTheLoopIsStopped()
{
    NotifySocket notify;
    ServiceProcess service(m_dir->path());
    service.start(&notify, kWatchdogUsec);
    QTRY_VERIFY_WITH_TIMEOUT(notify.lines("WATCHDOG=1").size() >= 2, kTimeout);
    service.signal(SIGSTOP);
    // What was under way when the process stopped may still arrive; after that, silence.
    QTest::qWait(300);
    notify.clear();
    QTest::qWait(10 * kWatchdogUsec / 2000);
    QCOMPARE(notify.lines("WATCHDOG=1").size(), 0);
    service.signal(SIGCONT);
    QTRY_VERIFY_WITH_TIMEOUT(notify.lines("WATCHDOG=1").size() >= 2, kTimeout);
}

void TestService::stoppingOnTerm()
{
    NotifySocket notify;
    ServiceProcess service(m_dir->path());
    service.start(&notify, kWatchdogUsec);
    QTRY_VERIFY_WITH_TIMEOUT(!notify.lines("READY=1").isEmpty(), kTimeout);
    QVERIFY(QFile::exists(m_dir->filePath("gateway.lock")));
    service.signal(SIGTERM);
    QVERIFY(service.process().waitForFinished(kTimeout));
    QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(service.process().exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!notify.lines("STOPPING=1").isEmpty(), kTimeout);
    QVERIFY(!QFile::exists(m_dir->filePath("gateway.lock")));
}

void TestService::secondProcessRefused()
{
    NotifySocket notify;
    ServiceProcess first(m_dir->path());
    first.start(&notify);
    QTRY_VERIFY_WITH_TIMEOUT(!notify.lines("READY=1").isEmpty(), kTimeout);

    NotifySocket notifySecond;
    ServiceProcess second(m_dir->path());
    second.start(&notifySecond);
    QVERIFY(second.process().waitForFinished(kTimeout));
    QCOMPARE(second.process().exitCode(), 1);
    const QString log = second.log();
    QVERIFY2(log.contains(QStringLiteral("pid %1").arg(first.pid())), qPrintable(log));
    QVERIFY(notifySecond.lines("READY=1").isEmpty());
    // The first one runs on, untouched.
    QCOMPARE(first.process().state(), QProcess::Running);
    QVERIFY(QFile::exists(m_dir->filePath("gateway.lock")));
}

void TestService::staleLockTakenOver()
{
    {
        NotifySocket notify;
        ServiceProcess killed(m_dir->path());
        killed.start(&notify);
        QTRY_VERIFY_WITH_TIMEOUT(!notify.lines("READY=1").isEmpty(), kTimeout);
        killed.signal(SIGKILL);
        QVERIFY(killed.process().waitForFinished(kTimeout));
    }
    // The lock file of the dead process is still there; the next service takes the folder.
    QVERIFY(QFile::exists(m_dir->filePath("gateway.lock")));
    NotifySocket notify;
    ServiceProcess next(m_dir->path());
    next.start(&notify);
    QTRY_VERIFY_WITH_TIMEOUT(
        !notify.lines("READY=1").isEmpty() || next.process().state() == QProcess::NotRunning, kTimeout);
    QVERIFY2(!notify.lines("READY=1").isEmpty(), qPrintable(next.log()));
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
