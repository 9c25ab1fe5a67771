// The SIM storage lines the modem sends, and the incoming spool.
#include "modem/inbox.h"
#include "modem/smsstoragelines.h"
#include "support/foldersyncs.h"
#include "support/incomingpdus.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace incomingpdus;

class TstInbox : public QObject
{
    Q_OBJECT

private slots:
    void storageLines_data()
    {
        using Kind = SmsStorageEvent::Kind;
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<SmsStorageEvent>>("events");
        QTest::newRow("indication") << QByteArray("\r\n+CMTI: \"SM\",3\r\n")
                                    << QList<SmsStorageEvent>{{Kind::Indicated, 3, {}}};
        QTest::newRow("report indication")
            << QByteArray("\r\n+CDSI: \"SM\",12\r\n") << QList<SmsStorageEvent>{{Kind::Reported, 12, {}}};
        QTest::newRow("read") << QByteArray("AT+CMGR=3\r\r\n+CMGR: 0,,27\r\n" + ack + "\r\n\r\nOK\r\n")
                              << QList<SmsStorageEvent>{{Kind::Read, -1, ack}};
        QTest::newRow("list") << QByteArray("\r\n+CMGL: 1,0,,27\r\n" + ack + "\r\n+CMGL: 4,1,,25\r\n" +
                                            report + "\r\n\r\nOK\r\n")
                              << QList<SmsStorageEvent>{{Kind::Listed, 1, ack}, {Kind::Listed, 4, report}};
        QTest::newRow("routed report") << QByteArray("\r\n+CDS: 25\r\n" + report + "\r\n")
                                       << QList<SmsStorageEvent>{{Kind::Routed, -1, report}};
        QTest::newRow("text-mode listing is no PDU")
            << QByteArray("\r\n+CMGL: 1,\"REC READ\",\"+7916\",,\"24/12/11\"\r\nhello there\r\n")
            << QList<SmsStorageEvent>{};
        QTest::newRow("garbled index")
            << QByteArray("\r\n+CMTI: \"SM\",x\r\n+CMTI: \"SM\"\r\n") << QList<SmsStorageEvent>{};
        QTest::newRow("overlong PDU line")
            << QByteArray("\r\n+CMGR: 0,,27\r\n" + QByteArray(2000, 'A') + "\r\n")
            << QList<SmsStorageEvent>{};
    }
    void storageLines()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<SmsStorageEvent>, events);
        SmsStorageLines whole;
        QCOMPARE(whole.feed(bytes), events);
        // Byte by byte gives the same.
        SmsStorageLines pieces;
        QList<SmsStorageEvent> got;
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
        QCOMPARE(syncs.below(dir.path()), QStringList{QStringLiteral(".")});
        syncs.clear();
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
            QCOMPARE(inbox.spool(ack.toLower(), t0), Inbox::Spooled::Present);
        }
        Inbox again(folder);
        QCOMPARE(again.spool(ack, t0), Inbox::Spooled::Present);
        const QList<InboxMessage> ready = again.takeReady(t0);
        QCOMPARE(ready.size(), 1);
        QCOMPARE(ready[0].number, QStringLiteral("+79161234567"));
        QCOMPARE(ready[0].text, QStringLiteral("ACK 1234"));
        QVERIFY(again.takeReady(t0).isEmpty());
        QVERIFY(again.setVerdict(ready[0], QStringLiteral("принято")));

        Inbox third(folder);
        QVERIFY(third.takeReady(t0).isEmpty());
        const QList<InboxMessage> all = third.all();
        QCOMPARE(all.size(), 1);
        QCOMPARE(all[0].verdict, QStringLiteral("принято"));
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
            QVERIFY(inbox.takeReady(t0).isEmpty());
        }
        {
            Inbox inbox(folder);
            QCOMPARE(inbox.spool(part1, t0.addSecs(5)), Inbox::Spooled::Written);
            const QList<InboxMessage> ready = inbox.takeReady(t0.addSecs(5));
            QCOMPARE(ready.size(), 1);
            QCOMPARE(ready[0].text, QStringLiteral("Hello world"));
            QCOMPARE(ready[0].ids.size(), 2);
        }
        QTemporaryDir other;
        Inbox lonely(other.filePath(QStringLiteral("inbox")));
        lonely.spool(part1, t0);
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
        QCOMPARE(inbox.spool("0004FF", t0), Inbox::Spooled::Written);
        const QList<InboxMessage> ready = inbox.takeReady(t0);
        QCOMPARE(ready.size(), 1);
        QVERIFY(ready[0].report);
        QVERIFY(ready[0].status && ready[0].status->delivered());
        QCOMPARE(ready[0].status->reference, 0x2A);
        QCOMPARE(inbox.all().size(), 2); // the garbled one is kept, with its verdict
    }
};

QTEST_GUILESS_MAIN(TstInbox)
#include "tst_inbox.moc"
