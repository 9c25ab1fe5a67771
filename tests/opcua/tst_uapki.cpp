/*
 * Tests UaPki's own certificate in a throwaway folder. The first ownCertificate call creates the
 * PKI folder tree, an RSA key and a certificate. Later calls return the same pair even under
 * another host name. A truncated certificate file is set aside and replaced. read() decodes the
 * DER with OpenSSL and turns the subjectAltName entries into text, so the tests can check names,
 * key size, signature, usages, validity and file permissions. A data-driven case checks how typed
 * thumbprints are normalized.
 */
#include "uapki.h"
#include "uatestpki.h"

#include "support/logcapture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/x509v3.h>

#include <memory>

namespace {

// Owns the parsed certificate and frees it with X509_free. altNames keeps the order of the entries
// in the extension.
struct Certificate
{
    std::unique_ptr<X509, decltype(&X509_free)> x509{nullptr, &X509_free};
    QStringList altNames;
};

// If the DER does not parse, the result has a null x509 and no names. Without a subjectAltName
// extension the names stay empty.
Certificate read(const QByteArray& der)
{
    Certificate c;
    const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
    c.x509.reset(d2i_X509(nullptr, &p, long(der.size())));
    if (!c.x509) return c;
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c.x509.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        const ASN1_STRING* s = name->d.ia5;
        const QByteArray bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               ASN1_STRING_length(s));
        c.altNames << (name->type == GEN_IPADD
                           ? QStringLiteral("IP:%1").arg(QString::fromLatin1(bytes.toHex()))
                           : QString::fromLatin1(bytes));
    }
    GENERAL_NAMES_free(names);
    return c;
}

} // namespace

// The PKI folder: the gateway's own certificate made once, kept, and remade when damaged.
class TestUaPki : public QObject
{
    Q_OBJECT

private slots:
    void ownCertificateIsMadeForOpcUa();
    void ownCertificateIsKept();
    void damagedOwnCertificateIsKeptAsideAndRemade();
    void thumbprintsAsTyped_data();
    void thumbprintsAsTyped();
};

void TestUaPki::ownCertificateIsMadeForOpcUa()
{
    QTemporaryDir dir;
    // The pki folder does not exist yet; ownCertificate creates it and every subfolder checked
    // below.
    UaPki pki(dir.path() + QStringLiteral("/pki"));
    QString error;
    const auto own = pki.ownCertificate(
        QStringLiteral("gw-host"), {QStringLiteral("192.168.7.9"), QStringLiteral("fe80::1%eth0")}, &error);
    QVERIFY2(own, qPrintable(error));
    // The application URI is built from the host name: gw-host gives urn:gw-host:opc-gsm-gateway.
    QCOMPARE(own->applicationUri, QStringLiteral("urn:gw-host:opc-gsm-gateway"));
    QCOMPARE(own->certificateFile, dir.path() + QStringLiteral("/pki/own/certs/opc-gsm-gateway.der"));
    QCOMPARE(own->thumbprint, UaPki::thumbprint(own->certificate));
    for (const char* folder : {"own/certs", "own/private", "trusted/certs", "trusted/crl", "issuers/certs",
                               "issuers/crl", "rejected/certs"})
        QVERIFY2(QDir(dir.path() + QStringLiteral("/pki/") + QLatin1String(folder)).exists(), folder);

    const Certificate c = read(own->certificate);
    QVERIFY(c.x509);
    // Order is URI, host name, IPv4, IPv6. The IPv6 entry is the 16 address bytes; the %eth0 scope
    // suffix is not part of the certificate.
    QCOMPARE(c.altNames, (QStringList{QStringLiteral("urn:gw-host:opc-gsm-gateway"),
                                      QStringLiteral("gw-host"), QStringLiteral("IP:c0a80709"),
                                      QStringLiteral("IP:fe800000000000000000000000000001")}));
    X509* x = c.x509.get();
    QCOMPARE(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
    QCOMPARE(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
    QCOMPARE(X509_get_key_usage(x), uint32_t(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION | KU_KEY_ENCIPHERMENT |
                                             KU_DATA_ENCIPHERMENT));
    QCOMPARE(X509_get_extended_key_usage(x), uint32_t(XKU_SSL_SERVER | XKU_SSL_CLIENT));
    // 0 from X509_check_ca means the certificate may not act as a CA.
    QCOMPARE(X509_check_ca(x), 0);
    QVERIFY(X509_get0_subject_key_id(x));
    QVERIFY(X509_get0_authority_key_id(x));
    // The validity end must lie within two days either way of now plus five years.
    const QDateTime notAfter = QDateTime::currentDateTimeUtc().addYears(5);
    int days = 0, seconds = 0;
    ASN1_TIME* expected = ASN1_TIME_set(nullptr, time_t(notAfter.toSecsSinceEpoch()));
    QVERIFY(ASN1_TIME_diff(&days, &seconds, expected, X509_get0_notAfter(x)));
    ASN1_TIME_free(expected);
    QVERIFY2(qAbs(days) <= 2, qPrintable(QString::number(days)));

    // The key is the certificate's and readable by the owner alone.
    const auto* p = reinterpret_cast<const unsigned char*>(own->privateKey.constData());
    // d2i_AutoPrivateKey detects the key type from the DER. X509_check_private_key returns 1 only
    // when the key matches the certificate's public key.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        d2i_AutoPrivateKey(nullptr, &p, long(own->privateKey.size())), &EVP_PKEY_free);
    QVERIFY(key);
    QCOMPARE(X509_check_private_key(x, key.get()), 1);
    const QString keyFile = dir.path() + QStringLiteral("/pki/own/private/opc-gsm-gateway.pem");
    // The user bits describe the current user, who owns the file, so they are masked out. What
    // remains must be exactly owner read and write: no execute, and nothing for group or others.
    QCOMPARE(QFile::permissions(keyFile) & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
    // Group and others may neither list nor enter the private key folder.
    QCOMPARE(QFile::permissions(dir.path() + QStringLiteral("/pki/own/private")) &
                 (QFile::ReadOther | QFile::ReadGroup | QFile::ExeOther | QFile::ExeGroup),
             QFile::Permissions());
}

void TestUaPki::ownCertificateIsKept()
{
    QTemporaryDir dir;
    // Here the PKI root is the temporary folder itself, not a pki subfolder.
    UaPki pki(dir.path());
    QString error;
    const auto first = pki.ownCertificate(QStringLiteral("gw-host"), {}, &error);
    QVERIFY2(first, qPrintable(error));
    // Another host name later does not make a new one: the certificate keeps its own URI.
    const auto again = pki.ownCertificate(QStringLiteral("renamed"), {}, &error);
    QVERIFY2(again, qPrintable(error));
    QCOMPARE(again->certificate, first->certificate);
    QCOMPARE(again->privateKey, first->privateKey);
    QCOMPARE(again->applicationUri, QStringLiteral("urn:gw-host:opc-gsm-gateway"));
}

void TestUaPki::damagedOwnCertificateIsKeptAsideAndRemade()
{
    QTemporaryDir dir;
    UaPki pki(dir.path());
    QString error;
    const auto first = pki.ownCertificate(QStringLiteral("gw-host"), {}, &error);
    QVERIFY2(first, qPrintable(error));
    // The certificate file cut to its first 200 bytes no longer parses as a certificate.
    QVERIFY(writeTestFile(first->certificateFile, first->certificate.left(200)));
    LogCapture log;
    const auto remade = pki.ownCertificate(QStringLiteral("gw-host"), {}, &error);
    QVERIFY2(remade, qPrintable(error));
    QVERIFY(remade->certificate != first->certificate);
    // The test expects exactly two log lines with this text.
    QCOMPARE(log.linesContaining(QStringLiteral("is not a certificate - kept as")).size(), 2);
    const QStringList aside =
        QDir(pki.folder(UaPki::Folder::OwnCerts)).entryList({QStringLiteral("*.damaged-*")});
    QCOMPARE(aside.size(), 1);
}

void TestUaPki::thumbprintsAsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("thumbprint");
    // Forty lower-case hex digits; each row that is accepted must come out as this string.
    const QString print = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
    QTest::newRow("as written") << print << print;
    QTest::newRow("upper case") << print.toUpper() << print;
    // Colons between byte pairs and mixed case are accepted; the result has neither.
    QTest::newRow("colons") << QStringLiteral("01:23:45:67:89:AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67")
                            << print;
    // Each of the last three rows must yield an empty string, meaning the input was refused.
    QTest::newRow("too short") << print.left(39) << QString();
    QTest::newRow("not hex") << print.left(39) + QLatin1Char('g') << QString();
    QTest::newRow("a path") << QStringLiteral("../../etc/passwd") << QString();
}

void TestUaPki::thumbprintsAsTyped()
{
    QFETCH(QString, typed);
    QFETCH(QString, thumbprint);
    QCOMPARE(UaPki::normalThumbprint(typed), thumbprint);
}

QTEST_GUILESS_MAIN(TestUaPki)
#include "tst_uapki.moc"
