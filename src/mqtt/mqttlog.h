#pragma once

#include <QLoggingCategory>

// The MQTT edge node's log: the broker session, births, deaths and commands.
Q_DECLARE_LOGGING_CATEGORY(lcMqtt)
