#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

// What the test peer serves beyond the plant.
struct UaPeerOptions
{
    bool load = false; // the Objects/Load folder of 10,000 variables changing every 100 ms
    // The security policies offered by name (None, Basic256Sha256, Aes128_Sha256_RsaOaep,
    // Aes256_Sha256_RsaPss) and the modes (None, Sign, SignAndEncrypt); empty: the peer's default,
    // None with a UserName token policy that asks for the password encrypted with Basic256Sha256.
    QStringList policies;
    QStringList modes;
    // The server's certificate and key (PEM files); empty: the peer makes its own.
    QString certificateFile;
    QString privateKeyFile;
    // A client is accepted only once its certificate is in trustedFolder(); otherwise any is.
    bool refuseUnknownClients = false;
};

// Runs the node-opcua test peer (tests/support/opcua-peer/server.js) for a test: on a free loopback
// port, killed and started again on the same port with the same certificates, ended at cleanup.
class UaPeer
{
public:
    explicit UaPeer(UaPeerOptions options = {});
    ~UaPeer();
    UaPeer(const UaPeer&) = delete;
    UaPeer& operator=(const UaPeer&) = delete;

    // Why the peer cannot run here (no Node.js, node-opcua not installed); empty when it can.
    static QString unavailable();

    // Starts the peer and waits until it listens: on a free port the first time, on the same port after.
    bool start(QString* error);
    // Ends it at once with SIGKILL, as a crash or a pulled cable would, and waits until it is gone.
    void kill();
    // Ends it the orderly way (its stdin closed), with SIGKILL when it does not end within 10 s.
    void stop();
    // Stops the peer's process (SIGSTOP) so it answers nothing while its connections stay open, as a
    // stalled server would; resume() lets it go on.
    void pause();
    void resume();

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    quint16 port() const { return m_port; }
    // opc.tcp://127.0.0.1:<port>
    QString url() const;
    QString pkiFolder() const { return m_pki.path(); }
    // Where the peer keeps the client certificates it trusts, and those it refused.
    QString trustedFolder() const { return m_pki.path() + QStringLiteral("/trusted/certs"); }
    QString rejectedFolder() const { return m_pki.path() + QStringLiteral("/rejected"); }
    // The last lines the peer wrote, for a failure message.
    QString output() const { return QString::fromLocal8Bit(m_output); }

private:
    void keepOutput(const QByteArray& bytes);

    UaPeerOptions m_options;
    QProcess m_process;
    QTemporaryDir m_pki;
    QByteArray m_output;
    quint16 m_port = 0;
};

// Skips the calling test with the reason when the peer cannot run here, else starts it or fails.
#define UAPEER_START(peer)                                                                                   \
    do {                                                                                                     \
        if (const QString why = UaPeer::unavailable(); !why.isEmpty()) QSKIP(qPrintable(why));               \
        QString uaPeerError;                                                                                 \
        QVERIFY2((peer).start(&uaPeerError), qPrintable(uaPeerError));                                       \
    } while (false)
