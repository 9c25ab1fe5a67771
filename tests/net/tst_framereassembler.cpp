/*
 * Feeds byte streams to FrameReassembler in chosen splits and checks which frames come out, in
 * what order, and how many frames are counted as dropped or bytes as skipped. Each data row gives
 * the reads, the expected frame indexes and the expected drop count. reassemble() replays a row
 * against one reassembler; the other two tests pin decoded field values and behaviour under
 * one-byte feeds.
 */
#include "net/framereassembler.h"

#include <QTest>

namespace {

QByteArray frame(int index, int value = 1)
{
    return channelframe::encode(channelframe::valueReport, quint16(index), value);
}

QByteArray damaged(int index)
{
    QByteArray b = frame(index);
    // Flips bits in byte 12 so the frame fails the reassembler's check; each damaged frame in a
    // row adds one to the expected drop count.
    b[12] = char(b[12] ^ 0x55);
    return b;
}

} // namespace

class TestFrameReassembler : public QObject
{
    Q_OBJECT

private slots:
    void reassemble_data()
    {
        QTest::addColumn<QList<QByteArray>>("reads");
        QTest::addColumn<QList<int>>("indexes");
        QTest::addColumn<int>("dropped");

        const QByteArray f1 = frame(1), f2 = frame(2), f3 = frame(300, -1);
        QByteArray longGarbage(100 * 1024, 'x');
        // Puts an '@' every 97 bytes, so the garbage holds start marks that the reassembler has to
        // try and reject while it scans past 64 KiB.
        for (qsizetype i = 0; i < longGarbage.size(); i += 97)
            longGarbage[i] = '@';

        QTest::newRow("one frame") << QList<QByteArray>{f1} << QList<int>{1} << 0;
        QTest::newRow("two frames in one read") << QList<QByteArray>{f1 + f2} << QList<int>{1, 2} << 0;
        QTest::newRow("one frame in two reads")
            << QList<QByteArray>{f1.first(7), f1.sliced(7)} << QList<int>{1} << 0;
        // The first read ends one byte short of the second frame, so that byte arrives only with
        // the next read and must be joined to the held part before f2 and f3 come out.
        QTest::newRow("split before the line end")
            << QList<QByteArray>{f1 + f2.first(14), f2.sliced(14) + f3} << QList<int>{1, 2, 300} << 0;
        QTest::newRow("garbage before a frame") << QList<QByteArray>{"GET / HTTP" + f1} << QList<int>{1} << 1;
        QTest::newRow("start marks in garbage")
            << QList<QByteArray>{"@@x@*\n" + f1 + f2} << QList<int>{1, 2} << 1;
        QTest::newRow("wrong checksum between frames")
            << QList<QByteArray>{f1 + damaged(9) + f2} << QList<int>{1, 2} << 1;
        QTest::newRow("two damaged frames")
            << QList<QByteArray>{damaged(8) + damaged(9) + f2} << QList<int>{2} << 2;
        QTest::newRow("wrong mark") << QList<QByteArray>{QByteArray(f1).replace(13, 1, "+") + f2}
                                    << QList<int>{2} << 1;
        QTest::newRow("command 4") << QList<QByteArray>{channelframe::encode(4, 5, 5) + f2} << QList<int>{2}
                                   << 1;
        QTest::newRow("frame missing a byte")
            << QList<QByteArray>{f1.first(10) + f1.sliced(11), f2} << QList<int>{2} << 1;
        // Expected drops are one per started 15-byte stretch of garbage: (102400 + 14) / 15 = 6827
        // for the 100 KiB buffer, whether it arrives in one read or in two.
        QTest::newRow("garbage past 64 KiB in one read")
            << QList<QByteArray>{longGarbage + f3} << QList<int>{300} << int((longGarbage.size() + 14) / 15);
        QTest::newRow("garbage past 64 KiB over reads")
            << QList<QByteArray>{longGarbage.first(40000), longGarbage.sliced(40000), f1.first(3),
                                 f1.sliced(3)}
            << QList<int>{1} << int((longGarbage.size() + 14) / 15);
    }
    void reassemble()
    {
        QFETCH(QList<QByteArray>, reads);
        QFETCH(QList<int>, indexes);
        QFETCH(int, dropped);

        FrameReassembler r;
        QList<channelframe::Frame> frames;
        for (const QByteArray& read : reads) {
            r.feed(read, frames);
            // After every read fewer than frameSize bytes may stay buffered, so a long run of
            // garbage never piles up in memory.
            QVERIFY(r.buffered() < channelframe::frameSize);
        }
        QList<int> got;
        for (const auto& f : frames)
            got.append(f.index);
        QCOMPARE(got, indexes);
        // accepted() must equal the number of frames handed out, so no frame is counted without
        // being appended and none is appended twice.
        QCOMPARE(r.accepted(), quint64(indexes.size()));
        QCOMPARE(r.dropped(), quint64(dropped));
    }

    void valueOfRow300()
    {
        FrameReassembler r;
        QList<channelframe::Frame> frames;
        // A fixed byte sequence that the checks below require to decode as index 300 and value -1,
        // so the field layout is pinned without going through encode().
        r.feed(QByteArray::fromHex("40 02 03 00 2C 01 01 00 FF FF FF FF 2D 2A 0A"), frames);
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames[0].index, quint16(300));
        QCOMPARE(frames[0].value, qint32(-1));
    }

    void byteByByte()
    {
        const QByteArray stream = frame(1) + "noise" + frame(2, -7) + frame(3);
        FrameReassembler r;
        QList<channelframe::Frame> frames;
        for (char c : stream)
            r.feed(QByteArrayView(&c, 1), frames);
        QCOMPARE(frames.size(), 3);
        QCOMPARE(frames[1].value, qint32(-7));
        // Only the five bytes of "noise" between frames count as skipped; frames spread over
        // single-byte feeds add nothing.
        QCOMPARE(r.skippedBytes(), quint64(5));
    }
};

QTEST_GUILESS_MAIN(TestFrameReassembler)
#include "tst_framereassembler.moc"
