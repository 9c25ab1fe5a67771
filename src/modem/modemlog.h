#pragma once

#include <QLoggingCategory>

// The modem's log: the port, the link and the SMS outbox; the AT traffic at debug level (off by default).
Q_DECLARE_LOGGING_CATEGORY(lcModem)
