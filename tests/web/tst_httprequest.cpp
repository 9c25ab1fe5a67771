// The HTTP request codec: whole, partial and refused requests, with the bounds it keeps.
#include "web/httprequest.h"

#include <QTest>

// Data-driven checks of ParseHttpRequest and FormValue. Each parse row is one input buffer and the
// outcome of one call on it; each form row is one body, one key and the decoded value expected.
class TestHttpRequest : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void fields();
    void formValue_data();
    void formValue();
};

void TestHttpRequest::parse_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("result"); // 0 incomplete, 1 complete, 2 failed
    // The HTTP code the parser picks for a refusal; complete and incomplete rows expect 0.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    // 16 KiB of one letter, so with the request line and the field name added the head is over 16
    // KiB.
    const QByteArray big(16 * 1024, 'a');
    // The query is split off the target, so the path is /state without ?x=1.
    QTest::newRow("get") << QByteArray("GET /state?x=1 HTTP/1.1\r\nHost: a\r\n\r\n") << 1 << 0
                         << QByteArray("/state") << QByteArray();
    QTest::newRow("http/1.0") << QByteArray("GET / HTTP/1.0\r\n\r\n") << 1 << 0 << QByteArray("/")
                              << QByteArray();
    // An empty line before the request line is skipped rather than refused.
    QTest::newRow("leading blank line")
        << QByteArray("\r\nGET / HTTP/1.1\r\n\r\n") << 1 << 0 << QByteArray("/") << QByteArray();
    // Content-Length 3 takes only abc as the body; EXTRA is left unconsumed, which parse() checks
    // through consumed.
    QTest::newRow("post with body") << QByteArray("POST /login HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcEXTRA")
                                    << 1 << 0 << QByteArray("/login") << QByteArray("abc");
    // No blank line ends the head yet, so more bytes are awaited: result 0 and status 0.
    QTest::newRow("head only") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n") << 0 << 0 << QByteArray()
                               << QByteArray();
    // The head is complete but only 2 of the 5 body bytes are present, so the request is still
    // incomplete.
    QTest::newRow("body missing") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab") << 0 << 0
                                  << QByteArray() << QByteArray();
    QTest::newRow("header over 16 KiB")
        << QByteArray("GET / HTTP/1.1\r\nX: " + big + "\r\n\r\n") << 2 << 431 << QByteArray() << QByteArray();
    // Even before the head's end arrives, a buffer past the bound is refused with 431 instead of
    // waiting.
    QTest::newRow("16 KiB and no end yet")
        << QByteArray("GET / HTTP/1.1\r\nX: " + big) << 2 << 431 << QByteArray() << QByteArray();
    // 100000 is refused from the field alone with 413, before any body byte arrives.
    QTest::newRow("body too large") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n") << 2
                                    << 413 << QByteArray() << QByteArray();
    QTest::newRow("negative length") << QByteArray("POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n") << 2
                                     << 400 << QByteArray() << QByteArray();
    // Each field alone would parse; two of them are refused together.
    QTest::newRow("two lengths") << QByteArray(
                                        "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
                                 << 2 << 400 << QByteArray() << QByteArray();
    // A transfer coding is refused with 501 rather than read.
    QTest::newRow("chunked") << QByteArray("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") << 2
                             << 501 << QByteArray() << QByteArray();
    // A lone LF is not taken as a line end; it gets 400.
    QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.1\nHost: a\r\n\r\n") << 2 << 400 << QByteArray()
                             << QByteArray();
    QTest::newRow("absolute target") << QByteArray("GET http://x/ HTTP/1.1\r\n\r\n") << 2 << 400
                                     << QByteArray() << QByteArray();
    QTest::newRow("HTTP/2") << QByteArray("GET / HTTP/2.0\r\n\r\n") << 2 << 505 << QByteArray()
                            << QByteArray();
    QTest::newRow("no version") << QByteArray("GET /\r\n\r\n") << 2 << 400 << QByteArray() << QByteArray();
    QTest::newRow("field without name")
        << QByteArray("GET / HTTP/1.1\r\n: x\r\n\r\n") << 2 << 400 << QByteArray() << QByteArray();
    // A line starting with whitespace continues no field; it is refused.
    QTest::newRow("folded field") << QByteArray("GET / HTTP/1.1\r\nA: b\r\n  c\r\n\r\n") << 2 << 400
                                  << QByteArray() << QByteArray();
    QTest::newRow("control char in value")
        << QByteArray("GET / HTTP/1.1\r\nA: b\x01\r\n\r\n") << 2 << 400 << QByteArray() << QByteArray();
    // 101 copies of one short field: the head stays small, so the 431 comes from the count, not
    // the size.
    QByteArray many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i)
        many += "A: b\r\n";
    QTest::newRow("too many fields") << many + "\r\n" << 2 << 431 << QByteArray() << QByteArray();
}

void TestHttpRequest::parse()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, result);
    QFETCH(int, status);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    // One call per row; the parser reports how far it read in consumed.
    const HttpParse p = ParseHttpRequest(bytes);
    QCOMPARE(int(p.result), result);
    QCOMPARE(p.status, status);
    // Path, body and consumed are checked only for complete parses.
    if (result == 1) {
        QCOMPARE(p.request.path, path);
        QCOMPARE(p.request.body, body);
        // consumed must stop right after the body: the post row leaves EXTRA, and every other
        // complete row leaves nothing.
        QCOMPARE(bytes.mid(p.consumed), bytes.endsWith("EXTRA") ? QByteArray("EXTRA") : QByteArray());
    }
}

void TestHttpRequest::fields()
{
    // Field names match without case: HOST is found as host.
    const HttpParse p =
        ParseHttpRequest("GET /ws HTTP/1.1\r\nHOST: gw:8765\r\nConnection: keep-alive, Upgrade\r\n"
                         "Upgrade: websocket\r\nCookie: a=1; gwsession=abc; b=2\r\n\r\n");
    QCOMPARE(int(p.result), int(HttpParse::Result::Complete));
    QCOMPARE(p.request.header("host"), QByteArray("gw:8765"));
    // headerHasToken finds upgrade in a comma list, ignoring case and the other token.
    QVERIFY(p.request.headerHasToken("connection", "upgrade"));
    QCOMPARE(p.request.cookie("gwsession"), QByteArray("abc"));
    // Cookie names match whole: gw does not find gwsession.
    QVERIFY(p.request.cookie("gw").isEmpty());
    QVERIFY(p.request.keepAlive());
    // HTTP/1.0 without a Connection field is not kept alive, and neither is 1.1 with Connection:
    // close.
    QVERIFY(!ParseHttpRequest("GET / HTTP/1.0\r\n\r\n").request.keepAlive());
    QVERIFY(!ParseHttpRequest("GET / HTTP/1.1\r\nConnection: close\r\n\r\n").request.keepAlive());
}

void TestHttpRequest::formValue_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("plain") << QByteArray("user=op&password=x") << QByteArray("password") << QByteArray("x");
    // %XX becomes a byte and + a space; %26 turns into an & inside the value rather than splitting
    // pairs.
    QTest::newRow("encoded") << QByteArray("user=%D0%B0+b%26") << QByteArray("user")
                             << QByteArray("\xD0\xB0 b&");
    QTest::newRow("absent") << QByteArray("user=op") << QByteArray("password") << QByteArray();
    // A key matches only a whole name, never a prefix of one.
    QTest::newRow("prefix is no match") << QByteArray("users=op") << QByteArray("user") << QByteArray();
}

void TestHttpRequest::formValue()
{
    QFETCH(QByteArray, form);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QCOMPARE(FormValue(form, key), value);
}

QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
