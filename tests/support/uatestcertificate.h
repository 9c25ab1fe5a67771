#pragma once

#include <QByteArray>
#include <QString>

// An application instance certificate (DER) and its private key (PKCS#8 DER) for a test.
struct UaTestCertificate
{
    QByteArray certificate;
    QByteArray privateKey;
};

// A self-signed RSA certificate of the given size for applicationUri on localhost and 127.0.0.1, valid
// from yesterday for a year; empty on failure.
UaTestCertificate uaMakeTestCertificate(int bits, const QString& applicationUri);
