// The SIM storage lines the modem sends, and the incoming spool.
#include "modem/inbox.h"
#include "modem/smsaddress.h"
#include "modem/smsstoragelines.h"
#include "modemsim.h"
#include "support/foldersyncs.h"
#include "support/incomingpdus.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace incomingpdus;

class TstInbox : public QObject
{
    Q_OBJECT

private slots:
    // Each row pairs raw modem bytes with the events SmsStorageLines must report, as {kind,
    // storage slot, PDU}. The slot is -1 where the line carries none (a read result, a routed
    // report), and the PDU is empty for a bare indication.
    void storageLines_data()
    {
        using Kind = SmsStorageEvent::Kind;
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<SmsStorageEvent>>("events");
        QTest::newRow("indication") << QByteArray("\r\n+CMTI: \"SM\",3\r\n")
                                    << QList<SmsStorageEvent>{{Kind::Indicated, 3, {}}};
        QTest::newRow("report indication")
            << QByteArray("\r\n+CDSI: \"SM\",12\r\n") << QList<SmsStorageEvent>{{Kind::Reported, 12, {}}};
        // The echo of the command comes first and ends in CR alone; it must not be taken as a
        // result line. The +CMGR header gives no slot, so the event holds -1 and the PDU from the
        // next line.
        QTest::newRow("read") << QByteArray("AT+CMGR=3\r\r\n+CMGR: 0,,27\r\n" + ack + "\r\n\r\nOK\r\n")
                              << QList<SmsStorageEvent>{{Kind::Read, -1, ack}};
        // Two headers, each followed by its PDU line, give two Listed events in the order
        // received, each with its own slot (1 and 4).
        QTest::newRow("list") << QByteArray("\r\n+CMGL: 1,0,,27\r\n" + ack + "\r\n+CMGL: 4,1,,25\r\n" +
                                            report + "\r\n\r\nOK\r\n")
                              << QList<SmsStorageEvent>{{Kind::Listed, 1, ack}, {Kind::Listed, 4, report}};
        QTest::newRow("routed report") << QByteArray("\r\n+CDS: 25\r\n" + report + "\r\n")
                                       << QList<SmsStorageEvent>{{Kind::Routed, -1, report}};
        // In text mode the listing has a quoted status where PDU mode has a number, and the line
        // after it is plain text; neither may turn into an event.
        QTest::newRow("text-mode listing is no PDU")
            << QByteArray("\r\n+CMGL: 1,\"REC READ\",\"+7916\",,\"24/12/11\"\r\nhello there\r\n")
            << QList<SmsStorageEvent>{};
        // A slot that is not a number and a slot that is missing are both dropped, with no event
        // and no guessed index.
        QTest::newRow("garbled index")
            << QByteArray("\r\n+CMTI: \"SM\",x\r\n+CMTI: \"SM\"\r\n") << QList<SmsStorageEvent>{};
        // A 2000-character line after a +CMGR header yields nothing, so an over-long line is never
        // handed on as a PDU.
        QTest::newRow("overlong PDU line")
            << QByteArray("\r\n+CMGR: 0,,27\r\n" + QByteArray(2000, 'A') + "\r\n")
            << QList<SmsStorageEvent>{};
    }
    // The bytes are fed once whole and once a byte at a time. The parser must carry an unfinished
    // line over from one feed call to the next for both runs to give the same list.
    void storageLines()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<SmsStorageEvent>, events);
        SmsStorageLines whole;
        QCOMPARE(whole.feed(bytes), events);
        // Byte by byte gives the same.
        SmsStorageLines pieces;
        QList<SmsStorageEvent> got;
        // Each one-byte feed returns only the events that byte completed; appended in order, they
        // must rebuild the whole list.
        for (char c : bytes)
            got += pieces.feed(QByteArray(1, c));
        QCOMPARE(got, events);
    }

    // A new inbox/ is in its parent's entries before anything is spooled into it.
    void newFolderIsSynced()
    {
        QTemporaryDir dir;
        FolderSyncs syncs;
        Inbox inbox(dir.filePath(QStringLiteral("inbox")));
        // The only folder synced under the temporary directory is that directory itself, reported
        // as ".", so creating inbox/ syncs its parent and nothing else.
        QCOMPARE(syncs.below(dir.path()), QStringList{QStringLiteral(".")});
        syncs.clear();
        // Opening a folder that already exists syncs nothing, so the sync goes with creating the
        // folder, not with every construction.
        Inbox again(dir.filePath(QStringLiteral("inbox")));
        QVERIFY(syncs.folders().isEmpty());
    }

    // A PDU read twice (a crash between spooling and deletion) is spooled once and handed out once.
    void spoolIsIdempotent()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("inbox"));
        const QDateTime t0(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
        {
            Inbox inbox(folder);
            QCOMPARE(inbox.spool(ack, t0), Inbox::Spooled::Written);
            // The same PDU written in lower-case hex counts as already there, so duplicate
            // detection does not depend on the case of the hex letters.
            QCOMPARE(inbox.spool(ack.toLower(), t0), Inbox::Spooled::Present);
        }
        Inbox again(folder);
        // A new Inbox over the same folder also finds the earlier file, so the duplicate check
        // goes by what is on disk, not only by memory.
        QCOMPARE(again.spool(ack, t0), Inbox::Spooled::Present);
        const QList<InboxMessage> ready = again.takeReady(t0);
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready[0].number, QStringLiteral("+79161234567"));
        QCOMPARE(ready[0].text, QStringLiteral("ACK 1234"));
        // A second takeReady on the same object gives nothing: each message is handed out once per
        // Inbox.
        QVERIFY(again.takeReady(t0).isEmpty());
        QVERIFY(again.setVerdict(ready[0], QStringLiteral("принято")));

        Inbox third(folder);
        // After a verdict, a restart does not hand the message out again either; compare
        // markedMessageResumed, where the verdict is only kActing.
        QVERIFY(third.takeReady(t0).isEmpty());
        const QList<InboxMessage> all = third.all();
        QCOMPARE(all.size(), 1);
        QCOMPARE(all[0].verdict, QStringLiteral("принято"));
        // Three spool calls for one PDU leave exactly one file.
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 1);
    }

    // Parts come together across a restart; a part alone for a day is handed out as incomplete.
    void multipartAndIncomplete()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("inbox"));
        const QDateTime t0(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
        {
            Inbox inbox(folder);
            QCOMPARE(inbox.spool(part2, t0), Inbox::Spooled::Written);
            // The second part alone is stored but is not ready.
            QVERIFY(inbox.takeReady(t0).isEmpty());
        }
        {
            Inbox inbox(folder);
            // The first part arrives five seconds later in a new Inbox and is joined with the
            // stored second part; ids then holds one id per part.
            QCOMPARE(inbox.spool(part1, t0.addSecs(5)), Inbox::Spooled::Written);
            const QList<InboxMessage> ready = inbox.takeReady(t0.addSecs(5));
            QCOMPARE(ready.size(), 1);
            QCOMPARE(ready[0].text, QStringLiteral("Hello world"));
            QCOMPARE(ready[0].ids.size(), 2);
        }
        // A separate folder, so the lone first part finds no second part to join.
        QTemporaryDir other;
        Inbox lonely(other.filePath(QStringLiteral("inbox")));
        lonely.spool(part1, t0);
        // The limit lies between 23 h and 24 h + 1 s (86401 s) after receipt. At 23 h nothing is
        // ready; after the limit the part is handed out with incomplete set and "[...]" where the
        // missing text would be.
        QVERIFY(lonely.takeReady(t0.addSecs(23 * 3600)).isEmpty());
        const QList<InboxMessage> stale = lonely.takeReady(t0.addSecs(24 * 3600 + 1));
        QCOMPARE(stale.size(), 1);
        QVERIFY(stale[0].incomplete);
        QCOMPARE(stale[0].text, QStringLiteral("Hello [...]"));
    }

    void reportsAndGarbage()
    {
        QTemporaryDir dir;
        Inbox inbox(dir.filePath(QStringLiteral("inbox")));
        const QDateTime t0(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
        QCOMPARE(inbox.spool(report, t0), Inbox::Spooled::Written);
        // An undecodable PDU is still written, so spool stores before it decodes.
        QCOMPARE(inbox.spool("0004FF", t0), Inbox::Spooled::Written);
        // Only the status report is ready; the garbled entry is never handed out.
        const QList<InboxMessage> ready = inbox.takeReady(t0);
        QCOMPARE(ready.size(), 1);
        QVERIFY(ready[0].report);
        // status is optional, so it is checked before use; reference 0x2A comes from the report
        // PDU.
        QVERIFY(ready[0].status && ready[0].status->delivered());
        QCOMPARE(ready[0].status->reference, 0x2A);
        QCOMPARE(inbox.all().size(), 2); // the garbled one is kept, with its verdict
    }

    // The sender's type of number is kept, over a restart too.
    void senderTypeKept()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("inbox"));
        const QDateTime t0(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
        {
            Inbox inbox(folder);
            // The sender is rewritten to these digits with the alphanumeric type; they come back
            // without a "+" and with kAlphanumeric, after a restart too.
            QCOMPARE(inbox.spool(withAlphanumericSender(ack, "79161234567"), t0), Inbox::Spooled::Written);
            QCOMPARE(inbox.spool(ucs2, t0), Inbox::Spooled::Written);
        }
        Inbox again(folder);
        QList<InboxMessage> ready = again.takeReady(t0);
        // The test does not rely on the order takeReady returns, so it sorts by text before
        // indexing.
        std::sort(ready.begin(), ready.end(),
                  [](const InboxMessage& a, const InboxMessage& b) { return a.text < b.text; });
        QCOMPARE(ready.size(), 2);
        QCOMPARE(ready[0].text, QStringLiteral("ACK 1234"));
        QCOMPARE(ready[0].number, QStringLiteral("79161234567"));
        QCOMPARE(ready[0].numberType, SmsSender::kAlphanumeric);
        QCOMPARE(ready[1].number, QStringLiteral("89161234567"));
        // The UCS2 PDU's sender is a national number with type 0.
        QCOMPARE(ready[1].numberType, 0);
    }

    // A message marked as being acted on when the gateway stopped is handed out again, marked so.
    void markedMessageResumed()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("inbox"));
        const QDateTime t0(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
        QString key;
        {
            Inbox inbox(folder);
            inbox.spool(ack, t0);
            inbox.spool(part2, t0);
            // The single-part ack plus two parts given in reverse order make two messages.
            inbox.spool(part1, t0);
            const QList<InboxMessage> ready = inbox.takeReady(t0);
            QCOMPARE(ready.size(), 2);
            for (const InboxMessage& m : ready) {
                QVERIFY(!m.resumed);
                // kActing as the verdict marks a message as being acted on, without its being
                // dealt with.
                QVERIFY(inbox.setVerdict(m, QString::fromUtf16(Inbox::kActing)));
            }
            // The key of the second message is kept to show that it survives the restart
            // unchanged.
            key = ready[1].key();
        }
        Inbox again(folder);
        const QList<InboxMessage> ready = again.takeReady(t0);
        QCOMPARE(ready.size(), 2);
        for (const InboxMessage& m : ready) {
            // Messages left with kActing come back with resumed set, and their verdict is shown
            // empty rather than kActing.
            QVERIFY(m.resumed);
            QVERIFY(m.verdict.isEmpty());
        }
        QCOMPARE(ready[1].text, QStringLiteral("Hello world"));
        // The key is the same after the restart, so a caller can match a resumed message with the
        // one it had started on.
        QCOMPARE(ready[1].key(), key);
        QVERIFY(again.setVerdict(ready[0], QStringLiteral("принято")));
        // Once one message has a real verdict, a fresh Inbox hands out only the one still marked
        // kActing.
        QCOMPARE(Inbox(folder).takeReady(t0).size(), 1);
    }

    // The spool is the owner's only, and a PIN stays in it only until the message has its verdict.
    void pinMaskedOwnerOnly()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("inbox"));
        const QDateTime t0(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
        const QByteArray pdu = ModemSim::deliverPdus("+79161234567", QStringLiteral("4711 ACK 7563")).first();
        Inbox inbox(folder);
        QCOMPARE(inbox.spool(pdu, t0), Inbox::Spooled::Written);
        // The spool file is named idFor of the PDU plus ".sms".
        const QString path = QDir(folder).filePath(Inbox::idFor(pdu) + QStringLiteral(".sms"));
        // None of the group or other read/write bits may be set, from the first write on.
        const auto others = QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                            QFileDevice::WriteOther;
        QVERIFY(!(QFile(path).permissions() & others));
        const InboxMessage m = inbox.takeReady(t0).first();
        QVERIFY(inbox.setVerdict(m, QString::fromUtf16(Inbox::kActing)));
        // While the verdict is only kActing, a fresh Inbox still gets the full text with the code,
        // because the message is not yet dealt with.
        QVERIFY(Inbox(folder).takeReady(t0).first().text.contains(QStringLiteral("4711"))); // still to act on
        // A final verdict rewrites the file: the code digits and the raw PDU go, and the rewritten
        // file is still the owner's only.
        QVERIFY(inbox.setVerdict(m, QStringLiteral("подтверждено: канал T1")));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY2(!bytes.contains("4711"), bytes.constData());
        QVERIFY(!bytes.contains(pdu));
        QVERIFY(!(f.permissions() & others));
        const QList<InboxMessage> all = Inbox(folder).all();
        QCOMPARE(all.size(), 1);
        // The leading four-digit code is replaced by four asterisks; the number and the verdict
        // stay.
        QCOMPARE(all[0].text, QStringLiteral("**** ACK 7563"));
        QCOMPARE(all[0].number, QStringLiteral("+79161234567"));
        QCOMPARE(all[0].verdict, QStringLiteral("подтверждено: канал T1"));
    }

    // Messages dealt with go after 30 days, or past the newest 10,000; the others stay.
    void trimmed()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("inbox"));
        QVERIFY(QDir().mkpath(folder));
        const QDateTime now(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
        // Writes a spool file by hand in the form Inbox reads from disk: the PDU as hex text, the
        // receipt time in ISO form and an optional verdict.
        const auto put = [&](const QString& name, const QDateTime& received, const QString& verdict) {
            QJsonObject o{{"pdu", QString::fromLatin1(ack)}, {"received", received.toString(Qt::ISODate)}};
            if (!verdict.isEmpty()) o["verdict"] = verdict;
            QFile f(QDir(folder).filePath(name + QStringLiteral(".sms")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QJsonDocument(o).toJson(QJsonDocument::Compact));
        };
        // Only old-dealt has a verdict other than kActing and is older than 30 days. old-waiting
        // (no verdict) and old-acting (kActing) stay although they are 40 days old.
        put("old-dealt", now.addDays(-31), QStringLiteral("принято"));
        put("old-waiting", now.addDays(-40), {});
        put("old-acting", now.addDays(-40), QString::fromUtf16(Inbox::kActing));
        // kKeptFiles + 3 recent dealt files, each a second older than the one before; recent-00000
        // is the newest.
        for (int i = 0; i < Inbox::kKeptFiles + 3; ++i)
            put(QStringLiteral("recent-%1").arg(i, 5, 10, QLatin1Char('0')), now.addSecs(-i), QStringLiteral("принято"));
        // Four go: old-dealt for its age and the 3 oldest recent ones past the newest kKeptFiles.
        // That leaves kKeptFiles recent files plus the 2 undealt ones. The two undealt files do
        // not use up any of the kKeptFiles places, so the cap counts only messages that have been
        // dealt with.
        QCOMPARE(Inbox::trim(folder, now), 4);
        const QStringList left = QDir(folder).entryList(QDir::Files);
        QCOMPARE(left.size(), Inbox::kKeptFiles + 2);
        QVERIFY(left.contains("old-waiting.sms"));
        QVERIFY(left.contains("old-acting.sms"));
        QVERIFY(left.contains("recent-00000.sms"));
        QVERIFY(!left.contains("recent-10000.sms")); // the oldest of the recent ones
        QVERIFY(!left.contains("old-dealt.sms"));
    }
};

// The tests need no GUI, so a GUI-less application is enough.
QTEST_GUILESS_MAIN(TstInbox)
#include "tst_inbox.moc"
