#pragma once

#include "uacrypto.h"
#include "uasecurity.h"

#include <optional>

// The algorithms and sizes of one security policy that signs and encrypts.
struct UaPolicyAlgorithms
{
    QString uri;
    UaRsaPadding asymmetricEncryption = UaRsaPadding::OaepSha1;
    UaRsaSignature asymmetricSignature = UaRsaSignature::Pkcs1Sha256;
    QString asymmetricSignatureUri;
    int encryptionKeyLength = 32; // AES key bytes
    int signingKeyLength = 32;    // HMAC-SHA256 key bytes
    int nonceLength = 32;
    int minKeyBits = 2048;
    int maxKeyBits = 4096;
};

// Basic256Sha256, Aes128_Sha256_RsaOaep and Aes256_Sha256_RsaPss; nullptr for any other URI.
const UaPolicyAlgorithms* uaPolicyAlgorithms(const QString& uri);

// One of the supported policies in Sign or SignAndEncrypt between the gateway's certificate and key and
// the server's certificate: RSA for OpenSecureChannel, AES-CBC and HMAC-SHA256 with keys derived from
// both nonces for the rest. Every size, padding byte and signature of a chunk received is checked before
// anything in it is used.
class UaSecuredPolicy final : public UaSecurityPolicy
{
public:
    // nullptr with the reason when the policy is unknown or a certificate or key is unusable.
    static std::unique_ptr<UaSecuredPolicy> make(const QString& uri, UaSecurityMode mode,
                                                 const QByteArray& ownCertificate,
                                                 const QByteArray& ownPrivateKey,
                                                 const QByteArray& serverCertificate, QString* error);

    QString uri() const override { return m_algorithms.uri; }
    UaSecurityMode mode() const override { return m_mode; }
    QByteArray localCertificate() const override { return m_ownCertificate; }
    QByteArray remoteCertificateThumbprint() const override { return m_serverThumbprint; }
    qsizetype maxBodySize(bool asymmetric, qsizetype room) const override;
    bool secureChunk(bool asymmetric, QByteArray* chunk, qsizetype securedFrom, QString* error) override;
    bool openChunk(bool asymmetric, QByteArray* chunk, qsizetype securedFrom, QString* error) override;
    QByteArray newLocalNonce() override;
    bool newToken(quint32 tokenId, const QByteArray& remoteNonce, QString* error) override;
    bool checkSender(QByteArrayView senderCertificate, QByteArrayView receiverThumbprint,
                     QString* error) override;

    const UaPolicyAlgorithms& algorithms() const { return m_algorithms; }
    const UaRsaKey& ownKey() const { return m_ownKey; }
    const UaRsaKey& serverKey() const { return m_serverKey; }

private:
    struct Keys
    {
        QByteArray signing;
        QByteArray encrypting;
        QByteArray iv;
    };
    struct TokenKeys
    {
        quint32 tokenId = 0;
        Keys sending;
        Keys receiving;
    };
    // How one direction of a chunk is laid out: plain and cipher block sizes, signature size, and
    // whether the padding has the extra byte.
    struct Layout
    {
        bool encrypted = false;
        qsizetype plainBlock = 1;
        qsizetype cipherBlock = 1;
        qsizetype signature = 0;
        bool extraPadding = false;
    };

    UaSecuredPolicy(const UaPolicyAlgorithms& algorithms, UaSecurityMode mode)
        : m_algorithms(algorithms), m_mode(mode)
    {
    }
    Layout sendLayout(bool asymmetric) const;
    Layout receiveLayout(bool asymmetric) const;
    Keys derive(QByteArrayView secret, QByteArrayView seed) const;

    const UaPolicyAlgorithms& m_algorithms;
    UaSecurityMode m_mode;
    QByteArray m_ownCertificate;
    QByteArray m_ownThumbprint;
    UaRsaKey m_ownKey;
    QByteArray m_serverCertificate;
    QByteArray m_serverThumbprint;
    UaRsaKey m_serverKey;
    QByteArray m_localNonce;
    std::optional<TokenKeys> m_current;
    std::optional<TokenKeys> m_previous;
};
