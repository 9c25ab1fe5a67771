/*
 * Builds the UserNameIdentityToken, with the password in clear or RSA-encrypted for the server.
 * uaUserNameToken picks the security policy URI and returns the password in clear only for the
 * None policy when allowClear is set. Otherwise it maps the policy to RSA parameters through
 * encryptionFor and reads the server's RSA key with serverKey. It then builds a length-prefixed
 * plaintext of password and nonce, which encrypt splits into RSA blocks. The three deleter structs
 * let unique_ptr free the OpenSSL objects. The plaintext buffers are wiped after encryption,
 * whether it worked or not.
 */
#include "uausertoken.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace {

// How one security policy encrypts a secret for the server: the RSA padding and its overhead per block.
struct RsaEncryption
{
    // padding is an OpenSSL RSA padding constant, and oaepDigest is null for PKCS#1 v1.5.
    int padding = RSA_PKCS1_OAEP_PADDING;
    const char* oaepDigest = "SHA1"; // OAEP only; MGF1 uses the same digest
    // overhead is the number of bytes the padding takes from each block. Plaintext per block is
    // the key size minus this.
    int overhead = 42;
    // algorithm is the URI stored in the token's encryptionAlgorithm and used in error texts.
    QString algorithm;
};

// Only URIs under the standard prefix are recognised. Any other URI, and any unlisted policy name,
// yields nullopt and so an "unknown security policy" error.
std::optional<RsaEncryption> encryptionFor(const QString& policyUri)
{
    const QString prefix = QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#");
    if (!policyUri.startsWith(prefix)) return std::nullopt;
    const QStringView name = QStringView(policyUri).sliced(prefix.size());
    // OAEP overhead is 2 × hash length + 2, so SHA-1 with its 20-byte hash gives 42.
    const RsaEncryption oaepSha1{RSA_PKCS1_OAEP_PADDING, "SHA1", 2 * 20 + 2,
                                 QStringLiteral("http://www.w3.org/2001/04/xmlenc#rsa-oaep")};
    // PKCS#1 v1.5 padding takes 11 bytes per block and sets no OAEP digest.
    if (name == u"Basic128Rsa15")
        return RsaEncryption{RSA_PKCS1_PADDING, nullptr, 11,
                             QStringLiteral("http://www.w3.org/2001/04/xmlenc#rsa-1_5")};
    if (name == u"Basic256" || name == u"Basic256Sha256" || name == u"Aes128_Sha256_RsaOaep") return oaepSha1;
    // OAEP with SHA-256 has a 32-byte hash, so its overhead is 2 × 32 + 2 = 66.
    if (name == u"Aes256_Sha256_RsaPss")
        return RsaEncryption{RSA_PKCS1_OAEP_PADDING, "SHA256", 2 * 32 + 2,
                             QStringLiteral("http://opcfoundation.org/UA/security/rsa-oaep-sha2-256")};
    return std::nullopt;
}

// The three deleter structs let std::unique_ptr release OpenSSL objects with their matching free
// functions on every return path.
struct X509Free
{
    void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// The server's RSA public key from its certificate; the field may hold a chain, the first is the server's.
std::unique_ptr<EVP_PKEY, PkeyFree> serverKey(const QByteArray& certificate, QString* error)
{
    if (certificate.isEmpty()) {
        *error = QStringLiteral("the server sent no certificate to encrypt the password with");
        return nullptr;
    }
    auto data = reinterpret_cast<const unsigned char*>(certificate.constData());
    // d2i_X509 parses a single DER structure from the start of the buffer. Any further
    // certificates of a chain after it are ignored.
    std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &data, long(certificate.size())));
    if (!x509) {
        *error = QStringLiteral("the server's certificate cannot be read");
        return nullptr;
    }
    // X509_get_pubkey returns its own reference to the key, so key must free it, independently of
    // x509.
    std::unique_ptr<EVP_PKEY, PkeyFree> key(X509_get_pubkey(x509.get()));
    // Keys other than RSA are refused, because the encryption below is RSA only.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        *error = QStringLiteral("the server's certificate holds no RSA key");
        return nullptr;
    }
    return key;
}

// Encrypts plain block by block; each block becomes one cipher block of the key's size.
std::optional<QByteArray> encrypt(EVP_PKEY* key, const RsaEncryption& how, QByteArrayView plain,
                                  QString* error)
{
    const int keyBytes = EVP_PKEY_get_size(key);
    // For example, a 2048-bit key has 256 bytes, giving blocks of 214 bytes with OAEP-SHA1 and 245
    // bytes with PKCS#1 v1.5.
    const int blockSize = keyBytes - how.overhead;
    // A key smaller than or equal to the padding overhead cannot hold even one plaintext byte per
    // block.
    if (blockSize <= 0) {
        *error = QStringLiteral("the server's key of %1 bits is too short for %2")
                     .arg(EVP_PKEY_get_bits(key))
                     .arg(how.algorithm);
        return std::nullopt;
    }
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    bool ready = context && EVP_PKEY_encrypt_init(context.get()) > 0 &&
                 EVP_PKEY_CTX_set_rsa_padding(context.get(), how.padding) > 0;
    // For OAEP, the same digest is set for both the OAEP hash and MGF1.
    if (ready && how.oaepDigest)
        ready = EVP_PKEY_CTX_set_rsa_oaep_md_name(context.get(), how.oaepDigest, nullptr) > 0 &&
                EVP_PKEY_CTX_set_rsa_mgf1_md_name(context.get(), how.oaepDigest, nullptr) > 0;
    // This is rounding-up division. With a 300-byte plaintext and 214-byte blocks it gives 2
    // blocks, so cipher is 2 × 256 = 512 bytes.
    const qsizetype blocks = (plain.size() + blockSize - 1) / blockSize;
    QByteArray cipher(blocks * keyBytes, Qt::Uninitialized);
    // ready stops the loop at the first failure, including a failed context setup, in which case
    // no block is encrypted.
    for (qsizetype i = 0; ready && i < blocks; ++i) {
        const QByteArrayView block =
            plain.sliced(i * blockSize, std::min<qsizetype>(blockSize, plain.size() - i * blockSize));
        // Each block must fill exactly keyBytes, so the blocks sit back to back at multiples of
        // keyBytes in cipher.
        size_t written = size_t(keyBytes);
        ready = EVP_PKEY_encrypt(
                    context.get(), reinterpret_cast<unsigned char*>(cipher.data()) + i * keyBytes, &written,
                    reinterpret_cast<const unsigned char*>(block.data()), size_t(block.size())) > 0 &&
                written == size_t(keyBytes);
    }
    if (!ready) {
        *error = QStringLiteral("the password could not be encrypted with the server's key (%1)")
                     .arg(how.algorithm);
        return std::nullopt;
    }
    return cipher;
}

} // namespace

std::optional<UaUserNameIdentityToken> uaUserNameToken(const UaUserTokenPolicy& policy,
                                                       const UaEndpointDescription& endpoint,
                                                       const QByteArray& serverNonce, const QString& userName,
                                                       const QString& password, QString* error,
                                                       bool allowClear)
{
    // A null error pointer is replaced by a local string, so the helpers can always write their
    // reason.
    QString scratch;
    if (!error) error = &scratch;
    error->clear();
    if (policy.tokenType != UaUserTokenType::UserName) {
        *error = QStringLiteral("the token policy \"%1\" is not for a user name and password")
                     .arg(policy.policyId);
        return std::nullopt;
    }
    // The token policy's own URI wins. An empty one falls back to the endpoint's policy.
    const QString policyUri =
        policy.securityPolicyUri.isEmpty() ? endpoint.securityPolicyUri : policy.securityPolicyUri;
    // The last two members start empty. They are set only on the paths that succeed below.
    UaUserNameIdentityToken token{policy.policyId, userName, {}, {}};
    // With the None policy, the password goes in clear and encryptionAlgorithm stays empty. This
    // happens only when the caller allows it.
    if (policyUri == kUaSecurityPolicyNone) {
        if (!allowClear) {
            *error = QStringLiteral("the server asks for the password in clear over an unencrypted channel");
            return std::nullopt;
        }
        token.password = password.toUtf8();
        return token;
    }
    const auto how = encryptionFor(policyUri);
    if (!how) {
        *error =
            QStringLiteral("the password cannot be encrypted: unknown security policy \"%1\"").arg(policyUri);
        return std::nullopt;
    }
    // The nonce is appended to the plaintext, so an empty one stops encryption here.
    if (serverNonce.isEmpty()) {
        *error = QStringLiteral("the server sent no nonce to encrypt the password with");
        return std::nullopt;
    }
    const auto key = serverKey(endpoint.serverCertificate, error);
    if (!key) return std::nullopt;

    // The length of the secret and the nonce, little-endian, then the secret, then the nonce.
    QByteArray secret = password.toUtf8();
    // length counts the secret and the nonce but not its own 4 bytes. A 3-byte password with a
    // 32-byte nonce gives 35, written as bytes 23 00 00 00.
    const quint32 length = quint32(secret.size() + serverNonce.size());
    QByteArray plain;
    plain.reserve(4 + qsizetype(length));
    // Writes the low byte first, which is little-endian order.
    for (int shift = 0; shift < 32; shift += 8)
        plain.append(char((length >> shift) & 0xFF));
    plain += secret;
    plain += serverNonce;
    auto cipher = encrypt(key.get(), *how, plain, error);
    // Both plaintext copies are wiped before the result is checked, so they are cleared on the
    // failure path too.
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    if (!cipher) return std::nullopt;
    token.password = std::move(*cipher);
    token.encryptionAlgorithm = how->algorithm;
    return token;
}
