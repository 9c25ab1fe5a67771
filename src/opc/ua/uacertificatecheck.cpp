/*
 * Decides whether an OPC UA server's certificate may be used, and returns a status with a sentence
 * of advice when it may not. check() splits the DER bytes into a leaf and any sent issuers, builds
 * an OpenSSL store from the PKI's trusted certificates and both CRL folders, and verifies with a
 * callback that collects every error instead of stopping. judge() gives each error a rank and a
 * status, and the lowest rank wins. The winner is then reported around the gateway's own checks
 * (key size, host name, ApplicationUri, key usages), keeping the OPC UA order. Unknown and
 * chain-incomplete leaves are filed in rejected/.
 */
#include "uacertificatecheck.h"

#include "uadiagnosis.h"
#include "uastatus.h"

#include <QHostAddress>
#include <QUrl>
#include <QtEndian>

#include <openssl/x509v3.h>

#include <memory>
#include <vector>

namespace {

// Deleter so an X509Ptr frees its certificate with X509_free when it goes out of scope.
struct X509Free
{
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One verification error seen by collectErrors: the OpenSSL code, the chain depth (0 is the
// server's own certificate) and the certificate at that depth.
struct VerifyError
{
    int code;
    int depth;
    X509* certificate; // owned by the chain being verified
};

// Verify callback. It needs the context's app data to point at a std::vector<VerifyError> before
// X509_verify_cert runs. Returning 1 even when ok is 0 tells OpenSSL to go on, so one pass
// collects every failure rather than only the first.
int collectErrors(int ok, X509_STORE_CTX* ctx)
{
    if (!ok) {
        auto* errors = static_cast<std::vector<VerifyError>*>(X509_STORE_CTX_get_app_data(ctx));
        errors->push_back({X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_error_depth(ctx),
                           X509_STORE_CTX_get_current_cert(ctx)});
    }
    // Every error is collected and judged afterwards, in the order checks are reported.
    return 1;
}

// The common name of a subject or issuer.
QString commonName(const X509_NAME* name)
{
    // Looking up from -1 finds the first commonName entry, so only that entry is shown when the
    // name has several.
    const int i = name ? X509_NAME_get_index_by_NID(name, NID_commonName, -1) : -1;
    if (i < 0) return QStringLiteral("(no name)");
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    // A failed UTF-8 conversion gives an empty string, not "(no name)".
    const QString text = n >= 0 ? QString::fromUtf8(reinterpret_cast<const char*>(utf8), n) : QString();
    OPENSSL_free(utf8);
    return text;
}

QString nameOf(const X509* x)
{
    return commonName(X509_get_subject_name(x));
}

QString issuerNameOf(const X509* x)
{
    return commonName(X509_get_issuer_name(x));
}

// Only the date part, as year-month-day. tm_year counts from 1900 and tm_mon from 0, so tm_mon 0
// prints "01". Gives "?" when the ASN.1 time can't be converted.
QString dateOf(const ASN1_TIME* time)
{
    struct tm t = {};
    if (!ASN1_TIME_to_tm(time, &t)) return QStringLiteral("?");
    return QStringLiteral("%1-%2-%3")
        .arg(t.tm_year + 1900)
        .arg(t.tm_mon + 1, 2, 10, QLatin1Char('0'))
        .arg(t.tm_mday, 2, 10, QLatin1Char('0'));
}

// The names of one kind (GEN_DNS, GEN_URI, GEN_IPADD) in the subject alternative name.
QStringList altNames(X509* x, int type)
{
    QStringList found;
    // With no subjectAltName extension, names is null, the loop does not run and the list stays
    // empty.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != type) continue;
        const ASN1_STRING* s = name->d.ia5;
        const QByteArray bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                               ASN1_STRING_length(s));
        // IP entries hold raw address bytes: 4 bytes are read as a big-endian IPv4 address and 16
        // bytes as IPv6. Any other length adds an empty string.
        if (type == GEN_IPADD)
            found << (bytes.size() == 4 ? QHostAddress(qFromBigEndian<quint32>(bytes.constData())).toString()
                      : bytes.size() == 16
                          ? QHostAddress(reinterpret_cast<const quint8*>(bytes.constData())).toString()
                          : QString());
        else
            found << QString::fromLatin1(bytes);
    }
    GENERAL_NAMES_free(names);
    return found;
}

// Self-signed here means only that the subject and issuer names are equal; no signature is
// checked.
bool selfSigned(X509* x)
{
    // By name: an application certificate signs itself without the keyCertSign usage.
    return x && X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)) == 0;
}

// The place of a verification error in the order OPC UA reports the checks; -1 when it is ignored.
struct Finding
{
    int rank = -1;
    quint32 status = 0;
};

// Maps an OpenSSL verify error to a rank and status. depth 0 gives the server-certificate variant
// of a status, any other depth the Issuer variant. Time errors are dropped when rules.checkTime is
// off, and CRL errors when rules.crlRequired is off. Any code not listed ranks 0 as
// BadCertificateInvalid, ahead of everything else.
Finding judge(const VerifyError& e, const UaCertificateRules& rules)
{
    const bool leaf = e.depth == 0;
    switch (e.code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return {1, kUaBadCertificateChainIncomplete};
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return {3, kUaBadCertificateUntrusted};
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        if (!rules.checkTime) return {};
        return {4, leaf ? kUaBadCertificateTimeInvalid : kUaBadCertificateIssuerTimeInvalid};
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_PURPOSE:
        return {7, leaf ? kUaBadCertificateUseNotAllowed : kUaBadCertificateIssuerUseNotAllowed};
    case X509_V_ERR_CERT_REVOKED:
        return {8, leaf ? kUaBadCertificateRevoked : kUaBadCertificateIssuerRevoked};
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        // A self-signed certificate has no CA to publish a CRL for it.
        if (!rules.crlRequired || selfSigned(e.certificate)) return {};
        return {9, leaf ? kUaBadCertificateRevocationUnknown : kUaBadCertificateIssuerRevocationUnknown};
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
        if (!rules.crlRequired) return {};
        return {9, leaf ? kUaBadCertificateRevocationUnknown : kUaBadCertificateIssuerRevocationUnknown};
    default:
        return {0, kUaBadCertificateInvalid};
    }
}

// Prefixes the sentence with the status name, giving text of the form "<status name>: <sentence>".
UaCertificateVerdict refuse(quint32 status, const QString& sentence)
{
    return {status, QStringLiteral("%1: %2").arg(uaStatusName(status), sentence)};
}

} // namespace

UaCertificateCheck::UaCertificateCheck(UaPki pki, UaCertificateRules rules, QString toolCommand)
    : m_pki(std::move(pki)), m_rules(rules), m_toolCommand(std::move(toolCommand))
{
}

// The order matters: a chain error of rank 0 or 1 is reported alone, with no further checks.
// Otherwise the key check comes next, then a ranked error up to 4 (untrusted, time), then host
// name, ApplicationUri and key usages, then revocation and CA-use errors. An empty verdict means
// the certificate passed.
UaCertificateVerdict UaCertificateCheck::check(const QByteArray& certificate, const QString& endpointUrl,
                                               const QString& applicationUri, const QDateTime& now) const
{
    // The field may hold the server's certificate followed by its issuers.
    std::vector<X509Ptr> sent;
    QByteArray leafDer;
    const auto* begin = reinterpret_cast<const unsigned char*>(certificate.constData());
    const auto* end = begin + certificate.size();
    // d2i_X509 moves p past each certificate it parses, so the loop reads DER certificates one
    // after another until the bytes run out.
    for (const unsigned char* p = begin; p < end;) {
        const unsigned char* from = p;
        X509Ptr x(d2i_X509(nullptr, &p, long(end - p)));
        // One bad certificate anywhere, trailing bytes included, clears everything already read,
        // so the whole field is refused below.
        if (!x) {
            sent.clear();
            break;
        }
        // Keeps the exact bytes of the first certificate; the thumbprint and the copy filed in
        // rejected/ are made from them.
        if (sent.empty()) leafDer = QByteArray(reinterpret_cast<const char*>(from), int(p - from));
        sent.push_back(std::move(x));
    }
    if (sent.empty())
        return refuse(kUaBadCertificateInvalid,
                      QStringLiteral("the server sent no certificate the gateway can read"));
    X509* leaf = sent.front().get();
    const QString print = UaPki::thumbprint(leafDer);
    // Advice reused by the untrusted and chain-incomplete messages: arg fills %1 with the
    // thumbprint, %2 with rejected/, %3 with trusted/ and %4 with the tool command.
    const QString trustHint =
        QStringLiteral(
            "if it is the right server, trust it with \"%4 --trust %1\" or copy %2/%1.der to %3")
            .arg(print, m_pki.folder(UaPki::Folder::RejectedCerts), m_pki.folder(UaPki::Folder::TrustedCerts),
                 m_toolCommand);

    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    // held owns every certificate read from the PKI folders. It outlives the store and the context
    // because it is declared before them and destroyed after them. A DER blob that fails to parse
    // leaves a null entry, and read then returns null, so that blob is skipped.
    std::vector<X509Ptr> held;
    auto read = [&held](const QByteArray& der) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
        held.emplace_back(d2i_X509(nullptr, &p, long(der.size())));
        return held.back().get();
    };
    for (const QByteArray& der : m_pki.certificates(UaPki::Folder::TrustedCerts))
        if (X509* x = read(der)) X509_STORE_add_cert(store.get(), x);
    // Both CRL folders feed the same store. X509_STORE_add_crl takes its own reference, which is
    // why each CRL is freed right after it is added.
    for (UaPki::Folder folder : {UaPki::Folder::TrustedCrl, UaPki::Folder::IssuersCrl}) {
        for (const QByteArray& der : m_pki.crls(folder)) {
            const auto* p = reinterpret_cast<const unsigned char*>(der.constData());
            X509_CRL* crl = d2i_X509_CRL(nullptr, &p, long(der.size()));
            if (crl) X509_STORE_add_crl(store.get(), crl);
            X509_CRL_free(crl);
        }
    }
    struct StackFree
    {
        void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
    };
    // Frees only the stack. The certificates in it belong to held and sent.
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    // Certificates from issuers/ and the extra certificates sent by the server can only complete
    // the chain; trust comes from the store alone.
    for (const QByteArray& der : m_pki.certificates(UaPki::Folder::IssuersCerts))
        if (X509* x = read(der)) sk_X509_push(untrusted.get(), x);
    for (size_t i = 1; i < sent.size(); ++i)
        sk_X509_push(untrusted.get(), sent[i].get());

    std::vector<VerifyError> errors;
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        &X509_STORE_CTX_free);
    if (!X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()))
        return refuse(kUaBadCertificateInvalid,
                      QStringLiteral("the server's certificate could not be checked"));
    X509_STORE_CTX_set_app_data(ctx.get(), &errors);
    X509_STORE_CTX_set_verify_cb(ctx.get(), collectErrors);
    // A certificate in trusted/ is trusted itself, whether or not it is a CA's.
    X509_STORE_CTX_set_flags(ctx.get(),
                             X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    // With an invalid now, no time is set and OpenSSL checks against the current time.
    if (now.isValid()) X509_STORE_CTX_set_time(ctx.get(), 0, time_t(now.toSecsSinceEpoch()));
    // The return value is not used. The result comes only from the errors that collectErrors
    // gathered.
    X509_verify_cert(ctx.get());

    const VerifyError* worst = nullptr;
    Finding found;
    // Strict < keeps the first error seen among those of equal rank. Example: an expired leaf
    // (rank 4) and a missing CRL with crl=required (rank 9) give worst = the expiry.
    for (const VerifyError& e : errors) {
        const Finding f = judge(e, m_rules);
        if (f.rank >= 0 && (!worst || f.rank < found.rank)) {
            worst = &e;
            found = f;
        }
    }
    // The checks of our own come between trust and revocation, in the order they are reported.
    if (!worst || found.rank > 2) {
        EVP_PKEY* key = X509_get0_pubkey(leaf);
        const int bits = key ? EVP_PKEY_get_bits(key) : 0;
        // Example: a 1024-bit RSA key is refused as "a 1024-bit RSA key", and an EC key as "no RSA
        // key".
        if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || bits < 2048)
            return refuse(
                kUaBadCertificatePolicyCheckFailed,
                QStringLiteral("the server's certificate has %1, and the gateway needs an RSA key of "
                               "at least 2048 bits; the server needs a new certificate")
                    .arg(key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA
                             ? QStringLiteral("a %1-bit RSA key").arg(bits)
                             : QStringLiteral("no RSA key")));
    }
    if (worst && found.rank <= 4) {
        // The error's certificate when OpenSSL reported one, else the server's own.
        X509* at = worst->certificate ? worst->certificate : leaf;
        // Rank 0 (BadCertificateInvalid) also lands here and goes to the default case.
        switch (found.status) {
        case kUaBadCertificateChainIncomplete:
            // Files the leaf in rejected/ so an administrator can move it to trusted/, as
            // trustHint says.
            m_pki.reject(leafDer);
            return refuse(
                found.status,
                QStringLiteral("the certificate of \"%1\", the CA that issued the server's certificate "
                               "(thumbprint %2), is missing: copy the CA's certificate to %3, or %4")
                    .arg(issuerNameOf(at), print, m_pki.folder(UaPki::Folder::TrustedCerts), trustHint));
        case kUaBadCertificateUntrusted:
            m_pki.reject(leafDer);
            return refuse(found.status,
                          QStringLiteral("the server's certificate \"%1\" (thumbprint %2) is not "
                                         "trusted; %3")
                              .arg(nameOf(leaf), print, trustHint));
        case kUaBadCertificateTimeInvalid:
        case kUaBadCertificateIssuerTimeInvalid: {
            // Any code other than not-yet-valid, the field-format errors included, is worded as
            // expired.
            const bool expired = worst->code != X509_V_ERR_CERT_NOT_YET_VALID;
            const QString whose = found.status == kUaBadCertificateTimeInvalid
                                      ? QStringLiteral("the server's certificate")
                                      : QStringLiteral("the certificate of the CA \"%1\"").arg(nameOf(at));
            return refuse(
                found.status,
                QStringLiteral("%1 %2 (it is valid from %3 to %4); it needs a new certificate, or "
                               "this computer's clock is wrong")
                    .arg(whose, expired ? QStringLiteral("has expired") : QStringLiteral("is not valid yet"),
                         dateOf(X509_get0_notBefore(at)), dateOf(X509_get0_notAfter(at))));
        }
        default:
            return refuse(found.status,
                          QStringLiteral("the server's certificate (thumbprint %1) does not verify: %2")
                              .arg(print, QString::fromLatin1(X509_verify_cert_error_string(worst->code))));
        }
    }
    if (m_rules.checkHostName) {
        const QString host = QUrl(endpointUrl).host();
        const QByteArray h = host.toUtf8();
        // An address literal is matched against IP entries. A name is matched against DNS entries
        // only: NEVER_CHECK_SUBJECT keeps the subject's common name out of the match.
        const bool named = !QHostAddress(host).isNull()
                               ? X509_check_ip_asc(leaf, h.constData(), 0) == 1
                               : X509_check_host(leaf, h.constData(), size_t(h.size()),
                                                 X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr) == 1;
        if (!named) {
            const QStringList names = altNames(leaf, GEN_DNS) + altNames(leaf, GEN_IPADD);
            return refuse(
                kUaBadCertificateHostNameInvalid,
                QStringLiteral("the server's certificate does not name the host \"%1\" of %2 (it names "
                               "%3); connect by one of those names, or give the server a certificate "
                               "for %1")
                    .arg(host, endpointUrl,
                         names.isEmpty() ? QStringLiteral("no host") : names.join(QLatin1String(", "))));
        }
    }
    const QStringList uris = altNames(leaf, GEN_URI);
    // An empty applicationUri skips this check. Otherwise one URI in the SAN must equal it
    // exactly.
    if (!applicationUri.isEmpty() && !uris.contains(applicationUri))
        return refuse(
            kUaBadCertificateUriInvalid,
            QStringLiteral("the server's certificate holds %1, not the server's ApplicationUri \"%2\"; "
                           "the server needs a certificate made for its ApplicationUri")
                .arg(uris.isEmpty()
                         ? QStringLiteral("no URI")
                         : QStringLiteral("the URI \"%1\"").arg(uris.join(QLatin1String("\", \""))),
                     applicationUri));
    const uint32_t usage = X509_get_key_usage(leaf);
    const uint32_t extended = X509_get_extended_key_usage(leaf);
    // Both key usages and the serverAuth extended usage are required. The message names serverAuth
    // when it is missing, and the two key usages otherwise.
    const bool usable = (usage & (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT)) ==
                            (KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT) &&
                        (extended & XKU_SSL_SERVER) != 0;
    if (!usable)
        return refuse(
            kUaBadCertificateUseNotAllowed,
            QStringLiteral("the server's certificate does not allow %1; the server needs a certificate "
                           "made for an OPC UA application")
                .arg((extended & XKU_SSL_SERVER) == 0
                         ? QStringLiteral("server authentication")
                         : QStringLiteral("digital signatures and key encipherment")));
    // What reaches here has rank 7 to 9: revocation, unknown revocation, or the CA-use errors of
    // rank 7, which go to the default case.
    if (worst) {
        X509* at = worst->certificate ? worst->certificate : leaf;
        switch (found.status) {
        case kUaBadCertificateRevoked:
        case kUaBadCertificateIssuerRevoked:
            return refuse(found.status,
                          QStringLiteral("%1 (thumbprint %2) is revoked by the CRL of \"%3\"; it "
                                         "needs a new certificate")
                              .arg(found.status == kUaBadCertificateRevoked
                                       ? QStringLiteral("the server's certificate")
                                       : QStringLiteral("the CA certificate \"%1\"").arg(nameOf(at)),
                                   print, issuerNameOf(at)));
        case kUaBadCertificateRevocationUnknown:
        case kUaBadCertificateIssuerRevocationUnknown:
            return refuse(found.status,
                          QStringLiteral("there is no revocation list of \"%1\" in %2 or %3, and "
                                         "crl=required asks for one; copy that CA's CRL there")
                              .arg(issuerNameOf(at), m_pki.folder(UaPki::Folder::TrustedCrl),
                                   m_pki.folder(UaPki::Folder::IssuersCrl)));
        default:
            return refuse(found.status,
                          QStringLiteral("a certificate in the server's chain is not allowed to "
                                         "issue certificates (%1)")
                              .arg(QString::fromLatin1(X509_verify_cert_error_string(worst->code))));
        }
    }
    // Accepted: an empty verdict.
    return {};
}
