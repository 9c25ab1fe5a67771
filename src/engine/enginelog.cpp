/*
 * Defines the logging category that the engine's diagnostics are written under.
 */
#include "engine/enginelog.h"

Q_LOGGING_CATEGORY(lcEngine, "gateway.engine")
