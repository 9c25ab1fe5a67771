/*
 * Table-driven checks of ParseAckReply, which reads a short free-text reply into a kind, a code
 * and a PIN, and of MaskAckPin, which rewrites such a text with its PIN hidden. Each _data slot
 * builds a table that its partner slot reads back by column name and type through QFETCH, once per
 * row, so a column added on one side must be added on the other.
 */
#include "modem/ackreply.h"

#include <QTest>

class TstAckReply : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("pin");
        // Kinds go into the table as int because the column is int; parse casts r.kind the same
        // way before comparing.
        const int unknown = int(AckReply::Kind::Unknown);
        const int ack = int(AckReply::Kind::Ack);
        const int status = int(AckReply::Kind::Status);
        // Accepted shapes, per these rows: a code of exactly four ASCII digits, optionally after
        // the word ACK in any case, with a PIN of four or five digits before everything or between
        // ACK and the code; blanks, a comma, a colon, a trailing dot and control characters around
        // the parts are ignored.
        QTest::newRow("code alone") << "1234" << ack << "1234"
                                    << "";
        QTest::newRow("ACK code") << "ACK 1234" << ack << "1234"
                                  << "";
        QTest::newRow("lower case, blanks around") << "  ack   0007 \r\n"
                                                   << ack << "0007"
                                                   << "";
        QTest::newRow("ACK: code.") << "ACK: 1234." << ack << "1234"
                                    << "";
        QTest::newRow("PIN code") << "98765 1234" << ack << "1234"
                                  << "98765";
        QTest::newRow("PIN ACK code") << "9876 ACK 1234" << ack << "1234"
                                      << "9876";
        QTest::newRow("ACK PIN code") << "ACK 9876,1234" << ack << "1234"
                                      << "9876";
        // STATUS carries no code, so the code column stays empty even when a PIN comes first.
        QTest::newRow("STATUS") << "status" << status << ""
                                << "";
        QTest::newRow("PIN STATUS") << "4321 STATUS" << status << ""
                                    << "4321";
        QTest::newRow("control characters")
            << QString::fromUtf16(u"\u0001ACK\u00071234\u001B") << ack << "1234"
            << "";
        // Every rejected row expects Unknown with both code and PIN empty, so a reply that fails
        // to parse yields no partial field.
        QTest::newRow("empty") << "" << unknown << ""
                               << "";
        QTest::newRow("five digits") << "12345" << unknown << ""
                                     << "";
        QTest::newRow("three digits") << "ACK 123" << unknown << ""
                                      << "";
        QTest::newRow("words around") << "ok 1234 thanks" << unknown << ""
                                      << "";
        QTest::newRow("short PIN") << "12 1234" << unknown << ""
                                   << "";
        QTest::newRow("two codes") << "1234 ACK 5678 9999" << unknown << ""
                                   << "";
        QTest::newRow("STATUS with words") << "please STATUS" << unknown << ""
                                           << "";
        QTest::newRow("non-ASCII digits") << QString::fromUtf16(u"\u0661\u0662\u0663\u0664") << unknown << ""
                                          << "";
        // 500 blanks in front of a code that alone would be accepted still give Unknown, so
        // over-long input is refused.
        QTest::newRow("very long") << QString(500, u' ') + "1234" << unknown << ""
                                   << "";
    }
    void parse()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        QFETCH(QString, code);
        QFETCH(QString, pin);
        const AckReply r = ParseAckReply(text);
        QCOMPARE(int(r.kind), kind);
        QCOMPARE(r.code, code);
        QCOMPARE(r.pin, pin);
    }

    // What goes to a file or a list never holds the PIN.
    void pinMasked_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        // The PIN becomes four asterisks whatever its length, 98765 included, while case,
        // separators and the code stay as written; when the PIN equals the code only the leading
        // copy is hidden, and text without a PIN comes back unchanged.
        QTest::newRow("PIN ACK code") << "4711 ACK 7563"
                                      << "**** ACK 7563";
        QTest::newRow("ACK PIN code") << "ack 98765,1234"
                                      << "ack ****,1234";
        QTest::newRow("PIN equal to the code") << "1234 1234"
                                               << "**** 1234";
        QTest::newRow("PIN STATUS") << "4321 STATUS"
                                    << "**** STATUS";
        QTest::newRow("no PIN") << "ACK 1234"
                                << "ACK 1234";
        QTest::newRow("not a reply") << "hello 4711"
                                     << "hello 4711";
    }
    void pinMasked()
    {
        QFETCH(QString, text);
        QFETCH(QString, masked);
        QCOMPARE(MaskAckPin(text), masked);
    }
};

QTEST_GUILESS_MAIN(TstAckReply)
#include "tst_ackreply.moc"
