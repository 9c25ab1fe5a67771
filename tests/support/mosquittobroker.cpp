/*
 * Runs a private mosquitto broker for a test. On the first start, prepare() picks free loopback
 * ports, builds two test CAs and a server certificate with openssl when TLS is asked for, fills a
 * password file with mosquitto_passwd, and writes the configuration into the temporary folder.
 * start() then launches the process and waits for its " running" log line and for TCP connections
 * on its ports. The merged output reaches keepOutput() through the readyRead connection and is
 * kept as a bounded tail for failure messages. Because preparation happens only once, a later
 * start reuses the same ports, configuration and persistence folder.
 */
#include "mosquittobroker.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include <pwd.h>
#include <unistd.h>

namespace {

// A fixed path, used both by unavailable() and to launch the broker; the helper tools are searched
// for instead.
const QString kMosquitto = QStringLiteral("/usr/sbin/mosquitto");
constexpr int kStartTimeoutMs = 20000;
// Only the last 8192 bytes of broker output are kept.
constexpr qsizetype kOutputKept = 8192;

// Searches only these folders, not PATH. It returns an empty string when the tool is absent.
QString program(const QString& name)
{
    return QStandardPaths::findExecutable(name, {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin"),
                                                 QStringLiteral("/bin"), QStringLiteral("/usr/local/bin")});
}

// Port 0 makes the system choose an unused port. The probe server closes when it goes out of
// scope, which leaves the number for the broker to bind later. It returns 0 and fills error on
// failure, and callers treat 0 as that failure.
quint16 freePort(QString* error)
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
        *error = QStringLiteral("no free loopback port: %1").arg(probe.errorString());
        return 0;
    }
    return probe.serverPort();
}

// True once a connection to the port succeeds within one second.
bool listens(quint16 port)
{
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(1000);
}

} // namespace

MosquittoBroker::MosquittoBroker(MosquittoOptions options) : m_options(std::move(options))
{
    // mosquitto logs to stderr (log_dest stderr below), so merging the channels is what brings its
    // log into readyReadStandardOutput.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                     [this] { keepOutput(m_process.readAllStandardOutput()); });
}

MosquittoBroker::~MosquittoBroker()
{
    // The broker process must not outlive the object; stop() falls back to kill() if SIGTERM does
    // not end it.
    stop();
}

// The checks run in order, and the first missing tool is the reason given. openssl is required
// even when TLS is not asked for.
QString MosquittoBroker::unavailable()
{
    if (!QFileInfo(kMosquitto).isExecutable())
        return QStringLiteral("mosquitto is not installed (/usr/sbin/mosquitto): run scripts/deps.sh");
    if (program(QStringLiteral("mosquitto_passwd")).isEmpty())
        return QStringLiteral("mosquitto_passwd is not installed: run scripts/deps.sh");
    if (program(QStringLiteral("openssl")).isEmpty())
        return QStringLiteral("the openssl command is not installed: the broker's test certificates need it");
    return {};
}

QString MosquittoBroker::url() const
{
    // The port is 0 until the first start has prepared it.
    return QStringLiteral("tcp://127.0.0.1:%1").arg(m_port);
}

QString MosquittoBroker::tlsUrl() const
{
    return QStringLiteral("ssl://127.0.0.1:%1").arg(m_tlsPort);
}

QString MosquittoBroker::caFile() const
{
    return m_dir.filePath(QStringLiteral("ca.crt"));
}

QString MosquittoBroker::otherCaFile() const
{
    return m_dir.filePath(QStringLiteral("other-ca.crt"));
}

void MosquittoBroker::keepOutput(const QByteArray& bytes)
{
    m_output += bytes;
    // For example, with 8000 bytes held and 500 more arriving, the 8500 bytes are cut to the last
    // 8192, dropping the oldest 308.
    if (m_output.size() > kOutputKept) m_output = m_output.right(kOutputKept);
}

bool MosquittoBroker::run(const QString& name, const QStringList& arguments, QString* error)
{
    QProcess process;
    // Relative file names in the arguments, such as "ca.key", resolve inside the temporary folder
    // because it is the working directory.
    process.setWorkingDirectory(m_dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program(name), arguments);
    // A timeout, a crash or a non-zero exit all count as failure. The message then carries the
    // command line and whatever the tool printed.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = QStringLiteral("%1 %2 failed: %3 %4")
                     .arg(name, arguments.join(u' '), process.errorString(),
                          QString::fromLocal8Bit(process.readAll()));
        return false;
    }
    return true;
}

// Makes "ca", which signs the server certificate, and "other-ca", which signs nothing. Each is
// self-signed and valid for two days, and -nodes leaves the keys unencrypted so mosquitto can load
// them without a passphrase.
bool MosquittoBroker::makeCertificates(QString* error)
{
    // Elliptic-curve keys: made in milliseconds, unlike RSA ones.
    const QStringList key{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    for (const QString& ca : {QStringLiteral("ca"), QStringLiteral("other-ca")}) {
        if (!run(QStringLiteral("openssl"),
                 QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + key +
                     QStringList{QStringLiteral("-keyout"), ca + QStringLiteral(".key"),
                                 QStringLiteral("-out"), ca + QStringLiteral(".crt"), QStringLiteral("-days"),
                                 QStringLiteral("2"), QStringLiteral("-subj"),
                                 QStringLiteral("/CN=Gateway test ") + ca},
                 error))
            return false;
    }
    QFile extensions(m_dir.filePath(QStringLiteral("server.ext")));
    if (!extensions.open(QIODevice::WriteOnly) ||
        extensions.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n") < 0) {
        *error = QStringLiteral("cannot write %1").arg(extensions.fileName());
        return false;
    }
    extensions.close();
    // Because of &&, the signing step only runs once the key and request have been made.
    return run(QStringLiteral("openssl"),
               QStringList{QStringLiteral("req")} + key +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"),
                               QStringLiteral("-out"), QStringLiteral("server.csr"), QStringLiteral("-subj"),
                               QStringLiteral("/CN=localhost")},
               error) &&
           run(QStringLiteral("openssl"),
               {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                QStringLiteral("server.csr"), QStringLiteral("-CA"), QStringLiteral("ca.crt"),
                QStringLiteral("-CAkey"), QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                QStringLiteral("-out"), QStringLiteral("server.crt"), QStringLiteral("-days"),
                QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
               error);
}

bool MosquittoBroker::prepare(QString* error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder for the broker: %1").arg(m_dir.errorString());
        return false;
    }
    m_port = freePort(error);
    // freePort has already filled error.
    if (m_port == 0) return false;
    if (m_options.tls) {
        m_tlsPort = freePort(error);
        if (m_tlsPort == 0 || !makeCertificates(error)) return false;
    }
    const QString passwords = m_dir.filePath(QStringLiteral("passwords"));
    // QMap iterates in key order, and only the first user gets -c, which creates the file anew;
    // the others are added to it. With no users no file is made, and anonymous clients are
    // allowed.
    for (auto it = m_options.users.cbegin(); it != m_options.users.cend(); ++it) {
        QStringList arguments{QStringLiteral("-b"), passwords, it.key(), it.value()};
        if (it == m_options.users.cbegin()) arguments.prepend(QStringLiteral("-c"));
        if (!run(QStringLiteral("mosquitto_passwd"), arguments, error)) return false;
    }

    // Run as root, mosquitto would switch to its own user, who cannot read this folder.
    const passwd* self = getpwuid(geteuid());
    // Sessions are kept across a stop and a start, QoS 0 messages included, so a listening test client
    // misses nothing that was published while it reconnected.
    QByteArray conf = "persistence true\npersistence_location " + m_dir.path().toLocal8Bit() + "/\n" +
                      "queue_qos0_messages true\n"
                      "log_dest stderr\n"
                      "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                      "per_listener_settings false\n";
    // If the user lookup fails, no user line is written.
    if (self) conf += "user " + QByteArray(self->pw_name) + '\n';
    if (m_options.users.isEmpty())
        conf += "allow_anonymous true\n";
    else
        conf += "allow_anonymous false\npassword_file " + passwords.toLocal8Bit() + '\n';
    conf += "listener " + QByteArray::number(m_port) + " 127.0.0.1\n";
    if (m_options.tls) {
        // The cafile, certfile and keyfile lines follow the second listener line, so they
        // configure that listener, and the first one stays plain.
        conf += "listener " + QByteArray::number(m_tlsPort) + " 127.0.0.1\n";
        conf += "cafile " + caFile().toLocal8Bit() + '\n';
        conf += "certfile " + m_dir.filePath(QStringLiteral("server.crt")).toLocal8Bit() + '\n';
        conf += "keyfile " + m_dir.filePath(QStringLiteral("server.key")).toLocal8Bit() + '\n';
    }
    QFile file(m_dir.filePath(QStringLiteral("mosquitto.conf")));
    // A short write counts as failure, just like a failed open.
    if (!file.open(QIODevice::WriteOnly) || file.write(conf) != conf.size()) {
        *error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }
    // Set only after everything above has succeeded. A failure part-way leaves it false, and the
    // next start() prepares everything again, with new ports.
    m_prepared = true;
    return true;
}

bool MosquittoBroker::start(QString* error)
{
    // An already running broker is taken as it is, without checking its ports again.
    if (isRunning()) return true;
    if (!m_prepared && !prepare(error)) return false;
    // Clearing the output makes the search below look only at this run's log.
    m_output.clear();
    m_process.start(kMosquitto, {QStringLiteral("-c"), m_dir.filePath(QStringLiteral("mosquitto.conf"))});
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("mosquitto did not start: %1").arg(m_process.errorString());
        return false;
    }
    // A single deadline covers the whole wait, not each read.
    const QDeadlineTimer deadline(kStartTimeoutMs);
    while (!m_output.contains(" running")) {
        // waitForReadyRead emits readyRead, which appends to m_output through keepOutput(). The
        // loop fails if the process exited, if time ran out, or if no output arrived within the
        // remaining time.
        if (!isRunning() || deadline.hasExpired() ||
            !m_process.waitForReadyRead(int(deadline.remainingTime()))) {
            *error =
                QStringLiteral("mosquitto did not start listening on port %1: %2").arg(m_port).arg(output());
            kill();
            return false;
        }
    }
    // The log line alone does not prove the listeners accept connections, so each port is also
    // connected to once.
    if (!listens(m_port) || (m_options.tls && !listens(m_tlsPort))) {
        *error =
            QStringLiteral("mosquitto runs but does not answer on port %1: %2").arg(m_port).arg(output());
        kill();
        return false;
    }
    return true;
}

void MosquittoBroker::stop()
{
    if (m_process.state() == QProcess::NotRunning) return;
    // terminate() sends SIGTERM. If the broker has not exited after 10 s, kill() follows.
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) kill();
}

void MosquittoBroker::kill()
{
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.kill();
    // Waits up to 10 s for the killed process, so its state is NotRunning on return in the normal
    // case.
    m_process.waitForFinished(10000);
}
