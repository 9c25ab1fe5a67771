/*
 * Checks the phone-number rules of the SMS code with Qt data-driven tests: isSmsNumber decides
 * which strings may be sent to, sameSmsNumber compares numbers written in national, international
 * or formatted forms, isSenderNumber applies that comparison to a received sender together with
 * its address type, and maskedNumber hides digits for display. The last test reuses the
 * isSmsNumber rows against Outbox::accept, so the outbox and the rule are checked on exactly the
 * same inputs. Each _data slot fills the columns that the slot of the same name reads with QFETCH.
 */
#include "modem/outbox.h"
#include "modem/smsaddress.h"

#include <QTemporaryDir>
#include <QTest>

class TestSmsAddress : public QObject
{
    Q_OBJECT

private slots:
    void smsNumber_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("international") << "+380501112233" << true;
        QTest::newRow("national") << "89001234567" << true;
        QTest::newRow("one digit") << "1" << true;
        QTest::newRow("20 digits") << "12345678901234567890" << true;
        QTest::newRow("+ and 20 digits") << "+12345678901234567890" << true;
        // The + does not count toward the limit: 20 digits pass with or without it, and 21 digits
        // fail with or without it.
        QTest::newRow("21 digits") << "123456789012345678901" << false;
        QTest::newRow("+ and 21 digits") << "+123456789012345678901" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("plus alone") << "+" << false;
        QTest::newRow("placeholder") << "+380xxxxxxxxx" << false;
        QTest::newRow("plus inside") << "12+34" << false;
        QTest::newRow("blank") << "+7 900" << false;
        QTest::newRow("quote") << "+7900\"" << false;
        // A number followed by CR LF and a further AT command must be refused, so nothing can be
        // appended to the modem command through the number.
        QTest::newRow("line end riding along") << "+7900\r\nATD1;" << false;
        // Digits from other scripts are refused; only ASCII 0 to 9 count.
        QTest::newRow("Arabic-Indic digits") << QString::fromUtf16(u"\u0661\u0662\u0663") << false;
    }
    void smsNumber()
    {
        QFETCH(QString, number);
        QFETCH(bool, accepted);
        QCOMPARE(isSmsNumber(number), accepted);
    }

    void sameNumber_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        QTest::newRow("identical") << "+79161234567"
                                   << "+79161234567" << true;
        // A leading 8 and a country code 7 without + are both equated with +7, so 89161234567 and
        // 79161234567 match +79161234567.
        QTest::newRow("trunk prefix 8") << "89161234567"
                                        << "+79161234567" << true;
        QTest::newRow("country code without +") << "79161234567"
                                                << "+79161234567" << true;
        QTest::newRow("00 for +") << "00380501112233"
                                  << "+380501112233" << true;
        QTest::newRow("formatted") << "+7 (916) 123-45-67"
                                   << "89161234567" << true;
        QTest::newRow("other number") << "+79161234568"
                                      << "+79161234567" << false;
        // Per these rows a leading 8 is equated only with +7, so 80501112233 does not match the
        // +380 number.
        QTest::newRow("other country") << "+380501112233"
                                       << "80501112233" << false;
        QTest::newRow("short numbers") << "0611"
                                       << "0611" << true;
        // Equal text alone is not enough: two identical strings that are not numbers, or two empty
        // strings, are not the same number.
        QTest::newRow("not a number") << "TELE2"
                                      << "TELE2" << false;
        QTest::newRow("empty") << ""
                               << "" << false;
    }
    void sameNumber()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        QCOMPARE(sameSmsNumber(a, b), same);
        // Both argument orders are checked, so the comparison must be symmetric.
        QCOMPARE(sameSmsNumber(b, a), same);
    }

    // A sender the network marks alphanumeric is no phone, whatever digits it holds.
    void senderNumber_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("number");
        QTest::addColumn<bool>("same");
        // Sender types other than SmsSender::kAlphanumeric, here 1 and 0, are compared as numbers,
        // so national and international forms still match.
        QTest::newRow("international") << "+79161234567" << 1 << "89161234567" << true;
        QTest::newRow("unknown type") << "79161234567" << 0 << "+79161234567" << true;
        QTest::newRow("alphanumeric digits") << "79161234567" << SmsSender::kAlphanumeric << "+79161234567"
                                             << false;
        QTest::newRow("alphanumeric with +") << "+79161234567" << SmsSender::kAlphanumeric << "+79161234567"
                                             << false;
        QTest::newRow("other number") << "+79161234568" << 1 << "+79161234567" << false;
    }
    void senderNumber()
    {
        QFETCH(QString, address);
        QFETCH(int, type);
        QFETCH(QString, number);
        QFETCH(bool, same);
        QCOMPARE(isSenderNumber(SmsSender{address, type}, number), same);
    }

    void masked_data()
    {
        QTest::addColumn<QString>("number");
        QTest::addColumn<QString>("masked");
        QTest::newRow("international") << "+79161234567"
                                       << "+7916*****67";
        // The national form is shown in international form before masking: 89161234567 gives
        // +7916*****67, keeping the first five characters and the last two digits.
        QTest::newRow("national form") << "89161234567"
                                       << "+7916*****67";
        // A short number is masked completely, one star per digit.
        QTest::newRow("short number") << "0611"
                                      << "****";
    }
    void masked()
    {
        QFETCH(QString, number);
        QFETCH(QString, masked);
        QCOMPARE(maskedNumber(number), masked);
    }

    // The outbox takes exactly the numbers the rule takes.
    void outboxFollowsTheRule_data() { smsNumber_data(); }
    void outboxFollowsTheRule()
    {
        QFETCH(QString, number);
        QFETCH(bool, accepted);
        // Each row gets a fresh temporary directory, so no outbox file from an earlier row is
        // seen.
        QTemporaryDir dir;
        Outbox outbox(dir.filePath(QStringLiteral("outbox")));
        QString why;
        const auto m =
            outbox.accept(number, QStringLiteral("x"), QDateTime(QDate(2026, 1, 2), QTime(3, 4)), &why);
        QCOMPARE(m.has_value(), accepted);
        // The reason stays empty when the number is accepted and must be filled when it is
        // refused.
        QCOMPARE(why.isEmpty(), accepted);
    }
};

QTEST_GUILESS_MAIN(TestSmsAddress)
#include "tst_smsaddress.moc"
