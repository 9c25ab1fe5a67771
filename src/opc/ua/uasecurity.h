#pragma once

#include <QByteArray>
#include <QString>

// Whether a channel's messages are signed, and encrypted.
enum class UaSecurityMode : qint32 { Invalid = 0, None = 1, Sign = 2, SignAndEncrypt = 3 };

// What a check of the server's certificate found: Good (0), or a Bad status with one sentence why.
struct UaCertificateVerdict
{
    quint32 status = 0;
    QString message;
};

inline const QString kUaSecurityPolicyNone =
    QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#None");

// How the chunks of a secure channel are signed and encrypted under one security policy. The channel
// builds each chunk in clear with its headers final, then hands it here; on receipt the policy checks
// and decrypts it, and strips what it added. The asymmetric form serves OPN, the symmetric one MSG/CLO.
class UaSecurityPolicy
{
public:
    virtual ~UaSecurityPolicy() = default;
    virtual QString uri() const = 0;
    virtual UaSecurityMode mode() const = 0;
    // What goes into the asymmetric header.
    virtual QByteArray localCertificate() const { return {}; }
    virtual QByteArray remoteCertificateThumbprint() const { return {}; }
    // The largest plain body that fits into room bytes once padding and signature are added.
    virtual qsizetype maxBodySize(bool asymmetric, qsizetype room) const = 0;
    // Pads, signs and encrypts the chunk in place; securedFrom is where the sequence header starts.
    virtual bool secureChunk(bool asymmetric, QByteArray* chunk, qsizetype securedFrom, QString* error) = 0;
    // Decrypts and verifies the chunk in place, then removes padding and signature.
    virtual bool openChunk(bool asymmetric, QByteArray* chunk, qsizetype securedFrom, QString* error) = 0;
    // A fresh nonce for an OpenSecureChannel request; empty when nothing is derived from it.
    virtual QByteArray newLocalNonce() { return {}; }
    // The server's nonce for a new token: the keys for it are derived from both nonces. MSG and CLO
    // chunks go out under the new token from now on; the previous one is still accepted on receipt
    // until the first chunk under the new one comes in.
    virtual bool newToken(quint32 tokenId, const QByteArray& remoteNonce, QString* error)
    {
        Q_UNUSED(tokenId);
        Q_UNUSED(remoteNonce);
        Q_UNUSED(error);
        return true;
    }
    // Checks the sender certificate and receiver thumbprint of an asymmetric header received.
    virtual bool checkSender(QByteArrayView senderCertificate, QByteArrayView receiverThumbprint,
                             QString* error)
    {
        Q_UNUSED(senderCertificate);
        Q_UNUSED(receiverThumbprint);
        Q_UNUSED(error);
        return true;
    }
};

// SecurityPolicy None: chunks travel as they are.
class UaSecurityPolicyNone final : public UaSecurityPolicy
{
public:
    QString uri() const override { return kUaSecurityPolicyNone; }
    UaSecurityMode mode() const override { return UaSecurityMode::None; }
    qsizetype maxBodySize(bool, qsizetype room) const override { return room; }
    bool secureChunk(bool, QByteArray*, qsizetype, QString*) override { return true; }
    bool openChunk(bool, QByteArray*, qsizetype, QString*) override { return true; }
};
