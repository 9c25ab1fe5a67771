#pragma once

#include <QString>

// The symbolic name of a StatusCode ("BadTcpMessageTooLarge"), empty when it is not a common one.
QString uaStatusName(quint32 code);

// A StatusCode as a person reads it: "BadNodeIdUnknown (0x80340000)", or the number alone.
QString uaStatusText(quint32 code);
