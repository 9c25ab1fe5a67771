/*
 * Picks the endpoint a connect uses from a server's GetEndpoints list and checks that list against
 * the one CreateSession returns. A user's security text is parsed into a UaSecurityChoice (auto,
 * none, or policy/mode), endpoints are filtered by the policies the gateway speaks and by that
 * choice, sorted most secure first, and the first whose user token policy suits the login is
 * taken. A user name login only fits where the password would travel encrypted. Every failure can
 * explain itself through a why or error string built from uaEndpointSecurityText.
 */
#include "uaendpointchoice.h"

#include "uasecurity.h"

namespace {

const QString kPolicyPrefix = QStringLiteral("http://opcfoundation.org/UA/SecurityPolicy#");

// The policies the gateway speaks besides None, weakest first.
const QStringList& securedPolicies()
{
    static const QStringList names{QStringLiteral("Aes128_Sha256_RsaOaep"), QStringLiteral("Basic256Sha256"),
                                   QStringLiteral("Aes256_Sha256_RsaPss")};
    return names;
}

// Strips the standard policy URI prefix for display; any other URI is returned whole.
QString policyName(const QString& uri)
{
    return uri.startsWith(kPolicyPrefix) ? uri.mid(kPolicyPrefix.size()) : uri;
}

// 0 for None, higher for stronger; -1 for a policy the gateway does not speak.
int policyRank(const QString& uri)
{
    // Secured policies rank by their position in securedPolicies plus one: Aes128_Sha256_RsaOaep
    // 1, Basic256Sha256 2, Aes256_Sha256_RsaPss 3.
    if (uri == kUaSecurityPolicyNone) return 0;
    const int index = securedPolicies().indexOf(policyName(uri));
    // A bare name without the prefix ranks -1 even when it is in the list.
    return uri.startsWith(kPolicyPrefix) && index >= 0 ? index + 1 : -1;
}

// None is accepted only with mode None, and a secured policy only with Sign or SignAndEncrypt; an
// unknown policy is never supported.
bool supported(const UaEndpointDescription& endpoint)
{
    const int rank = policyRank(endpoint.securityPolicyUri);
    if (rank < 0) return false;
    return rank == 0 ? endpoint.securityMode == UaSecurityMode::None
                     : endpoint.securityMode == UaSecurityMode::Sign ||
                           endpoint.securityMode == UaSecurityMode::SignAndEncrypt;
}

QString modeName(UaSecurityMode mode)
{
    switch (mode) {
    case UaSecurityMode::None:
        return QStringLiteral("None");
    case UaSecurityMode::Sign:
        return QStringLiteral("Sign");
    case UaSecurityMode::SignAndEncrypt:
        return QStringLiteral("SignAndEncrypt");
    case UaSecurityMode::Invalid:
        break;
    }
    return QStringLiteral("Invalid");
}

} // namespace

QString uaEndpointSecurityText(const UaEndpointDescription& endpoint)
{
    return endpoint.securityPolicyUri == kUaSecurityPolicyNone
               ? QStringLiteral("None")
               : QStringLiteral("%1/%2").arg(policyName(endpoint.securityPolicyUri),
                                             modeName(endpoint.securityMode));
}

namespace {

// Whether a password sent with this token policy on this endpoint travels encrypted: by the
// channel, or by the token's own policy.
bool passwordEncrypted(const UaUserTokenPolicy& token, const UaEndpointDescription& endpoint)
{
    // The channel encrypts everything in SignAndEncrypt, so the token policy does not matter
    // there.
    if (endpoint.securityMode == UaSecurityMode::SignAndEncrypt) return true;
    // A token policy, when given, decides over the endpoint's: a token with Basic256Sha256 on a
    // None endpoint encrypts the password; an unknown token policy ranks -1 and counts as clear.
    const QString policy =
        token.securityPolicyUri.isEmpty() ? endpoint.securityPolicyUri : token.securityPolicyUri;
    return policyRank(policy) > 0;
}

enum class Fit { Fits, NoToken, ClearPassword };

// Anonymous logins fit on the first Anonymous token; a user name fits only on a UserName token
// whose password is encrypted. ClearPassword means UserName tokens exist but all would send the
// password in the clear.
Fit fit(const UaEndpointDescription& endpoint, bool userName)
{
    const UaUserTokenType wanted = userName ? UaUserTokenType::UserName : UaUserTokenType::Anonymous;
    bool found = false;
    for (const UaUserTokenPolicy& token : endpoint.userIdentityTokens) {
        if (token.tokenType != wanted) continue;
        if (!userName || passwordEncrypted(token, endpoint)) return Fit::Fits;
        found = true;
    }
    return found ? Fit::ClearPassword : Fit::NoToken;
}

// Encryption counts before the policy's strength; the server's security level breaks ties.
bool moreSecure(const UaEndpointDescription& a, const UaEndpointDescription& b)
{
    // Compares the modes by their integer values, the higher sorting first; policy rank and then
    // the server's securityLevel only decide between equal modes.
    if (a.securityMode != b.securityMode) return int(a.securityMode) > int(b.securityMode);
    const int ra = policyRank(a.securityPolicyUri);
    const int rb = policyRank(b.securityPolicyUri);
    if (ra != rb) return ra > rb;
    return a.securityLevel > b.securityLevel;
}

} // namespace

std::optional<UaSecurityChoice> UaSecurityChoice::parse(const QString& text, QString* error)
{
    const QString t = text.trimmed();
    // Empty text and auto give a default-constructed choice.
    if (t.isEmpty() || t.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) return UaSecurityChoice{};
    if (t.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return UaSecurityChoice{false, kUaSecurityPolicyNone, UaSecurityMode::None};
    const QStringList parts = t.split(QLatin1Char('/'));
    if (parts.size() == 2) {
        const QString policy = parts[0].trimmed();
        const QString mode = parts[1].trimmed();
        // Searches the list from the end, case-insensitively; the URI below is built from the
        // list's own spelling, so basic256sha256/signandencrypt becomes the prefix plus
        // Basic256Sha256 with SignAndEncrypt.
        qsizetype index = securedPolicies().size() - 1;
        while (index >= 0 && securedPolicies()[index].compare(policy, Qt::CaseInsensitive) != 0)
            --index;
        UaSecurityMode m = UaSecurityMode::Invalid;
        if (mode.compare(QLatin1String("Sign"), Qt::CaseInsensitive) == 0)
            m = UaSecurityMode::Sign;
        else if (mode.compare(QLatin1String("SignAndEncrypt"), Qt::CaseInsensitive) == 0)
            m = UaSecurityMode::SignAndEncrypt;
        // A known policy with mode None, or any text with other than two parts, falls through to
        // the error.
        if (index >= 0 && m != UaSecurityMode::Invalid)
            return UaSecurityChoice{false, kPolicyPrefix + securedPolicies()[index], m};
    }
    if (error)
        *error = QStringLiteral("unknown security \"%1\": use auto, none, or a policy (%2) and a mode "
                                "(Sign or SignAndEncrypt) such as Basic256Sha256/SignAndEncrypt")
                     .arg(text, securedPolicies().join(QLatin1String(", ")));
    return std::nullopt;
}

QString UaSecurityChoice::text() const
{
    if (automatic) return QStringLiteral("auto");
    if (policyUri == kUaSecurityPolicyNone) return QStringLiteral("none");
    return QStringLiteral("%1/%2").arg(policyName(policyUri), modeName(mode));
}

std::optional<UaEndpointDescription> uaChooseEndpoint(const QList<UaEndpointDescription>& endpoints,
                                                      const UaSecurityChoice& choice, bool userName,
                                                      QString* why)
{
    // Names the login only for the message about a refused login below.
    const QString who = userName ? QStringLiteral("a user name") : QStringLiteral("anonymous users");
    QList<UaEndpointDescription> candidates;
    bool secured = false;
    for (const UaEndpointDescription& endpoint : endpoints) {
        if (!supported(endpoint)) continue;
        // An explicit choice needs the exact policy URI, and the exact mode except for None, where
        // the mode is left to supported().
        if (choice.automatic ||
            (endpoint.securityPolicyUri == choice.policyUri &&
             (choice.policyUri == kUaSecurityPolicyNone || endpoint.securityMode == choice.mode))) {
            candidates << endpoint;
            // Notes whether any matching endpoint is secured, so that automatic can drop the None
            // endpoints.
            secured = secured || endpoint.securityMode != UaSecurityMode::None;
        }
    }
    // Automatic never falls back to None while the server offers a secured endpoint.
    if (choice.automatic && secured)
        candidates.removeIf(
            [](const UaEndpointDescription& e) { return e.securityMode == UaSecurityMode::None; });
    if (candidates.isEmpty()) {
        if (why) {
            QStringList offered;
            // Lists every endpoint security the server offered once each, in the server's order,
            // for the message.
            for (const UaEndpointDescription& endpoint : endpoints)
                if (!offered.contains(uaEndpointSecurityText(endpoint)))
                    offered << uaEndpointSecurityText(endpoint);
            *why = choice.automatic
                       ? QStringLiteral("the server offers no endpoint the gateway supports (it offers %1)")
                             .arg(offered.join(QLatin1String(", ")))
                       : QStringLiteral("the server offers no endpoint with security %1 (it offers %2)")
                             .arg(choice.text(), offered.join(QLatin1String(", ")));
        }
        return std::nullopt;
    }
    // stable_sort keeps the server's order among equally secure endpoints, so the earliest of them
    // wins.
    std::stable_sort(candidates.begin(), candidates.end(), moreSecure);
    bool clearOnly = false;
    for (const UaEndpointDescription& endpoint : candidates) {
        const Fit f = fit(endpoint, userName);
        // The most secure endpoint that suits the login wins, even when a weaker one also fits.
        if (f == Fit::Fits) return endpoint;
        clearOnly = clearOnly || f == Fit::ClearPassword;
    }
    // clearOnly names the most secure candidate, which sorts first; otherwise no candidate had a
    // token of the wanted type.
    if (why)
        *why = clearOnly ? QStringLiteral("the password would go unencrypted to the server on %1; choose an "
                                          "encrypted endpoint (security=auto or a SignAndEncrypt one)")
                               .arg(uaEndpointSecurityText(candidates.first()))
                         : QStringLiteral("the server does not accept %1 on %2")
                               .arg(who, choice.automatic ? QStringLiteral("its secured endpoints")
                                                          : choice.text());
    return std::nullopt;
}

namespace {

// An endpoint as far as it is compared against a downgrade; the rest a server may leave null.
UaEndpointDescription compared(const UaEndpointDescription& endpoint)
{
    // Fields not copied stay at their defaults in both copies, so they never cause a mismatch.
    UaEndpointDescription value;
    value.endpointUrl = endpoint.endpointUrl;
    value.server.applicationUri = endpoint.server.applicationUri;
    value.securityMode = endpoint.securityMode;
    value.securityPolicyUri = endpoint.securityPolicyUri;
    value.userIdentityTokens = endpoint.userIdentityTokens;
    value.transportProfileUri = endpoint.transportProfileUri;
    value.securityLevel = endpoint.securityLevel;
    return value;
}

// The first endpoint of one list that the other lacks, counting repeats.
std::optional<UaEndpointDescription> firstMissing(const QList<UaEndpointDescription>& from,
                                                  QList<UaEndpointDescription> in)
{
    for (const UaEndpointDescription& endpoint : from) {
        // Each match is removed, so got [A, A] against created [A] reports the second A as
        // missing.
        const qsizetype at = in.indexOf(compared(endpoint));
        if (at < 0) return endpoint;
        in.removeAt(at);
    }
    return std::nullopt;
}

} // namespace

bool uaSameEndpoints(const QList<UaEndpointDescription>& fromGetEndpoints,
                     const QList<UaEndpointDescription>& fromCreateSession, QString* why)
{
    QList<UaEndpointDescription> got, created;
    for (const UaEndpointDescription& endpoint : fromGetEndpoints)
        got << compared(endpoint);
    for (const UaEndpointDescription& endpoint : fromCreateSession)
        created << compared(endpoint);
    // Both directions are checked; the second search runs only when the first found nothing, so at
    // most one endpoint is reported.
    const auto onlyGot = firstMissing(got, created);
    const auto onlyCreated = onlyGot ? std::nullopt : firstMissing(created, got);
    // Two empty lists count as the same.
    if (!onlyGot && !onlyCreated) return true;
    if (why) {
        const auto describe = [](const UaEndpointDescription& e) {
            return QStringLiteral("%1 at %2").arg(uaEndpointSecurityText(e), e.endpointUrl);
        };
        *why = fromCreateSession.isEmpty()
                   ? QStringLiteral("CreateSession lists no endpoints")
               : onlyGot ? QStringLiteral("GetEndpoints gave %1, which CreateSession does not list in the same way")
                               .arg(describe(*onlyGot))
                         : QStringLiteral("CreateSession lists %1, which GetEndpoints did not give in the same way")
                               .arg(describe(*onlyCreated));
    }
    return false;
}
