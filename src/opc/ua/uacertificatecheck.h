#pragma once

#include "uapki.h"
#include "uasecurity.h"

#include <QDateTime>

// What an administrator may relax in the check of a server's certificate.
struct UaCertificateRules
{
    bool crlRequired = false; // a CA without a CRL in the crl folders fails the check
    bool checkHostName = true;
    bool checkTime = true;
};

// Judges a server's certificate against the trust list of a PKI folder: trusted itself or through
// a CA in trusted/ (issuers/ only completes the chain), within its validity, with usable key
// usages, a key of at least 2048 bits, the endpoint's host name and the server's ApplicationUri in
// its SAN, and not revoked. An unknown certificate is kept in rejected/ for an administrator.
class UaCertificateCheck
{
public:
    // toolCommand: how the user runs the program whose --trust acts on this store, named in the advice.
    UaCertificateCheck(UaPki pki, UaCertificateRules rules, QString toolCommand = QStringLiteral("gateway-host"));

    // certificate may hold the server's certificate followed by its issuers (DER, one after the
    // other); now is the time to judge at (the current time when null).
    UaCertificateVerdict check(const QByteArray& certificate, const QString& endpointUrl,
                               const QString& applicationUri, const QDateTime& now = {}) const;

private:
    UaPki m_pki;
    UaCertificateRules m_rules;
    QString m_toolCommand;
};
