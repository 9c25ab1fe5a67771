#pragma once

#include <QLoggingCategory>

// The OPC layer's log: connections, sessions, browsing, items the server refused.
Q_DECLARE_LOGGING_CATEGORY(lcOpc)
