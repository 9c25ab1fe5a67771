/*
 * Builds the status page served to browsers: formatters for the refresh period, date and time,
 * escaping through the text codec, and render(), which joins a fixed HTTP/1.0 header, a head with
 * a meta refresh, one table row per StatusRow and a footer, then converts the whole text to code
 * page 1251. requestStart() is the classifier the transport runs on a connection's first bytes; it
 * needs only the method word and its blank, never a full request line.
 */
#include "net/statuspage.h"

#include "common/regional.h"
#include "common/textcodec.h"

#include <QStringEncoder>

namespace statuspage {

QString refreshText(int refreshMs, QChar decimalSeparator)
{
    // A negative interval counts as zero.
    const int ms = qMax(0, refreshMs);
    // 1250 gives "1", then fraction 250 becomes "250", chopped to "25": "1.25".
    QString text = QString::number(ms / 1000);
    const int fraction = ms % 1000;
    if (fraction != 0) {
        // Padded to three digits so 50 ms reads "050", then "05": "0.05".
        QString digits = QStringLiteral("%1").arg(fraction, 3, 10, QLatin1Char('0'));
        while (digits.endsWith(QLatin1Char('0')))
            digits.chop(1);
        text += decimalSeparator + digits;
    }
    return text;
}

RequestStart requestStart(QByteArrayView firstBytes)
{
    // The trailing blank keeps a word such as "GETX" from matching.
    static constexpr std::array<QByteArrayView, 9> methods{
        "GET ", "HEAD ", "POST ", "PUT ", "DELETE ", "OPTIONS ", "TRACE ", "CONNECT ", "PATCH "};
    bool prefix = false;
    for (const QByteArrayView method : methods) {
        // "GET /" starts with "GET " and is a request; "GE" is a prefix of it and waits; bytes
        // that start no method word are Other. Empty input is a prefix of every method and waits.
        if (firstBytes.startsWith(method)) return RequestStart::Request;
        if (method.startsWith(firstBytes)) prefix = true;
    }
    return prefix ? RequestStart::TooShort : RequestStart::Other;
}

QString dateText(const QDate& date)
{
    // Two-digit year.
    return date.toString(QStringLiteral("dd.MM.yy"));
}

QString timeText(const QTime& time, const QString& separator)
{
    const auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return two(time.hour()) + separator + two(time.minute()) + separator + two(time.second());
}

QString escaped(const QString& text)
{
    return textcodec::html(text);
}

QByteArray render(const QList<StatusRow>& rows, const StatusPageInfo& info)
{
    QString page;
    // Only a capacity guess: 1024 bytes plus 160 per row.
    page.reserve(1024 + rows.size() * 160);
    page += QLatin1String("HTTP/1.0 200 OK\r\n"
                          "Server: ZEZ-IVU\n"
                          "Content-Type: text/html; charset=windows-1251\r\n"
                          "\r\n");
    page += QLatin1String(
        "<html><head><title>ZEZ-IVU</title><STYLE TYPE=\"text/css\"><!--BODY {background-color: "
        "white; font-family: Tahoma, Verdana, Arial, Helvetica; color: black} TD {font-size: "
        "8pt} TH {font-size: 9pt} --> </STYLE><META content=\"");
    page += escaped(refreshText(info.refreshMs, info.decimalSeparator));
    page += QLatin1String("; URL=\"\" http-equiv=Refresh></head><body><p>Host: ");
    page += escaped(info.hostName);
    page += QLatin1String(" - ");
    page += escaped(info.address);
    page += QLatin1String("</p><table cellspacing=1 cellpadding=3 bgcolor=gray align=center width=95%>");
    page += QStringLiteral("<TR bgcolor=#CCCCCC><TH>Channels OPC</TH><TH>Value</TH><TH>Time</TH><TH>MIN</TH>"
                           "<TH>MAX</TH><TH>Шаблон SMS</TH><TH>Номер GSM</TH>");
    // The header cell and each row's cell below use the same flag, so the columns stay aligned.
    if (info.ackColumn) page += QStringLiteral("<TH>Подтверждение</TH>");
    page += QLatin1String("</TR>");
    for (qsizetype r = 0; r < rows.size(); ++r) {
        const StatusRow& row = rows[r];
        // Even rows, the first included, take the first color.
        page += r % 2 == 0 ? QLatin1String("<TR bgcolor=#EEFFFF>") : QLatin1String("<TR bgcolor=#FFFFEE>");
        page += QLatin1String("<TD bgcolor=#CCCCCC>");
        page += escaped(row.caption);
        page += QLatin1String("</TD>");
        for (const QString& cell : row.cells) {
            page += QLatin1String("<TD>");
            page += escaped(cell);
            page += QLatin1String("</TD>");
        }
        if (info.ackColumn) {
            page += QLatin1String("<TD>");
            page += escaped(row.ack);
            page += QLatin1String("</TD>");
        }
        page += QLatin1String("</TR>");
    }
    page += QLatin1String("</table><p>");
    page += escaped(info.date);
    page += QLatin1Char(' ');
    page += escaped(info.time);
    page += QStringLiteral("<br>Шлюз OPC - GSM</p></body></html>");
    // The header and body are converted together into one byte array.
    return regional::toCp1251(page);
}

} // namespace statuspage
