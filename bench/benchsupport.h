#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// Fills a report file with copies of one record until it holds about `bytes` bytes.
inline bool fillReport(const QString& path, const QByteArray& record, qint64 bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk;
    while (chunk.size() < (1 << 20))
        chunk += record;
    for (qint64 written = 0; written < bytes; written += chunk.size())
        if (f.write(chunk) != chunk.size())
            return false;
    return true;
}
