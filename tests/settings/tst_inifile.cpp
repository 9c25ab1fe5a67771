/*
 * Qt Test cases for IniFile and ScramblePin. Before each case, init gives a fresh temporary
 * folder, and writeFile puts raw bytes into its "host.ini". Each case then builds an IniFile on
 * that path, reads or writes through it, and checks the values returned or the exact bytes that
 * flush leaves on disk. The cases cover how numbers and booleans are parsed, case-insensitive
 * names, keeping the file's own order and lines, text encodings, owner-only replacement of the
 * file, skipped unchanged saves, error reports and refusal to overwrite a file that cannot be
 * read.
 */
#include "settings/inifile.h"
#include "settings/scramble.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

class TestIniFile : public QObject
{
    Q_OBJECT

private:
    // Every call writes the same "host.ini" in the current temporary folder, truncating it, so a
    // second call replaces what the first wrote; readsSeeChangesOnDisk relies on that.
    QString writeFile(const QByteArray& bytes)
    {
        const QString path = m_dir->filePath(QStringLiteral("host.ini"));
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
        return path;
    }
    QByteArray fileBytes(const QString& path)
    {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }

    // Returns the permission bits, including setuid, setgid and sticky, or -1 when stat fails;
    // tests compare the result with octal 0600.
    static int modeOf(const QString& path)
    {
        struct stat st
        {
        };
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }

    // Replaced before every test function by init, so each case starts in an empty folder and the
    // previous folder goes with its QTemporaryDir.
    std::unique_ptr<QTemporaryDir> m_dir;

private slots:
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    // An expected 99 is the default that readInteger passes, so such rows mean the stored text was
    // rejected.
    void readInteger_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("expected");
        QTest::newRow("decimal") << QByteArray("42") << 42;
        QTest::newRow("negative") << QByteArray("-7") << -7;
        QTest::newRow("blanks around") << QByteArray("  12  ") << 12;
        QTest::newRow("hex lower") << QByteArray("0x10") << 16;
        QTest::newRow("hex upper") << QByteArray("0X1f") << 31;
        // Hex accepts up to 32 bits and reinterprets them as a signed int, so 0xFFFFFFFF comes
        // back as -1, while the 33-bit value on the next row is rejected.
        QTest::newRow("hex 32 bits") << QByteArray("0xFFFFFFFF") << -1;
        QTest::newRow("hex too long") << QByteArray("0x100000000") << 99;
        QTest::newRow("hex empty") << QByteArray("0x") << 99;
        QTest::newRow("hex signed") << QByteArray("0x-1") << 99;
        QTest::newRow("letters") << QByteArray("abc") << 99;
        QTest::newRow("trailing text") << QByteArray("12abc") << 99;
        QTest::newRow("real") << QByteArray("1.5") << 99;
        QTest::newRow("empty") << QByteArray("") << 99;
        // Decimal gets no such reinterpretation: 3000000000 exceeds 2147483647, so the default is
        // returned.
        QTest::newRow("out of range") << QByteArray("3000000000") << 99;
    }
    void readInteger()
    {
        QFETCH(QByteArray, stored);
        QFETCH(int, expected);
        IniFile ini(writeFile("[TCP]\nport=" + stored + "\n"));
        QCOMPARE(ini.readInteger(QStringLiteral("TCP"), QStringLiteral("port"), 99), expected);
    }

    // Any integer that readInteger accepts counts as true unless it is zero; text that is not a
    // number returns the default, whichever it is.
    void readBool_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("defaultValue");
        QTest::addColumn<bool>("expected");
        QTest::newRow("1") << QByteArray("1") << false << true;
        QTest::newRow("0") << QByteArray("0") << true << false;
        QTest::newRow("any non-zero") << QByteArray("-3") << false << true;
        QTest::newRow("hex non-zero") << QByteArray("0x2") << false << true;
        QTest::newRow("not a number, default on") << QByteArray("yes") << true << true;
        QTest::newRow("not a number, default off") << QByteArray("yes") << false << false;
    }
    void readBool()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, defaultValue);
        QFETCH(bool, expected);
        IniFile ini(writeFile("[GSM]\nen=" + stored + "\n"));
        QCOMPARE(ini.readBool(QStringLiteral("GSM"), QStringLiteral("en"), defaultValue), expected);
    }

    void missingFileAndKeyGiveDefaults()
    {
        IniFile ini(m_dir->filePath(QStringLiteral("none.ini")));
        QCOMPARE(ini.readString(QStringLiteral("TCP"), QStringLiteral("server"), QStringLiteral("localhost")),
                 QStringLiteral("localhost"));
        QCOMPARE(ini.readInteger(QStringLiteral("TCP"), QStringLiteral("port"), 8764), 8764);
        // A flush with nothing written succeeds without creating the file.
        QVERIFY(ini.flush()); // nothing written: no file
        QVERIFY(!QFile::exists(ini.path()));
    }

    // Section and key lookups ignore case, and a write replaces the value in place while keeping
    // the spelling already in the file ("Server", "Last").
    void namesAreCaseInsensitive()
    {
        IniFile ini(writeFile("[Server]\nLast=Sim.1\n"));
        QCOMPARE(ini.readString(QStringLiteral("SERVER"), QStringLiteral("last"), {}),
                 QStringLiteral("Sim.1"));
        ini.writeString(QStringLiteral("server"), QStringLiteral("LAST"), QStringLiteral("Sim.2"));
        QVERIFY(ini.flush());
        QCOMPARE(fileBytes(ini.path()), QByteArray("[Server]\nLast=Sim.2\n"));
    }

    // A new key goes after the last key of its section, before the blank line; an unknown section
    // is appended at the end; the comment and blank lines survive; keys lists names in file order,
    // with new ones last.
    void keysKeepFileOrderAndOtherLines()
    {
        IniFile ini(writeFile("; settings\n[GSM]\nport=COM1\npin=////\n\n[AVAR]\nlog=1\n"));
        ini.writeString(QStringLiteral("GSM"), QStringLiteral("time"), QStringLiteral("5"));
        ini.writeString(QStringLiteral("GSM"), QStringLiteral("port"), QStringLiteral("COM4"));
        ini.writeBool(QStringLiteral("CHN"), QStringLiteral("0"), true);
        QCOMPARE(ini.keys(QStringLiteral("gsm")),
                 QStringList({QStringLiteral("port"), QStringLiteral("pin"), QStringLiteral("time")}));
        QVERIFY(ini.flush());
        QCOMPARE(fileBytes(ini.path()),
                 QByteArray("; settings\n[GSM]\nport=COM4\npin=////\ntime=5\n\n[AVAR]\nlog=1\n[CHN]\n0=1\n"));
    }

    // After eraseSection, writing into that section rebuilds it at the end of the file, not at its
    // old place.
    void eraseSectionRemovesAllItsKeys()
    {
        IniFile ini(writeFile("[CHN]\n0=1\n1=0\n2=1\n[AVAR]\nlog=1\n"));
        ini.eraseSection(QStringLiteral("chn"));
        ini.writeBool(QStringLiteral("CHN"), QStringLiteral("0"), false);
        QVERIFY(ini.flush());
        QCOMPARE(fileBytes(ini.path()), QByteArray("[AVAR]\nlog=1\n[CHN]\n0=0\n"));
    }

    // Reads take the first of repeated keys and only the first of repeated sections, so w in the
    // second [B] is not found.
    void lookupsFollowDeletesAndRepeatedNames()
    {
        IniFile ini(writeFile("[A]\nx=1\nX=2\ny=3\n[b]\nz=4\n[B]\nz=5\nw=6\n[C]\nv=7\n"));
        QCOMPARE(ini.readInteger(QStringLiteral("a"), QStringLiteral("x"), 0), 1); // the first of equal keys
        QCOMPARE(ini.readInteger(QStringLiteral("B"), QStringLiteral("z"), 0), 4); // the first section
        QCOMPARE(ini.readInteger(QStringLiteral("B"), QStringLiteral("w"), 0), 0);
        // As the final bytes show, this removes both x and X, and eraseSection("b") below drops
        // both [b] and [B].
        ini.deleteKey(QStringLiteral("A"), QStringLiteral("x"));
        QCOMPARE(ini.readInteger(QStringLiteral("A"), QStringLiteral("y"), 0), 3);
        QCOMPARE(ini.readInteger(QStringLiteral("A"), QStringLiteral("x"), 0), 0);
        ini.eraseSection(QStringLiteral("b"));
        QCOMPARE(ini.readInteger(QStringLiteral("C"), QStringLiteral("v"), 0), 7);
        ini.writeInteger(QStringLiteral("A"), QStringLiteral("u"), 8);
        // Same key in other case: the value becomes 9 and is written once, as "u".
        ini.writeInteger(QStringLiteral("a"), QStringLiteral("U"), 9);
        QVERIFY(ini.flush());
        QCOMPARE(fileBytes(ini.path()), QByteArray("[A]\ny=3\nu=9\n[C]\nv=7\n"));
    }

    void textWithoutAFile()
    {
        // Parses text held in memory; CRLF line ends come back as LF from serialize.
        IniFile ini = IniFile::fromBytes("[GSM]\r\nport=COM3\r\n");
        QCOMPARE(ini.readString(QStringLiteral("gsm"), QStringLiteral("PORT"), {}), QStringLiteral("COM3"));
        QCOMPARE(ini.serialize(), QByteArray("[GSM]\nport=COM3\n"));
    }

    void stringsAreCutAt2047()
    {
        IniFile ini(m_dir->filePath(QStringLiteral("host.ini")));
        ini.writeString(QStringLiteral("SERVER"), QStringLiteral("last"), QString(3000, QChar('x')));
        QVERIFY(ini.flush());
        IniFile again(ini.path());
        // 3000 characters were written; 2047 come back after reloading from disk.
        QCOMPARE(again.readString(QStringLiteral("SERVER"), QStringLiteral("last"), {}).size(), 2047);
    }

    // Values with INI syntax characters, quotes or blanks at the ends must come back unchanged.
    void stringsRoundTrip_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("cyrillic") << QStringLiteral("сервер ОРС");
        QTest::newRow("blanks at the ends") << QStringLiteral("  padded ");
        QTest::newRow("own quotes") << QStringLiteral("\"quoted\"");
        QTest::newRow("equals and semicolon") << QStringLiteral("a=b;c");
        QTest::newRow("brackets") << QStringLiteral("[x]");
        QTest::newRow("empty") << QString();
        QTest::newRow("scrambled PIN") << ScramblePin(QStringLiteral("1234"));
    }
    void stringsRoundTrip()
    {
        QFETCH(QString, value);
        IniFile ini(m_dir->filePath(QStringLiteral("host.ini")));
        ini.writeString(QStringLiteral("GSM"), QStringLiteral("pin"), value);
        QVERIFY(ini.flush());
        IniFile again(ini.path());
        QCOMPARE(again.readString(QStringLiteral("GSM"), QStringLiteral("pin"), QStringLiteral("default")),
                 value.isNull() ? QStringLiteral("") : value);
    }

    void windowsFileInCodePage1251IsRead()
    {
        // The non-ASCII bytes must be read as code page 1251 text; the line ends are CRLF.
        IniFile ini(writeFile("[SERVER]\r\nlast=\xCF\xF0\xE8\xE1\xEE\xF0\r\n"));
        QCOMPARE(ini.readString(QStringLiteral("SERVER"), QStringLiteral("last"), {}),
                 QStringLiteral("Прибор"));
    }

    // The file starts at 0644 and must be 0600 after flush; the folder listing, hidden files
    // included, must hold only host.ini, so no temporary file is left.
    void fileIsOwnerOnlyAndReplacedAtomically()
    {
        const QString path = writeFile("[TCP]\nport=1\n");
        QFile::setPermissions(path,
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        IniFile ini(path);
        ini.writeInteger(QStringLiteral("TCP"), QStringLiteral("port"), 8764);
        QVERIFY(ini.flush());
        QCOMPARE(modeOf(path), 0600);
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList(QStringLiteral("host.ini")));

        IniFile fresh(m_dir->filePath(QStringLiteral("new.ini")));
        fresh.writeBool(QStringLiteral("GSM"), QStringLiteral("en"), true);
        QVERIFY(fresh.flush());
        QCOMPARE(modeOf(fresh.path()), 0600);
    }

    void flushSkipsUnchangedContent()
    {
        const QString path = writeFile("[TCP]\nport=8764\n");
        QFile::setPermissions(path,
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
        // Backdated by 100 seconds, so any rewrite would change the modification time.
        const QDateTime old = QDateTime::currentDateTime().addSecs(-100);
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
        }
        IniFile ini(path);
        // Writing the value already stored must leave the file untouched.
        ini.writeInteger(QStringLiteral("TCP"), QStringLiteral("port"), 8764);
        QVERIFY(ini.flush());
        QCOMPARE(QFileInfo(path).lastModified(), old);
        QCOMPARE(modeOf(path), 0600); // the mode is put right even when the content stays
        ini.writeInteger(QStringLiteral("TCP"), QStringLiteral("port"), 8765);
        QVERIFY(ini.flush());
        QCOMPARE(fileBytes(path), QByteArray("[TCP]\nport=8765\n"));
    }

    // The same IniFile returns the new value after the file changes on disk, without being
    // rebuilt.
    void readsSeeChangesOnDisk()
    {
        const QString path = writeFile("[TCP]\nport=1\n");
        IniFile ini(path);
        QCOMPARE(ini.readInteger(QStringLiteral("TCP"), QStringLiteral("port"), 0), 1);
        writeFile("[TCP]\nport=22222\n");
        QCOMPARE(ini.readInteger(QStringLiteral("TCP"), QStringLiteral("port"), 0), 22222);
    }

    void unwritableFileReportsWhy()
    {
        // The path runs through a regular file, so the folder cannot exist; flush must fail and
        // name the file.
        const QString notAFolder = writeFile("x");
        IniFile ini(notAFolder + QStringLiteral("/host.ini"));
        ini.writeBool(QStringLiteral("GSM"), QStringLiteral("en"), true);
        QString error;
        QVERIFY(!ini.flush(&error));
        QVERIFY(error.contains(QStringLiteral("host.ini")));
    }

    // Each character must be changed, the length kept, and scrambling twice must give the input
    // back, for both QString and QByteArray.
    void scramblePin_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::newRow("digits") << QStringLiteral("0123456789");
        QTest::newRow("default") << QString::fromLatin1(DefaultPin);
        QTest::newRow("letters") << QStringLiteral("Ab?z");
        QTest::newRow("cyrillic") << QStringLiteral("пин");
    }
    void scramblePin()
    {
        QFETCH(QString, pin);
        const QString stored = ScramblePin(pin);
        QCOMPARE(stored.size(), pin.size());
        for (qsizetype i = 0; i < pin.size(); ++i)
            QVERIFY(stored.at(i) != pin.at(i));
        QCOMPARE(ScramblePin(stored), pin);
        QCOMPARE(ScramblePin(ScramblePin(pin.toUtf8())), pin.toUtf8());
    }

    // Loads and saves a settings file this process may not read; returns whether the save was
    // refused. As root (which reads any file) the work runs in a child that drops to "nobody".
    static int saveOverUnreadable(const QString& path)
    {
        // Gives 0 only when flush failed with an error mentioning "cannot be read"; a success or
        // any other error is logged and gives 1.
        auto attempt = [&] {
            IniFile ini(path);
            ini.writeString(QStringLiteral("GSM"), QStringLiteral("port"), QStringLiteral("COM1"));
            QString error;
            const bool saved = ini.flush(&error);
            if (saved || !error.contains(QStringLiteral("cannot be read")))
                qWarning("save over an unreadable file: saved=%d error=%s", saved, qPrintable(error));
            return !saved && error.contains(QStringLiteral("cannot be read")) ? 0 : 1;
        };
        // A non-root user already cannot read the owner-only file, so the check runs in this
        // process.
        if (::geteuid() != 0) return attempt();
        const pid_t child = ::fork();
        if (child == 0) {
            // The group is dropped before the user, since after setuid the process may no longer
            // change its group; 2 marks a failed drop, and _exit skips the parent's exit handlers
            // in the child.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            ::_exit(attempt());
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // 3 when the child ended without exiting normally, such as by a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    }

    void unreadableFileIsNeverOverwritten()
    {
        const QByteArray stored("[GSM]\nport=COM7\npin=////\n");
        const QString path = writeFile(stored);
        // Sets every read, write and execute flag on the folder, so the other user can work in it
        // while the file itself stays owner-only.
        QFile::setPermissions(m_dir->path(), QFileDevice::Permissions(0x7777));
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(saveOverUnreadable(path), 0);
        // The stored bytes must be unchanged after the refused save.
        QCOMPARE(fileBytes(path), stored);
    }

    void scrambledDigitsArePlainCharacters()
    {
        const QString stored = ScramblePin(QStringLiteral("0123456789"));
        // Scrambled digits must be printable ASCII, 0x21 to 0x7E.
        for (QChar c : stored)
            QVERIFY(c.unicode() > 0x20 && c.unicode() < 0x7F);
        QCOMPARE(ScramblePin(QString::fromLatin1(DefaultPin)), QString::fromLatin1(DefaultScrambledPin));
        QCOMPARE(ScramblePin(QByteArray(DefaultScrambledPin)), QByteArray(DefaultPin));
        // Empty input gives empty output for both overloads.
        QVERIFY(ScramblePin(QString()).isEmpty());
        QVERIFY(ScramblePin(QByteArray()).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
