/*
 * Defines the log category that the header declares, under the name "gateway".
 */
#include "common/applog.h"

Q_LOGGING_CATEGORY(lcGateway, "gateway")
