// A control on a host folder another gateway process holds stays idle and says who holds it.
#include "support/controlfixture.h"
#include "support/servicerun.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTest>

class TestControlLock : public QObject
{
    Q_OBJECT
private slots:
    void refusedWhileAnotherProcessHolds();
    void secondControlOfOneProcessRuns();
    void staleLockFileStopsNothing_data();
    void staleLockFileStopsNothing();
};

// A running service process holds the host folder, so a control created on it must come up
// disabled, name the holder's pid in the status strip and the refusal label, and leave the
// folder's files as they were.
void TestControlLock::refusedWhileAnotherProcessHolds()
{
    ControlFixture fixture;
    // The settings the control would load: the modem on, its outbox beside them.
    QFile ini(fixture.hostFolder() + QStringLiteral("host.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[GSM]\nen=1\nport=/dev/null\n");
    ini.close();
    // The settings are read back from disk so the last comparison is byte-for-byte against what
    // the file held before.
    const QByteArray settings = [&] {
        QFile f(ini.fileName());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    NotifySocket notify;
    ServiceProcess holder(fixture.hostFolder());
    holder.start(&notify);
    // Waits up to 60 s for READY=1, so the holder has the folder before the form is created.
    QTRY_VERIFY_WITH_TIMEOUT(!notify.lines("READY=1").isEmpty(), 60000);

    TTSMS* form = fixture.create();
    QVERIFY(!form->isEnabled());
    QVERIFY2(form->statusMessage->text().contains(QStringLiteral("pid %1").arg(holder.pid())),
             qPrintable(form->statusMessage->text()));
    // The ini enables GSM, yet the box stays unchecked, so the settings were not loaded.
    QVERIFY(!form->en_gsm->isChecked());
    // Across the form, not only in the status strip: the pages give way to the reason.
    QVERIFY(form->refusal->isVisibleTo(form));
    QVERIFY(!form->pg->isVisibleTo(form));
    QVERIFY(form->refusal->text().contains(QStringLiteral("pid %1").arg(holder.pid())));
    // The form is destroyed first, so anything written during teardown is also caught by the
    // checks below.
    fixture.destroy();
    // Nothing of the folder was written: no outbox, the settings as they were.
    QVERIFY(!QDir(fixture.hostFolder() + QStringLiteral("outbox")).exists());
    QFile after(ini.fileName());
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), settings);
}

// Two controls in one process both run, so only a holder in another process refuses a control.
void TestControlLock::secondControlOfOneProcessRuns()
{
    ControlFixture fixture;
    TTSMS* first = fixture.create();
    QVERIFY(first->isEnabled());
    ControlEnv env;
    env.hostExecutable = fixture.hostExecutable();
    env.dialogs = std::make_unique<ScriptedDialogs>();
    env.startTimers = false;
    TTSMS second(std::move(env));
    QVERIFY(second.isEnabled());
    QVERIFY(!second.refusal->isVisibleTo(&second));
    QVERIFY(!second.statusMessage->text().contains(QStringLiteral("pid")));
}

void TestControlLock::staleLockFileStopsNothing_data()
{
    QTest::addColumn<bool>("killedHolder");
    // An empty lock file and one naming a dead pid must both be treated as stale.
    QTest::newRow("empty, as a power cut before the pid leaves it") << false;
    QTest::newRow("the pid of a gateway killed outright") << true;
}

void TestControlLock::staleLockFileStopsNothing()
{
    QFETCH(bool, killedHolder);
    ControlFixture fixture;
    const QString lockPath = fixture.hostFolder() + QStringLiteral("gateway.lock");
    if (killedHolder) {
        NotifySocket notify;
        ServiceProcess holder(fixture.hostFolder());
        holder.start(&notify);
        QTRY_VERIFY_WITH_TIMEOUT(!notify.lines("READY=1").isEmpty(), 60000);
        const qint64 pid = holder.pid();
        // Killing the process skips the service's own cleanup, so the lock file with its pid line
        // stays behind.
        holder.process().kill();
        QVERIFY(holder.process().waitForFinished());
        QFile left(lockPath);
        QVERIFY(left.open(QIODevice::ReadOnly));
        QVERIFY(left.readAll().startsWith(QByteArray::number(pid) + '\n'));
    } else {
        QFile empty(lockPath);
        QVERIFY(empty.open(QIODevice::WriteOnly));
    }
    TTSMS* form = fixture.create();
    // On failure the message shows the status text.
    QVERIFY2(form->isEnabled(), qPrintable(form->sb1->text()));
    // This word must be absent from the status in both rows.
    QVERIFY(!form->sb1->text().contains(QStringLiteral("папка")));
}

// QTEST_MAIN gives the widgets of the form the application object they need.
QTEST_MAIN(TestControlLock)
#include "tst_controllock.moc"
