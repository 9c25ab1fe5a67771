/*
 * Keeps the gateway's certificate store on disk under one root: its own certificate and key,
 * trusted and issuer certificates and CRLs, and refused certificates. ownCertificate loads the
 * gateway's certificate and key and checks that they match. If they don't, it moves them aside and
 * makes a new self-signed RSA certificate. certificates and crls read a folder's files in DER or
 * PEM and return DER. reject stores a refused peer certificate under its SHA-1 thumbprint, and
 * trust moves it by that thumbprint into the trusted folder.
 */
#include "uapki.h"

#include "common/atomicfile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <memory>

Q_LOGGING_CATEGORY(lcUaPki, "gateway.opc.pki")

namespace {

// Deleters for unique_ptr, so that OpenSSL objects are freed on every return path.
struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
struct CrlFree
{
    void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};
struct NameFree
{
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// The base name of the own certificate and key files, and the last part of the application URI
// made for them.
const QString kOwnName = QStringLiteral("opc-gsm-gateway");
constexpr int kOwnYears = 5;
constexpr int kOwnKeyBits = 2048;

// Folder paths relative to the root; every enumerator has a case.
QString relative(UaPki::Folder folder)
{
    switch (folder) {
    case UaPki::Folder::OwnCerts:
        return QStringLiteral("own/certs");
    case UaPki::Folder::OwnPrivate:
        return QStringLiteral("own/private");
    case UaPki::Folder::TrustedCerts:
        return QStringLiteral("trusted/certs");
    case UaPki::Folder::TrustedCrl:
        return QStringLiteral("trusted/crl");
    case UaPki::Folder::IssuersCerts:
        return QStringLiteral("issuers/certs");
    case UaPki::Folder::IssuersCrl:
        return QStringLiteral("issuers/crl");
    case UaPki::Folder::RejectedCerts:
        return QStringLiteral("rejected/certs");
    }
    return {};
}

// Gives an empty array when the file cannot be opened or is over 4 MiB. The parsers then fail on
// it, so such a file is treated as not a certificate.
QByteArray readSmallFile(const QString& path)
{
    QFile file(path);
    // Certificates and CRLs are small; anything far larger is not one.
    constexpr qint64 kLimit = 4 * 1024 * 1024;
    if (!file.open(QIODevice::ReadOnly) || file.size() > kLimit) return {};
    return file.readAll();
}

// A certificate file in DER or PEM.
std::unique_ptr<X509, X509Free> parseCertificate(const QByteArray& bytes)
{
    // DER is tried first. If that fails, the same bytes are parsed as PEM. Bytes after a DER
    // certificate are ignored.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, long(bytes.size())));
    if (x) return x;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
    x.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    return x;
}

std::unique_ptr<X509_CRL, CrlFree> parseCrl(const QByteArray& bytes)
{
    // Same DER-then-PEM order as parseCertificate.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    std::unique_ptr<X509_CRL, CrlFree> c(d2i_X509_CRL(nullptr, &p, long(bytes.size())));
    if (c) return c;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
    c.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    return c;
}

QByteArray certificateDer(X509* x)
{
    // The first call only measures the length; the second writes into a buffer of that size.
    const int n = i2d_X509(x, nullptr);
    if (n <= 0) return {};
    QByteArray der(n, Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(x, &p);
    return der;
}

QByteArray privateKeyDer(EVP_PKEY* key)
{
    const int n = i2d_PrivateKey(key, nullptr);
    if (n <= 0) return {};
    QByteArray der(n, Qt::Uninitialized);
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_PrivateKey(key, &p);
    return der;
}

QByteArray privateKeyPem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key is written as unencrypted PKCS#8 PEM. The data is copied out
    // before the BIO is freed.
    if (!PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, int(n));
}

std::unique_ptr<EVP_PKEY, PkeyFree> readPrivateKey(const QByteArray& bytes)
{
    // PEM first, then DER of any key type by d2i_AutoPrivateKey.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())));
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (key) return key;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    key.reset(d2i_AutoPrivateKey(nullptr, &p, long(bytes.size())));
    return key;
}

// The URI entry of the certificate's subject alternative name.
QString applicationUriOf(X509* x)
{
    // X509_get_ext_d2i gives null when the certificate has no subject alternative name, and the
    // loop checks for that. Only the first URI entry is taken. With no extension or no URI, the
    // result is empty.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    QString uri;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && uri.isEmpty(); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_URI)
            uri = QString::fromLatin1(
                reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.uniformResourceIdentifier)),
                ASN1_STRING_length(name->d.uniformResourceIdentifier));
    }
    GENERAL_NAMES_free(names);
    return uri;
}

bool addExtension(X509* x, int nid, const QString& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is both subject and issuer, so the key identifiers refer to its own public
    // key.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.toLatin1().constData());
    if (!ext) return false;
    const bool added = X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A self-signed application instance certificate as OPC UA asks for one.
bool makeOwn(const QString& applicationUri, const QString& hostName, const QStringList& addresses,
             QByteArray* certificate, QByteArray* key, QString* error)
{
    // The key is a new RSA key of kOwnKeyBits (2048) bits.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), kOwnKeyBits) <= 0 ||
        EVP_PKEY_keygen(kctx.get(), &raw) <= 0) {
        *error = QStringLiteral("no RSA key could be made");
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(raw);
    std::unique_ptr<X509, X509Free> x(X509_new());
    X509_set_version(x.get(), X509_VERSION_3);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), &BN_free);
    // The serial is 127 random bits, so it is never negative and fits in 16 bytes.
    BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get()));
    // notBefore is set an hour back, so a peer whose clock is slightly behind still accepts it.
    // notAfter is 5 × 365 + 1 = 1826 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -60 * 60);
    X509_time_adj_ex(X509_getm_notAfter(x.get()), 365 * kOwnYears + 1, 0, nullptr);
    X509_set_pubkey(x.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("OPC-GSM gateway"), -1, -1, 0);
    const QByteArray dc = hostName.toUtf8();
    X509_NAME_add_entry_by_txt(name, "DC", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(dc.constData()), -1, -1, 0);
    // Issuer and subject are the same name, which makes the certificate self-signed.
    X509_set_issuer_name(x.get(), name);
    // The subject alternative name lists the application URI, the host name, and one IP entry per
    // address that parses; text that does not parse is skipped. A zone such as "%eth0" is cut off
    // and the address is re-formatted. Duplicates in the same spelling then collapse in
    // removeDuplicates.
    QStringList san{QStringLiteral("URI:%1").arg(applicationUri), QStringLiteral("DNS:%1").arg(hostName)};
    for (const QString& address : addresses) {
        const QHostAddress ip(address);
        if (!ip.isNull())
            san << QStringLiteral("IP:%1").arg(
                QHostAddress(ip.toString().section(QLatin1Char('%'), 0, 0)).toString());
    }
    san.removeDuplicates();
    // The && stops at the first extension that fails. The subject key identifier comes before the
    // authority key identifier, which takes its key id from the issuer, here this same
    // certificate.
    const bool extended =
        addExtension(x.get(), NID_basic_constraints, QStringLiteral("critical,CA:FALSE")) &&
        addExtension(
            x.get(), NID_key_usage,
            QStringLiteral("critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment")) &&
        addExtension(x.get(), NID_ext_key_usage, QStringLiteral("serverAuth,clientAuth")) &&
        addExtension(x.get(), NID_subject_key_identifier, QStringLiteral("hash")) &&
        addExtension(x.get(), NID_authority_key_identifier, QStringLiteral("keyid:always")) &&
        addExtension(x.get(), NID_subject_alt_name, san.join(QLatin1Char(',')));
    if (!extended || X509_sign(x.get(), pkey.get(), EVP_sha256()) <= 0) {
        *error = QStringLiteral("the certificate could not be made");
        return false;
    }
    *certificate = certificateDer(x.get());
    *key = privateKeyPem(pkey.get());
    // Succeeds only when both the DER certificate and the PEM key could be written out.
    return !certificate->isEmpty() && !key->isEmpty();
}

// Moves a damaged file out of the way so that a new one can take its name, and says so.
void keepAside(const QString& path, const QString& why)
{
    // The aside name adds the UTC time to the second, so files damaged at different times do not
    // collide.
    const QString aside =
        path + QStringLiteral(".damaged-%1")
                   .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddHHmmss")));
    QFile::rename(path, aside);
    qCWarning(lcUaPki).noquote() << path << why << "- kept as" << aside << "and a new one is made";
}

} // namespace

UaPki::UaPki(QString root) : m_root(std::move(root)) {}

QString UaPki::folder(Folder folder) const
{
    return m_root + QLatin1Char('/') + relative(folder);
}

// Makes all seven folders. own/private is then limited to its owner, with execute kept so the
// folder can still be entered. error may be null.
bool UaPki::makeFolders(QString* error) const
{
    for (Folder f : {Folder::OwnCerts, Folder::OwnPrivate, Folder::TrustedCerts, Folder::TrustedCrl,
                     Folder::IssuersCerts, Folder::IssuersCrl, Folder::RejectedCerts}) {
        if (!QDir().mkpath(folder(f))) {
            if (error) *error = QStringLiteral("cannot make the folder %1").arg(folder(f));
            return false;
        }
    }
    QFile::setPermissions(folder(Folder::OwnPrivate), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return true;
}

QString UaPki::ownCertificateFile() const
{
    return folder(Folder::OwnCerts) + QLatin1Char('/') + kOwnName + QStringLiteral(".der");
}

// If either file exists, both must load and match. Otherwise any files present are moved aside,
// with the first failing reason, and a new pair is made. With neither file present, a new pair is
// made directly.
std::optional<UaOwnCertificate> UaPki::ownCertificate(const QString& hostName, const QStringList& addresses,
                                                      QString* error) const
{
    if (!makeFolders(error)) return std::nullopt;
    const QString certPath = ownCertificateFile();
    const QString keyPath = folder(Folder::OwnPrivate) + QLatin1Char('/') + kOwnName + QStringLiteral(".pem");
    UaOwnCertificate own;
    own.certificateFile = certPath;
    if (QFile::exists(certPath) || QFile::exists(keyPath)) {
        auto x = parseCertificate(readSmallFile(certPath));
        auto key = readPrivateKey(readSmallFile(keyPath));
        if (x && key && X509_check_private_key(x.get(), key.get()) == 1) {
            own.certificate = certificateDer(x.get());
            own.privateKey = privateKeyDer(key.get());
            own.thumbprint = thumbprint(own.certificate);
            own.applicationUri = applicationUriOf(x.get());
            return own;
        }
        const QString why = !x     ? QStringLiteral("is not a certificate")
                            : !key ? QStringLiteral("has no readable private key")
                                   : QStringLiteral("does not match its private key");
        if (QFile::exists(certPath)) keepAside(certPath, why);
        if (QFile::exists(keyPath)) keepAside(keyPath, why);
    }
    // For example, host "plc1" gives "urn:plc1:opc-gsm-gateway".
    const QString uri = QStringLiteral("urn:%1:%2").arg(hostName, kOwnName);
    QByteArray der;
    QByteArray pem;
    if (!makeOwn(uri, hostName, addresses, &der, &pem, error)) return std::nullopt;
    // The key first: a certificate without its key would be of no use.
    if (!writeFileAtomically(keyPath, pem, error, QFile::ReadOwner | QFile::WriteOwner) ||
        !writeFileAtomically(certPath, der, error))
        return std::nullopt;
    own.certificate = der;
    // The key is returned as DER re-read from the PEM, the same form the loading path gives.
    own.privateKey = privateKeyDer(readPrivateKey(pem).get());
    own.thumbprint = thumbprint(der);
    own.applicationUri = uri;
    qCInfo(lcUaPki).noquote() << "made the gateway's certificate" << certPath << "for" << uri << "thumbprint"
                              << own.thumbprint;
    return own;
}

// Files are read in name order. Unreadable ones are skipped with a warning. Every certificate is
// re-encoded, so PEM files also come back as DER.
QList<QByteArray> UaPki::certificates(Folder f) const
{
    QList<QByteArray> found;
    const QFileInfoList files = QDir(folder(f)).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        const auto x = parseCertificate(readSmallFile(file.filePath()));
        if (!x) {
            qCWarning(lcUaPki).noquote() << file.filePath() << "is not a certificate: skipped";
            continue;
        }
        found << certificateDer(x.get());
    }
    return found;
}

QList<QByteArray> UaPki::crls(Folder f) const
{
    QList<QByteArray> found;
    const QFileInfoList files = QDir(folder(f)).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& file : files) {
        const auto crl = parseCrl(readSmallFile(file.filePath()));
        if (!crl) {
            qCWarning(lcUaPki).noquote()
                << file.filePath() << "is not a certificate revocation list: skipped";
            continue;
        }
        // Same two-step length-then-write encoding as certificateDer.
        const int n = i2d_X509_CRL(crl.get(), nullptr);
        QByteArray der(n, Qt::Uninitialized);
        auto* p = reinterpret_cast<unsigned char*>(der.data());
        i2d_X509_CRL(crl.get(), &p);
        found << der;
    }
    return found;
}

// The file name is the thumbprint, so the same certificate refused twice ends up in one file. On
// failure the problem is logged and an empty path is returned.
QString UaPki::reject(const QByteArray& certificate) const
{
    QString error;
    if (!makeFolders(&error)) {
        qCWarning(lcUaPki).noquote() << error;
        return {};
    }
    const QString path =
        folder(Folder::RejectedCerts) + QLatin1Char('/') + thumbprint(certificate) + QStringLiteral(".der");
    if (!writeFileAtomically(path, certificate, &error)) {
        qCWarning(lcUaPki).noquote() << "cannot keep the refused certificate:" << error;
        return {};
    }
    return path;
}

// The thumbprint is normalised first, so pasting it with colons, spaces or capitals works. Only a
// certificate that reject stored can be trusted this way.
bool UaPki::trust(const QString& thumbprintText, QString* error) const
{
    const QString print = normalThumbprint(thumbprintText);
    if (print.isEmpty()) {
        *error = QStringLiteral("\"%1\" is not a certificate thumbprint (40 hexadecimal digits)")
                     .arg(thumbprintText);
        return false;
    }
    const QString from = folder(Folder::RejectedCerts) + QLatin1Char('/') + print + QStringLiteral(".der");
    const QString to = folder(Folder::TrustedCerts) + QLatin1Char('/') + print + QStringLiteral(".der");
    if (!QFile::exists(from)) {
        *error = QFile::exists(to)
                     ? QStringLiteral("the certificate %1 is trusted already (%2)").arg(print, to)
                     : QStringLiteral("there is no refused certificate %1 in %2")
                           .arg(print, folder(Folder::RejectedCerts));
        return false;
    }
    if (!makeFolders(error)) return false;
    // QFile::rename does not overwrite, so an old trusted file of the same name is removed first.
    QFile::remove(to);
    if (!QFile::rename(from, to)) {
        *error = QStringLiteral("cannot move %1 to %2").arg(from, to);
        return false;
    }
    return true;
}

// Takes the first DER certificate of a concatenated chain. d2i_X509 moves p past it, so p - begin
// is its length. Anything that is not DER gives an empty array.
QByteArray UaPki::firstCertificate(const QByteArray& chain)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(chain.constData());
    const unsigned char* p = begin;
    const std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, long(chain.size())));
    return x ? chain.left(p - begin) : QByteArray();
}

// A SHA-1 hash of the DER bytes as 40 lower-case hex digits, the same form normalThumbprint
// returns, so names written by reject are found by trust.
QString UaPki::thumbprint(const QByteArray& certificate)
{
    return QString::fromLatin1(QCryptographicHash::hash(certificate, QCryptographicHash::Sha1).toHex());
}

QString UaPki::normalThumbprint(const QString& text)
{
    // E.g. " AB:CD:… " becomes lower-case with colons and spaces removed. Any result that is not
    // exactly 40 hex digits is returned as an empty string.
    QString print = text.trimmed().toLower();
    print.remove(QLatin1Char(':')).remove(QLatin1Char(' '));
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{40}$"));
    return hex.match(print).hasMatch() ? print : QString();
}
