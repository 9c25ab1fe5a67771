// Acknowledgment by reply and escalation along a roster, on a test clock.
#include "alarm/ackdesk.h"
#include "modem/pdu.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

// The numbers the rosters use, in international form. Outgoing SMS numbers are checked against
// them.
const QString kA = QStringLiteral("+79160000001");
const QString kB = QStringLiteral("+79160000002");
const QString kC = QStringLiteral("+79160000003");

// An unnamed-roster test uses {{}, entries}. This one is named "duty" and waits 10 minutes before
// telling the next entry, which escalationOverThreeNumbers checks at 9 and 10 minutes.
Roster roster(QList<RosterEntry> entries, int rounds = 1)
{
    return {QStringLiteral("duty"), std::move(entries), 10min, rounds};
}

} // namespace

class TstAckDesk : public QObject
{
    Q_OBJECT

private:
    // A fixed start keeps every test on the test clock. at(m) gives the time m minutes later.
    QDateTime t0 = QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
    int m_next = 0;
    std::unique_ptr<AckDesk> m_desk;
    QDateTime at(std::chrono::minutes m) const { return t0.addSecs(m.count() * 60); }
    // A sent code is the last four characters of the text: "Авария T1 Код: 4321" gives "4321".
    static QString codeOf(const QString& text) { return text.right(4); }

private slots:
    // Runs before each test. Codes start at 4321 and grow by one per code, so the first alarm gets
    // 4321, the second 4322, and so on.
    void init()
    {
        m_next = 4321;
        m_desk = std::make_unique<AckDesk>(AckOptions{}, [this] { return m_next++; });
    }

    void acknowledgedByReply_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("reply");
        // The national form 89160000001 must match kA, because the test below expects kA as the
        // acknowledger.
        QTest::newRow("code alone, national form") << "89160000001"
                                                   << "4321";
        QTest::newRow("ACK code") << "+79160000001"
                                  << "ack 4321";
    }
    void acknowledgedByReply()
    {
        QFETCH(QString, from);
        QFETCH(QString, reply);
        const AckEffects opened = m_desk->open("T1", "Авария T1", {{}, {{kA, {}}}}, t0);
        QCOMPARE(opened.sms.size(), 1);
        QCOMPARE(opened.sms[0].text, QStringLiteral("Авария T1 Код: 4321"));
        QCOMPARE(m_desk->openUnacknowledged(), 1);

        const AckEffects r = m_desk->received(from, reply, at(3min));
        QCOMPARE(r.acked, QStringList{"T1"});
        QCOMPARE(r.reportLines, QStringList{QStringLiteral("подтверждено: канал T1, +79160000001")});
        QCOMPARE(r.sms.size(), 1);
        QCOMPARE(r.sms[0].text, QStringLiteral("Подтверждено: T1."));
        QCOMPARE(m_desk->acknowledgedBy("T1"), std::optional<QString>(kA));
        QCOMPARE(m_desk->openUnacknowledged(), 0);
        // The audit records at least the incoming reply and the acknowledgment.
        QVERIFY(r.audit.size() >= 2);
        // Nobody else is told once acknowledged.
        QVERIFY(m_desk->tick(at(60min), {}).sms.isEmpty());
    }

    // Another phone's reply is refused, at most once in ten minutes, and changes nothing.
    void wrongNumberRefused()
    {
        // Being known makes kB answered even though T1's roster holds only kA.
        m_desk->setKnownNumbers({kB});
        m_desk->open("T1", "Авария", {{}, {{kA, {}}}}, t0);
        const AckEffects first = m_desk->received(kB, "ACK 4321", at(1min));
        QVERIFY(first.acked.isEmpty());
        QCOMPARE(first.sms.size(), 1);
        QCOMPARE(first.sms[0].number, kB);
        QCOMPARE(first.sms[0].text, QStringLiteral("Код не принят."));
        QVERIFY(first.verdict.startsWith(QStringLiteral("отказ")));
        // The refusal at 1 minute silences a second one at 5 minutes; at 12 minutes, more than ten
        // minutes on, kB is refused again.
        QVERIFY(m_desk->received(kB, "4321", at(5min)).sms.isEmpty());
        QCOMPARE(m_desk->received(kB, "4321", at(12min)).sms.size(), 1);
        QVERIFY(!m_desk->acknowledgedBy("T1"));
        // Unknown numbers with anything else are not answered at all.
        const AckEffects stranger = m_desk->received("+10000000000", "hello", at(13min));
        QVERIFY(stranger.sms.isEmpty());
        QVERIFY(m_desk->received("+10000000000", "STATUS", at(14min)).sms.isEmpty());
    }

    void expiredCode_data()
    {
        QTest::addColumn<bool>("stillOut");
        QTest::newRow("back inside: closed") << false;
        QTest::newRow("still out: told again") << true;
    }
    void expiredCode()
    {
        QFETCH(bool, stillOut);
        m_desk->open("T1", "Авария", {{}, {{kA, {}}}}, t0);
        // The predicate says whether the channel is still out of its limits. At 719 minutes
        // nothing happens; at 720 minutes the code expires.
        QVERIFY(m_desk->tick(at(719min), [](const QString&) { return true; }).sms.isEmpty());
        const AckEffects expiry = m_desk->tick(at(720min), [&](const QString&) { return stillOut; });
        QVERIFY(expiry.reportLines.contains(QStringLiteral("код истек: канал T1")));
        QCOMPARE(expiry.sms.size(), stillOut ? 1 : 0);
        // An expired code is refused even from the number it was sent to. When the channel was
        // still out, the new SMS carries a fresh code that works.
        const AckEffects late = m_desk->received(kA, "4321", at(721min));
        QVERIFY(late.acked.isEmpty());
        QCOMPARE(late.verdict, QStringLiteral("отказ: код устарел"));
        if (stillOut) QCOMPARE(m_desk->received(kA, codeOf(expiry.sms[0].text), at(722min)).acked.size(), 1);
    }

    // Three numbers, the second acknowledges: the third is never told.
    void escalationOverThreeNumbers()
    {
        const AckEffects opened = m_desk->open("T1", "Авария", roster({{kA, {}}, {kB, {}}, {kC, {}}}), t0);
        QCOMPARE(opened.sms[0].number, kA);
        // Nine minutes is inside the 10-minute step, so kA still waits alone.
        QVERIFY(m_desk->tick(at(9min), {}).sms.isEmpty());
        const AckEffects second = m_desk->tick(at(10min), {});
        QCOMPARE(second.sms.size(), 1);
        QCOMPARE(second.sms[0].number, kB);
        QVERIFY(second.reportLines.contains(QStringLiteral("эскалация: канал T1, уведомлен +79160000002")));
        QCOMPARE(m_desk->received(kB, codeOf(second.sms[0].text), at(12min)).acked, QStringList{"T1"});
        // After kB acknowledges, later ticks send nothing, so kC is never told.
        QVERIFY(m_desk->tick(at(20min), {}).sms.isEmpty());
        QVERIFY(m_desk->tick(at(40min), {}).unnotified.isEmpty());
    }

    void rosterExhaustedNoOneNotified_data()
    {
        QTest::addColumn<int>("rounds");
        QTest::newRow("once") << 1;
        QTest::newRow("twice round") << 2;
    }
    void rosterExhaustedNoOneNotified()
    {
        QFETCH(int, rounds);
        m_desk->open("T1", "Авария", roster({{kA, {}}, {kB, {}}}, rounds), t0);
        // Starts at 1 for the SMS sent on opening. Over 60 minutes with 10-minute steps, one round
        // tells kA and kB (2 SMS); two rounds tell kA, kB, kA, kB (4). The alarm is then reported
        // unnotified in one tick only.
        int told = 1;
        QStringList unnotified;
        for (int m = 1; m <= 60; ++m) {
            const AckEffects e = m_desk->tick(at(std::chrono::minutes(m)), {});
            told += int(e.sms.size());
            unnotified += e.unnotified;
        }
        QCOMPARE(told, 2 * rounds);
        QCOMPARE(unnotified, QStringList{"T1"});
        QVERIFY(m_desk->unnotified("T1"));
    }

    // A send given up moves on at once; when nothing could be sent at all, nobody was told.
    void failedSendMovesOn()
    {
        const AckEffects opened = m_desk->open("T1", "Авария", roster({{kA, {}}, {kB, {}}}), t0);
        // A failed send moves to kB at once instead of waiting out the 10-minute step.
        const AckEffects next = m_desk->failed(kA, opened.sms[0].text, at(1min));
        QCOMPARE(next.sms.size(), 1);
        QCOMPARE(next.sms[0].number, kB);
        const AckEffects none = m_desk->failed(kB, next.sms[0].text, at(2min));
        QCOMPARE(none.unnotified, QStringList{"T1"});

        // With a single-entry roster, the first failure already leaves nobody told.
        const AckEffects single = m_desk->open("T2", "Авария", {{}, {{kC, {}}}}, t0);
        QCOMPARE(m_desk->failed(kC, single.sms[0].text, at(1min)).unnotified, QStringList{"T2"});
    }

    void pinMustPrecedeTheCode()
    {
        m_desk->open("T1", "Авария", roster({{kA, QStringLiteral("5555")}}), t0);
        // With a PIN on the entry, the code alone is refused, as is a wrong PIN before the code.
        // Only "PIN [ACK] code" acknowledges.
        QVERIFY(m_desk->received(kA, "4321", at(1min)).acked.isEmpty());
        QVERIFY(m_desk->received(kA, "1111 4321", at(12min)).acked.isEmpty());
        QCOMPARE(m_desk->received(kA, "5555 ACK 4321", at(13min)).acked, QStringList{"T1"});
    }

    // STATUS is one long SMS of up to 4 parts; what does not fit is counted at the end.
    void statusAnswersInALongSms_data()
    {
        QTest::addColumn<int>("alarms");
        QTest::addColumn<QString>("ends");
        QTest::newRow("none") << 0 << QStringLiteral("Открытых тревог нет.");
        QTest::newRow("three in one SMS") << 3 << QStringLiteral("Канал номер 2: не подтв.");
        QTest::newRow("forty: the rest counted") << 40 << QStringLiteral("и ещё ");
    }
    void statusAnswersInALongSms()
    {
        QFETCH(int, alarms);
        QFETCH(QString, ends);
        m_desk->setKnownNumbers({kC});
        for (int i = 0; i < alarms; ++i)
            m_desk->open(QStringLiteral("Канал номер %1").arg(i), "Авария", roster({{kA, {}}}), t0);
        const AckEffects r = m_desk->received(kC, "STATUS", at(1min));
        QCOMPARE(r.sms.size(), 1);
        const QString text = r.sms[0].text;
        QVERIFY2(text.contains(ends), qPrintable(text));
        // MeasureSms counts the parts the text needs once encoded.
        QVERIFY(MeasureSms(text).parts <= 4);
        // Forty alarms fill exactly four parts. The list goes in opening order and ends with the
        // count of those left out: "; и ещё N", where N is 40 minus those shown.
        if (alarms == 40) {
            QVERIFY(MeasureSms(text).parts == 4);
            const int shown = int(text.count(QStringLiteral(": не подтв.")));
            QVERIFY(shown > 3);
            QVERIFY2(text.endsWith(QStringLiteral("; и ещё %1").arg(alarms - shown)), qPrintable(text));
            QVERIFY(text.startsWith(QStringLiteral("Канал номер 0: не подтв.; Канал номер 1")));
        }
    }

    // Only numbers on a roster or a channel are answered, and every wrong code gets the same answer.
    void onlyKnownNumbersAnswered_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("answered");
        QTest::newRow("stranger, live code of another") << "+79990000000"
                                                        << "4321" << false;
        QTest::newRow("stranger, unknown code") << "+79990000000"
                                                << "9999" << false;
        QTest::newRow("stranger, STATUS") << "+79990000000"
                                          << "STATUS" << false;
        QTest::newRow("stranger, text") << "+79990000000"
                                        << "hello" << false;
        QTest::newRow("channel number, live code of another") << "+79160000009"
                                                              << "4321" << true;
        QTest::newRow("roster number, unknown code") << kB << "9999" << true;
        QTest::newRow("roster number, expired code") << kB << "4322" << true;
        QTest::newRow("roster number, wrong PIN") << kC << "1111 4323" << true;
    }
    void onlyKnownNumbersAnswered()
    {
        QFETCH(QString, from);
        QFETCH(QString, reply);
        QFETCH(bool, answered);
        // The channel number is given in national form, so "+79160000009" in the data counts as
        // known.
        m_desk->setKnownNumbers({kA, kB, kC, "89160000009"});
        m_desk->open("T1", "Авария", roster({{kA, {}}}), t0);
        m_desk->open("T2", "Авария", roster({{kB, {}}}), t0);
        // T1 and T2 close with codes 4321 and 4322. T3 then gets 4323 with PIN 5555 for kC, and T4
        // gets 4324 for kA.
        m_desk->tick(at(720min), {}); // T1 and T2 expire and close
        m_desk->open("T3", "Авария", roster({{kC, "5555"}}), at(721min));
        m_desk->open("T4", "Авария", roster({{kA, {}}}), at(721min)); // 4324
        // The data's "4321" stands for whatever code another number holds live, so it is replaced
        // by T4's 4324, which went to kA, not to the sender.
        const AckEffects r = m_desk->received(from, reply == "4321" ? "4324" : reply, at(722min));
        QVERIFY(r.acked.isEmpty());
        if (!answered) {
            QVERIFY(r.sms.isEmpty());
            // Strangers get a verdict for the log but no SMS.
            QCOMPARE(r.verdict, QStringLiteral("неизвестный номер, без ответа"));
            return;
        }
        QCOMPARE(r.sms.size(), 1);
        QCOMPARE(r.sms[0].text, QStringLiteral("Код не принят."));
    }

    // A sender the network marks alphanumeric is no number: it neither acknowledges nor is answered.
    void alphanumericSenderIsNoNumber()
    {
        m_desk->setKnownNumbers({kA});
        m_desk->open("T1", "Авария", roster({{kA, {}}}), t0);
        const AckEffects r =
            m_desk->received(SmsSender{"79160000001", SmsSender::kAlphanumeric}, "4321", at(1min));
        QVERIFY(r.acked.isEmpty());
        QVERIFY(r.sms.isEmpty());
        QVERIFY(!m_desk->acknowledgedBy("T1"));
        QCOMPARE(m_desk->received(SmsSender{"79160000001", 0}, "4321", at(2min)).acked, QStringList{"T1"});
    }

    // Three wrong codes from the number a code went to close that code: the alarm stays open and
    // the next person is told.
    void codeClosedAfterThreeWrongTries()
    {
        m_desk->setKnownNumbers({kA, kB});
        m_desk->open("T1", "Авария", roster({{kA, {}}, {kB, {}}}), t0);
        // The first wrong code is refused by SMS. The second gets no SMS, because one refusal per
        // ten minutes is sent.
        QVERIFY(m_desk->received(kA, "1111", at(1min)).sms.size() == 1);
        QVERIFY(m_desk->received(kA, "2222", at(2min)).sms.isEmpty()); // (one refusal in 10 min)
        const AckEffects third = m_desk->received(kA, "3333", at(3min));
        // The third wrong code closes the code, raises one warning and tells kB at once.
        QVERIFY(third.audit.contains(QStringLiteral("код закрыт после 3 неверных попыток: канал T1, +79160000001")));
        QCOMPARE(third.warnings.size(), 1);
        QCOMPARE(third.sms.size(), 1);
        QCOMPARE(third.sms[0].number, kB);
        const AckEffects late = m_desk->received(kA, "4321", at(4min));
        QVERIFY(late.acked.isEmpty());
        QCOMPARE(m_desk->openUnacknowledged(), 1);
        // Over a restart too.
        AckDesk again(AckOptions{}, [this] { return m_next++; });
        QVERIFY(again.restoreOpenState(m_desk->openState()));
        again.setKnownNumbers({kA, kB});
        QVERIFY(again.received(kA, "4321", at(5min)).acked.isEmpty());
        QCOMPARE(again.received(kB, codeOf(third.sms[0].text), at(6min)).acked, QStringList{"T1"});
    }

    // After ten wrong codes within an hour a number's replies are not looked at for the hour.
    void wrongTriesLimitedPerHour()
    {
        m_desk->setKnownNumbers({kA, kC});
        // Wrong codes from kC at minutes 0, 1, 2 … use up the hourly allowance before any alarm is
        // open.
        for (int i = 0; i < AckDesk::kWrongTriesPerHour; ++i)
            QVERIFY(m_desk->received(kC, QStringLiteral("%1").arg(1000 + i), at(std::chrono::minutes(i))).acked.isEmpty());
        const AckEffects opened = m_desk->open("T1", "Авария", roster({{kC, {}}}), at(20min));
        // kC's right code is ignored at 21 minutes. At 61 minutes, more than an hour after the
        // first wrong try, it acknowledges.
        const AckEffects right = m_desk->received(kC, codeOf(opened.sms[0].text), at(21min));
        QVERIFY(right.acked.isEmpty());
        QVERIFY(right.sms.isEmpty());
        QVERIFY(right.verdict.contains(QStringLiteral("слишком много")));
        QCOMPARE(m_desk->received(kC, codeOf(opened.sms[0].text), at(61min)).acked, QStringList{"T1"});
    }

    // A new alarm for a channel whose alarm is open for the same roster, and not acknowledged, joins it.
    void aNewAlarmJoinsTheOpenOne_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<bool>("joined");
        QTest::newRow("open") << "open" << true;
        QTest::newRow("open, over a restart") << "restart" << true;
        QTest::newRow("acknowledged") << "acked" << false;
        QTest::newRow("closed") << "closed" << false;
        QTest::newRow("other roster") << "roster" << false;
    }
    void aNewAlarmJoinsTheOpenOne()
    {
        QFETCH(QString, before);
        QFETCH(bool, joined);
        m_desk->open("T1", "Авария 1", roster({{kA, {}}, {kB, {}}}), t0);
        // kA acknowledges with the first code, 4321.
        if (before == "acked") m_desk->received(kA, "4321", at(1min));
        // With no predicate, the expiry at 720 minutes closes the alarm.
        if (before == "closed") m_desk->tick(at(720min), {});
        if (before == "restart") {
            auto again = std::make_unique<AckDesk>(AckOptions{}, [this] { return m_next++; });
            QVERIFY(again->restoreOpenState(m_desk->openState()));
            m_desk = std::move(again);
        }
        const Roster other{QStringLiteral("night"), {{kA, {}}}, 10min, 1};
        const AckEffects second =
            m_desk->open("T1", "Авария 2", before == "roster" ? other : roster({{kA, {}}, {kB, {}}}), at(721min / 2));
        QCOMPARE(second.joined, joined);
        // A joining alarm sends nothing of its own; a separate one tells its first entry.
        QCOMPARE(second.sms.isEmpty(), joined);
        if (!joined) return;
        QCOMPARE(m_desk->openUnacknowledged(), 1);
        // The open alarm's roster goes on, with the latest text.
        const AckEffects next = m_desk->tick(at(721min / 2 + 1min), {});
        QCOMPARE(next.sms.size(), 1);
        QCOMPARE(next.sms[0].number, kB);
        QVERIFY(next.sms[0].text.startsWith(QStringLiteral("Авария 2")));
    }

    // What a message acknowledged is kept with the alarm, over a restart too.
    void replyEffectKept()
    {
        m_desk->open("T1", "Авария", roster({{kA, {}}}), t0);
        // The message id "m1" is stored with what the reply did.
        QCOMPARE(m_desk->received(SmsSender{kA, 1}, "4321", at(1min), "m1").acked, QStringList{"T1"});
        AckDesk again(AckOptions{}, [this] { return m_next++; });
        QVERIFY(again.restoreOpenState(m_desk->openState()));
        // replyEffect looks up the effects kept under a message id. An unknown or empty id gives
        // nothing.
        const std::optional<AckEffects> done = again.replyEffect("m1");
        QVERIFY(done);
        QCOMPARE(done->verdict, QStringLiteral("подтверждено: канал T1"));
        QCOMPARE(done->sms.size(), 1);
        QCOMPARE(done->sms[0].number, kA);
        QCOMPARE(done->sms[0].text, QStringLiteral("Подтверждено: T1."));
        QVERIFY(!again.replyEffect("m2"));
        QVERIFY(!again.replyEffect({}));
    }

    // The PIN never reaches the audit file; who acknowledged is shown masked or by roster.
    void pinMaskedAndAcknowledgerShown()
    {
        m_desk->open("T1", "Авария", roster({{kA, QStringLiteral("5555")}}), t0);
        m_desk->open("T2", "Авария", {{}, {{kB, {}}}}, t0);
        m_desk->open("T3", "Авария", {{}, {{kC, {}}}}, t0);
        const AckEffects r = m_desk->received(kA, "5555 ACK 4321", at(1min));
        QCOMPARE(r.acked, QStringList{"T1"});
        // The PIN appears as **** in the incoming line, and nowhere else in the audit.
        QVERIFY(r.audit.contains(QStringLiteral("входящее от +79160000001: **** ACK 4321")));
        QVERIFY(!r.audit.join(u'|').contains(QStringLiteral("5555")));
        // T2 is acknowledged by kB with the second code, 4322; T3 by the web.
        m_desk->received(kB, "4322", at(1min));
        m_desk->acknowledge("T3", QStringLiteral("веб operator"));
        // A roster with a name is shown by that name. An unnamed one shows the number with its
        // first five and last two characters kept. acknowledgedBy still gives the full number.
        QCOMPARE(m_desk->acknowledgedByShown("T1"), std::optional<QString>("duty"));
        QCOMPARE(m_desk->acknowledgedByShown("T2"), std::optional<QString>("+7916*****02"));
        QCOMPARE(m_desk->acknowledgedByShown("T3"), std::optional<QString>("веб operator"));
        QCOMPARE(m_desk->acknowledgedBy("T2"), std::optional<QString>(kB));
    }

    // A desk started again from the open state goes on where the other left off.
    void openStateCarriesOn()
    {
        m_desk->open("T1", "Авария T1", roster({{kA, QStringLiteral("5555")}, {kB, {}}}), t0);
        m_desk->open("T2", "Авария T2", roster({{kC, {}}}), t0);
        // T2 is acknowledged with 4322 before saving, so the saved state carries both an open and
        // an acknowledged alarm.
        QCOMPARE(m_desk->received(kC, "4322", at(1min)).acked, QStringList{"T2"});
        const QByteArray state = m_desk->openState();
        QVERIFY(!state.contains("5555")); // the PIN stays in the settings
        AckDesk again(AckOptions{}, [this] { return m_next++; });
        const auto pinOf = [](const QString& name, const QString& number) {
            return name == "duty" && number == kA ? QStringLiteral("5555") : QString();
        };
        // pinOf gives the PIN by roster name and number; here only "duty" with kA has one.
        QVERIFY(again.restoreOpenState(state, nullptr, pinOf));
        // Restoring and saving again gives the same bytes.
        QCOMPARE(again.openState(), state);
        QCOMPARE(again.acknowledgedBy("T2"), std::optional<QString>(kC));
        // The restored alarm keeps its timing: at 10 minutes T1 moves on to kB.
        QCOMPARE(again.tick(at(10min), {}).sms.at(0).number, kB);
        QVERIFY(again.received(kA, "4321", at(11min)).acked.isEmpty()); // the PIN is still asked for
        QCOMPARE(again.received(kA, "5555 4321", at(12min)).acked, QStringList{"T1"});

        // A PIN the settings no longer know cannot be given.
        AckDesk unknown(AckOptions{}, [this] { return m_next++; });
        // Without pinOf, the entry's PIN stays unknown, so even the right PIN is refused.
        QVERIFY(unknown.restoreOpenState(state));
        QVERIFY(unknown.received(kA, "5555 4321", at(12min)).acked.isEmpty());
    }

    void openStateRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Input that is cut short, has no alarms, has an alarm without a roster, or has a step
        // beyond a one-entry roster.
        QTest::newRow("cut short") << QByteArray(R"({"nextId": 2, "alarms": [{"id": )");
        QTest::newRow("no alarms") << QByteArray(R"({"nextId": 2})");
        QTest::newRow("an alarm without a roster")
            << QByteArray(R"({"nextId": 2, "alarms": [{"id": 1, "caption": "T1", "expires": "2026-12-14T21:00:00Z"}]})");
        QTest::newRow("a step past the roster")
            << QByteArray(R"({"nextId": 2, "alarms": [{"id": 1, "caption": "T1", "step": 5,
                "expires": "2026-12-14T21:00:00Z", "roster": {"entries": [{"number": "+79160000001"}]}}]})");
    }
    void openStateRefused()
    {
        QFETCH(QByteArray, bytes);
        m_desk->open("T1", "Авария T1", roster({{kA, {}}}), t0);
        QString why;
        // A refused restore explains itself in why and leaves the desk's alarms as they were.
        QVERIFY(!m_desk->restoreOpenState(bytes, &why));
        QVERIFY(!why.isEmpty());
        QVERIFY(m_desk->isOpen("T1")); // what the desk held stays
    }
};

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(TstAckDesk)
#include "tst_ackdesk.moc"
