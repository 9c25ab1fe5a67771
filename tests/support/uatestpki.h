#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// A certificate and its RSA key made for a test: self-signed, or issued by a CA made the same way.
class UaTestCertificate
{
public:
    struct Profile
    {
        QString commonName = QStringLiteral("test server");
        QStringList uris;
        QStringList dnsNames;
        QStringList ipAddresses;
        int keyBits = 2048;
        QDateTime notBefore = QDateTime::currentDateTimeUtc().addDays(-1);
        QDateTime notAfter = QDateTime::currentDateTimeUtc().addYears(1);
        bool ca = false;
        QString keyUsage =
            QStringLiteral("critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment");
        QString extendedKeyUsage = QStringLiteral("serverAuth,clientAuth");
    };

    // Issued by issuer when given, self-signed otherwise.
    static UaTestCertificate make(const Profile& profile, const UaTestCertificate* issuer = nullptr);

    QByteArray der() const;
    QByteArray pem() const;
    QByteArray keyPem() const; // PKCS#8
    QByteArray keyDer() const; // PKCS#8
    QString thumbprint() const;
    // A CRL of this CA listing the given certificates, valid for a month.
    QByteArray crl(const QList<const UaTestCertificate*>& revoked) const;

private:
    std::shared_ptr<X509> m_x509;
    std::shared_ptr<EVP_PKEY> m_key;
};

// Writes bytes to a file, making its folder; false when it cannot.
bool writeTestFile(const QString& path, const QByteArray& bytes);
