/*
 * Exercises the channel-list file: `serialize` and `write` turn a ChannelListState into text with
 * one record per line, and `read` classifies a file as Ok, Missing, Empty or Damaged. From a
 * damaged file `read` keeps the whole rows it reaches and reports how many rows were kept and
 * lost, and `moveAside` renames a bad file with a timestamp. `init` gives every slot a fresh
 * temporary folder, and `writeRaw` puts arbitrary bytes at the file's path so each case starts
 * from known content.
 */
#include "settings/channelfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The second row holds a tab, a backslash, 300 Cyrillic characters, LF and CR LF line breaks, an
// emoji and a control character. All of these have to be escaped to keep one record per line and
// must come back unchanged.
ChannelListState sampleState()
{
    ChannelListState s;
    s.height = 141;
    s.gridLines = true;
    s.checkBoxes = true;
    s.rowSelect = true;
    s.columns = {{QStringLiteral("Канал"), 150, -1},     {QStringLiteral("Значение"), 65, -1},
                 {QStringLiteral("Время"), 75, -1},      {QStringLiteral("MIN аварии"), 75, -1},
                 {QStringLiteral("MAX аварии"), 75, -1}, {QStringLiteral("Шаблон SMS"), 125, 0},
                 {QStringLiteral("Запись"), 80, 1},      {QStringLiteral("Номер GSM"), 212, -1}};
    s.rows = {
        {QStringLiteral("Plant.T1"),
         {QStringLiteral("125,5"), QStringLiteral("14:03:27:123"), QStringLiteral("-100"),
          QStringLiteral("100"), QStringLiteral("Отредактируй меня..."), QStringLiteral("-"),
          QStringLiteral("+380xxxxxxxxx")},
         -1},
        {QStringLiteral("Plant.Tab\tand\\slash"),
         {QStringLiteral("0"), QStringLiteral("-"), QStringLiteral("-5"), QStringLiteral("5"),
          QString(300, QChar(u'Ж')), QStringLiteral("line one\nline two\r\nend"),
          QStringLiteral("+7 😀 \u0001")},
         3},
    };
    return s;
}

} // namespace

class TestChannelFile : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path() const { return m_dir->filePath(QStringLiteral("channels.ini")); }
    void writeRaw(const QByteArray& bytes)
    {
        QFile f(path());
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
    }

private slots:
    // Runs before each test slot, so no slot sees another's files.
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void roundTripKeepsEverything()
    {
        const ChannelListState written = sampleState();
        QString error;
        QVERIFY2(channelfile::write(path(), written, &error), qPrintable(error));
        ChannelListState read;
        const ChannelFileResult r = channelfile::read(path(), read);
        QCOMPARE(r.status, ChannelFileResult::Ok);
        QCOMPARE(read, written);
        // The length check shows long fields are not cut.
        QCOMPARE(read.rows.at(1).subItems.at(4).size(), 300);
        // Exactly one file remains, so `write` leaves no temporary or hidden file behind.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList(QStringLiteral("channels.ini")));
    }

    void everyRecordIsOneLine()
    {
        const QByteArray bytes = channelfile::serialize(sampleState());
        // The header, two settings records (one of them the height), eight columns, two rows and
        // the end record make 14 lines. That count holds only if the newlines inside the second
        // row were escaped.
        QCOMPARE(bytes.count('\n'), 1 + 1 + 1 + 8 + 2 + 1);
        QVERIFY(bytes.startsWith("OPC-GSM channel list\t1\n"));
        QVERIFY(bytes.endsWith("end\t2\n"));
    }

    void emptyListRoundTrips()
    {
        ChannelListState empty;
        QVERIFY(channelfile::write(path(), empty));
        // Reading into an already filled state has to replace it completely.
        ChannelListState read = sampleState();
        QCOMPARE(channelfile::read(path(), read).status, ChannelFileResult::Ok);
        QCOMPARE(read, empty);
    }

    void readClassifiesFiles_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("status");
        const QByteArray good = channelfile::serialize(sampleState());
        QTest::newRow("missing") << false << QByteArray() << int(ChannelFileResult::Missing);
        QTest::newRow("empty") << true << QByteArray() << int(ChannelFileResult::Empty);
        QTest::newRow("blank lines") << true << QByteArray("\n\r\n  \n") << int(ChannelFileResult::Empty);
        QTest::newRow("end record without its line end")
            << true << good.chopped(1) << int(ChannelFileResult::Ok);
        QTest::newRow("CR LF line ends")
            << true << QByteArray(good).replace("\n", "\r\n") << int(ChannelFileResult::Ok);
        QTest::newRow("binary stream") << true
                                       << QByteArray("TPF0\x0b"
                                                     "TListView\x05"
                                                     "chann")
                                       << int(ChannelFileResult::Damaged);
        QTest::newRow("cut short") << true << good.left(good.size() / 2) << int(ChannelFileResult::Damaged);
        // The end record carries the row count, so a count of 3 over two rows marks the file as
        // damaged.
        QTest::newRow("row lost") << true << QByteArray(good).replace("end\t2", "end\t3")
                                  << int(ChannelFileResult::Damaged);
        QTest::newRow("newer version")
            << true << QByteArray(good).replace("list\t1", "list\t2") << int(ChannelFileResult::Damaged);
        QTest::newRow("bad number") << true << QByteArray(good).replace("height\t141", "height\tabc")
                                    << int(ChannelFileResult::Damaged);
        QTest::newRow("bad escape") << true << QByteArray(good).replace("Plant.T1", "Plant\\q")
                                    << int(ChannelFileResult::Damaged);
        QTest::newRow("text after end") << true << good + "row\t-1\tx\n" << int(ChannelFileResult::Damaged);
    }
    void readClassifiesFiles()
    {
        QFETCH(bool, exists);
        QFETCH(QByteArray, bytes);
        QFETCH(int, status);
        if (exists) writeRaw(bytes);
        ChannelListState state;
        // The height 7 is a marker: a failed read that recovered nothing must leave the caller's
        // state untouched.
        state.height = 7;
        const ChannelFileResult r = channelfile::read(path(), state);
        QCOMPARE(int(r.status), status);
        if (r.status == ChannelFileResult::Damaged) QVERIFY(!r.reason.isEmpty());
        if (r.status != ChannelFileResult::Ok && !r.recovered) QCOMPARE(state.height, 7);
    }

    void damagedFileKeepsItsWholeRows_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("recovered");
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("lost");
        QTest::addColumn<bool>("exact");
        ChannelListState three = sampleState();
        three.rows.append({QStringLiteral("Plant.P3"), {QStringLiteral("Давление")}, -1});
        const QByteArray good = channelfile::serialize(three);
        const qsizetype row3 = good.indexOf("row\t-1\tPlant.P3");
        const qsizetype end = good.indexOf("end\t3");
        // Ten bytes into "row\t-1\tPlant.P3" the third row is incomplete and dropped. Without the
        // end record the loss of 1 is counted but not exact.
        QTest::newRow("cut inside the third row") << good.left(row3 + 10) << true << 2 << 1 << false;
        // Each Cyrillic letter takes two bytes in UTF-8, so three bytes in splits the second
        // letter and the whole row is dropped.
        QTest::newRow("cut inside a character of the third row")
            << good.left(good.indexOf("Давление") + 3) << true << 2 << 1 << false;
        QTest::newRow("third row without its line end") << good.left(end - 1) << true << 2 << 1 << false;
        QTest::newRow("cut after the third row") << good.left(end) << true << 3 << 0 << false;
        // Four bytes past the end record's start leave "end\t" without its count, yet all three
        // rows are complete and kept.
        QTest::newRow("cut inside the end record") << good.left(end + 4) << true << 3 << 0 << false;
        QTest::newRow("cut inside the first row")
            << good.left(good.indexOf("row\t") + 2) << true << 0 << 1 << false;
        // A cut among the columns leaves nothing to recover, and the state keeps its marker
        // height.
        QTest::newRow("cut inside a column")
            << good.left(good.indexOf("column\t") + 9) << false << 0 << 0 << false;
        const QByteArray crlf = QByteArray(good).replace("\n", "\r\n");
        QTest::newRow("CR LF, cut inside the third row")
            << crlf.left(crlf.indexOf("row\t-1\tPlant.P3") + 10) << true << 2 << 1 << false;
        // The second row's index becomes "x". Reading stops at that bad row, so only the first row
        // is kept and the bad row and the one after it count as lost.
        QTest::newRow("a bad row in the middle")
            << QByteArray(good).replace("row\t3\t", "row\tx\t") << true << 1 << 2 << false;
        // Here the end record announces 5 over 3 read rows, so the loss of 2 is exact.
        QTest::newRow("fewer rows than announced")
            << QByteArray(good).replace("end\t3", "end\t5") << true << 3 << 2 << true;
    }
    void damagedFileKeepsItsWholeRows()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, recovered);
        QFETCH(int, rows);
        QFETCH(int, lost);
        QFETCH(bool, exact);
        writeRaw(bytes);
        ChannelListState state;
        state.height = 7;
        const ChannelFileResult r = channelfile::read(path(), state);
        QCOMPARE(r.status, ChannelFileResult::Damaged);
        QVERIFY(!r.reason.isEmpty());
        QCOMPARE(r.recovered, recovered);
        QCOMPARE(r.rowsRecovered, rows);
        QCOMPARE(r.rowsLost, lost);
        QCOMPARE(r.rowsLostExact, exact);
        if (!recovered) {
            QCOMPARE(state.height, 7);
            return;
        }
        const ChannelListState sample = sampleState();
        QCOMPARE(state.height, sample.height);
        QCOMPARE(state.columns, sample.columns);
        QCOMPARE(state.rows.size(), rows);
        for (int i = 0; i < rows; ++i)
            QCOMPARE(state.rows.at(i), sample.rows.value(i, state.rows.at(i)));
    }

    void damagedFileIsMovedAside()
    {
        writeRaw("TPF0 garbage");
        // A fixed time makes the name predictable; it is written as yyyyMMdd-HHmmss after
        // ".damaged-".
        const QDateTime now(QDate(2024, 12, 11), QTime(9, 5, 3));
        const QString first = channelfile::moveAside(path(), now);
        QCOMPARE(first, path() + QStringLiteral(".damaged-20241211-090503"));
        QVERIFY(!QFile::exists(path()));
        QFile kept(first);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("TPF0 garbage"));

        writeRaw("again");
        const QString second = channelfile::moveAside(path(), now);
        // A second move with the same time gets "-2" appended instead of overwriting the first
        // file.
        QCOMPARE(second, first + QStringLiteral("-2"));
        QVERIFY(QFile::exists(first));

        QString error;
        // With no file left at the path, the move returns an empty name and fills the error.
        QVERIFY(channelfile::moveAside(path(), now, &error).isEmpty());
        QVERIFY(!error.isEmpty());
    }

    void unwritableFolderReportsWhy()
    {
        QString error;
        // A missing subfolder makes `write` fail, and the error names the file.
        QVERIFY(!channelfile::write(m_dir->filePath(QStringLiteral("no/such/channels.ini")), sampleState(),
                                    &error));
        QVERIFY(error.contains(QStringLiteral("channels.ini")));
    }
};

QTEST_GUILESS_MAIN(TestChannelFile)
#include "tst_channelfile.moc"
