/*
 * Defines the modem's category; QtInfoMsg enables info and above by default.
 */
#include "modem/modemlog.h"

Q_LOGGING_CATEGORY(lcModem, "gateway.modem", QtInfoMsg)
