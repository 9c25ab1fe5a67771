#pragma once

#include <QByteArray>
#include <QString>

class TrendPoints;

// Writes the kept points of trend series as CSV: UTF-8, a header line, one line per point with the
// time (ISO 8601 with milliseconds, local time), the series title and the value; CR LF line ends.
class TrendCsvWriter
{
public:
    TrendCsvWriter();
    void addSeries(const QString& title, const TrendPoints& points);
    const QByteArray& data() const { return m_data; }

private:
    QByteArray m_data;
};

// A field quoted when it holds a comma, a quote or a line break.
QByteArray csvField(const QString& text);
