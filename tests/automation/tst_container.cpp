// The host application as the control's container: it finds the control through its record, says
// what is missing when it cannot, prints the type description, logs events and keeps its document.
#include "automation/automationids.h"
#include "automation/document.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// Runs the built host as a separate process against copies of the host and the module placed in a
// fresh temporary folder. The tests check its exit codes and the text it prints.
class TestContainer : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void missingRecordSaysHowToRegister();
    void moduleThatDoesNotLoadIsNamed();
    void typeDescriptionIsPrinted();
    void documentKeepsTheStyleAndEventsAreLogged();

private:
    QString host() const { return m_dir->filePath(QStringLiteral("gateway-host")); }
    // This copy is what --register is given, so its path is the module path the host's messages
    // quote.
    QString moduleFile() const { return m_dir->filePath(QStringLiteral("sms.so")); }
    // Runs the host to its end; its exit code, with everything it printed in output.
    int run(const QStringList& args, QByteArray* output);
    void start(QProcess& process);

    // init recreates this folder before each test. Since the data home lives inside it, no
    // registration or document carries over from one test to the next.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestContainer::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // QFile::copy does not overwrite an existing file, which is why each test needs its own empty
    // folder.
    for (const char* name : {"gateway-host", "sms.so"})
        QVERIFY(QFile::copy(QStringLiteral(GW_BIN_DIR "/") + QLatin1String(name),
                            m_dir->filePath(QLatin1String(name))));
    // Makes the copied host executable by its owner, so that QProcess can start it.
    QFile::setPermissions(host(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestContainer::start(QProcess& process)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the host create its windows without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Records written by --register go under this folder, so a test begins with nothing registered
    // until it registers the copy itself.
    env.insert(QStringLiteral("XDG_DATA_HOME"), m_dir->filePath(QStringLiteral("data")));
    // Enables the gateway logging category's debug output. The "control event" lines the tests
    // look for are read from this merged output.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("gateway.debug=true"));
    process.setProcessEnvironment(env);
    // Merging stdout and stderr lets one readAll return everything the host printed.
    process.setProcessChannelMode(QProcess::MergedChannels);
}

int TestContainer::run(const QStringList& args, QByteArray* output)
{
    QProcess process;
    start(process);
    process.start(host(), args);
    // A host that does not finish within 20 s, or that does not exit normally, is reported as -1,
    // which cannot match the exit codes 0 and 1 that the tests expect.
    if (!process.waitForFinished(20000)) return -1;
    *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

void TestContainer::missingRecordSaysHowToRegister()
{
    QByteArray output;
    // With no record in the fresh data home, the host exits with 1. It names the ProgID and shows
    // the --register command with this module's path.
    QCOMPARE(run({}, &output), 1);
    QVERIFY2(output.contains("The control smsf.TSMS is not registered"), output.constData());
    QVERIFY2(output.contains("--register " + moduleFile().toUtf8()), output.constData());
    // The same failure happens when the control is asked for by class id through --control.
    QCOMPARE(
        run({QStringLiteral("--control"), QStringLiteral("{9C4E2A16-5B7D-4F3A-8E61-2D9B0C7F4A35}")}, &output),
        1);
    QVERIFY2(output.contains("not registered"), output.constData());
}

void TestContainer::moduleThatDoesNotLoadIsNamed()
{
    QByteArray output;
    QCOMPARE(run({QStringLiteral("--register"), moduleFile()}, &output), 0);
    // The record still names the module after the rename, but nothing loads from that path any
    // more, and the message says so and points to --register again.
    QVERIFY(QFile::rename(moduleFile(), moduleFile() + QStringLiteral(".moved")));
    QCOMPARE(run({}, &output), 1);
    QVERIFY2(output.contains("names the module " + moduleFile().toUtf8() + ", which does not load"),
             output.constData());
    QVERIFY2(output.contains("--register"), output.constData());
}

void TestContainer::typeDescriptionIsPrinted()
{
    QByteArray output;
    QCOMPARE(run({QStringLiteral("--register"), moduleFile()}, &output), 0);
    QCOMPARE(run({QStringLiteral("--typelib")}, &output), 0);
    // The JSON starts at the first '{', which skips anything printed before it.
    const QJsonObject lib = QJsonDocument::fromJson(output.mid(output.indexOf('{'))).object();
    QCOMPARE(lib.value(QLatin1String("name")).toString(), QStringLiteral("smsf"));
    QCOMPARE(lib.value(QLatin1String("libraryId")).toString(),
             QStringLiteral("{9C4E2A11-5B7D-4F3A-8E61-2D9B0C7F4A35}"));
    QCOMPARE(run({QStringLiteral("--unregister"), moduleFile()}, &output), 0);
    // Once the module is unregistered, --typelib has nothing to describe and fails with 1.
    QCOMPARE(run({QStringLiteral("--typelib")}, &output), 1);
}

// The host restores the state its document holds, saves it back on a stop, and its sink logs the
// control's events, OnDestroy among them.
void TestContainer::documentKeepsTheStyleAndEventsAreLogged()
{
    QByteArray output;
    QCOMPARE(run({QStringLiteral("--register"), moduleFile()}, &output), 0);
    const QString documentPath = m_dir->filePath(QStringLiteral("gateway-host.doc"));
    // The host reads and writes this document file, which sits beside the host copy in the same
    // folder.
    ContainerDocument doc{smsf::CLSID_TSMS, R"({"KvxStyle":7})"};
    QString error;
    QVERIFY(doc.save(documentPath, &error));

    QProcess process;
    start(process);
    process.start(host(), {});
    QVERIFY(process.waitForStarted(10000));
    // peek leaves the output unread, so the later readAll still gets everything. Waiting for
    // OnPaint means the control is up before the host is terminated.
    QTRY_VERIFY_WITH_TIMEOUT(process.peek(1 << 20).contains("control event OnPaint"), 20000);
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    output = process.readAll();
    // terminate asks the host to stop. It saves the document and its sink logs OnDestroy exactly
    // once.
    QCOMPARE(output.count("control event OnDestroy"), 1);

    const auto saved = ContainerDocument::load(documentPath, &error);
    QVERIFY2(saved, qPrintable(error));
    QCOMPARE(saved->classId, smsf::CLSID_TSMS);
    QCOMPARE(QJsonDocument::fromJson(saved->state).object().value(QLatin1String("KvxStyle")).toInt(-1), 7);

    // A document the control cannot take is kept aside; the new control starts at 0.
    QFile damaged(documentPath);
    QVERIFY(damaged.open(QIODevice::WriteOnly));
    // A document with a valid class id but a state that the control will not load.
    damaged.write("{\"classId\": \"{9C4E2A16-5B7D-4F3A-8E61-2D9B0C7F4A35}\", \"state\": \"e30=\"}");
    damaged.close();
    QProcess again;
    start(again);
    again.start(host(), {});
    QVERIFY(again.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(again.peek(1 << 20).contains("control event OnPaint"), 20000);
    again.terminate();
    QVERIFY(again.waitForFinished(10000));
    // The host moves the refused document aside with a ".damaged" suffix and saves a new one whose
    // style is the control's default of 0.
    QVERIFY(QFile::exists(documentPath + QStringLiteral(".damaged")));
    const auto fresh = ContainerDocument::load(documentPath, &error);
    QVERIFY2(fresh, qPrintable(error));
    QCOMPARE(QJsonDocument::fromJson(fresh->state).object().value(QLatin1String("KvxStyle")).toInt(-1), 0);
}

// This test only starts processes, so it needs no GUI application of its own.
QTEST_GUILESS_MAIN(TestContainer)
#include "tst_container.moc"
