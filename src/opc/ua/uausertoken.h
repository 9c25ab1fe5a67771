#pragma once

#include "uaservices.h"

#include <optional>

// The UserNameIdentityToken for a user on an endpoint: the password encrypted as the token
// policy's security policy asks (its securityPolicyUri, or the endpoint's when that is empty),
// with the server's certificate (DER) and the server nonce of CreateSession/ActivateSession.
// nullopt and the reason when the policy is unknown, the certificate unusable, or the policy is
// None while the channel is not encrypted and allowClear is false.
std::optional<UaUserNameIdentityToken> uaUserNameToken(const UaUserTokenPolicy& policy,
                                                       const UaEndpointDescription& endpoint,
                                                       const QByteArray& serverNonce, const QString& userName,
                                                       const QString& password, QString* error,
                                                       bool allowClear = false);
