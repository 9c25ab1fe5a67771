#pragma once

#include <QLoggingCategory>

// The TCP gateway's log: listening, peers, refused and dropped frames (debug lines off by default).
Q_DECLARE_LOGGING_CATEGORY(lcNet)
