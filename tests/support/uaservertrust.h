#pragma once

#include "opc/ua/uaclient.h"
#include "opc/ua/uapki.h"

#include <QDir>
#include <QFile>
#include <QtTest>

// The certificate a server offers on its endpoints (without its chain), read with GetEndpoints over
// an unsecured channel; empty when none came within timeoutMs.
inline QByteArray uaServerCertificate(const QString& url, int timeoutMs = 20000)
{
    UaClient client;
    UaSessionOptions options;
    options.endpointsOnly = true;
    if (!client.connectToServer(url, options)) return {};
    QTest::qWaitFor([&] { return client.session() && !client.session()->endpoints().isEmpty(); }, timeoutMs);
    if (!client.session() || client.session()->endpoints().isEmpty()) return {};
    return UaPki::firstCertificate(client.session()->endpoints().first().serverCertificate);
}

// Puts a server's certificate among the trusted ones of a store, as an administrator does.
inline bool uaTrustServerCertificate(const UaPki& pki, const QByteArray& certificate)
{
    const QString trusted = pki.folder(UaPki::Folder::TrustedCerts);
    QFile file(trusted + QLatin1Char('/') + UaPki::thumbprint(certificate) + QStringLiteral(".der"));
    return !certificate.isEmpty() && QDir().mkpath(trusted) && file.open(QIODevice::WriteOnly) &&
           file.write(certificate) == certificate.size();
}
