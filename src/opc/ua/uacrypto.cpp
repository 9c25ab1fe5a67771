/*
 * Wraps OpenSSL for the cryptography a secured OPC UA channel needs: RSA-OAEP encryption and
 * decryption in key-sized blocks, SHA-256 RSA signatures with PKCS#1 v1.5 or PSS padding, unpadded
 * AES-CBC, HMAC-SHA256 and the P_SHA256 expansion built on it, random bytes, SHA-1 and DER
 * certificate parsing. UaRsaKey owns a shared EVP_PKEY, built from a certificate or a PKCS#8 key,
 * and every RSA function reads it through get() and bytes(). Each function builds and frees its
 * own OpenSSL context, so nothing is shared between calls. Failure comes back as an empty
 * QByteArray or false, not as an exception.
 */
#include "uacrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace {

// Deleters so unique_ptr frees each OpenSSL context on every early return.
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

const unsigned char* bytesOf(QByteArrayView data)
{
    return reinterpret_cast<const unsigned char*>(data.data());
}

// OAEP uses the same digest for the label hash and for MGF1; setOaep passes this name to both.
const char* oaepDigest(UaRsaPadding padding)
{
    return padding == UaRsaPadding::OaepSha256 ? "SHA256" : "SHA1";
}

bool setOaep(EVP_PKEY_CTX* context, UaRsaPadding padding)
{
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md_name(context, oaepDigest(padding), nullptr) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md_name(context, oaepDigest(padding), nullptr) > 0;
}

// PSS uses a salt as long as the digest, which is 32 bytes for SHA-256.
bool setSignatureScheme(EVP_PKEY_CTX* context, UaRsaSignature scheme)
{
    if (scheme == UaRsaSignature::Pkcs1Sha256)
        return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0;
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(context, RSA_PSS_SALTLEN_DIGEST) > 0;
}

} // namespace

void UaRsaKey::Free::operator()(evp_pkey_st* key) const
{
    EVP_PKEY_free(key);
}

// On failure the result stays null and *error is written, so error must point to a string.
UaRsaKey UaRsaKey::fromCertificate(QByteArrayView certificate, QString* error)
{
    UaRsaKey result;
    const unsigned char* data = bytesOf(certificate);
    // d2i_X509 parses only the first certificate, so a chain yields the key of its leaf.
    X509* x509 = d2i_X509(nullptr, &data, long(certificate.size()));
    if (!x509) {
        *error = QStringLiteral("the certificate cannot be read");
        return result;
    }
    // X509_get_pubkey hands back its own reference to the key, so the certificate can be freed on
    // the next line while the key lives on.
    EVP_PKEY* key = X509_get_pubkey(x509);
    X509_free(x509);
    // A non-RSA key is freed here as well; EVP_PKEY_free accepts a null key.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        *error = QStringLiteral("the certificate holds no RSA key");
        return result;
    }
    result.m_key.reset(key, Free{});
    return result;
}

UaRsaKey UaRsaKey::fromPrivateKey(QByteArrayView pkcs8, QString* error)
{
    UaRsaKey result;
    const unsigned char* data = bytesOf(pkcs8);
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &data, long(pkcs8.size()));
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        *error = QStringLiteral("the private key cannot be read as an RSA key");
        return result;
    }
    result.m_key.reset(key, Free{});
    return result;
}

// For RSA this is the modulus in bytes, e.g. 256 for a 2048-bit key; 0 for a null key.
int UaRsaKey::bytes() const
{
    return m_key ? EVP_PKEY_get_size(m_key.get()) : 0;
}

int UaRsaKey::bits() const
{
    return m_key ? EVP_PKEY_get_bits(m_key.get()) : 0;
}

// OAEP takes 2 * digest + 2 bytes of each block: a 2048-bit key leaves 256 - 40 - 2 = 214 bytes
// with SHA-1 and 256 - 64 - 2 = 190 with SHA-256. A null key gives a negative size.
int uaRsaPlainBlockSize(const UaRsaKey& key, UaRsaPadding padding)
{
    const int digest = padding == UaRsaPadding::OaepSha256 ? 32 : 20;
    return key.bytes() - 2 * digest - 2;
}

QByteArray uaRsaEncrypt(const UaRsaKey& publicKey, UaRsaPadding padding, QByteArrayView plain)
{
    const int keyBytes = publicKey.bytes();
    const int blockSize = uaRsaPlainBlockSize(publicKey, padding);
    // Also rejects a null key, whose block size is negative.
    if (blockSize <= 0) return {};
    PkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 || !setOaep(context.get(), padding)) return {};
    // Rounds up, so 500 plain bytes with 214-byte blocks make 3 blocks and 768 cipher bytes; the
    // last block holds only 72 bytes. Empty plain text gives zero blocks and an empty result.
    const qsizetype blocks = (plain.size() + blockSize - 1) / blockSize;
    QByteArray cipher(blocks * keyBytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < blocks; ++i) {
        const QByteArrayView block =
            plain.sliced(i * blockSize, std::min<qsizetype>(blockSize, plain.size() - i * blockSize));
        size_t written = size_t(keyBytes);
        // Every cipher block must be exactly one key size long, so the blocks can be cut apart
        // again when decrypting.
        if (EVP_PKEY_encrypt(context.get(), reinterpret_cast<unsigned char*>(cipher.data()) + i * keyBytes,
                             &written, bytesOf(block), size_t(block.size())) <= 0 ||
            written != size_t(keyBytes))
            return {};
    }
    return cipher;
}

bool uaRsaDecrypt(const UaRsaKey& privateKey, UaRsaPadding padding, QByteArrayView cipher, QByteArray* plain)
{
    const int keyBytes = privateKey.bytes();
    // Cipher text that is not a whole number of key-sized blocks is refused before any decryption.
    if (keyBytes <= 0 || cipher.size() % keyBytes != 0) return false;
    PkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey.get(), nullptr));
    if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 || !setOaep(context.get(), padding))
        return false;
    // Cipher size is an upper bound, since each block decrypts to fewer bytes than it occupies;
    // the buffer is shrunk to what was written at the end.
    plain->resize(cipher.size());
    qsizetype out = 0;
    for (qsizetype at = 0; at < cipher.size(); at += keyBytes) {
        size_t written = size_t(keyBytes);
        if (EVP_PKEY_decrypt(context.get(), reinterpret_cast<unsigned char*>(plain->data()) + out, &written,
                             bytesOf(cipher.sliced(at, keyBytes)), size_t(keyBytes)) <= 0)
            return false;
        out += qsizetype(written);
    }
    plain->resize(out);
    return true;
}

QByteArray uaRsaSign(const UaRsaKey& privateKey, UaRsaSignature scheme, QByteArrayView data)
{
    // keyContext is filled in and owned by the digest context, so only the digest context is
    // freed.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    if (!context ||
        EVP_DigestSignInit_ex(context.get(), &keyContext, "SHA256", nullptr, nullptr, privateKey.get(),
                              nullptr) <= 0 ||
        !setSignatureScheme(keyContext, scheme))
        return {};
    // Starts at the key size as the largest possible signature; EVP_DigestSign sets size to what
    // it wrote and the array is cut to it.
    size_t size = size_t(privateKey.bytes());
    QByteArray signature(qsizetype(size), Qt::Uninitialized);
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       bytesOf(data), size_t(data.size())) <= 0)
        return {};
    signature.resize(qsizetype(size));
    return signature;
}

bool uaRsaVerify(const UaRsaKey& publicKey, UaRsaSignature scheme, QByteArrayView data,
                 QByteArrayView signature)
{
    // A signature of any other length than the key size is refused without calling OpenSSL.
    if (publicKey.isNull() || signature.size() != publicKey.bytes()) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    // Only 1 counts as valid: EVP_DigestVerify gives 0 for a wrong signature and a negative value
    // for an error.
    return context &&
           EVP_DigestVerifyInit_ex(context.get(), &keyContext, "SHA256", nullptr, nullptr, publicKey.get(),
                                   nullptr) > 0 &&
           setSignatureScheme(keyContext, scheme) &&
           EVP_DigestVerify(context.get(), bytesOf(signature), size_t(signature.size()), bytesOf(data),
                            size_t(data.size())) == 1;
}

bool uaAesCbc(bool encrypt, QByteArrayView key, QByteArrayView iv, char* data, qsizetype size)
{
    // The key length picks the cipher: 16 bytes for AES-128, 32 for AES-256; any other length
    // fails.
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 32 ? EVP_aes_256_cbc()
                                                  : nullptr;
    if (!cipher || iv.size() != 16 || size % 16 != 0) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> context(EVP_CIPHER_CTX_new());
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    int written = 0;
    // Padding is switched off, so a single update over whole blocks must process every byte in
    // place; no final step is needed.
    return context &&
           EVP_CipherInit_ex(context.get(), cipher, nullptr, bytesOf(key), bytesOf(iv), encrypt ? 1 : 0) >
               0 &&
           EVP_CIPHER_CTX_set_padding(context.get(), 0) > 0 &&
           EVP_CipherUpdate(context.get(), bytes, &written, bytes, int(size)) > 0 && written == int(size);
}

// The MAC is always 32 bytes; HMAC returns null on failure and this returns an empty array.
QByteArray uaHmacSha256(QByteArrayView key, QByteArrayView data)
{
    QByteArray mac(32, Qt::Uninitialized);
    unsigned int size = 32;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), bytesOf(data), size_t(data.size()),
              reinterpret_cast<unsigned char*>(mac.data()), &size))
        return {};
    return mac;
}

QByteArray uaPSha256(QByteArrayView secret, QByteArrayView seed, qsizetype length)
{
    // A(0) = seed, A(i) = HMAC(secret, A(i-1)); the output is HMAC(secret, A(i) + seed) for i = 1, 2, ...
    QByteArray result;
    // Starts from A(1); each turn appends 32 bytes, so a length of 40 runs twice and cuts 64 bytes
    // down to 40.
    QByteArray a = uaHmacSha256(secret, seed);
    while (result.size() < length) {
        result += uaHmacSha256(secret, a + seed.toByteArray());
        a = uaHmacSha256(secret, a);
    }
    result.truncate(length);
    return result;
}

QByteArray uaRandomBytes(qsizetype length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    // RAND_bytes returns 1 only when it filled the buffer.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(length)) != 1) return {};
    return bytes;
}

QByteArray uaSha1(QByteArrayView data)
{
    QByteArray digest(SHA_DIGEST_LENGTH, Qt::Uninitialized);
    SHA1(bytesOf(data), size_t(data.size()), reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

// d2i_X509 moves data past the certificate it parsed, so the distance moved is the length of the
// first certificate in the chain.
QByteArray uaLeafCertificate(QByteArrayView chain)
{
    const unsigned char* data = bytesOf(chain);
    X509* x509 = d2i_X509(nullptr, &data, long(chain.size()));
    if (!x509) return {};
    X509_free(x509);
    return chain.first(qsizetype(data - bytesOf(chain))).toByteArray();
}

bool uaSameBytes(QByteArrayView a, QByteArrayView b)
{
    // CRYPTO_memcmp takes the same time whatever the contents; only a size mismatch returns early.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), size_t(a.size())) == 0;
}
