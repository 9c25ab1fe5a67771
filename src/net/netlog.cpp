/*
 * Defines the gateway's network log category, showing info and above by default.
 */
#include "net/netlog.h"

Q_LOGGING_CATEGORY(lcNet, "gateway.net", QtInfoMsg)
