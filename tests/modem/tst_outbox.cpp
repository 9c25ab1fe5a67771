/*
 * Exercises Outbox, the spool that writes each accepted SMS to a .sms file before it is queued for
 * the modem, against real files in a fresh temporary folder. init and cleanup give each slot its
 * own folder, so no slot sees another's files. The file tests call formatOutboxFile and
 * parseOutboxFile directly. The others accept messages, take AT entries with nextEntries, feed
 * results back through applyAnswer, markFailed or markDelivered, and then load a second Outbox on
 * the same folder to see what reached disk. main runs this same binary as a child when kChildEnv
 * is set, so one test can kill a process outright and check that its message survived.
 */
#include "modem/outbox.h"
#include "modem/pdu.h"
#include "support/foldersyncs.h"
#include "support/fulldisk.h"
#include "support/smstexts.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

#include <unistd.h>

namespace {

const QDateTime kT0(QDate(2026, 12, 13), QTime(8, 15), Qt::UTC);
const QString kNumber = QStringLiteral("+79001234567");
const char* const kChildEnv = "OUTBOX_TEST_CHILD_FOLDER";

// A missing or unreadable file reads as an empty array, which then fails the parse in the caller.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Bitwise CRC-32 with the reflected polynomial 0xEDB88320, an initial value of all ones and a
// final inversion, as zlib computes it. It gives the tests an independent check of the end record.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : bytes) {
        crc ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // QVERIFY and QCOMPARE return from this helper only, so a failure is recorded but the caller
    // continues.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// The pump's answer to the body of a part: confirmed with a reference, or refused.
AtDialogue::Answer bodyAnswer(const OutboxMessage& m, int part, bool confirmed)
{
    AtDialogue::Answer a;
    // The last entry of a part is its body, the one whose answer says whether the part went out.
    a.entry = smsPartEntries(m, part).last();
    // A confirmed body gets OK with message reference 7. A refused one gets +CMS ERROR 500 and no
    // reference, which the outbox treats as a failed attempt.
    a.result.kind = confirmed ? AtFinal::Ok : AtFinal::CmsError;
    a.result.messageReference = confirmed ? 7 : -1;
    a.result.errorCode = confirmed ? -1 : 500;
    a.result.line = confirmed ? QByteArray("OK") : QByteArray("+CMS ERROR: 500");
    return a;
}

// Run as a child process: accepts one message, says so, and waits to be killed.
int childMain()
{
    // The folder comes from the environment, set by killedProcessLosesNothing, so the child writes
    // into the parent's temporary folder.
    Outbox outbox(qEnvironmentVariable(kChildEnv));
    outbox.load();
    QString error;
    const std::optional<OutboxMessage> m =
        outbox.accept(kNumber, QStringLiteral("Авария: насос 3 остановлен"), kT0, &error);
    // The parent reads this line and takes the id after "accepted ", so the text must be flushed
    // before the child waits.
    std::printf("%s\n", m ? qPrintable(u"accepted "_qs + m->id) : qPrintable(u"refused "_qs + error));
    std::fflush(stdout);
    // The child then blocks in pause until it is killed. It never returns, so nothing runs after
    // the accept that could finish writing the file.
    for (;;)
        ::pause();
}

} // namespace

// The SMS spool with real files in a temporary folder: the file format, acceptance, retries,
// parts confirmed across restarts, damaged files, and a process killed outright.
class TstOutbox : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fileRoundTrip_data();
    void fileRoundTrip();
    void fileIsReadableText();
    void damagedFile_data();
    void damagedFile();

    void acceptWritesTheFileFirst();
    void acceptRefuses_data();
    void acceptRefuses();
    void unwritableMessageIsKeptInMemory_data();
    void unwritableMessageIsKeptInMemory();
    void retriesAfter30s2min10minThenFailed();
    void partsConfirmedSurviveRestart();
    void failedPartIsRetriedWithTheSameReference();
    void textModeMessage();
    void reloadKeepsAcceptanceOrder();
    void damagedFileMovedAsideOthersStay();
    void retryAllNow();
    void failAndInterruptAttempt();
    void recordThatCannotBeWritten();
    void confirmedWholeIsNotSentAgain();
    void killedProcessLosesNothing();
    void newFoldersAndMovesAreSynced();

private:
    // The directory is made afresh in init and removed in cleanup, so each slot starts with no
    // outbox folder at all.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_folder;
};

void TstOutbox::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The outbox folder itself does not exist yet, so accept has to create it.
    m_folder = m_dir->path() + QStringLiteral("/outbox");
}

void TstOutbox::cleanup()
{
    m_dir.reset();
}

void TstOutbox::fileRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("lastError");
    // With reported set, the message also gets per-part network references, a sent time, reported
    // parts, a delivery time and a delivery error. These are the five records that raise the line
    // count from 13 to 18.
    QTest::addColumn<bool>("reported"); // sent, with the network's reports (two-way SMS)
    QTest::newRow("empty") << QString() << QString() << false;
    QTest::newRow("Latin") << QStringLiteral("Pump 3 stopped") << QString() << false;
    QTest::newRow("Cyrillic") << cyrillicText(150) << QStringLiteral("+CMS ERROR: 500") << false;
    QTest::newRow("line ends and tabs")
        << QStringLiteral("a\nb\r\nc\td") << QStringLiteral("нет ответа модема") << false;
    // Text that already holds backslashes must come back unchanged, so the writer has to escape
    // the backslash itself and not only controls.
    QTest::newRow("backslashes that look like escapes") << QStringLiteral("\\n \\u0041 \\\\ \\") << QString() << false;
    QTest::newRow("controls, NUL, Ctrl-Z, ESC, DEL")
        << QString::fromUtf16(u"a\0b\x1a\x1b\x7f\x85", 7) << QString() << false;
    QTest::newRow("line and paragraph separators, BOM")
        << QStringLiteral("a\u2028b\u2029c\uFEFF") << QString() << false;
    QTest::newRow("surrogate pair") << QStringLiteral("pump 🔥 3") << QString() << false;
    // Unpaired surrogates cannot be written as UTF-8 directly, so the round trip shows that the
    // file's escaping keeps them.
    QTest::newRow("lone surrogates") << QString::fromUtf16(u"a\xD800"
                                                           u"b\xDC00",
                                                           4)
                                     << QString() << false;
    // Text and error that look like the file's own header or records must not be read as records.
    QTest::newRow("text that holds a file's own words")
        << QStringLiteral("end\ntext x\ngateway-outbox 1") << QStringLiteral("end") << false;
    QTest::newRow("sent, delivery reported") << cyrillicText(150) << QString() << true;
}

void TstOutbox::fileRoundTrip()
{
    QFETCH(QString, text);
    QFETCH(QString, lastError);
    QFETCH(bool, reported);
    OutboxMessage m;
    m.id = QStringLiteral("00000042-20261213081500000");
    m.sequence = 42;
    m.number = kNumber;
    m.text = text;
    m.accepted = kT0;
    m.pdu = true;
    m.reference = 201;
    // The part count is taken from the real PDU encoder, and one part is marked confirmed only
    // when there is more than one, so the round trip stays consistent with the text.
    m.parts = int(EncodeSmsSubmit(kNumber, text, 0).size());
    m.confirmed = m.parts > 1 ? QList<int>{1} : QList<int>{};
    m.attempts = 2;
    m.nextTry = kT0.addSecs(150);
    m.lastError = lastError;
    const QByteArray unreported = formatOutboxFile(m);
    if (reported) {
        m.references = {{1, 17}, {2, 18}};
        m.sent = kT0.addSecs(20);
        m.reported = {1, 2};
        m.delivered = kT0.addSecs(40);
        m.deliveryError = QStringLiteral("отказ сети, статус 70");
    }

    const QByteArray file = formatOutboxFile(m);
    // The reports are records added after the others, which stay as they are.
    QVERIFY(file.startsWith(unreported.left(unreported.lastIndexOf("end "))));
    QString reason;
    const std::optional<OutboxMessage> back = parseOutboxFile(file, m.id, &reason);
    QVERIFY2(back, qPrintable(reason));
    QCOMPARE(back->id, m.id);
    QCOMPARE(back->sequence, m.sequence);
    QCOMPARE(back->number, m.number);
    QCOMPARE(back->text, m.text);
    QCOMPARE(back->accepted, m.accepted);
    QCOMPARE(back->pdu, m.pdu);
    QCOMPARE(back->reference, m.reference);
    QCOMPARE(back->parts, m.parts);
    QCOMPARE(back->confirmed, m.confirmed);
    QCOMPARE(back->attempts, m.attempts);
    QCOMPARE(back->nextTry, m.nextTry);
    QCOMPARE(back->lastError, m.lastError);
    QCOMPARE(back->references, m.references);
    QCOMPARE(back->sent, m.sent);
    QCOMPARE(back->reported, m.reported);
    QCOMPARE(back->delivered, m.delivered);
    QCOMPARE(back->deliveryError, m.deliveryError);
    // One record a line, whatever the text holds.
    QCOMPARE(file.count('\n'), reported ? 18 : 13);
    QVERIFY(!file.contains('\r'));
}

void TstOutbox::fileIsReadableText()
{
    Outbox outbox(m_folder);
    // The newline inside the text must appear in the file as the two characters backslash and n,
    // as checked below.
    const auto m = outbox.accept(kNumber, QStringLiteral("Насос 3\nстоп"), kT0);
    QVERIFY(m);
    const QByteArray file = readAll(m_folder + u'/' + m->id + QStringLiteral(".sms"));
    QVERIFY(file.startsWith("gateway-outbox 1\n"));
    // The end record holds the CRC-32 of the records before it, as zlib computes it.
    QCOMPARE(crc32("123456789"), 0xCBF43926u);
    const QByteArray records = file.left(file.lastIndexOf("end "));
    // The end record is "end ", the CRC of every byte before it as eight lowercase hex digits with
    // leading zeros, and a newline. Nothing may follow it.
    QCOMPARE(file.mid(records.size()),
             "end " + QByteArray::number(crc32(records), 16).rightJustified(8, '0') + '\n');
    QVERIFY(file.contains("\nnumber +79001234567\n"));
    QVERIFY(file.contains("\naccepted 2026-12-13T08:15:00.000Z\n"));
    QVERIFY(file.contains(u"\ntext Насос 3\\nстоп\n"_qs.toUtf8()));
    QVERIFY(file.contains("\nattempts 0\n"));
    QVERIFY(file.contains("\nmode pdu\n"));
    QVERIFY(file.contains("\nparts 1\n"));
}

void TstOutbox::damagedFile_data()
{
    OutboxMessage m;
    m.sequence = 1;
    m.number = kNumber;
    m.text = cyrillicText(150);
    m.accepted = kT0;
    m.nextTry = kT0;
    m.parts = 3;
    m.reference = 5;
    const QByteArray good = formatOutboxFile(m);
    const qsizetype endAt = good.lastIndexOf("end ");
    // The records changed, with a checksum that fits them: only the reader's checks can tell.
    auto sealed = [&good, endAt](const QByteArray& from, const QByteArray& to) {
        QByteArray records = good.left(endAt);
        records.replace(from, to);
        return records + "end " + QByteArray::number(crc32(records), 16).rightJustified(8, '0') + '\n';
    };
    auto changed = [&good](const QByteArray& from, const QByteArray& to) {
        return QByteArray(good).replace(from, to);
    };
    // textAt points at the newline before the text record, and the cut rows count bytes from
    // there.
    const qsizetype textAt = good.indexOf("\ntext ");

    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("checksumFits");
    QTest::newRow("empty file") << QByteArray() << false;
    QTest::newRow("another file") << QByteArray("[GSM]\nport=COM1\n") << false;
    QTest::newRow("cut before the end record") << good.left(endAt) << false;
    QTest::newRow("cut inside the end record") << good.chopped(4) << false;
    QTest::newRow("cut right after the word end") << good.left(endAt + 3) << false;
    QTest::newRow("cut inside the text") << good.left(textAt + 40) << false;
    QTest::newRow("cut inside a character") << good.left(textAt + 8) << false;
    QTest::newRow("record after the end") << good + "text x\n" << false;
    QTest::newRow("a byte changed on disk") << changed("attempts 0", "attempts 1") << false;
    QTest::newRow("text changed on disk") << changed("text \xd0\x90", "text \xd0\x91") << false;
    QTest::newRow("a later format") << sealed("gateway-outbox 1", "gateway-outbox 2") << true;
    QTest::newRow("number missing") << sealed("number +79001234567\n", "") << true;
    QTest::newRow("number with letters") << sealed("number +79001234567", "number +7900abc") << true;
    QTest::newRow("number with a quote") << sealed("number +79001234567", "number +7900\"1") << true;
    QTest::newRow("text missing") << sealed(good.mid(textAt + 1, endAt - textAt - 1), "") << true;
    QTest::newRow("unknown escape") << sealed("last-error ", "last-error \\q") << true;
    QTest::newRow("short \\u escape") << sealed("last-error ", "last-error \\u12") << true;
    QTest::newRow("escape at the line end") << sealed("last-error ", "last-error x\\") << true;
    QTest::newRow("not UTF-8") << sealed("last-error ", "last-error \xff\xfe") << true;
    QTest::newRow("field twice") << sealed("attempts 0\n", "attempts 0\nattempts 1\n") << true;
    QTest::newRow("end record among the records") << sealed("attempts 0\n", "end 00000000\n") << true;
    // A 150-character Cyrillic text encodes to 3 parts, so a file claiming 2 contradicts its own
    // text.
    QTest::newRow("parts do not match the text") << sealed("parts 3", "parts 2") << true;
    QTest::newRow("confirmed part beyond the parts") << sealed("confirmed ", "confirmed 4") << true;
    QTest::newRow("confirmed twice") << sealed("confirmed ", "confirmed 1 1") << true;
    QTest::newRow("bad time") << sealed("accepted 2026-12-13T08:15:00.000Z", "accepted yesterday") << true;
    QTest::newRow("negative attempts") << sealed("attempts 0", "attempts -1") << true;
    QTest::newRow("unknown mode") << sealed("mode pdu", "mode fax") << true;
    // Cyrillic cannot go in text mode, so a file saying "mode text" for this text is refused even
    // with a good checksum.
    QTest::newRow("Cyrillic in text mode") << sealed("mode pdu", "mode text") << true;
}

void TstOutbox::damagedFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, checksumFits);
    QString reason;
    QVERIFY(!parseOutboxFile(bytes, QStringLiteral("x"), &reason));
    QVERIFY(!reason.isEmpty());
    // When the checksum fits, the reason must name the field fault, not the checksum. The test
    // tells this by the word it searches the reason for.
    if (checksumFits) QVERIFY2(!reason.contains(QStringLiteral("контрольная")), qPrintable(reason));
}

void TstOutbox::acceptWritesTheFileFirst()
{
    Outbox outbox(m_folder);
    QVERIFY(outbox.load().isEmpty());
    const auto a = outbox.accept(kNumber, cyrillicText(150), kT0);
    // A number without "+" and a Latin text go in text mode, which waiting().at(1).pdu being false
    // confirms below. The Cyrillic text goes as a PDU.
    const auto b = outbox.accept(QStringLiteral("89001234567"), QStringLiteral("Pump 3 stopped"), kT0);
    QVERIFY(a && b);
    QVERIFY(a->id != b->id);
    // The file is there, whole, when accept returns: before anything is queued for the modem.
    const auto onDisk = parseOutboxFile(readAll(m_folder + u'/' + a->id + QStringLiteral(".sms")), a->id);
    QVERIFY(onDisk);
    QCOMPARE(onDisk->text, cyrillicText(150));
    QCOMPARE(onDisk->parts, 3);
    QVERIFY(onDisk->pdu);
    QCOMPARE(outbox.waitingCount(), 2);
    QCOMPARE(outbox.waiting().at(0).id, a->id);
    QCOMPARE(outbox.waiting().at(1).id, b->id);
    QVERIFY(!outbox.waiting().at(1).pdu);
    // Both new messages are due at once at the time they were accepted.
    QCOMPARE(outbox.due(kT0).size(), 2);
    // Neither group nor others may read the file, since it holds numbers and texts.
    QCOMPARE(QFileInfo(m_folder + u'/' + a->id + QStringLiteral(".sms")).permissions() &
                 (QFile::ReadOther | QFile::ReadGroup),
             QFile::Permissions());
}

void TstOutbox::acceptRefuses_data()
{
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty number") << QString() << QStringLiteral("x");
    QTest::newRow("number with a quote") << QStringLiteral("+7900\"") << QStringLiteral("x");
    QTest::newRow("number with a line end") << QStringLiteral("+7900\r\nATD1;") << QStringLiteral("x");
    // 21 digits is one more than the outbox will accept for a number.
    QTest::newRow("number of 21 digits") << QStringLiteral("123456789012345678901") << QStringLiteral("x");
    // The text is sized one character past what 255 parts of 67 UCS-2 characters hold, so it would
    // need a 256th part.
    QTest::newRow("more than 255 parts") << kNumber << cyrillicText(255 * 67 + 1);
}

void TstOutbox::acceptRefuses()
{
    QFETCH(QString, number);
    QFETCH(QString, text);
    Outbox outbox(m_folder);
    QString error;
    QVERIFY(!outbox.accept(number, text, kT0, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(outbox.waitingCount(), 0);
    // A refused message leaves no file behind, and the folder does not even have to exist.
    QVERIFY(QDir(m_folder).entryList(QDir::Files).isEmpty());
}

void TstOutbox::unwritableMessageIsKeptInMemory_data()
{
    QTest::addColumn<bool>("fullDisk"); // else a file stands where the folder should be
    QTest::newRow("the folder cannot be made") << false;
    QTest::newRow("the disk is full") << true;
}

void TstOutbox::unwritableMessageIsKeptInMemory()
{
    QFETCH(bool, fullDisk);
    FullDisk disk(m_folder);
    if (fullDisk) {
        QString why;
        if (!disk.mount(&why)) QSKIP(qPrintable(why));
        QVERIFY(disk.fill());
    } else {
        // A plain file where the folder should go makes every attempt to create the folder fail.
        writeAll(m_folder, "not a folder");
    }
    Outbox outbox(m_folder);
    QString error;
    const auto kept = outbox.accept(kNumber, QStringLiteral("Pump 3 stopped"), kT0, &error);
    QVERIFY(kept);
    QVERIFY(!kept->onDisk);
    QVERIFY(!error.isEmpty());
    QCOMPARE(outbox.waitingCount(), 1);
    QCOMPARE(outbox.unsavedCount(), 1);
    // It goes to the modem all the same.
    QCOMPARE(outbox.nextEntries(kT0).size(), 3);
    // storeUnsaved returns how many messages are still not on disk: 1 while the obstacle stays,
    // then 0 once it is gone.
    QCOMPARE(outbox.storeUnsaved(&error), 1);

    if (fullDisk)
        QVERIFY(disk.free());
    else
        QVERIFY(QFile::remove(m_folder));
    QCOMPARE(outbox.storeUnsaved(), 0);
    QCOMPARE(outbox.unsavedCount(), 0);
    QVERIFY(outbox.waiting().first().onDisk);
    const auto onDisk =
        parseOutboxFile(readAll(m_folder + u'/' + kept->id + QStringLiteral(".sms")), kept->id);
    QVERIFY(onDisk);
    QCOMPARE(onDisk->text, QStringLiteral("Pump 3 stopped"));
}

void TstOutbox::retriesAfter30s2min10minThenFailed()
{
    Outbox outbox(m_folder);
    const auto m = outbox.accept(kNumber, QStringLiteral("Pump 3 stopped"), kT0);
    QVERIFY(m);
    struct Failure
    {
        int atSeconds;
        int retryAfter;
    };
    // Trace: a failure at 5 s gives a next try at 35, at 40 gives 160, and at 170 gives 770. The
    // waits are 30 s, 2 min and 10 min after each failure's own time.
    const QList<Failure> failures{{5, 30}, {40, 120}, {170, 600}};
    for (const Failure& f : failures) {
        const QDateTime now = kT0.addSecs(f.atSeconds);
        const auto event = outbox.markFailed(m->id, QStringLiteral("+CMS ERROR: 500"), now);
        QVERIFY(event);
        QCOMPARE(event->kind, OutboxEvent::Kind::RetryScheduled);
        QCOMPARE(event->nextTry, now.addSecs(f.retryAfter));
        // One second before the next try nothing is due, and at the exact second the message is.
        QVERIFY(outbox.due(now.addSecs(f.retryAfter - 1)).isEmpty());
        QCOMPARE(outbox.due(now.addSecs(f.retryAfter)).size(), 1);
        // The schedule is in the file as well.
        Outbox again(m_folder);
        QVERIFY(again.load().isEmpty());
        QCOMPARE(again.waiting().first().nextTry, now.addSecs(f.retryAfter));
        QCOMPARE(again.waiting().first().attempts, event->attempts);
    }
    // The fourth failure gives up: the message moves to failed/ with its attempt count and last
    // error, and its file in the outbox folder is gone.
    const auto last = outbox.markFailed(m->id, QStringLiteral("+CMS ERROR: 500"), kT0.addSecs(800));
    QVERIFY(last);
    QCOMPARE(last->kind, OutboxEvent::Kind::GivenUp);
    QCOMPARE(last->attempts, 4);
    QCOMPARE(last->path, m_folder + QStringLiteral("/failed/") + m->id + QStringLiteral(".sms"));
    QVERIFY(outboxEventText(*last).contains(kNumber));
    QVERIFY(outboxEventText(*last).contains(u"+CMS ERROR: 500"_qs));
    QCOMPARE(outbox.waitingCount(), 0);
    QVERIFY(!QFile::exists(m_folder + u'/' + m->id + QStringLiteral(".sms")));
    const auto failed = parseOutboxFile(readAll(last->path), m->id);
    QVERIFY(failed);
    QCOMPARE(failed->attempts, 4);
    QCOMPARE(failed->lastError, QStringLiteral("+CMS ERROR: 500"));
    // A restart does not bring it back.
    Outbox again(m_folder);
    again.load();
    QCOMPARE(again.waitingCount(), 0);
}

void TstOutbox::partsConfirmedSurviveRestart()
{
    QString id;
    int reference = -1;
    {
        Outbox outbox(m_folder);
        const auto m = outbox.accept(kNumber, cyrillicText(150), kT0);
        QVERIFY(m);
        id = m->id;
        reference = m->reference;
        // A PDU message starts with AT+CMGF=0. The send command ends in a bare CR, and the body
        // ends in Ctrl-Z.
        const QList<AtEntry> first = outbox.nextEntries(kT0);
        QCOMPARE(first.size(), 3);
        QCOMPARE(first.at(0).bytes, QByteArray("AT+CMGF=0\r\n"));
        QVERIFY(first.at(1).bytes.startsWith("AT+CMGS=") && first.at(1).bytes.endsWith("\r"));
        QVERIFY(first.at(2).bytes.endsWith('\x1a'));
        QCOMPARE(first.at(2).part, 1);
        // Nothing more while the part is out.
        QVERIFY(outbox.nextEntries(kT0).isEmpty());
        // A confirmed part that is not the last gives no event.
        QVERIFY(!outbox.applyAnswer(bodyAnswer(*m, 1, true), kT0));
        const QList<AtEntry> second = outbox.nextEntries(kT0);
        QCOMPARE(second.last().part, 2);
        // The process ends here, with part 2 out.
    }
    Outbox outbox(m_folder);
    QVERIFY(outbox.load().isEmpty());
    const OutboxMessage m = outbox.waiting().first();
    QCOMPARE(m.confirmed, QList<int>{1});
    QCOMPARE(m.reference, reference);
    // After the restart part 2 is sent again, because its answer never came. Its PDU keeps the
    // message's concatenation reference, so the phone can join it with part 1.
    const QList<AtEntry> entries = outbox.nextEntries(kT0.addSecs(60));
    QCOMPARE(entries.last().part, 2);
    // chopped(1) drops the Ctrl-Z so that only the PDU is decoded.
    const auto pdu = DecodeSmsSubmit(entries.last().bytes.chopped(1));
    QVERIFY(pdu);
    QCOMPARE(pdu->reference, reference);
    QCOMPARE(pdu->part, 2);
    QCOMPARE(pdu->total, 3);
    QVERIFY(!outbox.applyAnswer(bodyAnswer(m, 2, true), kT0));
    QCOMPARE(outbox.nextEntries(kT0).last().part, 3);
    // The last confirmed part gives a Delivered event and removes the .sms file from the outbox
    // folder.
    const auto done = outbox.applyAnswer(bodyAnswer(m, 3, true), kT0);
    QVERIFY(done);
    QCOMPARE(done->kind, OutboxEvent::Kind::Delivered);
    QCOMPARE(outbox.waitingCount(), 0);
    QVERIFY(QDir(m_folder).entryList({QStringLiteral("*.sms")}, QDir::Files).isEmpty());
    QVERIFY(outbox.nextEntries(kT0).isEmpty());
}

void TstOutbox::failedPartIsRetriedWithTheSameReference()
{
    Outbox outbox(m_folder);
    const auto m = outbox.accept(kNumber, cyrillicText(150), kT0);
    QVERIFY(m);
    outbox.nextEntries(kT0);
    outbox.applyAnswer(bodyAnswer(*m, 1, true), kT0);
    outbox.nextEntries(kT0);
    // Part 2 fails at 10 s, so its retry waits 30 s, until 40. At 39 nothing is due.
    const auto failed = outbox.applyAnswer(bodyAnswer(*m, 2, false), kT0.addSecs(10));
    QVERIFY(failed);
    QCOMPARE(failed->kind, OutboxEvent::Kind::RetryScheduled);
    QCOMPARE(failed->detail, QStringLiteral("+CMS ERROR: 500"));
    QVERIFY(!outbox.sending());
    QVERIFY(outbox.nextEntries(kT0.addSecs(39)).isEmpty());
    const QList<AtEntry> retry = outbox.nextEntries(kT0.addSecs(40));
    QCOMPARE(retry.size(), 3);
    // The retry resends only part 2, again with mode and send command first, and with the same
    // reference, so part 1 need not go again.
    QCOMPARE(retry.last().part, 2);
    QCOMPARE(DecodeSmsSubmit(retry.last().bytes.chopped(1))->reference, m->reference);

    // A timeout counts as a failure too, with its own reason.
    AtDialogue::Answer silent;
    // The timed-out answer is for the send command, not the body. It still ends the attempt.
    silent.entry = retry.at(1);
    silent.timedOut = true;
    const auto timedOut = outbox.applyAnswer(silent, kT0.addSecs(60));
    QVERIFY(timedOut);
    QCOMPARE(timedOut->attempts, 2);
    // Second failure at 60 s: attempts 2 and a wait of 2 min, giving a next try at 180.
    QCOMPARE(timedOut->nextTry, kT0.addSecs(180));
    QVERIFY(!timedOut->detail.isEmpty());
}

void TstOutbox::textModeMessage()
{
    Outbox outbox(m_folder);
    const auto m = outbox.accept(QStringLiteral("89001234567"), QStringLiteral("Pump 3 stopped"), kT0);
    QVERIFY(m);
    const QList<AtEntry> entries = outbox.nextEntries(kT0);
    // Text mode sends AT+CMGF=1, the quoted number with a bare CR, and the text itself ended by
    // Ctrl-Z. Every entry carries the message id.
    const QList<QByteArray> expected{"AT+CMGF=1\r\n", "AT+CMGS=\"89001234567\"\r", "Pump 3 stopped\x1a"};
    QCOMPARE(entries.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(entries.at(i).bytes, expected.at(i));
        QCOMPARE(entries.at(i).messageId, m->id);
    }
    // "_" goes as a PDU: a modem with the GSM character set would show "§".
    const auto pdu = outbox.accept(kNumber, QStringLiteral("pump_3"), kT0);
    QVERIFY(pdu && pdu->pdu);
}

void TstOutbox::reloadKeepsAcceptanceOrder()
{
    QStringList ids;
    {
        Outbox outbox(m_folder);
        for (int i = 0; i < 12; ++i) {
            // The clock may step back between two messages; the order stays that of acceptance.
            const auto m = outbox.accept(kNumber, QStringLiteral("m%1").arg(i), kT0.addSecs(i % 3 ? -i : i));
            QVERIFY(m);
            ids << m->id;
        }
        // The delivered fifth message leaves the folder, so the reload must skip it and keep the
        // rest in order.
        QVERIFY(outbox.markDelivered(ids.at(4)));
        ids.removeAt(4);
    }
    Outbox outbox(m_folder);
    QVERIFY(outbox.load().isEmpty());
    QStringList got;
    for (const OutboxMessage& m : outbox.waiting())
        got << m.id;
    QCOMPARE(got, ids);
    const auto later = outbox.accept(kNumber, QStringLiteral("later"), kT0);
    QVERIFY(later);
    QCOMPARE(outbox.waiting().last().id, later->id);
    // A message accepted after the reload gets a sequence above every loaded one and goes last.
    QVERIFY(later->sequence > outbox.waiting().at(outbox.waitingCount() - 2).sequence);
}

void TstOutbox::damagedFileMovedAsideOthersStay()
{
    QString damagedId;
    {
        Outbox outbox(m_folder);
        QVERIFY(outbox.accept(kNumber, QStringLiteral("first"), kT0));
        const auto bad = outbox.accept(kNumber, QStringLiteral("second"), kT0);
        QVERIFY(bad);
        damagedId = bad->id;
        QVERIFY(outbox.accept(kNumber, QStringLiteral("third"), kT0));
    }
    const QString path = m_folder + u'/' + damagedId + QStringLiteral(".sms");
    // Cutting 10 bytes removes the end record, so the file fails its check on load.
    writeAll(path, readAll(path).chopped(10)); // cut short
    writeAll(m_folder + QStringLiteral("/notes.txt"), "not a message");

    Outbox outbox(m_folder);
    // Exactly one event: the damaged file is moved to damaged/. The other files load, and the file
    // without the .sms suffix is left alone.
    const QList<OutboxEvent> events = outbox.load();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events.first().kind, OutboxEvent::Kind::Damaged);
    QCOMPARE(events.first().id, damagedId);
    QCOMPARE(events.first().path,
             m_folder + QStringLiteral("/damaged/") + damagedId + QStringLiteral(".sms"));
    QVERIFY(outboxEventText(events.first()).contains(damagedId));
    QVERIFY(QFile::exists(events.first().path));
    QVERIFY(!QFile::exists(path));
    QCOMPARE(outbox.waitingCount(), 2);
    QCOMPARE(outbox.waiting().at(0).text, QStringLiteral("first"));
    QCOMPARE(outbox.waiting().at(1).text, QStringLiteral("third"));
    QVERIFY(QFile::exists(m_folder + QStringLiteral("/notes.txt")));

    // A second damaged file of the same name does not overwrite the first one set aside.
    writeAll(path, "gateway-outbox 1\n");
    Outbox again(m_folder);
    const QList<OutboxEvent> second = again.load();
    QCOMPARE(second.size(), 1);
    QCOMPARE(second.first().path,
             m_folder + QStringLiteral("/damaged/") + damagedId + QStringLiteral(".sms.1"));
}

void TstOutbox::retryAllNow()
{
    Outbox outbox(m_folder);
    const auto a = outbox.accept(kNumber, QStringLiteral("a"), kT0);
    const auto b = outbox.accept(kNumber, QStringLiteral("b"), kT0);
    QVERIFY(a && b);
    // The failure puts a's next try 30 s away, so at 1 s only b is due.
    outbox.markFailed(a->id, QStringLiteral("порт закрыт"), kT0);
    QCOMPARE(outbox.due(kT0.addSecs(1)).size(), 1);
    outbox.retryAllNow(kT0.addSecs(1));
    const QList<OutboxMessage> due = outbox.due(kT0.addSecs(1));
    QCOMPARE(due.size(), 2);
    // After retryAllNow both are due, and a stays first in acceptance order.
    QCOMPARE(due.first().id, a->id);
}

void TstOutbox::failAndInterruptAttempt()
{
    Outbox outbox(m_folder);
    const auto m = outbox.accept(kNumber, QStringLiteral("a"), kT0);
    QVERIFY(m);
    // With no attempt under way, failAttempt has nothing to fail and gives no event.
    QVERIFY(!outbox.failAttempt(QStringLiteral("порт закрыт"), kT0)); // nothing under way
    outbox.nextEntries(kT0);
    QCOMPARE(outbox.sending(), std::optional<QString>(m->id));
    // The message being sent is held back from due until the attempt ends one way or the other.
    QVERIFY(outbox.due(kT0).isEmpty()); // the message being sent is not due again
    // Switched off: the message waits, no failure counted.
    outbox.interruptAttempt();
    QCOMPARE(outbox.due(kT0).size(), 1);
    QCOMPARE(outbox.waiting().first().attempts, 0);
    // The port went away: that is a failure.
    outbox.nextEntries(kT0);
    const auto event = outbox.failAttempt(QStringLiteral("порт закрыт"), kT0);
    QVERIFY(event);
    QCOMPARE(event->attempts, 1);
    // The failure counts as attempt 1 and follows the first 30 s step of the schedule.
    QCOMPARE(event->nextTry, kT0.addSecs(30));
}

void TstOutbox::recordThatCannotBeWritten()
{
    Outbox outbox(m_folder);
    const auto m = outbox.accept(kNumber, cyrillicText(150), kT0);
    QVERIFY(m);
    // The file's place is taken by a folder: every write of the record fails.
    const QString path = m_folder + u'/' + m->id + QStringLiteral(".sms");
    QVERIFY(QFile::remove(path));
    // A directory now stands at the file's path, so every rewrite of the record fails while
    // sending goes on.
    QVERIFY(QDir().mkpath(path));
    outbox.nextEntries(kT0);
    const auto problem = outbox.applyAnswer(bodyAnswer(*m, 1, true), kT0);
    QVERIFY(problem);
    // The failed write of the part's confirmation is reported as StoreFailed, with the number in
    // its text.
    QCOMPARE(problem->kind, OutboxEvent::Kind::StoreFailed);
    QVERIFY(outboxEventText(*problem).contains(kNumber));
    // The confirmation holds in memory: the rest goes out and the message is done.
    QCOMPARE(outbox.nextEntries(kT0).last().part, 2);
    outbox.applyAnswer(bodyAnswer(*m, 2, true), kT0);
    outbox.nextEntries(kT0);
    const auto done = outbox.applyAnswer(bodyAnswer(*m, 3, true), kT0);
    QVERIFY(done);
    QCOMPARE(done->kind, OutboxEvent::Kind::Delivered);
    QCOMPARE(outbox.waitingCount(), 0);
}

void TstOutbox::confirmedWholeIsNotSentAgain()
{
    Outbox outbox(m_folder);
    const auto a = outbox.accept(kNumber, QStringLiteral("a"), kT0);
    const auto b = outbox.accept(kNumber, QStringLiteral("b"), kT0);
    QVERIFY(a && b);
    // Confirming a's only part leaves nothing of a to send, so the first entries taken belong to
    // b.
    QVERIFY(!outbox.markPartConfirmed(a->id, 1));
    const QList<AtEntry> entries = outbox.nextEntries(kT0);
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries.first().messageId, b->id);
}

void TstOutbox::killedProcessLosesNothing()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kChildEnv), m_folder);
    child.setProcessEnvironment(env);
    // The child is this same test binary. The environment variable makes main run childMain
    // instead of the tests.
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForStarted());
    // The parent waits up to 30 s for the line that says the message was accepted. Only then is
    // the kill meaningful.
    QVERIFY(child.waitForReadyRead(30000));
    const QByteArray said = child.readLine().trimmed();
    QVERIFY2(said.startsWith("accepted "), said.constData());
    // SIGKILL leaves no chance to write anything more, so only what accept already put on disk can
    // survive.
    child.kill(); // SIGKILL: no destructor, no flush, nothing
    QVERIFY(child.waitForFinished());
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    Outbox outbox(m_folder);
    QVERIFY(outbox.load().isEmpty());
    QCOMPARE(outbox.waitingCount(), 1);
    // The id follows the 9 characters of "accepted ".
    QCOMPARE(outbox.waiting().first().id, QString::fromLatin1(said.mid(9)));
    QCOMPARE(outbox.waiting().first().text, QStringLiteral("Авария: насос 3 остановлен"));
    // The reloaded message is sent as if new: mode, send command and body.
    QCOMPARE(outbox.nextEntries(kT0).size(), 3);
}

void TstOutbox::newFoldersAndMovesAreSynced()
{
    FolderSyncs syncs;
    Outbox outbox(m_folder);
    // Status reports are switched on, and the message is then marked delivered with a time.
    outbox.setStatusReports(true);
    const auto m = outbox.accept(kNumber, QStringLiteral("Pump 3 stopped"), kT0);
    QVERIFY(m);
    // outbox/ is made and in the host folder's entries, then the message is in outbox/.
    QCOMPARE(syncs.below(m_dir->path()), QStringList({QStringLiteral("."), QStringLiteral("outbox")}));
    syncs.clear();
    QVERIFY(outbox.markDelivered(m->id, kT0.addSecs(5)));
    QVERIFY(QFile::exists(m_folder + QStringLiteral("/sent/") + m->id + QStringLiteral(".sms")));
    // The final state in outbox/, sent/ made, then the move into it: sent/ and outbox/ synced.
    QCOMPARE(syncs.below(m_dir->path()),
             QStringList({QStringLiteral("outbox"), QStringLiteral("outbox"), QStringLiteral("outbox/sent"),
                          QStringLiteral("outbox")}));
}

int main(int argc, char* argv[])
{
    // The child check comes before QCoreApplication and QTest are set up, so the child only
    // accepts its message and waits.
    if (qEnvironmentVariableIsSet(kChildEnv)) return childMain();
    QCoreApplication app(argc, argv);
    TstOutbox test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_outbox.moc"
