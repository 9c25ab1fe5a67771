#pragma once

#include "uaservices.h"

#include <optional>

// The security a connect asks for: the most secure endpoint the server offers (automatic), or one
// policy and mode, None among them.
struct UaSecurityChoice
{
    bool automatic = true;
    QString policyUri;
    UaSecurityMode mode = UaSecurityMode::Invalid;

    // "auto", "none" or "<policy name>/<Sign|SignAndEncrypt>"; nullopt with the reason otherwise.
    static std::optional<UaSecurityChoice> parse(const QString& text, QString* error);
    QString text() const;
};

// An endpoint's security as the setting names it: "None" or "Basic256Sha256/SignAndEncrypt".
QString uaEndpointSecurityText(const UaEndpointDescription& endpoint);

// The endpoint a connect takes among those the server offers, for an anonymous or a user-name login;
// nullopt with one sentence why when none fits.
std::optional<UaEndpointDescription> uaChooseEndpoint(const QList<UaEndpointDescription>& endpoints,
                                                      const UaSecurityChoice& choice, bool userName,
                                                      QString* why);

// Whether the endpoints a server listed in CreateSession are those GetEndpoints gave, compared by
// what the client checks against a downgrade (address, server, security, user tokens, transport,
// level) in any order; false with the first difference in *why.
bool uaSameEndpoints(const QList<UaEndpointDescription>& fromGetEndpoints,
                     const QList<UaEndpointDescription>& fromCreateSession, QString* why);
