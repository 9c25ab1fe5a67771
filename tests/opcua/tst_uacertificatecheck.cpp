/*
 * Exercises UaCertificateCheck against a UaPki folder tree in a temporary directory, filling its
 * trusted, issuers and CRL folders with DER or PEM files built by UaTestCertificate. initTestCase
 * makes every certificate once, before any data function runs, so the rows can read them from the
 * members. verdicts is table driven: each row gives the folder contents, the URL and whether CRLs
 * are required, and expects one status plus a fragment of the one-line message. The remaining
 * tests switch off the host name and time checks, follow an unknown certificate through the
 * rejected folder into trust, and show that unreadable files are logged and skipped.
 */
#include "uacertificatecheck.h"
#include "uadiagnosis.h"
#include "uastatus.h"
#include "uatestpki.h"

#include "support/logcapture.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

namespace {

// kUri is the application URI every check call expects; kUrl's host plant.example is the DNS name
// serverProfile puts in the certificate, so the two sides match unless a row changes one of them.
const QString kUri = QStringLiteral("urn:plant:server");
const QString kUrl = QStringLiteral("opc.tcp://plant.example:4840");

UaTestCertificate::Profile serverProfile()
{
    UaTestCertificate::Profile profile;
    profile.uris = {kUri};
    profile.dnsNames = {QStringLiteral("plant.example")};
    profile.ipAddresses = {QStringLiteral("127.0.0.1")};
    return profile;
}

// Only the common name and the CA flag are set; the names come back in messages such as the issuer
// missing and revoked rows.
UaTestCertificate::Profile caProfile(const QString& name)
{
    UaTestCertificate::Profile profile;
    profile.commonName = name;
    profile.ca = true;
    return profile;
}

} // namespace

// The server certificate check against a PKI folder with certificates made by the test.
class TestUaCertificateCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void verdicts_data();
    void verdicts();
    void relaxedChecks_data();
    void relaxedChecks();
    void unknownCertificateIsKeptForTrust();
    void damagedFilesAreSkipped();

private:
    // Built once in initTestCase and only read by the test functions; m_revoked is issued by
    // m_root like m_byRoot and differs only in being listed in the root CRL of the revoked row.
    UaTestCertificate m_server, m_root, m_intermediate, m_byIntermediate, m_byRoot, m_revoked, m_expired,
        m_shortKey, m_noServerAuth, m_otherHost, m_otherUri;
};

void TestUaCertificateCheck::initTestCase()
{
    // Order matters: m_root must exist before m_intermediate and m_byRoot are made with a pointer
    // to it, and m_intermediate before m_byIntermediate; the rows rely on that pointer making the
    // new certificate issued by that CA. Certificates made without one are the ones rows trust as
    // themselves.
    m_server = UaTestCertificate::make(serverProfile());
    m_root = UaTestCertificate::make(caProfile(QStringLiteral("Plant Root CA")));
    m_intermediate = UaTestCertificate::make(caProfile(QStringLiteral("Plant Issuing CA")), &m_root);
    m_byIntermediate = UaTestCertificate::make(serverProfile(), &m_intermediate);
    m_byRoot = UaTestCertificate::make(serverProfile(), &m_root);
    m_revoked = UaTestCertificate::make(serverProfile(), &m_root);
    UaTestCertificate::Profile expired = serverProfile();
    // The whole validity window lies in the past, from two years ago to three days ago, so the
    // time check fails whatever the current clock.
    expired.notBefore = QDateTime::currentDateTimeUtc().addYears(-2);
    expired.notAfter = QDateTime::currentDateTimeUtc().addDays(-3);
    m_expired = UaTestCertificate::make(expired);
    UaTestCertificate::Profile shortKey = serverProfile();
    // The short key row expects this size to fail the policy check and looks for "1024-bit" in the
    // message.
    shortKey.keyBits = 1024;
    m_shortKey = UaTestCertificate::make(shortKey);
    UaTestCertificate::Profile clientOnly = serverProfile();
    // Only client authentication is allowed, so the server authentication use the check looks for
    // is absent.
    clientOnly.extendedKeyUsage = QStringLiteral("clientAuth");
    m_noServerAuth = UaTestCertificate::make(clientOnly);
    UaTestCertificate::Profile otherHost = serverProfile();
    otherHost.dnsNames = {QStringLiteral("elsewhere.example")};
    otherHost.ipAddresses.clear();
    m_otherHost = UaTestCertificate::make(otherHost);
    UaTestCertificate::Profile otherUri = serverProfile();
    otherUri.uris = {QStringLiteral("urn:plant:other")};
    m_otherUri = UaTestCertificate::make(otherUri);
}

void TestUaCertificateCheck::verdicts_data()
{
    QTest::addColumn<QByteArray>("certificate");
    QTest::addColumn<QByteArrayList>("trusted");
    QTest::addColumn<QByteArrayList>("issuers");
    QTest::addColumn<QByteArrayList>("crls");
    QTest::addColumn<bool>("crlRequired");
    QTest::addColumn<QString>("url");
    QTest::addColumn<quint32>("status");
    QTest::addColumn<QString>("says");

    // none stands for a folder the row leaves empty; a status of 0u means good with an empty
    // message, and says is a fragment the message must contain.
    const QByteArrayList none;
    const QByteArray server = m_server.der();
    const QByteArray root = m_root.der();
    QTest::newRow("trusted itself") << server << QByteArrayList{server} << none << none << false << kUrl << 0u
                                    << QString();
    QTest::newRow("by IP address") << server << QByteArrayList{server} << none << none << false
                                   << QStringLiteral("opc.tcp://127.0.0.1:4840") << 0u << QString();
    QTest::newRow("through a trusted CA")
        << m_byRoot.der() << QByteArrayList{root} << none << none << false << kUrl << 0u << QString();
    QTest::newRow("issuers complete the chain")
        << m_byIntermediate.der() << QByteArrayList{root} << QByteArrayList{m_intermediate.der()} << none
        << false << kUrl << 0u << QString();
    // The certificate argument is the leaf DER followed by the intermediate DER in one byte array,
    // so the check has to split the concatenated chain and use the extra certificate to reach the
    // trusted root.
    QTest::newRow("chain sent by the server")
        << m_byIntermediate.der() + m_intermediate.der() << QByteArrayList{root} << none << none << false
        << kUrl << 0u << QString();
    // The untrusted message must contain the command line that trusts this certificate by its
    // thumbprint.
    QTest::newRow("unknown") << server << none << none << none << false << kUrl << kUaBadCertificateUntrusted
                             << QStringLiteral("gateway-host --trust %1").arg(m_server.thumbprint());
    // Root and intermediate sit only among the issuers: the chain is complete but nothing in it is
    // trusted, so the status is untrusted rather than chain incomplete.
    QTest::newRow("issuers alone do not trust")
        << m_byIntermediate.der() << none << QByteArrayList{root, m_intermediate.der()} << none << false
        << kUrl << kUaBadCertificateUntrusted << QStringLiteral("is not trusted");
    // Only the root is known here, so the chain stops at the missing intermediate and the message
    // names it in quotes.
    QTest::newRow("issuer missing") << m_byIntermediate.der() << QByteArrayList{root} << none << none << false
                                    << kUrl << kUaBadCertificateChainIncomplete
                                    << QStringLiteral("\"Plant Issuing CA\"");
    QTest::newRow("expired") << m_expired.der() << QByteArrayList{m_expired.der()} << none << none << false
                             << kUrl << kUaBadCertificateTimeInvalid << QStringLiteral("has expired");
    QTest::newRow("other host") << m_otherHost.der() << QByteArrayList{m_otherHost.der()} << none << none
                                << false << kUrl << kUaBadCertificateHostNameInvalid
                                << QStringLiteral("does not name the host \"plant.example\"");
    QTest::newRow("IP not named") << server << QByteArrayList{server} << none << none << false
                                  << QStringLiteral("opc.tcp://10.1.2.3:4840")
                                  << kUaBadCertificateHostNameInvalid << QStringLiteral("\"10.1.2.3\"");
    QTest::newRow("other URI") << m_otherUri.der() << QByteArrayList{m_otherUri.der()} << none << none
                               << false << kUrl << kUaBadCertificateUriInvalid
                               << QStringLiteral("\"urn:plant:other\"");
    QTest::newRow("short key") << m_shortKey.der() << QByteArrayList{m_shortKey.der()} << none << none
                               << false << kUrl << kUaBadCertificatePolicyCheckFailed
                               << QStringLiteral("1024-bit");
    QTest::newRow("no server use") << m_noServerAuth.der() << QByteArrayList{m_noServerAuth.der()} << none
                                   << none << false << kUrl << kUaBadCertificateUseNotAllowed
                                   << QStringLiteral("server authentication");
    // crl() on the root takes the certificates to list; the CRL file goes into the trusted CRL
    // folder.
    QTest::newRow("revoked") << m_revoked.der() << QByteArrayList{root} << none
                             << QByteArrayList{m_root.crl({&m_revoked})} << false << kUrl
                             << kUaBadCertificateRevoked
                             << QStringLiteral("revoked by the CRL of \"Plant Root CA\"");
    // CRLs are required and the root CRL is present, but it lists only m_revoked, so m_byRoot
    // passes.
    QTest::newRow("CRL without it") << m_byRoot.der() << QByteArrayList{root} << none
                                    << QByteArrayList{m_root.crl({&m_revoked})} << true << kUrl << 0u
                                    << QString();
    QTest::newRow("no CRL accepted") << m_byRoot.der() << QByteArrayList{root} << none << none << false
                                     << kUrl << 0u << QString();
    // The same chain with no CRL at all and CRLs required ends in revocation unknown, and the
    // message points at the crl=required option.
    QTest::newRow("no CRL, required")
        << m_byRoot.der() << QByteArrayList{root} << none << none << true << kUrl
        << kUaBadCertificateRevocationUnknown << QStringLiteral("crl=required");
    // The row expects a self-signed trusted certificate to pass with CRLs required even though no
    // CRL is present.
    QTest::newRow("self-signed needs no CRL")
        << server << QByteArrayList{server} << none << none << true << kUrl << 0u << QString();
    QTest::newRow("not a certificate") << QByteArray("garbage") << none << none << none << false << kUrl
                                       << kUaBadCertificateInvalid << QStringLiteral("no certificate");
}

void TestUaCertificateCheck::verdicts()
{
    QFETCH(QByteArray, certificate);
    QFETCH(QByteArrayList, trusted);
    QFETCH(QByteArrayList, issuers);
    QFETCH(QByteArrayList, crls);
    QFETCH(bool, crlRequired);
    QFETCH(QString, url);
    QFETCH(quint32, status);
    QFETCH(QString, says);

    // Each row gets its own temporary PKI tree, removed when dir goes out of scope, so files from
    // one row never reach the next; makeFolders is given nullptr for its error output.
    QTemporaryDir dir;
    UaPki pki(dir.path());
    QVERIFY(pki.makeFolders(nullptr));
    // The file names are only indexes, so the check has to take every file in a folder whatever it
    // is called.
    for (int i = 0; i < trusted.size(); ++i)
        QVERIFY(writeTestFile(pki.folder(UaPki::Folder::TrustedCerts) + QStringLiteral("/%1.der").arg(i),
                              trusted[i]));
    for (int i = 0; i < issuers.size(); ++i)
        QVERIFY(writeTestFile(pki.folder(UaPki::Folder::IssuersCerts) + QStringLiteral("/%1.der").arg(i),
                              issuers[i]));
    for (int i = 0; i < crls.size(); ++i)
        QVERIFY(
            writeTestFile(pki.folder(UaPki::Folder::TrustedCrl) + QStringLiteral("/%1.crl").arg(i), crls[i]));

    // The options are brace-initialised as CRL required, host name checked, time checked, the
    // order relaxedChecks relies on when it switches the last two.
    const UaCertificateCheck check(pki, {crlRequired, true, true});
    const UaCertificateVerdict verdict = check.check(certificate, url, kUri);
    // Statuses are compared as text so a failed comparison prints status names rather than
    // numbers.
    QCOMPARE(uaStatusText(verdict.status), uaStatusText(status));
    if (status == 0) {
        QVERIFY(verdict.message.isEmpty());
        return;
    }
    // A refusal must be one sentence on one line, led by the status name, with the row's fragment
    // somewhere in it.
    QVERIFY2(verdict.message.contains(says), qPrintable(verdict.message));
    // The status name leads the one sentence.
    QVERIFY2(verdict.message.startsWith(QStringLiteral("BadCertificate")), qPrintable(verdict.message));
    QVERIFY(!verdict.message.contains(QLatin1Char('\n')));
}

void TestUaCertificateCheck::relaxedChecks_data()
{
    QTest::addColumn<bool>("expired");
    QTest::addColumn<bool>("checkHostName");
    QTest::addColumn<bool>("checkTime");
    QTest::addColumn<quint32>("status");

    QTest::newRow("other host, host checked") << false << true << true << kUaBadCertificateHostNameInvalid;
    QTest::newRow("other host, host not checked") << false << false << true << 0u;
    QTest::newRow("expired, time checked") << true << true << true << kUaBadCertificateTimeInvalid;
    QTest::newRow("expired, time not checked") << true << true << false << 0u;
}

void TestUaCertificateCheck::relaxedChecks()
{
    QFETCH(bool, expired);
    QFETCH(bool, checkHostName);
    QFETCH(bool, checkTime);
    QFETCH(quint32, status);

    QTemporaryDir dir;
    UaPki pki(dir.path());
    // Only the trusted folder gets a file and makeFolders is not called first; the certificate
    // trusts itself, so only the check that the row switches decides the result.
    const UaTestCertificate& certificate = expired ? m_expired : m_otherHost;
    QVERIFY(
        writeTestFile(pki.folder(UaPki::Folder::TrustedCerts) + QStringLiteral("/s.der"), certificate.der()));
    // CRLs are not required here, so revocation cannot affect these rows.
    const UaCertificateCheck check(pki, {false, checkHostName, checkTime});
    QCOMPARE(uaStatusText(check.check(certificate.der(), kUrl, kUri).status), uaStatusText(status));
}

void TestUaCertificateCheck::unknownCertificateIsKeptForTrust()
{
    QTemporaryDir dir;
    UaPki pki(dir.path());
    // Default options on an empty PKI: the refusal must also copy the DER into the rejected folder
    // under its thumbprint and give that path in the message.
    const UaCertificateCheck check(pki, {});
    const UaCertificateVerdict refused = check.check(m_server.der(), kUrl, kUri);
    QCOMPARE(uaStatusText(refused.status), uaStatusText(kUaBadCertificateUntrusted));
    const QString rejected =
        pki.folder(UaPki::Folder::RejectedCerts) + QLatin1Char('/') + m_server.thumbprint() + ".der";
    QVERIFY2(refused.message.contains(rejected), qPrintable(refused.message));
    QFile copy(rejected);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), m_server.der());

    QString error;
    // trust is given the thumbprint in upper case while the files are named by thumbprint() as
    // returned, so the lookup must ignore case; success shows as the rejected file vanishing and
    // the trusted file appearing.
    QVERIFY2(pki.trust(m_server.thumbprint().toUpper(), &error), qPrintable(error));
    QVERIFY(!QFile::exists(rejected));
    QVERIFY(QFile::exists(pki.folder(UaPki::Folder::TrustedCerts) + QLatin1Char('/') + m_server.thumbprint() +
                          ".der"));
    // The same check object, built before trust was called, now passes, so the folder contents are
    // read per call rather than fixed at construction.
    QCOMPARE(check.check(m_server.der(), kUrl, kUri).status, 0u);
    // A second trust of the same thumbprint fails with an error, and a short hex string is refused
    // as no thumbprint at all.
    QVERIFY(!pki.trust(m_server.thumbprint(), &error));
    QVERIFY2(error.contains(QStringLiteral("trusted already")), qPrintable(error));
    QVERIFY(!pki.trust(QStringLiteral("12ab"), &error));
    QVERIFY2(error.contains(QStringLiteral("not a certificate thumbprint")), qPrintable(error));
}

void TestUaCertificateCheck::damagedFilesAreSkipped()
{
    QTemporaryDir dir;
    UaPki pki(dir.path());
    // Four kinds of bad file: text in DER form, a DER cut to 100 bytes, a text file among the CRLs
    // and a CRL among the issuers. root.pem is the only usable file, so m_byRoot passing shows PEM
    // is read and damaged neighbours do not stop the check.
    QVERIFY(
        writeTestFile(pki.folder(UaPki::Folder::TrustedCerts) + QStringLiteral("/broken.der"), "not DER"));
    QVERIFY(writeTestFile(pki.folder(UaPki::Folder::TrustedCerts) + QStringLiteral("/cut.der"),
                          m_root.der().left(100)));
    QVERIFY(
        writeTestFile(pki.folder(UaPki::Folder::TrustedCerts) + QStringLiteral("/root.pem"), m_root.pem()));
    QVERIFY(writeTestFile(pki.folder(UaPki::Folder::TrustedCrl) + QStringLiteral("/notes.txt"), "hello"));
    QVERIFY(writeTestFile(pki.folder(UaPki::Folder::IssuersCerts) + QStringLiteral("/crl-here.der"),
                          m_root.crl({})));
    // LogCapture is created before the check is built and used, and each skip message must appear
    // exactly once.
    LogCapture log;
    const UaCertificateCheck check(pki, {});
    QCOMPARE(check.check(m_byRoot.der(), kUrl, kUri).status, 0u);
    QCOMPARE(log.linesContaining(QStringLiteral("broken.der is not a certificate: skipped")).size(), 1);
    QCOMPARE(log.linesContaining(QStringLiteral("cut.der is not a certificate: skipped")).size(), 1);
    QCOMPARE(
        log.linesContaining(QStringLiteral("notes.txt is not a certificate revocation list: skipped")).size(),
        1);
    QCOMPARE(log.linesContaining(QStringLiteral("crl-here.der is not a certificate: skipped")).size(), 1);
}

QTEST_GUILESS_MAIN(TestUaCertificateCheck)
#include "tst_uacertificatecheck.moc"
