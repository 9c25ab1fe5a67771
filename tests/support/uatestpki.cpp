/*
 * Builds test certificates, chains and revocation lists with OpenSSL. make creates an RSA key and
 * an X.509 v3 certificate from a profile, signed either by itself or by a given issuer's key. der,
 * pem, keyDer and keyPem serialise the result, and thumbprint is the SHA-1 of the DER. crl signs a
 * revocation list with this certificate's key, naming other certificates by serial number.
 * writeTestFile stores any of these bytes on disk and creates folders as needed.
 */
#include "uatestpki.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace {

void addExtension(X509* x, X509* issuer, int nid, const QString& value)
{
    // An empty value adds nothing, so a profile can leave out a usage or the alternative names;
    // with no URIs, DNS names or IPs, the SAN is skipped.
    if (value.isEmpty()) return;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer certificate is passed so that the authority key identifier can copy its subject
    // key identifier; for a self-signed certificate, issuer and subject are the same.
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.toLatin1().constData());
    Q_ASSERT(ext);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

void setTime(ASN1_TIME* field, const QDateTime& at)
{
    ASN1_TIME_set(field, time_t(at.toSecsSinceEpoch()));
}

QByteArray fromBio(BIO* bio)
{
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The bytes are copied before the BIO is freed, since data points into the BIO's memory.
    QByteArray bytes(data, int(n));
    BIO_free(bio);
    return bytes;
}

} // namespace

UaTestCertificate UaTestCertificate::make(const Profile& profile, const UaTestCertificate* issuer)
{
    UaTestCertificate made;
    EVP_PKEY* raw = EVP_RSA_gen(unsigned(profile.keyBits));
    made.m_key.reset(raw, EVP_PKEY_free);
    made.m_x509.reset(X509_new(), X509_free);
    X509* x = made.m_x509.get();
    X509_set_version(x, X509_VERSION_3);
    BIGNUM* serial = BN_new();
    // A random 64-bit serial, so certificates made in one test differ and a CRL can tell them
    // apart.
    BN_rand(serial, 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x));
    BN_free(serial);
    setTime(X509_getm_notBefore(x), profile.notBefore);
    setTime(X509_getm_notAfter(x), profile.notAfter);
    X509_set_pubkey(x, raw);
    const QByteArray cn = profile.commonName.toUtf8();
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.constData()), -1, -1, 0);
    // Without an issuer, the certificate names itself as issuer and signs with its own key. With
    // an issuer, that certificate's subject name and key are used, so a chain is built by passing
    // a CA made earlier.
    X509* signer = issuer ? issuer->m_x509.get() : x;
    EVP_PKEY* signingKey = issuer ? issuer->m_key.get() : raw;
    X509_set_issuer_name(x, X509_get_subject_name(signer));
    QStringList san;
    for (const QString& uri : profile.uris)
        san << QStringLiteral("URI:") + uri;
    for (const QString& dns : profile.dnsNames)
        san << QStringLiteral("DNS:") + dns;
    for (const QString& ip : profile.ipAddresses)
        san << QStringLiteral("IP:") + ip;
    addExtension(x, signer, NID_basic_constraints,
                 profile.ca ? QStringLiteral("critical,CA:TRUE") : QStringLiteral("critical,CA:FALSE"));
    // A CA gets only certificate-signing and CRL-signing usages and ignores profile.keyUsage; an
    // end entity gets profile.keyUsage and, on the next line, profile.extendedKeyUsage.
    addExtension(x, signer, NID_key_usage,
                 profile.ca ? QStringLiteral("critical,keyCertSign,cRLSign") : profile.keyUsage);
    if (!profile.ca) addExtension(x, signer, NID_ext_key_usage, profile.extendedKeyUsage);
    addExtension(x, signer, NID_subject_key_identifier, QStringLiteral("hash"));
    // keyid:always needs the signer's subject key identifier, which every certificate made here
    // has; for a self-signed one, it is x's own, added just above.
    addExtension(x, signer, NID_authority_key_identifier, QStringLiteral("keyid:always"));
    addExtension(x, signer, NID_subject_alt_name, san.join(QLatin1Char(',')));
    // Signed after every extension, since the signature covers them.
    X509_sign(x, signingKey, EVP_sha256());
    return made;
}

QByteArray UaTestCertificate::der() const
{
    // An object that was never made has no certificate and gives empty bytes; the size from the
    // first i2d_X509 call sizes the buffer for the second.
    if (!m_x509) return {};
    QByteArray bytes(i2d_X509(m_x509.get(), nullptr), Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    i2d_X509(m_x509.get(), &p);
    return bytes;
}

QByteArray UaTestCertificate::pem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, m_x509.get());
    return fromBio(bio);
}

QByteArray UaTestCertificate::keyPem() const
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(bio, m_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return fromBio(bio);
}

QByteArray UaTestCertificate::keyDer() const
{
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(m_key.get());
    if (!info) return {};
    QByteArray bytes(i2d_PKCS8_PRIV_KEY_INFO(info, nullptr), Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    i2d_PKCS8_PRIV_KEY_INFO(info, &p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return bytes;
}

QString UaTestCertificate::thumbprint() const
{
    // Hex of the SHA-1 of the DER, in lower case as toHex produces it.
    return QString::fromLatin1(QCryptographicHash::hash(der(), QCryptographicHash::Sha1).toHex());
}

QByteArray UaTestCertificate::crl(const QList<const UaTestCertificate*>& revoked) const
{
    X509_CRL* crl = X509_CRL_new();
    // Version value 1 means CRL version 2.
    X509_CRL_set_version(crl, 1);
    X509_CRL_set_issuer_name(crl, X509_get_subject_name(m_x509.get()));
    // lastUpdate is an hour ago and nextUpdate is 30 days ahead, so the list is current for any
    // check made during the test; every revocation date uses the same hour-ago time.
    ASN1_TIME* now = ASN1_TIME_set(nullptr, time(nullptr) - 3600);
    ASN1_TIME* next = ASN1_TIME_set(nullptr, time(nullptr) + 30 * 24 * 3600);
    X509_CRL_set1_lastUpdate(crl, now);
    X509_CRL_set1_nextUpdate(crl, next);
    for (const UaTestCertificate* certificate : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        // Each entry carries only the other certificate's serial number; this certificate is the
        // issuer the list names.
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(certificate->m_x509.get()));
        X509_REVOKED_set_revocationDate(entry, now);
        X509_CRL_add0_revoked(crl, entry);
    }
    // Entries are sorted by serial before signing, since the signature covers them.
    X509_CRL_sort(crl);
    X509_CRL_sign(crl, m_key.get(), EVP_sha256());
    QByteArray bytes(i2d_X509_CRL(crl, nullptr), Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(bytes.data());
    i2d_X509_CRL(crl, &p);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_free(crl);
    return bytes;
}

bool writeTestFile(const QString& path, const QByteArray& bytes)
{
    // The parent folder is created first; if that fails, the open below fails and the function
    // returns false.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}
