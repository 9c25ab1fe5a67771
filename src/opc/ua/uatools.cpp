/*
 * Two command-line jobs that each run on their own. uaTrustServer wraps UaPki::trust and, on
 * success, puts a sentence into message that names the normalised thumbprint and the
 * trusted-certificates folder. uaDescribeEndpoints runs a UaClient in endpoints-only mode inside a
 * local event loop that a timer bounds. It then lists each endpoint and what uaChooseEndpoint
 * picks with a default UaSecurityChoice, first anonymously and then with a user name. tokenText
 * turns one user token policy into text for that listing.
 */
#include "uatools.h"

#include "uaclient.h"
#include "uaendpointchoice.h"

#include <QEventLoop>
#include <QTimer>

bool uaTrustServer(const UaPki& pki, const QString& thumbprint, QString* message)
{
    // On failure, message is left as pki.trust set it. It is overwritten only on success.
    if (!pki.trust(thumbprint, message)) return false;
    *message = QStringLiteral("The server certificate %1 is trusted now: it is in %2")
                   .arg(UaPki::normalThumbprint(thumbprint), pki.folder(UaPki::Folder::TrustedCerts));
    return true;
}

namespace {

QString tokenText(const UaUserTokenPolicy& token)
{
    // names is indexed by the integer value of tokenType. Any value outside 0 to 3 is shown as its
    // plain number, so 7 prints as "7".
    static const char* const names[] = {"Anonymous", "UserName", "Certificate", "IssuedToken"};
    const int type = int(token.tokenType);
    QString text = type >= 0 && type < 4 ? QString::fromLatin1(names[type]) : QString::number(type);
    // section('#', 1) keeps everything after the first '#'. A policy URI ending in
    // "#Basic256Sha256" therefore shows as "Basic256Sha256".
    if (token.tokenType == UaUserTokenType::UserName && !token.securityPolicyUri.isEmpty())
        text += QStringLiteral(" (password secured by %1)")
                    .arg(token.securityPolicyUri.section(QLatin1Char('#'), 1));
    return text;
}

} // namespace

bool uaDescribeEndpoints(const QString& url, int timeoutMs, QString* text)
{
    UaClient client;
    QEventLoop loop;
    // The loop ends at the timeout, on failure, on closing, or when the state reaches Closed,
    // whichever comes first.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    QObject::connect(&client, &UaClient::failed, &loop, &QEventLoop::quit);
    QObject::connect(&client, &UaClient::closed, &loop, &QEventLoop::quit);
    QObject::connect(&client, &UaClient::stateChanged, &loop, [&](UaSession::State state) {
        if (state == UaSession::State::Closed) loop.quit();
    });
    UaSessionOptions options;
    options.endpointsOnly = true;
    // If connectToServer returns false, the loop never runs and the code falls through to the
    // empty-endpoints check below.
    if (client.connectToServer(url, options)) loop.exec();
    const QList<UaEndpointDescription> endpoints =
        client.session() ? client.session()->endpoints() : QList<UaEndpointDescription>();
    if (endpoints.isEmpty()) {
        // "no answer" covers the case where the client recorded no error text, such as the timer
        // ending the loop first.
        const QString why = client.errorText().isEmpty() ? QStringLiteral("no answer") : client.errorText();
        *text = QStringLiteral("%1 gave no endpoints: %2").arg(url, why);
        return false;
    }
    text->clear();
    // Endpoints are numbered from 1. The summary lines below use the same numbers.
    for (qsizetype i = 0; i < endpoints.size(); ++i) {
        const UaEndpointDescription& e = endpoints[i];
        QStringList tokens;
        for (const UaUserTokenPolicy& token : e.userIdentityTokens)
            tokens << tokenText(token);
        const QByteArray certificate = UaPki::firstCertificate(e.serverCertificate);
        *text += QStringLiteral("%1. %2 (security level %3) at %4\n   user tokens: %5\n   server certificate: %6\n")
                     .arg(i + 1)
                     .arg(uaEndpointSecurityText(e))
                     .arg(int(e.securityLevel))
                     .arg(e.endpointUrl, tokens.join(QLatin1String(", ")),
                          certificate.isEmpty() ? QStringLiteral("none") : UaPki::thumbprint(certificate));
    }
    for (const bool userName : {false, true}) {
        QString why;
        // indexOf finds the chosen endpoint by equality, so the number printed matches its line in
        // the listing above. If two endpoints are equal, the first one's number is shown.
        const auto chosen = uaChooseEndpoint(endpoints, UaSecurityChoice{}, userName, &why);
        const QString who = userName ? QStringLiteral("with a user name") : QStringLiteral("anonymously");
        *text += chosen ? QStringLiteral("security=auto takes %1. %2 %3\n")
                              .arg(endpoints.indexOf(*chosen) + 1)
                              .arg(uaEndpointSecurityText(*chosen), who)
                        : QStringLiteral("security=auto finds no endpoint %1: %2\n").arg(who, why);
    }
    return true;
}
