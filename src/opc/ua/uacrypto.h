#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>

struct evp_pkey_st;

// The RSA paddings OPC UA uses to encrypt, and its signature schemes.
enum class UaRsaPadding { OaepSha1, OaepSha256 };
enum class UaRsaSignature { Pkcs1Sha256, PssSha256 };

// An RSA key, public or private, held by OpenSSL.
class UaRsaKey
{
public:
    UaRsaKey() = default;
    // The public key of a certificate (DER; the first certificate when it is a chain).
    static UaRsaKey fromCertificate(QByteArrayView certificate, QString* error);
    // A private key in PKCS#8 DER.
    static UaRsaKey fromPrivateKey(QByteArrayView pkcs8, QString* error);

    bool isNull() const { return !m_key; }
    int bytes() const; // the size of one cipher block or signature
    int bits() const;
    evp_pkey_st* get() const { return m_key.get(); }

private:
    struct Free
    {
        void operator()(evp_pkey_st* key) const;
    };
    std::shared_ptr<evp_pkey_st> m_key;
};

// The bytes of one block of plain text an RSA padding leaves room for.
int uaRsaPlainBlockSize(const UaRsaKey& key, UaRsaPadding padding);
// Encrypts block by block (the plain text in blocks of uaRsaPlainBlockSize); empty on failure.
QByteArray uaRsaEncrypt(const UaRsaKey& publicKey, UaRsaPadding padding, QByteArrayView plain);
// Decrypts block by block; false when a block does not decrypt or the sizes do not fit the key.
bool uaRsaDecrypt(const UaRsaKey& privateKey, UaRsaPadding padding, QByteArrayView cipher, QByteArray* plain);
QByteArray uaRsaSign(const UaRsaKey& privateKey, UaRsaSignature scheme, QByteArrayView data);
bool uaRsaVerify(const UaRsaKey& publicKey, UaRsaSignature scheme, QByteArrayView data,
                 QByteArrayView signature);

// AES-CBC without padding over whole 16-byte blocks, in place; the key is 16 or 32 bytes.
bool uaAesCbc(bool encrypt, QByteArrayView key, QByteArrayView iv, char* data, qsizetype size);
QByteArray uaHmacSha256(QByteArrayView key, QByteArrayView data);
// P_SHA256(secret, seed) cut to length bytes.
QByteArray uaPSha256(QByteArrayView secret, QByteArrayView seed, qsizetype length);
QByteArray uaRandomBytes(qsizetype length);
QByteArray uaSha1(QByteArrayView data);
// The first certificate of a DER chain; empty when the bytes do not start with one.
QByteArray uaLeafCertificate(QByteArrayView chain);
// Constant-time comparison of two byte strings of the same size.
bool uaSameBytes(QByteArrayView a, QByteArrayView b);
