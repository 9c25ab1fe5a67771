#pragma once

#include <QStringList>

// "COM1".."COM9" followed by the serial ports present on this machine, for the port box.
QStringList serialPortNames();
