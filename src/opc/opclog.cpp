/*
 * Defines the OPC layer's log category under the name gateway.opc.
 */
#include "opc/opclog.h"

Q_LOGGING_CATEGORY(lcOpc, "gateway.opc")
