#pragma once

#include "uapki.h"

// The OPC UA jobs a program runs from its command line, with nothing else running.

// Moves the server certificate refused with this thumbprint to the trusted ones of the store; the
// sentence saying so, or why not (false).
bool uaTrustServer(const UaPki& pki, const QString& thumbprint, QString* message);
// What the server at url offers, endpoint by endpoint (policy, mode, user tokens, certificate
// thumbprint), and what security=auto takes; false with the reason when it gives no endpoints within
// timeoutMs. Runs an event loop of its own meanwhile.
bool uaDescribeEndpoints(const QString& url, int timeoutMs, QString* text);
