#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDate>
#include <QList>
#include <QString>
#include <QTime>

#include <array>

// One row of the status page: the caption (OPC item ID) and six cells. A channel fills value,
// time, MIN, MAX, SMS template and GSM number; an item fills value and time and leaves four empty.
struct StatusRow
{
    QString caption;
    std::array<QString, 6> cells;
    QString ack; // two-way SMS: the acknowledgment state (shown only with StatusPageInfo::ackColumn)
};

// What the page says besides its rows.
struct StatusPageInfo
{
    int refreshMs = 1000;          // the OPC update interval
    QChar decimalSeparator = u'.'; // of the refresh period in seconds
    QString hostName;              // the peer's name, empty when unknown
    QString address;               // the peer's address, dotted decimal for IPv4
    QString date;                  // "dd.mm.yy"
    QString time;                  // "hh:nn:ss"
    bool ackColumn = false;        // two-way SMS: a last column with each row's acknowledgment state
};

// The HTTP status page: an HTTP/1.0 answer in code page 1251 with a self-refreshing table.
namespace statuspage {

// The refresh period in seconds: 100 gives "0.1", 1500 "1.5", 2000 "2".
QString refreshText(int refreshMs, QChar decimalSeparator);
// "dd.mm.yy".
QString dateText(const QDate& date);
// "hh:nn:ss" with the given separator.
QString timeText(const QTime& time, const QString& separator);
// The text with &, <, > and " written as character references.
QString escaped(const QString& text);

// What the first bytes of a connection are: an HTTP method word and a blank (a browser's request
// line), anything else, or too few bytes to tell yet.
enum class RequestStart { Request, Other, TooShort };
RequestStart requestStart(QByteArrayView firstBytes);

// The whole response: status line, header, head, one table row per row, page end.
QByteArray render(const QList<StatusRow>& rows, const StatusPageInfo& info);

} // namespace statuspage
