// The OPC UA driver's messages when trust is missing on either side of a secured connect, against the
// node-opcua test peer with certificates the test makes: each failure says what is wrong and what to do.
#include "logcapture.h"
#include "opc/opcdriver.h"
#include "opc/opcserver.h"
#include "opc/ua/uaclient.h"
#include "opc/ua/uapki.h"
#include "opc/uadriver.h"
#include "uapeer.h"
#include "uatestpki.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The component on a host folder of its own, with the [SERVER] settings given.
struct Component
{
    QTemporaryDir folder;
    OpcServer server;
    QStringList errors;
    Component(const QString& url, const QHash<QString, QString>& settings, const QString& user = {},
              const QString& password = {})
    {
        QObject::connect(&server, &OpcServer::error, &server,
                         [this](const QString& text, bool&) { errors << text; });
        // The driver's delays are set here just as in the driver test, and the [SERVER] settings
        // go in before setActive.
        auto* driver = static_cast<UaDriver*>(server.driver(url));
        driver->setMaxReconnectDelay(1000);
        driver->setRequestTimeout(15000);
        server.setDriverFolder(folder.path());
        server.setDriverSettings(settings);
        server.setServerName(url);
        server.setCredentials(user, password);
    }
    // Derived from the folder on each call, so it always points at this component's certificate
    // stores.
    UaPki pki() const { return UaDriver::pkiOf(folder.path()); }
    // A thrown OpcError is appended too, so lastError sees the failure whether it comes as an
    // exception or only as the signal.
    void start()
    {
        try {
            server.setActive(true);
        } catch (const OpcError& e) {
            errors << e.text();
        }
    }
    QString lastError() const { return errors.isEmpty() ? QString() : errors.last(); }
};

// Every secured test asks for Basic256Sha256 with SignAndEncrypt, the one policy the test peers
// offer.
const QHash<QString, QString> kEncrypted{
    {QStringLiteral("security"), QStringLiteral("Basic256Sha256/SignAndEncrypt")}};

} // namespace

// Each test starts its own peer with certificates made for it, under the ApplicationUri read once
// in initTestCase.
class TestUaSecurityE2e : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void serverUnknownToTheGateway();
    void gatewayUnknownToTheServer();
    void serverCertificateRefused_data();
    void serverCertificateRefused();
    void relaxedHostCheckIsLogged();

private:
    // Writes a certificate for the peer into the test's folder; its PEM files.
    QPair<QString, QString> peerFiles(const UaTestCertificate& certificate, const QString& name);
    UaTestCertificate::Profile peerProfile() const;

    QTemporaryDir m_files;
    QString m_peerUri;
};

void TestUaSecurityE2e::initTestCase()
{
    // The peer's ApplicationUri, which a certificate made for it must hold.
    UaPeer peer;
    UAPEER_START(peer);
    UaClient client;
    UaSessionOptions options;
    // Only the endpoints are fetched; that is enough to read the server's ApplicationUri.
    options.endpointsOnly = true;
    QSignalSpy state(&client, &UaClient::stateChanged);
    QVERIFY(client.connectToServer(peer.url(), options));
    QTRY_VERIFY_WITH_TIMEOUT(client.session() && !client.session()->endpoints().isEmpty(), 20000);
    // Taken from the first endpoint; the profile's uris needs it to match the peer.
    m_peerUri = client.session()->endpoints().first().server.applicationUri;
    QVERIFY(!m_peerUri.isEmpty());
}

UaTestCertificate::Profile TestUaSecurityE2e::peerProfile() const
{
    UaTestCertificate::Profile profile;
    profile.commonName = QStringLiteral("test peer");
    profile.uris = {m_peerUri};
    profile.dnsNames = {QStringLiteral("localhost")};
    profile.ipAddresses = {QStringLiteral("127.0.0.1")};
    return profile;
}

QPair<QString, QString> TestUaSecurityE2e::peerFiles(const UaTestCertificate& certificate,
                                                     const QString& name)
{
    // Files are named after the case, so the certificates of different tests do not overwrite each
    // other in m_files.
    const QString cert = m_files.filePath(name + QStringLiteral(".pem"));
    const QString key = m_files.filePath(name + QStringLiteral(".key"));
    writeTestFile(cert, certificate.pem());
    writeTestFile(key, certificate.keyPem());
    return {cert, key};
}

void TestUaSecurityE2e::serverUnknownToTheGateway()
{
    const UaTestCertificate certificate = UaTestCertificate::make(peerProfile());
    const auto [cert, key] = peerFiles(certificate, QStringLiteral("unknown"));
    UaPeer peer(
        {false, {QStringLiteral("Basic256Sha256")}, {QStringLiteral("SignAndEncrypt")}, cert, key, false});
    UAPEER_START(peer);
    // Nothing is in the gateway's trusted folder, so the peer's certificate is refused.
    Component c(peer.url(), kEncrypted);
    QSignalSpy connected(&c.server, &OpcServer::connected);
    c.start();
    QTRY_VERIFY_WITH_TIMEOUT(!c.errors.isEmpty(), 30000);
    const QString message = c.lastError();
    QVERIFY2(message.contains(QStringLiteral("BadCertificateUntrusted")), qPrintable(message));
    // The message carries the command to run with this certificate's thumbprint.
    QVERIFY2(message.contains(QStringLiteral("gateway-host --trust ") + certificate.thumbprint()),
             qPrintable(message));
    // The refused certificate is stored as <thumbprint>.der in the rejected folder, where trust()
    // can find it.
    const QString rejected =
        c.pki().folder(UaPki::Folder::RejectedCerts) + QLatin1Char('/') + certificate.thumbprint() + ".der";
    QVERIFY(QFile::exists(rejected));

    // Trusted as the message says, the next attempt connects.
    QString error;
    // Trusting by thumbprint alone is enough; the pending retry connects with no new setActive.
    QVERIFY2(c.pki().trust(certificate.thumbprint(), &error), qPrintable(error));
    QVERIFY(connected.wait(30000));
}

void TestUaSecurityE2e::gatewayUnknownToTheServer()
{
    const UaTestCertificate certificate = UaTestCertificate::make(peerProfile());
    const auto [cert, key] = peerFiles(certificate, QStringLiteral("refusing"));
    UaPeer peer(
        {false, {QStringLiteral("Basic256Sha256")}, {QStringLiteral("SignAndEncrypt")}, cert, key, true});
    UAPEER_START(peer);
    Component c(peer.url(), kEncrypted);
    // The gateway trusts the peer, so only the server's side can refuse.
    QVERIFY(writeTestFile(c.pki().folder(UaPki::Folder::TrustedCerts) + QStringLiteral("/peer.der"),
                          certificate.der()));
    QSignalSpy connected(&c.server, &OpcServer::connected);
    c.start();
    QTRY_VERIFY_WITH_TIMEOUT(!c.errors.isEmpty(), 30000);
    const QString message = c.lastError();
    const QString own = c.pki().ownCertificateFile();
    QVERIFY2(message.contains(QStringLiteral("Trust the gateway's certificate %1 (thumbprint ").arg(own)),
             qPrintable(message));
    // The peer may report the refusal with either code, and the test accepts both.
    QVERIFY2(message.contains(QStringLiteral("BadSecurityChecksFailed")) ||
                 message.contains(QStringLiteral("BadCertificateUntrusted")),
             qPrintable(message));

    // The advice must come before the retry notice in the same message.
    QVERIFY2(message.indexOf(QStringLiteral("Trust the gateway's")) <
                 message.indexOf(QStringLiteral("next attempt")),
             qPrintable(message));

    // Once the server trusts the gateway's certificate (it reads its trust list when it starts), the
    // next attempt connects.
    peer.stop();
    // As an administrator does: out of the server's rejected list, into its trusted one.
    QDir(peer.rejectedFolder()).removeRecursively();
    // The gateway's own certificate file is what the peer must trust.
    QVERIFY(QFile::copy(own, peer.trustedFolder() + QStringLiteral("/gateway.der")));
    // The same peer object restarts with its folders, so it reads the new trust list.
    UAPEER_START(peer);
    QVERIFY2(connected.wait(30000), qPrintable(c.lastError()));
}

void TestUaSecurityE2e::serverCertificateRefused_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("says");
    QTest::newRow("host name")
        << "host"
        << "BadCertificateHostNameInvalid: the server's certificate does not name the host \"127.0.0.1\"";
    QTest::newRow("application URI")
        << "uri"
        << "BadCertificateUriInvalid: the server's certificate holds the URI \"urn:elsewhere\"";
    QTest::newRow("expired") << "expired"
                             << "BadCertificateTimeInvalid: the server's certificate has expired";
    QTest::newRow("revoked") << "revoked"
                             << "BadCertificateRevoked: the server's certificate";
}

void TestUaSecurityE2e::serverCertificateRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, says);
    UaTestCertificate::Profile profile = peerProfile();
    // The CA is used only by the revoked case, which signs the certificate with it.
    const UaTestCertificate ca = [] {
        UaTestCertificate::Profile s;
        s.commonName = QStringLiteral("Test CA");
        s.ca = true;
        return UaTestCertificate::make(s);
    }();
    // Each kind breaks exactly one property of an otherwise valid profile.
    if (kind == QLatin1String("host")) profile.ipAddresses.clear();
    if (kind == QLatin1String("uri")) profile.uris = {QStringLiteral("urn:elsewhere")};
    if (kind == QLatin1String("expired")) {
        profile.notBefore = QDateTime::currentDateTimeUtc().addYears(-2);
        profile.notAfter = QDateTime::currentDateTimeUtc().addDays(-1);
    }
    const UaTestCertificate certificate =
        UaTestCertificate::make(profile, kind == QLatin1String("revoked") ? &ca : nullptr);
    const auto [cert, key] = peerFiles(certificate, kind);
    UaPeer peer(
        {false, {QStringLiteral("Basic256Sha256")}, {QStringLiteral("SignAndEncrypt")}, cert, key, false});
    UAPEER_START(peer);
    Component c(peer.url(), kEncrypted);
    const UaPki pki = c.pki();
    // For revoked, the CA and a CRL listing the certificate are trusted; otherwise the certificate
    // itself is trusted, so only its own fault remains.
    if (kind == QLatin1String("revoked")) {
        QVERIFY(writeTestFile(pki.folder(UaPki::Folder::TrustedCerts) + QStringLiteral("/ca.der"), ca.der()));
        QVERIFY(writeTestFile(pki.folder(UaPki::Folder::TrustedCrl) + QStringLiteral("/ca.crl"),
                              ca.crl({&certificate})));
    } else {
        QVERIFY(writeTestFile(pki.folder(UaPki::Folder::TrustedCerts) + QStringLiteral("/peer.der"),
                              certificate.der()));
    }
    c.start();
    QTRY_VERIFY_WITH_TIMEOUT(!c.errors.isEmpty(), 30000);
    QVERIFY2(c.lastError().contains(says), qPrintable(c.lastError()));
    // The fault lies with the server's certificate, so the message gives no advice about the
    // gateway's.
    QVERIFY2(!c.lastError().contains(QStringLiteral("Trust the gateway's certificate")),
             qPrintable(c.lastError()));
}

void TestUaSecurityE2e::relaxedHostCheckIsLogged()
{
    UaTestCertificate::Profile profile = peerProfile();
    profile.ipAddresses.clear();
    const UaTestCertificate certificate = UaTestCertificate::make(profile);
    const auto [cert, key] = peerFiles(certificate, QStringLiteral("relaxed"));
    UaPeer peer(
        {false, {QStringLiteral("Basic256Sha256")}, {QStringLiteral("SignAndEncrypt")}, cert, key, false});
    UAPEER_START(peer);
    LogCapture log;
    QHash<QString, QString> settings = kEncrypted;
    // checkhost 0 lets this certificate connect, and the relaxed check is logged.
    settings.insert(QStringLiteral("checkhost"), QStringLiteral("0"));
    Component c(peer.url(), settings);
    QVERIFY(writeTestFile(c.pki().folder(UaPki::Folder::TrustedCerts) + QStringLiteral("/peer.der"),
                          certificate.der()));
    QSignalSpy connected(&c.server, &OpcServer::connected);
    c.start();
    QVERIFY2(connected.wait(30000), qPrintable(c.lastError()));
    // The notice is logged exactly once for the connect.
    QCOMPARE(log.linesContaining(QStringLiteral("the host name in the server's certificate is not checked"))
                 .size(),
             1);
}

QTEST_MAIN(TestUaSecurityE2e)
#include "tst_uasecurity_e2e.moc"
