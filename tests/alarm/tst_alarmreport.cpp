#include "alarm/alarmreport.h"
#include "common/regional.h"
#include "modem/replyrules.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

// QTest::addColumn and QFETCH need SmsStatus registered as a metatype.
Q_DECLARE_METATYPE(SmsStatus)

class TestAlarmReport : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // A fixed date gives every record the predictable prefix "11.12.2024 ".
    const QDate m_today{2024, 12, 11};

    QString reportPath() const { return m_dir->filePath(QStringLiteral("отчет тревог.txt")); }
    QByteArray reportBytes() const
    {
        QFile f(reportPath());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    static SmsStatus stored() { return {SmsStatus::Kind::Stored, {}}; }
    // The value and the limits are passed as already formatted text, so "125,5" appears in the
    // record exactly as given.
    AlarmResult writeRecord(bool modemOn = true, const SmsStatus& sms = stored(),
                            const QString& tmpl = QStringLiteral("Отредактируй меня..."))
    {
        return WriteAlarmReport(m_dir->path(), QStringLiteral("Plant.T1"), QStringLiteral("125,5"),
                                QStringLiteral("14:03:27:123"), QStringLiteral("-100"), QStringLiteral("100"),
                                tmpl, QStringLiteral("+380xxxxxxxxx"), modemOn, sms, m_today);
    }
    // This keeps the empty element after the final CRLF, so N ended lines split into N + 1 items.
    QStringList reportLines() const
    {
        QStringDecoder decode("windows-1251");
        return QString(decode(reportBytes())).split(QStringLiteral("\r\n"));
    }
    static QByteArray cp1251(const QString& text) { return QStringEncoder("windows-1251")(text); }

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    void firstRecordCreatesEightLines()
    {
        // On success, r.path is the report file inside the folder passed in.
        const AlarmResult r = writeRecord();
        QVERIFY2(r.ok, qPrintable(r.reason));
        QCOMPARE(r.path, reportPath());
        const QByteArray expected = cp1251(QStringLiteral("11.12.2024 14:03:27:123\r\n"
                                                          "Отредактируй меня...\r\n"
                                                          "канал: Plant.T1\r\n"
                                                          "значение: 125,5\r\n"
                                                          "пределы: -100 100\r\n"
                                                          "Модем: вкл\r\n"
                                                          "Статус отправки +380xxxxxxxxx: да\r\n"
                                                          "\r\n"));
        QCOMPARE(reportBytes(), expected);
        // Eight CRLFs: the eighth is the empty line that separates records.
        QCOMPARE(reportBytes().count("\r\n"), 8);
        QVERIFY(!reportBytes().startsWith("\xEF\xBB\xBF"));
        // Code page 1251, one byte per letter: "к" is 0xEA.
        QVERIFY(reportBytes().contains("\xEA\xE0\xED\xE0\xEB: "));
    }

    void lines6And7FollowModemAndQueue_data()
    {
        QTest::addColumn<bool>("modemOn");
        QTest::addColumn<SmsStatus>("sms");
        QTest::addColumn<QString>("line6");
        QTest::addColumn<QString>("line7");
        QTest::newRow("modem on, stored") << true << stored() << QStringLiteral("Модем: вкл")
                                          << QStringLiteral("Статус отправки +380xxxxxxxxx: да");
        // A default SmsStatus gives a plain "нет", the same text whether the row was unchecked or
        // the modem was off.
        QTest::newRow("modem on, row unchecked") << true << SmsStatus{} << QStringLiteral("Модем: вкл")
                                                 << QStringLiteral("Статус отправки +380xxxxxxxxx: нет");
        QTest::newRow("modem off") << false << SmsStatus{} << QStringLiteral("Модем: выкл")
                                   << QStringLiteral("Статус отправки +380xxxxxxxxx: нет");
        QTest::newRow("kept in memory only")
            << true << SmsStatus{SmsStatus::Kind::NotStored, {}} << QStringLiteral("Модем: вкл")
            << QStringLiteral("Статус отправки +380xxxxxxxxx: не сохранено");
        // A refused status puts its reason in brackets after "нет".
        QTest::newRow("number refused")
            << true << SmsStatus::refused(QStringLiteral("номер не принят")) << QStringLiteral("Модем: вкл")
            << QStringLiteral("Статус отправки +380xxxxxxxxx: нет (номер не принят)");
    }
    void lines6And7FollowModemAndQueue()
    {
        QFETCH(bool, modemOn);
        QFETCH(SmsStatus, sms);
        QFETCH(QString, line6);
        QFETCH(QString, line7);
        QVERIFY(writeRecord(modemOn, sms).ok);
        const QStringList lines = reportLines();
        QCOMPARE(lines.at(5), line6);
        QCOMPARE(lines.at(6), line7);
    }

    void existingLinesAreLeftAsTheyAre_data()
    {
        QTest::addColumn<QByteArray>("existing");
        QTest::addColumn<QByteArray>("separator");
        // A file that already ends in LF or CR gets no separator; only content with no line end at
        // all gets CRLF before the new record.
        QTest::newRow("LF line ends") << QByteArray("old one\nold two\n") << QByteArray();
        QTest::newRow("CR line end") << QByteArray("old one\r") << QByteArray();
        QTest::newRow("no line end at the end") << QByteArray("old one\r\nold two") << QByteArray("\r\n");
    }
    void existingLinesAreLeftAsTheyAre()
    {
        QFETCH(QByteArray, existing);
        QFETCH(QByteArray, separator);
        {
            QFile f(reportPath());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(existing);
        }
        QVERIFY(writeRecord().ok);
        const QByteArray record = AlarmReportRecord(
            QStringLiteral("Plant.T1"), QStringLiteral("125,5"), QStringLiteral("14:03:27:123"),
            QStringLiteral("-100"), QStringLiteral("100"), QStringLiteral("Отредактируй меня..."),
            QStringLiteral("+380xxxxxxxxx"), true, stored(), m_today);
        // The comparison is byte-exact: the old bytes are untouched, and the appended part equals
        // what AlarmReportRecord builds for the same inputs.
        QCOMPARE(reportBytes(), existing + separator + record);
    }

    void recordsFollowInCallOrder()
    {
        QVERIFY(writeRecord(true, stored(), QStringLiteral("first")).ok);
        QVERIFY(writeRecord(true, stored(), QString()).ok);
        const QStringList lines = reportLines();
        QCOMPARE(lines.size(), 17); // 16 lines, each ended
        QCOMPARE(lines.at(1), QStringLiteral("first"));
        QCOMPARE(lines.at(9), QString()); // empty template: an empty line 2
        QCOMPARE(lines.at(15), QString());
    }

    // What code page 1251 cannot hold becomes "?", never Ctrl-Z, which would end an SMS early.
    void codePage1251_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("cyrillic") << QStringLiteral("Привет, Ёж")
                                  << QByteArray("\xCF\xF0\xE8\xE2\xE5\xF2, \xA8\xE6");
        QTest::newRow("latin") << QStringLiteral("Boiler T1 > 100") << QByteArray("Boiler T1 > 100");
        QTest::newRow("euro and numero") << QStringLiteral("5 € №1")
                                         << QByteArray("5 \x88 \xB9"
                                                       "1");
        QTest::newRow("chinese") << QStringLiteral("a中b") << QByteArray("a?b");
        // A surrogate pair is one character, so it becomes a single '?', not two.
        QTest::newRow("emoji, one surrogate pair") << QStringLiteral("x😀y") << QByteArray("x?y");
        QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << QByteArray("?");
        QTest::newRow("empty") << QString() << QByteArray();
    }
    void codePage1251()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(regional::toCp1251(text), bytes);
        // The report encoder and the modem text encoder must agree byte for byte. The record must
        // also carry the template as a whole line between two CRLFs.
        QCOMPARE(EncodeModemText(text), bytes);
        const QByteArray record = AlarmReportRecord(
            QStringLiteral("Plant.T1"), QStringLiteral("1"), QStringLiteral("14:03:27:123"),
            QStringLiteral("-1"), QStringLiteral("1"), text, QStringLiteral("+7"), true, stored(), m_today);
        QVERIFY2(record.contains("\r\n" + bytes + "\r\n"), record.toHex(' ').constData());
    }

    void everyCharacterOfCodePage1251GoesToItsByte()
    {
        QStringDecoder decode("windows-1251");
        // Round trip: each byte from 1 to 255 is decoded as 1251 and encoded back, and must give
        // the same byte.
        for (int b = 1; b < 256; ++b) {
            if (b == 0x98) continue; // no character there
            const QByteArray byte(1, char(b));
            QCOMPARE(regional::toCp1251(QString(decode(byte))), byte);
        }
    }

    void noteOfAChannelBackInside()
    {
        QCOMPARE(
            AlarmBackInsideNote(QStringLiteral("Tank.Flow"), QStringLiteral("-120"),
                                QStringLiteral("21:29:49:123"), QStringLiteral("-100"), QStringLiteral("100"),
                                QStringLiteral("20")),
            QStringLiteral("канал Tank.Flow: значение -120 (21:29:49:123) вышло за пределы -100 100 во время "
                           "антидребезга и вернулось в пределы (20), SMS не отправлено"));
    }

    // The audit file beside the report: appended to, one line per entry, in code page 1251.
    void auditLinesAreAppended()
    {
        const QDateTime now(m_today, QTime(10, 5, 7));
        // The CRLF inside the first entry must become two spaces ("ACK  1234"), so one entry stays
        // one line.
        QVERIFY(WriteAckAudit(m_dir->path(), QStringLiteral("входящее от +7916: ACK\r\n1234"), now).ok);
        QVERIFY(WriteAckAudit(m_dir->path(), QStringLiteral("подтверждено: канал T1, +7916"), now).ok);
        QFile f(m_dir->filePath(QString::fromUtf16(AckAuditFileName)));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QStringDecoder("windows-1251").decode(f.readAll());
        const QStringList lines = text.split(QStringLiteral("\r\n"));
        // Two ended lines plus the empty piece after the last CRLF make three.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].endsWith(QStringLiteral("входящее от +7916: ACK  1234")));
        QVERIFY(lines[1].endsWith(QStringLiteral("подтверждено: канал T1, +7916")));
        // Each audit line starts with the time of the entry, here 10:05:07.
        QVERIFY(lines[1].contains(QStringLiteral("10:05:07")));
        // Writing the audit must not create the alarm report beside it.
        QVERIFY(!QFile::exists(m_dir->filePath(QString::fromUtf16(AlarmReportFileName))));
    }

    void unwritableReportGivesTheReason()
    {
        // A folder with the report's name makes opening the file fail, and the reason must name
        // the file.
        QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("отчет тревог.txt"))); // a folder in its place
        const AlarmResult r = writeRecord();
        QVERIFY(!r.ok);
        QVERIFY(r.reason.contains(QStringLiteral("отчет тревог.txt")));
    }
};

QTEST_GUILESS_MAIN(TestAlarmReport)
#include "tst_alarmreport.moc"
