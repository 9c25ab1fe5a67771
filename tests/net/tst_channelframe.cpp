/*
 * Checks the frame codec against fixed wire bytes. encode, body followed by appendLineEnd, and
 * appendEncoded must all produce the same 15 bytes, and decode must give back the index and value.
 * The check rows corrupt one byte at a time in a good frame and expect check to name the rule that
 * byte breaks. decode succeeds only for the Ok row.
 */
#include "net/channelframe.h"

#include <QTest>

#include <limits>

using channelframe::Check;

class TestChannelFrame : public QObject
{
    Q_OBJECT

private slots:
    void encode_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("value");
        QTest::addColumn<QByteArray>("wire");
        QTest::newRow("row 5, 1000") << 5 << 1000
                                     << QByteArray::fromHex("40 02 03 00 05 00 01 00 E8 03 00 00 EE 2A 0A");
        QTest::newRow("row 300, -1") << 300 << -1
                                     << QByteArray::fromHex("40 02 03 00 2C 01 01 00 FF FF FF FF 2D 2A 0A");
        QTest::newRow("row 0, 0") << 0 << 0
                                  << QByteArray::fromHex("40 02 03 00 00 00 01 00 00 00 00 00 00 2A 0A");
        // The largest 16-bit index and the lowest 32-bit value test the extremes of both fields.
        QTest::newRow("last row, lowest value")
            << 65535 << std::numeric_limits<qint32>::min()
            << QByteArray::fromHex("40 02 03 00 FF FF 01 00 00 00 00 80 80 2A 0A");
    }
    void encode()
    {
        QFETCH(int, index);
        QFETCH(int, value);
        QFETCH(QByteArray, wire);
        // Comparing hex strings makes a failure print readable bytes.
        QCOMPARE(channelframe::encode(channelframe::valueReport, quint16(index), value).toHex(' '),
                 wire.toHex(' '));
        // The body is the whole frame without its last byte, which is the line end that
        // appendLineEnd adds.
        QCOMPARE(channelframe::body(channelframe::valueReport, quint16(index), value), wire.first(14));
        QCOMPARE(channelframe::appendLineEnd(wire.first(14)), wire);
        QByteArray run = wire;
        // appendEncoded adds to what the buffer already holds instead of replacing it.
        channelframe::appendEncoded(run, channelframe::valueReport, quint16(index), value);
        QCOMPARE(run, wire + wire);
        const auto f = channelframe::decode(wire);
        QVERIFY(f);
        QCOMPARE(int(f->index), index);
        QCOMPARE(int(f->value), value);
    }

    void check_data()
    {
        const QByteArray good = channelframe::encode(3, 7, 123456);
        // Each corrupted row copies the good frame and overwrites one byte at the given offset.
        const auto with = [&](qsizetype at, char byte) {
            QByteArray b = good;
            b[at] = byte;
            return b;
        };
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Check>("expected");
        QTest::newRow("good") << good << Check::Ok;
        // Flipping the lowest bit of byte 12 must be caught as a checksum error.
        QTest::newRow("wrong checksum") << with(12, char(good[12] ^ 0x01)) << Check::Checksum;
        QTest::newRow("no start mark") << with(0, '#') << Check::StartMark;
        QTest::newRow("no end mark") << with(13, '+') << Check::EndMark;
        QTest::newRow("CR for LF") << with(14, '\r') << Check::LineEnd;
        QTest::newRow("fixed byte 1") << with(1, 0x12) << Check::FixedByte;
        QTest::newRow("fixed byte 3") << with(3, 0x01) << Check::FixedByte;
        QTest::newRow("fixed byte 6") << with(6, 0x00) << Check::FixedByte;
        QTest::newRow("fixed byte 7") << with(7, 0x01) << Check::FixedByte;
        // Command 3 passes, while command 4 in an otherwise well-formed frame is refused.
        QTest::newRow("command 4") << channelframe::encode(4, 7, 123456) << Check::Command;
        // A frame of 14 bytes or of 16 bytes fails on length.
        QTest::newRow("without line end") << good.first(14) << Check::Length;
        QTest::newRow("one byte more") << good + '\n' << Check::Length;
    }
    void check()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Check, expected);
        QCOMPARE(channelframe::check(bytes), expected);
        // decode must yield a frame exactly when check reports Ok.
        QCOMPARE(channelframe::decode(bytes).has_value(), expected == Check::Ok);
    }
};

QTEST_GUILESS_MAIN(TestChannelFrame)
#include "tst_channelframe.moc"
