/*
 * Turns a Bad status met while connecting into a sentence of advice. A status is reduced to its
 * upper 16 bits and searched by binary search in a table of certificate, security and login
 * statuses. The status name from uaStatusText always comes first; advice is appended only when the
 * table holds the status. The table must stay sorted ascending by status for the search to work.
 */
#include "uadiagnosis.h"

#include "uastatus.h"

#include <algorithm>
#include <iterator>

namespace {

// One table row: the upper 16 bits of a status and the advice shown for it.
struct Explanation
{
    quint32 status;
    const char* text;
};

// Sorted by status.
constexpr Explanation kExplanations[] = {
    {kUaBadCertificateInvalid,
     "the certificate cannot be read or its signature does not verify; replace it with a valid one"},
    {kUaBadSecurityChecksFailed,
     "the server refused the gateway's security: usually it does not trust the gateway's certificate "
     "yet, so trust that certificate on the server"},
    {kUaBadCertificateTimeInvalid,
     "the certificate has expired or is not valid yet; renew it, or check the computer's clock"},
    {kUaBadCertificateIssuerTimeInvalid,
     "the certificate of an issuing CA has expired or is not valid yet; renew that CA certificate"},
    {kUaBadCertificateHostNameInvalid,
     "the server's certificate does not name the host of the address connected to; connect by a "
     "name the certificate holds, or give the server a certificate for this name"},
    {kUaBadCertificateUriInvalid,
     "the certificate does not hold the application's URI; give the application a certificate "
     "made for its URI"},
    {kUaBadCertificateUseNotAllowed,
     "the certificate's key usages do not allow it to secure this connection; give the application "
     "a certificate made for OPC UA"},
    {kUaBadCertificateIssuerUseNotAllowed,
     "an issuing certificate is not allowed to sign certificates; check the CA certificates"},
    {kUaBadCertificateUntrusted,
     "the certificate is not trusted; trust it (put it into the trusted certificates) if it is the "
     "right one"},
    {kUaBadCertificateRevocationUnknown,
     "no revocation list of the certificate's CA is at hand; put the CA's CRL into the crl folder"},
    {kUaBadCertificateIssuerRevocationUnknown,
     "no revocation list for an issuing CA is at hand; put that CA's CRL into the crl folder"},
    {kUaBadCertificateRevoked,
     "the certificate has been revoked by its CA; the application needs a new certificate"},
    {kUaBadCertificateIssuerRevoked,
     "an issuing CA certificate has been revoked; the chain needs a new CA certificate"},
    {kUaBadUserAccessDenied, "the server refused the user; check the user name and password"},
    {kUaBadIdentityTokenInvalid,
     "the server cannot read the login; check the user name and the security the endpoint asks for"},
    {kUaBadIdentityTokenRejected,
     "the server does not accept this kind of login on this endpoint; log in anonymously or choose "
     "an endpoint that takes a user name"},
    {kUaBadSecurityModeRejected,
     "the server does not offer this security mode; list its endpoints and choose one it offers"},
    {kUaBadSecurityPolicyRejected,
     "the server does not offer this security policy; list its endpoints and choose one it offers"},
    {kUaBadTcpEndpointUrlInvalid,
     "the server does not know the address connected to; use the address its endpoints list "
     "shows"},
    {kUaBadCertificateChainIncomplete,
     "the certificate's issuer is missing; put the CA certificates into the trusted or issuers "
     "certificates"},
    {kUaBadCertificatePolicyCheckFailed,
     "the certificate's key is too short or its signature algorithm too weak; it needs an RSA key "
     "of at least 2048 bits and SHA-256"},
};

} // namespace

QString uaDiagnosis(quint32 status)
{
    // The low 16 bits are dropped, so 0x801A0001 and 0x801A0000 both find
    // kUaBadCertificateUntrusted.
    const quint32 key = status & 0xFFFF0000u;
    // lower_bound returns the first row not below key, which is the row only when its status
    // equals key; that is checked below.
    const auto* found =
        std::lower_bound(std::begin(kExplanations), std::end(kExplanations), key,
                         [](const Explanation& e, quint32 value) { return e.status < value; });
    const QString name = uaStatusText(status);
    // A status the table lacks gives just its name, e.g. for a Good status.
    if (found == std::end(kExplanations) || found->status != key) return name;
    // The result reads as name, colon, advice, and a closing period.
    return QStringLiteral("%1: %2.").arg(name, QString::fromLatin1(found->text));
}
