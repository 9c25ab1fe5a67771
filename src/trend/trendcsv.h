#pragma once

#include <QByteArray>
#include <QString>

class TrendPoints;

// Writes the kept points of trend series as CSV: UTF-8, a header line, one line per point with the
// time (ISO 8601 with milliseconds, local time), the series' channel caption and the value as
// plotted, to the last digit that tells it apart; CR LF line ends.
class TrendCsvWriter
{
public:
    TrendCsvWriter();
    void addSeries(const QString& caption, const TrendPoints& points);
    const QByteArray& data() const { return m_data; }

private:
    QByteArray m_data;
};

// A field quoted when it holds a comma, a quote or a line break.
QByteArray csvField(const QString& text);

// The file a typed name stands for: a name without an extension gets ".csv".
QString csvFileName(const QString& typed);
