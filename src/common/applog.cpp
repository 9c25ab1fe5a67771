#include "applog.h"

Q_LOGGING_CATEGORY(lcGateway, "gateway")
