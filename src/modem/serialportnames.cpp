/*
 * Builds the list for the port box: COM1 to COM9 first, then each serial device Qt reports. A
 * device is added only if it is not the path of one of those COM names and is not already in the
 * list.
 */
#include "modem/serialportnames.h"

#include "modem/serialport.h"

#include <QSerialPortInfo>

QStringList serialPortNames()
{
    QStringList names;
    for (int i = 1; i <= 9; ++i)
        names << QStringLiteral("COM%1").arg(i);
    const QStringList covered = [&] {
        QStringList paths;
        for (const QString& n : names)
            paths << SerialPort::devicePath(n);
        return paths;
    }();
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        const QString path = info.systemLocation();
        if (!covered.contains(path) && !names.contains(path)) names << path;
    }
    return names;
}
