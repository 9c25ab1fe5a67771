/*
 * Makes a self-signed RSA application certificate and its key with OpenSSL and returns both
 * DER-encoded. The key and certificate are held by unique_ptrs with OpenSSL's free functions, so
 * every early return releases them. A failure to create the key or certificate, add an extension,
 * sign or convert the key yields an empty result.
 */
#include "uatestcertificate.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace {

// Calls the encoder twice: first with a null output to learn the size, then to write into the
// buffer. The second call advances out, a local copy, past the bytes written.
QByteArray der(int (*encode)(const X509*, unsigned char**), X509* x509)
{
    const int size = encode(x509, nullptr);
    QByteArray bytes(size, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    encode(x509, &out);
    return bytes;
}

bool addExtension(X509* x509, int nid, const QByteArray& value)
{
    X509V3_CTX context;
    // Issuer and subject are both x509, because the certificate signs itself.
    X509V3_set_ctx(&context, x509, x509, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.constData());
    const bool added = extension && X509_add_ext(x509, extension, -1) == 1;
    // The extension is freed whether or not it was added, since X509_add_ext stores its own copy;
    // freeing a null extension does nothing.
    X509_EXTENSION_free(extension);
    return added;
}

} // namespace

UaTestCertificate uaMakeTestCertificate(int bits, const QString& applicationUri)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(unsigned(bits)), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
    if (!key || !x509) return {};
    // Version value 2 means X.509 version 3, the version that carries extensions.
    X509_set_version(x509.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
    // The validity starts 86400 s before now and ends 365 days after now.
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), 365L * 86400);
    X509_set_pubkey(x509.get(), key.get());
    X509_NAME* name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1,
                               -1, 0);
    X509_set_issuer_name(x509.get(), name);
    const bool extended =
        addExtension(x509.get(), NID_subject_alt_name,
                     "URI:" + applicationUri.toUtf8() + ",DNS:localhost,IP:127.0.0.1") &&
        addExtension(x509.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        addExtension(x509.get(), NID_key_usage,
                     "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment") &&
        addExtension(x509.get(), NID_ext_key_usage, "serverAuth,clientAuth") &&
        addExtension(x509.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers every field and extension set above.
    if (!extended || X509_sign(x509.get(), key.get(), EVP_sha256()) == 0) return {};
    UaTestCertificate result;
    result.certificate = der(i2d_X509, x509.get());
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key.get());
    if (!info) return {};
    // The same two-pass encoding as der: the size first, then the bytes.
    const int size = i2d_PKCS8_PRIV_KEY_INFO(info, nullptr);
    result.privateKey.resize(size);
    auto* out = reinterpret_cast<unsigned char*>(result.privateKey.data());
    i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    PKCS8_PRIV_KEY_INFO_free(info);
    return result;
}
