#pragma once

#include <QLoggingCategory>

// The control's log: what it does (connection, browsing, alarms, errors), on the console.
Q_DECLARE_LOGGING_CATEGORY(lcGateway)
