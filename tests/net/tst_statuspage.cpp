/*
 * Checks statuspage's pure functions and regional::toCp1251 without any network. render returns
 * the whole HTTP answer as windows-1251 bytes, and the helpers give the refresh text, the kind of
 * a connection's first bytes, and the date and time texts. info() supplies fixed host, address,
 * date and time, so rendered pages are repeatable and can be compared whole or by cutting out the
 * table rows.
 */
#include "common/regional.h"
#include "net/channelframe.h"
#include "net/statuspage.h"

#include <QStringDecoder>
#include <QTest>

namespace {

// render returns encoded bytes, so tests decode them with windows-1251 before searching for
// Cyrillic text.
QString fromCp1251(const QByteArray& bytes)
{
    QStringDecoder d("windows-1251");
    return d(bytes);
}

// Fills all six sub-items after the caption; only the caption and the number vary.
StatusRow channelRow(const QString& caption, const QString& number)
{
    return {caption, {"12", "10:00:00:000", "-100", "100", "Авария", number}};
}

// The default of 100 ms shows in the META tag as "0.1".
StatusPageInfo info(int refreshMs = 100)
{
    StatusPageInfo i;
    i.refreshMs = refreshMs;
    i.hostName = QStringLiteral("localhost");
    i.address = QStringLiteral("127.0.0.1");
    i.date = QStringLiteral("11.12.24");
    i.time = QStringLiteral("09:05:03");
    return i;
}

} // namespace

class TestStatusPage : public QObject
{
    Q_OBJECT

private slots:
    void wholePage()
    {
        const QByteArray page = statuspage::render({channelRow("Plant.T1", "+380501234567")}, info());
        // Non-Latin header and cell texts appear as escaped windows-1251 bytes, because the
        // comparison is against raw output and not UTF-8.
        const QByteArray expected =
            "HTTP/1.0 200 OK\r\n"
            "Server: ZEZ-IVU\n"
            "Content-Type: text/html; charset=windows-1251\r\n"
            "\r\n"
            "<html><head><title>ZEZ-IVU</title><STYLE TYPE=\"text/css\"><!--BODY {background-color: white; "
            "font-family: Tahoma, Verdana, Arial, Helvetica; color: black} TD {font-size: 8pt} TH "
            "{font-size: "
            "9pt} --> </STYLE><META content=\"0.1; URL=\"\" http-equiv=Refresh></head>"
            "<body><p>Host: localhost - 127.0.0.1</p>"
            "<table cellspacing=1 cellpadding=3 bgcolor=gray align=center width=95%>"
            "<TR bgcolor=#CCCCCC><TH>Channels OPC</TH><TH>Value</TH><TH>Time</TH><TH>MIN</TH><TH>MAX</TH>"
            "<TH>\xD8\xE0\xE1\xEB\xEE\xED SMS</TH><TH>\xCD\xEE\xEC\xE5\xF0 GSM</TH></TR>"
            "<TR bgcolor=#EEFFFF><TD "
            "bgcolor=#CCCCCC>Plant.T1</TD><TD>12</TD><TD>10:00:00:000</TD><TD>-100</TD>"
            "<TD>100</TD><TD>\xC0\xE2\xE0\xF0\xE8\xFF</TD><TD>+380501234567</TD></TR>"
            "</table><p>11.12.24 09:05:03<br>\xD8\xEB\xFE\xE7 OPC - GSM</p></body></html>";
        QCOMPARE(page, expected);
    }

    // Data rows alternate EEFFFF and FFFFEE starting with EEFFFF. A row with two sub-items is
    // padded with four empty cells. &, double quote, < and > are escaped in every cell, the
    // caption included.
    void rows_data()
    {
        QTest::addColumn<QList<StatusRow>>("rows");
        QTest::addColumn<QStringList>("expectedRows");
        QTest::newRow("three channels")
            << QList<StatusRow>{channelRow("A", "+1"), channelRow("B", "+2"), channelRow("C", "+3")}
            << QStringList{"<TR bgcolor=#EEFFFF><TD bgcolor=#CCCCCC>A</TD><TD>12</TD><TD>10:00:00:000</TD>"
                           "<TD>-100</TD><TD>100</TD><TD>Авария</TD><TD>+1</TD></TR>",
                           "<TR bgcolor=#FFFFEE><TD bgcolor=#CCCCCC>B</TD><TD>12</TD><TD>10:00:00:000</TD>"
                           "<TD>-100</TD><TD>100</TD><TD>Авария</TD><TD>+2</TD></TR>",
                           "<TR bgcolor=#EEFFFF><TD bgcolor=#CCCCCC>C</TD><TD>12</TD><TD>10:00:00:000</TD>"
                           "<TD>-100</TD><TD>100</TD><TD>Авария</TD><TD>+3</TD></TR>"};
        QTest::newRow("all items: four empty cells")
            << QList<StatusRow>{{"Plant.Flow", {"3,5", "12:00:01:002"}}}
            << QStringList{
                   "<TR bgcolor=#EEFFFF><TD bgcolor=#CCCCCC>Plant.Flow</TD><TD>3,5</TD><TD>12:00:01:002</TD>"
                   "<TD></TD><TD></TD><TD></TD><TD></TD></TR>"};
        QTest::newRow("empty list") << QList<StatusRow>{} << QStringList{};
        QTest::newRow("markup in texts is escaped")
            << QList<StatusRow>{{"<script>alert(1)</script>", {"a&b", "\"q\"", "<", ">", "", ""}}}
            << QStringList{
                   "<TR bgcolor=#EEFFFF><TD bgcolor=#CCCCCC>&lt;script&gt;alert(1)&lt;/script&gt;</TD>"
                   "<TD>a&amp;b</TD><TD>&quot;q&quot;</TD><TD>&lt;</TD><TD>&gt;</TD><TD></TD><TD></TD></TR>"};
    }
    void rows()
    {
        QFETCH(QList<StatusRow>, rows);
        QFETCH(QStringList, expectedRows);
        const QString page = fromCp1251(statuspage::render(rows, info()));
        const QString header = QStringLiteral("Номер GSM</TH></TR>");
        // Cuts the page from the end of the last header cell to </table>. If the header is
        // missing, indexOf gives -1 and from becomes 18, below the header length of 19, so the
        // check that follows fails.
        const qsizetype from = page.indexOf(header) + header.size();
        const qsizetype to = page.indexOf(QLatin1String("</table>"));
        QVERIFY(from >= header.size() && to >= from);
        QCOMPARE(page.mid(from, to - from), expectedRows.join(QString()));
        QVERIFY(!page.contains(QLatin1String("<script>")));
    }

    // Two-way SMS adds the acknowledgment state as a last column; without it the page is unchanged.
    void ackColumn()
    {
        // A row with all six sub-items; the acknowledgment text is set separately in ack.
        StatusRow row{"Plant.T1", {"150", "", "0", "100", "", "@duty"}};
        row.ack = QStringLiteral("подтверждено (+7916)");
        StatusPageInfo i = info();
        // With ackColumn off, the header has no acknowledgment column.
        QVERIFY(!fromCp1251(statuspage::render({row}, i)).contains(QStringLiteral("Подтверждение")));
        i.ackColumn = true;
        const QString page = fromCp1251(statuspage::render({row}, i));
        // The extra header follows the number header, and the ack text follows the number cell in
        // the row.
        QVERIFY(page.contains(QStringLiteral("<TH>Номер GSM</TH><TH>Подтверждение</TH></TR>")));
        QVERIFY(page.contains(QStringLiteral("<TD>@duty</TD><TD>подтверждено (+7916)</TD></TR>")));
    }

    // Milliseconds are shown as seconds without trailing zeros: 1500 gives "1.5", 2000 gives "2",
    // 50 gives "0.05". The separator is used exactly as passed.
    void refreshText_data()
    {
        QTest::addColumn<int>("ms");
        QTest::addColumn<QChar>("separator");
        QTest::addColumn<QString>("text");
        QTest::newRow("100 ms") << 100 << QChar(u'.') << "0.1";
        QTest::newRow("2000 ms") << 2000 << QChar(u'.') << "2";
        QTest::newRow("1000 ms") << 1000 << QChar(u'.') << "1";
        QTest::newRow("1500 ms") << 1500 << QChar(u'.') << "1.5";
        QTest::newRow("1234 ms") << 1234 << QChar(u'.') << "1.234";
        QTest::newRow("50 ms") << 50 << QChar(u'.') << "0.05";
        QTest::newRow("comma") << 100 << QChar(u',') << "0,1";
    }
    void refreshText()
    {
        QFETCH(int, ms);
        QFETCH(QChar, separator);
        QFETCH(QString, text);
        QCOMPARE(statuspage::refreshText(ms, separator), text);
        StatusPageInfo i = info(ms);
        i.decimalSeparator = separator;
        // render writes the same text into the META refresh tag, using the separator taken from
        // the info.
        const QByteArray page = statuspage::render({}, i);
        QVERIFY(page.contains("<META content=\"" + text.toLatin1() + "; URL=\"\" http-equiv=Refresh>"));
    }

    // Request means an upper-case method word followed by a blank; "OPTIONS " is the longest at 8
    // bytes. TooShort means the bytes so far could still grow into that: nothing, a partial word,
    // or a whole word with no blank yet. Anything else is Other, such as a frame, lower case, a
    // line end after the word, or a non-letter inside it.
    void requestStart_data()
    {
        using statuspage::RequestStart;
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("start");
        QTest::newRow("GET") << QByteArray("GET / HTTP/1.1\r\n") << int(RequestStart::Request);
        QTest::newRow("HEAD") << QByteArray("HEAD /x HTTP/1.0\r\n") << int(RequestStart::Request);
        QTest::newRow("OPTIONS, the longest word") << QByteArray("OPTIONS ") << int(RequestStart::Request);
        QTest::newRow("nothing yet") << QByteArray() << int(RequestStart::TooShort);
        QTest::newRow("part of a word") << QByteArray("GE") << int(RequestStart::TooShort);
        QTest::newRow("word without its blank") << QByteArray("DELETE") << int(RequestStart::TooShort);
        QTest::newRow("a frame") << channelframe::encode(3, 5, 1000) << int(RequestStart::Other);
        QTest::newRow("line noise") << QByteArray("hello\r\n") << int(RequestStart::Other);
        QTest::newRow("lower case") << QByteArray("get / HTTP/1.0") << int(RequestStart::Other);
        QTest::newRow("word and line end") << QByteArray("GET\r\n") << int(RequestStart::Other);
        QTest::newRow("word, then a frame") << QByteArray("GE@") << int(RequestStart::Other);
    }
    void requestStart()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, start);
        // The enum is compared as int, the type the data table stores.
        QCOMPARE(int(statuspage::requestStart(bytes)), start);
    }

    void dateAndTime()
    {
        // The date is day, month and two-digit year, all zero-padded and joined by dots.
        QCOMPARE(statuspage::dateText(QDate(2024, 3, 7)), QStringLiteral("07.03.24"));
        // The time is zero-padded hours, minutes and seconds, joined by whatever separator is
        // passed.
        QCOMPARE(statuspage::timeText(QTime(9, 5, 3), QStringLiteral(":")), QStringLiteral("09:05:03"));
        QCOMPARE(statuspage::timeText(QTime(23, 59, 0), QStringLiteral(".")), QStringLiteral("23.59.00"));
    }

    // Characters outside windows-1251 become '?'. A character outside the BMP is a surrogate pair
    // in the QString, yet it gives one '?', as "x?y" shows.
    void codePage_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("Latin") << "Plant.T1" << QByteArray("Plant.T1");
        QTest::newRow("Cyrillic") << "Ёж" << QByteArray("\xA8\xE6");
        QTest::newRow("euro sign") << "€" << QByteArray("\x88");
        QTest::newRow("CJK") << "a中b" << QByteArray("a?b");
        QTest::newRow("outside the BMP") << "x\U0001F600y" << QByteArray("x?y");
    }
    void codePage()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(regional::toCp1251(text), bytes);
    }
};

QTEST_GUILESS_MAIN(TestStatusPage)
#include "tst_statuspage.moc"
