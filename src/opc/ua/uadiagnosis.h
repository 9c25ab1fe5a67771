#pragma once

#include <QString>

// The Bad statuses a connect meets about certificates, security and login.
constexpr quint32 kUaBadCertificateInvalid = 0x80120000u;
constexpr quint32 kUaBadSecurityChecksFailed = 0x80130000u;
constexpr quint32 kUaBadCertificateTimeInvalid = 0x80140000u;
constexpr quint32 kUaBadCertificateIssuerTimeInvalid = 0x80150000u;
constexpr quint32 kUaBadCertificateHostNameInvalid = 0x80160000u;
constexpr quint32 kUaBadCertificateUriInvalid = 0x80170000u;
constexpr quint32 kUaBadCertificateUseNotAllowed = 0x80180000u;
constexpr quint32 kUaBadCertificateIssuerUseNotAllowed = 0x80190000u;
constexpr quint32 kUaBadCertificateUntrusted = 0x801A0000u;
constexpr quint32 kUaBadCertificateRevocationUnknown = 0x801B0000u;
constexpr quint32 kUaBadCertificateIssuerRevocationUnknown = 0x801C0000u;
constexpr quint32 kUaBadCertificateRevoked = 0x801D0000u;
constexpr quint32 kUaBadCertificateIssuerRevoked = 0x801E0000u;
constexpr quint32 kUaBadUserAccessDenied = 0x801F0000u;
constexpr quint32 kUaBadIdentityTokenInvalid = 0x80200000u;
constexpr quint32 kUaBadIdentityTokenRejected = 0x80210000u;
constexpr quint32 kUaBadSecurityModeRejected = 0x80540000u;
constexpr quint32 kUaBadSecurityPolicyRejected = 0x80550000u;
constexpr quint32 kUaBadTcpEndpointUrlInvalid = 0x80830000u;
constexpr quint32 kUaBadCertificateChainIncomplete = 0x810D0000u;
constexpr quint32 kUaBadCertificatePolicyCheckFailed = 0x81140000u;

// One sentence for a Bad status a connect can meet: what it means and what to do, with the status
// name kept in the text.
QString uaDiagnosis(quint32 status);
