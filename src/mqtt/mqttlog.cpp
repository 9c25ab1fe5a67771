/*
 * Defines the lcMqtt log category under the name gateway.mqtt.
 */
#include "mqtt/mqttlog.h"

Q_LOGGING_CATEGORY(lcMqtt, "gateway.mqtt")
