/*
 * Checks which texts fitsTextMode lets go to the modem in text mode and which PINs isValidPin
 * accepts. Each _data slot builds a table of inputs with the expected answer, and the matching
 * slot fetches one row at a time and compares the function's result with it.
 */
#include "modem/modeminput.h"

#include <QTest>

// What may go to the modem as typed: texts for text mode, and SIM PINs.
class TstModemInput : public QObject
{
    Q_OBJECT

private slots:
    void textMode_data();
    void textMode();
    void pin_data();
    void pin();
};

void TstModemInput::textMode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fits");
    // An empty text is expected to fit, so the length and character rules must both accept zero
    // characters.
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("plain Latin") << QStringLiteral("Pump 3 stopped, pressure 5.2 bar!") << true;
    QTest::newRow("digits and punctuation")
        << QStringLiteral("13.12.26*08:15:00 #1 (ok) 50% <a> & 'b' \"c\" ?=+-/;,") << true;
    // 160 is the limit for one text-mode message: this row and the next pin the boundary from both
    // sides.
    QTest::newRow("160 characters") << QString(160, u'x') << true;
    QTest::newRow("161 characters") << QString(161, u'x') << false;
    // Each of these characters gets its own row, named "with X" and holding "aXb". A modem using
    // the GSM character set would show them differently or only through an escape, so they must
    // stay out of text mode even when surrounded by plain letters.
    for (QChar c : QStringLiteral("@$_[]{}~\\^|`"))
        QTest::newRow(qPrintable(QStringLiteral("with %1").arg(c))) << QStringLiteral("a%1b").arg(c) << false;
    QTest::newRow("Cyrillic") << QStringLiteral("Авария") << false;
    // A single non-Latin letter is enough to refuse the whole text.
    QTest::newRow("Latin with one Cyrillic letter") << QStringLiteral("Pump Ж") << false;
    QTest::newRow("euro sign") << QStringLiteral("5€") << false;
    QTest::newRow("pound sign") << QStringLiteral("5£") << false;
    // Line ends are refused, since a CR or LF would end the command line on the modem side.
    QTest::newRow("line feed") << QStringLiteral("a\nb") << false;
    QTest::newRow("carriage return") << QStringLiteral("a\rb") << false;
    // Ctrl-Z is the byte that ends a text-mode body, so it cannot appear inside one.
    QTest::newRow("Ctrl-Z") << QStringLiteral("a\x1a") << false;
    QTest::newRow("DEL") << QStringLiteral("a\x7f") << false;
    QTest::newRow("Greek capital") << QStringLiteral("Δp") << false;
}

void TstModemInput::textMode()
{
    QFETCH(QString, text);
    QFETCH(bool, fits);
    QCOMPARE(fitsTextMode(text), fits);
}

void TstModemInput::pin_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("valid");
    // A PIN must be four to eight ASCII digits. The rows below hit each edge: 3 and 9 digits, the
    // empty string, and any other character.
    QTest::newRow("0000") << QStringLiteral("0000") << true;
    QTest::newRow("1234") << QStringLiteral("1234") << true;
    QTest::newRow("eight digits") << QStringLiteral("12345678") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("three digits") << QStringLiteral("123") << false;
    QTest::newRow("nine digits") << QStringLiteral("123456789") << false;
    QTest::newRow("letter") << QStringLiteral("12a4") << false;
    // A CR or LF would end the AT+CPIN command early, and whatever followed would run as a second
    // command, as the next rows show.
    QTest::newRow("CR") << QStringLiteral("1234\r") << false;
    QTest::newRow("LF") << QStringLiteral("1234\n") << false;
    QTest::newRow("a second command behind CR") << QStringLiteral("1\rATD1;") << false;
    QTest::newRow("blank") << QStringLiteral("12 34") << false;
    QTest::newRow("quote") << QStringLiteral("\"1234\"") << false;
    // Digits from other scripts count as digits in Unicode but are still refused. Only '0' to '9'
    // may reach the modem.
    QTest::newRow("Arabic-Indic digits") << QStringLiteral("١٢٣٤") << false;
    QTest::newRow("full-width digits") << QStringLiteral("１２３４") << false;
}

void TstModemInput::pin()
{
    QFETCH(QString, pin);
    QFETCH(bool, valid);
    QCOMPARE(isValidPin(pin), valid);
}

QTEST_GUILESS_MAIN(TstModemInput)
#include "tst_modeminput.moc"
