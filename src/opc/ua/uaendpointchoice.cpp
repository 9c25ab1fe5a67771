#include "uaendpointchoice.h"

#include "uasecurity.h"

std::optional<UaSecurityChoice> UaSecurityChoice::parse(const QString& text, QString* error)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t.compare(QLatin1String("auto"), Qt::CaseInsensitive) == 0) return UaSecurityChoice{};
    if (t.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0)
        return UaSecurityChoice{false, kUaSecurityPolicyNone, UaSecurityMode::None};
    if (error) *error = QStringLiteral("unknown security \"%1\"").arg(text);
    return std::nullopt;
}

QString UaSecurityChoice::text() const
{
    return automatic ? QStringLiteral("auto") : QStringLiteral("none");
}

std::optional<UaEndpointDescription> uaChooseEndpoint(const QList<UaEndpointDescription>& endpoints,
                                                      const UaSecurityChoice& choice, bool userName,
                                                      QString* why)
{
    const UaUserTokenType wanted = userName ? UaUserTokenType::UserName : UaUserTokenType::Anonymous;
    for (const UaEndpointDescription& endpoint : endpoints) {
        if (endpoint.securityPolicyUri != kUaSecurityPolicyNone) continue;
        if (!choice.automatic && endpoint.securityMode != choice.mode) continue;
        for (const UaUserTokenPolicy& token : endpoint.userIdentityTokens)
            if (token.tokenType == wanted) return endpoint;
    }
    if (why) *why = QStringLiteral("the server offers no endpoint the gateway can use");
    return std::nullopt;
}
