/*
 * Starts and controls the node-opcua test peer as a Node.js child process. The constructor merges
 * the peer's stdout and stderr and keeps the last 8192 bytes through keepOutput. start picks a
 * loopback port once, passes the options as command-line arguments and waits for the peer to print
 * that it is listening. kill, stop, pause and resume act on that one process, and the destructor
 * stops it.
 */
#include "uapeer.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>

#include <csignal>

namespace {

const QString kPeerDir = QStringLiteral(GW_UAPEER_DIR);
constexpr int kStartTimeoutMs = 60000; // the first start makes the peer's certificate
constexpr qsizetype kOutputKept = 8192;

QString nodeProgram()
{
    return QStandardPaths::findExecutable(QStringLiteral("node"));
}

} // namespace

UaPeer::UaPeer(UaPeerOptions options) : m_options(options)
{
    m_process.setWorkingDirectory(kPeerDir);
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    // With merged channels, everything the peer writes arrives as standard output; the connection
    // has no context object, so it lives as long as m_process, which is a member of this object.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                     [this] { keepOutput(m_process.readAllStandardOutput()); });
}

UaPeer::~UaPeer()
{
    stop();
}

QString UaPeer::unavailable()
{
    if (nodeProgram().isEmpty())
        return QStringLiteral("node is not installed: the node-opcua test peer needs Node.js 20");
    if (!QFileInfo::exists(kPeerDir + QStringLiteral("/node_modules/node-opcua/package.json")))
        return QStringLiteral(
            "node-opcua is not installed in tests/support/opcua-peer: run scripts/deps.sh (npm ci there)");
    return {};
}

QString UaPeer::url() const
{
    return QStringLiteral("opc.tcp://127.0.0.1:%1").arg(m_port);
}

void UaPeer::keepOutput(const QByteArray& bytes)
{
    m_output += bytes;
    // Only the tail is kept: appending 3000 bytes to 7000 kept gives 10000, which is cut back to
    // the last 8192.
    if (m_output.size() > kOutputKept) m_output = m_output.right(kOutputKept);
}

bool UaPeer::start(QString* error)
{
    if (isRunning()) return true;
    if (!m_pki.isValid()) {
        *error =
            QStringLiteral("no temporary folder for the peer's certificates: %1").arg(m_pki.errorString());
        return false;
    }
    // The system picks a free port once, and probe releases it when it goes out of scope; every
    // later start reuses m_port, so the URL stays the same across restarts.
    if (m_port == 0) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            *error = QStringLiteral("no free loopback port: %1").arg(probe.errorString());
            return false;
        }
        m_port = probe.serverPort();
    }
    // Cleared so that the wait below looks only at this run's output.
    m_output.clear();
    QStringList arguments{QStringLiteral("server.js"), QString::number(m_port), m_pki.path()};
    if (m_options.load) arguments.append(QStringLiteral("load"));
    if (!m_options.policies.isEmpty())
        arguments.append(QStringLiteral("--policies=") + m_options.policies.join(u','));
    if (!m_options.modes.isEmpty()) arguments.append(QStringLiteral("--modes=") + m_options.modes.join(u','));
    if (!m_options.certificateFile.isEmpty())
        arguments << QStringLiteral("--cert=") + m_options.certificateFile
                  << QStringLiteral("--key=") + m_options.privateKeyFile;
    if (m_options.refuseUnknownClients) arguments.append(QStringLiteral("--refuse-unknown-clients"));
    m_process.start(nodeProgram(), arguments);
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("the test peer did not start: %1").arg(m_process.errorString());
        return false;
    }
    const QDeadlineTimer deadline(kStartTimeoutMs);
    // waitForReadyRead lets the readyRead handler append to m_output, and the loop then checks
    // again for "listening ".
    while (!m_output.contains("listening ")) {
        // An exited process, a passed deadline or no output before the deadline each fail the
        // start; the process is killed so that a later start begins from nothing.
        if (!isRunning() || deadline.hasExpired() ||
            !m_process.waitForReadyRead(int(deadline.remainingTime()))) {
            *error = QStringLiteral("the test peer did not start listening on port %1: %2")
                         .arg(m_port)
                         .arg(output().right(2000));
            kill();
            return false;
        }
    }
    return true;
}

void UaPeer::kill()
{
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.kill();
    m_process.waitForFinished(10000);
}

void UaPeer::pause()
{
    if (isRunning()) ::kill(pid_t(m_process.processId()), SIGSTOP);
}

void UaPeer::resume()
{
    if (isRunning()) ::kill(pid_t(m_process.processId()), SIGCONT);
}

void UaPeer::stop()
{
    if (m_process.state() == QProcess::NotRunning) return;
    // A paused process is continued first, because a stopped process cannot react to its stdin
    // closing and would sit out the full 10 s before the kill.
    resume();
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(10000)) kill();
}
