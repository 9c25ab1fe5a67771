#pragma once

#include <QByteArray>
#include <QList>
#include <QLoggingCategory>
#include <QString>

#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcUaPki)

// The gateway's own application instance certificate and its private key.
struct UaOwnCertificate
{
    QByteArray certificate; // DER
    QByteArray privateKey;  // PKCS#8 DER
    QString certificateFile;
    QString thumbprint;
    QString applicationUri; // as the certificate holds it
};

// The certificate store on disk in the folder layout most OPC UA stacks share: own/ (the gateway's
// certificate and key), trusted/ and issuers/ (certificates and CRLs), rejected/ (certificates
// refused, for an administrator to trust). A damaged or foreign file is skipped with a log line.
class UaPki
{
public:
    enum class Folder {
        OwnCerts,
        OwnPrivate,
        TrustedCerts,
        TrustedCrl,
        IssuersCerts,
        IssuersCrl,
        RejectedCerts
    };

    explicit UaPki(QString root);

    const QString& root() const { return m_root; }
    QString folder(Folder folder) const;
    // Makes the folders that are missing; the private key's is readable by the owner alone.
    bool makeFolders(QString* error) const;

    // The gateway's certificate and key, made when there are none (or they are damaged, which are
    // kept aside): RSA 2048, SHA-256, five years, for the application "urn:<hostName>:opc-gsm-gateway"
    // on hostName and the given addresses.
    std::optional<UaOwnCertificate> ownCertificate(const QString& hostName, const QStringList& addresses,
                                                   QString* error) const;
    // The file the gateway's certificate is kept in.
    QString ownCertificateFile() const;

    // The certificates (DER) and CRLs (DER) of a folder, each file read once.
    QList<QByteArray> certificates(Folder folder) const;
    QList<QByteArray> crls(Folder folder) const;

    // Writes a refused certificate to rejected/certs/<thumbprint>.der; its path, empty on failure.
    QString reject(const QByteArray& certificate) const;
    // Moves rejected/certs/<thumbprint>.der to trusted/certs/; false with the reason otherwise.
    bool trust(const QString& thumbprint, QString* error) const;

    // The first certificate (DER) of a chain sent as certificates one after the other; empty when
    // there is none.
    static QByteArray firstCertificate(const QByteArray& chain);
    // SHA-1 of the DER, in lower-case hex.
    static QString thumbprint(const QByteArray& certificate);
    // The thumbprint as a person may type it (upper case, colons, spaces), or empty when it is none.
    static QString normalThumbprint(const QString& text);

private:
    QString m_root;
};
