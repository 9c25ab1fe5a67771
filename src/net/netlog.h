#pragma once

#include <QLoggingCategory>

// The TCP gateway's log: listening, peers, refused and dropped frames.
Q_DECLARE_LOGGING_CATEGORY(lcNet)
