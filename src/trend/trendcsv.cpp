// CSV export of trend series.
#include "trend/trendcsv.h"

#include "trend/trendpoints.h"
#include "trend/trendrules.h"

#include <QFileInfo>
#include <QLocale>

QByteArray csvField(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    // Only text with a comma, a quote, CR or LF needs quoting; any other text comes back as its
    // plain UTF-8 bytes.
    if (!utf8.contains(',') && !utf8.contains('"') && !utf8.contains('\n') && !utf8.contains('\r'))
        return utf8;
    // Inner quotes are doubled, so a"b becomes "a""b".
    utf8.replace("\"", "\"\"");
    return '"' + utf8 + '"';
}

TrendCsvWriter::TrendCsvWriter() : m_data("time,series,value\r\n") {}

void TrendCsvWriter::addSeries(const QString& caption, const TrendPoints& points)
{
    const QByteArray field = csvField(caption);
    for (auto it = points.constBegin(); it != points.constEnd(); ++it) {
        m_data += trend::fromDateTime(it->key).toString(Qt::ISODateWithMs).toLatin1();
        m_data += ',';
        m_data += field;
        m_data += ',';
        // The shortest text that reads back as the same double, so 0.1 is written as "0.1".
        m_data += QByteArray::number(it->value, 'g', QLocale::FloatingPointShortest);
        m_data += "\r\n";
    }
}

QString csvFileName(const QString& typed)
{
    // Only the last path part is checked, so "a.b/data" still gets ".csv", while "data." becomes
    // "data.csv".
    const QString name = QFileInfo(typed).fileName();
    if (name.endsWith(u'.')) return typed + QStringLiteral("csv");
    if (!name.contains(u'.')) return typed + QStringLiteral(".csv");
    return typed;
}
