#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

// What the broker asks of its clients.
struct MosquittoOptions
{
    QMap<QString, QString> users; // user name -> password; empty: anonymous clients are let in
    bool tls = false;             // a second listener with TLS, its certificate made by a test CA
};

// Runs /usr/sbin/mosquitto for a test: its configuration in a temporary folder, listening on free
// loopback ports, stopped and started again on the same ports (persistent sessions survive, with
// their queued messages), ended at cleanup.
class MosquittoBroker
{
public:
    explicit MosquittoBroker(MosquittoOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Why the broker cannot run here (mosquitto, mosquitto_passwd or openssl missing); empty when it can.
    static QString unavailable();

    // Starts the broker and waits until it listens: on free ports the first time, on the same after.
    bool start(QString* error);
    // Ends it the orderly way (SIGTERM) and waits until it is gone.
    void stop();
    // Ends it at once with SIGKILL.
    void kill();

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    quint16 port() const { return m_port; }
    quint16 tlsPort() const { return m_tlsPort; }
    // tcp://127.0.0.1:<port>
    QString url() const;
    // ssl://127.0.0.1:<tlsPort>; the server certificate names localhost and 127.0.0.1.
    QString tlsUrl() const;
    // The test CA that signed the server certificate.
    QString caFile() const;
    // A second CA that signed nothing the broker has.
    QString otherCaFile() const;
    // The last lines the broker wrote, for a failure message.
    QString output() const { return QString::fromLocal8Bit(m_output); }

private:
    bool prepare(QString* error);
    bool makeCertificates(QString* error);
    bool run(const QString& program, const QStringList& arguments, QString* error);
    void keepOutput(const QByteArray& bytes);

    MosquittoOptions m_options;
    QProcess m_process;
    QTemporaryDir m_dir;
    QByteArray m_output;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    bool m_prepared = false;
};

// Skips the calling test with the reason when the broker cannot run here, else starts it or fails.
#define MOSQUITTO_START(broker)                                                                              \
    do {                                                                                                     \
        if (const QString why = MosquittoBroker::unavailable(); !why.isEmpty()) QSKIP(qPrintable(why));      \
        QString brokerError;                                                                                 \
        QVERIFY2((broker).start(&brokerError), qPrintable(brokerError));                                     \
    } while (false)
