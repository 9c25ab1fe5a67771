/*
 * Tests SerialPort against a pseudo-terminal whose far end is driven by ModemSim, plus
 * serialPortNames and the mapping of COM names to devices. init gives each test a fresh, opened
 * simulator, set silent unless a test turns that off, and cleanup destroys it, so no queued data
 * outlives a test. Reads are checked through ReadPort, which returns at most 255 bytes per call,
 * and readWaiting, which empties the whole queue. Writes are checked through the simulator's list
 * of transmissions. The dialogue rows replay whole command exchanges step by step through one
 * port.
 */
#include "modem/serialport.h"
#include "modem/serialportnames.h"
#include "support/modemsim.h"

#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

// The serial port layer on a pseudo-terminal with the modem simulator on the other side.
class TstSerialPort : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void unusableDevice_data();
    void unusableDevice();
    void reopenSamePort();
    void secondOpenOfPortInUseFails();
    void readIsCutAt255Bytes();
    void readWaitingEmptiesTheQueue_data();
    void readWaitingEmptiesTheQueue();
    void failedOpenSaysWhy_data();
    void failedOpenSaysWhy();
    void nulBytesAreKept();
    void writeSendsWholeText_data();
    void writeSendsWholeText();
    void portNamesListComPortsFirst();
    void comNamesMapToDevices_data();
    void comNamesMapToDevices();
    void simulatorDialogue_data();
    void simulatorDialogue();

private:
    // Created in init and destroyed in cleanup around each test function, so every test gets its
    // own pseudo-terminal.
    std::unique_ptr<ModemSim> m_sim;
};

void TstSerialPort::init()
{
    m_sim = std::make_unique<ModemSim>();
    m_sim->setSilent(true);
    QVERIFY(m_sim->open());
}

void TstSerialPort::cleanup()
{
    m_sim.reset();
}

void TstSerialPort::unusableDevice_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("missing device") << QStringLiteral("/dev/no-such-modem");
    QTest::newRow("empty name") << QString();
    QTest::newRow("not a terminal") << QStringLiteral("/dev/null");
    QTest::newRow("directory") << QStringLiteral("/dev");
}

void TstSerialPort::unusableDevice()
{
    QFETCH(QString, name);
    SerialPort port;
    // Opens the working port first, so the failed open below has a port to let go of.
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    // A failed open also lets go of the port held before.
    QVERIFY(!port.OpenPort(name, 2048, 2048, 230400));
    QVERIFY(!port.isOpen());
    // The closed port reads nothing and the write sends nothing, as the empty transmission list
    // confirms.
    QCOMPARE(port.ReadPort(), QByteArray());
    port.WritePort("AT\r\n");
    SerialPort other;
    // Another SerialPort can open the same path here only because the failed open released it.
    // While a port is held, a second open fails, as secondOpenOfPortInUseFails shows.
    QVERIFY(other.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    QCOMPARE(m_sim->transmissions(), QList<QByteArray>());
}

void TstSerialPort::reopenSamePort()
{
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    // Opening the port it already holds succeeds and leaves a port that works both ways.
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    port.WritePort("AT\r\n");
    QTRY_COMPARE(m_sim->transmissions(), QList<QByteArray>{"AT\r\n"});
    m_sim->sendRaw("OK");
    // QTRY waits until both bytes have reached the port before reading.
    QTRY_COMPARE(port.bytesAvailable(), 2);
    QCOMPARE(port.ReadPort(), QByteArray("OK"));
}

void TstSerialPort::secondOpenOfPortInUseFails()
{
    SerialPort first;
    SerialPort second;
    QVERIFY(first.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    // first holds the path, so second's open fails and second stays closed until first closes the
    // port.
    QVERIFY(!second.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    QVERIFY(!second.isOpen());
    first.ClosePort();
    QVERIFY(second.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
}

void TstSerialPort::readIsCutAt255Bytes()
{
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    // An idle port reads an empty array.
    QCOMPARE(port.ReadPort(), QByteArray());
    QByteArray data(300, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char('A' + i % 26);
    m_sim->sendRaw(data);
    QTRY_COMPARE(port.bytesAvailable(), 300);
    // 300 bytes come back over two calls, as 255 and then 45. bytesRead counts all 300 handed out.
    QCOMPARE(port.ReadPort(), data.left(255));
    QCOMPARE(port.ReadPort(), data.mid(255));
    QCOMPARE(port.ReadPort(), QByteArray());
    QCOMPARE(port.bytesRead(), 300);
}

// readWaiting must return everything queued in one call, from nothing up to 3000 bytes, which is
// far past a single 255-byte read.
void TstSerialPort::readWaitingEmptiesTheQueue_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("nothing") << 0;
    QTest::newRow("less than one read") << 45;
    QTest::newRow("exactly one read") << 255;
    QTest::newRow("300 bytes") << 300;
    QTest::newRow("a long list reply") << 3000;
}

void TstSerialPort::readWaitingEmptiesTheQueue()
{
    QFETCH(int, size);
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    QByteArray data(size, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char('A' + i % 26);
    m_sim->sendRaw(data);
    QTRY_COMPARE(port.bytesAvailable(), size);
    QCOMPARE(port.readWaiting(), data);
    QCOMPARE(port.bytesAvailable(), 0);
    QCOMPARE(port.readWaiting(), QByteArray());
}

void TstSerialPort::failedOpenSaysWhy_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("error");
    QTest::newRow("missing device") << QStringLiteral("/dev/no-such-modem") << ENOENT;
    QTest::newRow("not a terminal") << QStringLiteral("/dev/null") << ENOTTY;
}

void TstSerialPort::failedOpenSaysWhy()
{
    QFETCH(QString, name);
    QFETCH(int, error);
    SerialPort port;
    QVERIFY(!port.OpenPort(name, 2048, 2048, 230400));
    // openError keeps the errno of the last failed open: ENOENT for a missing path and ENOTTY for
    // a non-terminal. A later successful open resets it to 0.
    QCOMPARE(port.openError(), error);
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    QCOMPARE(port.openError(), 0);
}

void TstSerialPort::nulBytesAreKept()
{
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    // The explicit length keeps the embedded and trailing NULs in the QByteArray, so they must
    // reach the reader.
    const QByteArray data("O\0K\r\n\0", 6);
    m_sim->sendRaw(data);
    QTRY_COMPARE(port.bytesAvailable(), 6);
    const QByteArray got = port.ReadPort();
    QCOMPARE(got.size(), 6);
    QCOMPARE(got, data);
}

void TstSerialPort::writeSendsWholeText_data()
{
    QTest::addColumn<QByteArray>("text");
    // Writing an empty array must produce no transmission at all. The other rows must arrive whole
    // as one transmission, even at 1000 bytes.
    QTest::newRow("empty sends nothing") << QByteArray();
    QTest::newRow("exactly 255 bytes") << QByteArray("AT") + QByteArray(251, 'X') + "\r\n";
    QTest::newRow("1000 bytes") << QByteArray("AT") + QByteArray(996, 'Y') + "\r\n";
}

void TstSerialPort::writeSendsWholeText()
{
    QFETCH(QByteArray, text);
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    port.WritePort(text);
    port.WritePort("AT\r\n"); // a marker: everything before it has arrived
    // Waiting for the marker at index 1, or at index 0 after an empty write, ensures the earlier
    // text has already been recorded.
    QTRY_COMPARE(m_sim->transmissions().value(text.isEmpty() ? 0 : 1), QByteArray("AT\r\n"));
    if (!text.isEmpty()) QCOMPARE(m_sim->transmissions().first(), text);
    QCOMPARE(m_sim->transmissions().size(), text.isEmpty() ? 1 : 2);
}

void TstSerialPort::portNamesListComPortsFirst()
{
    // The list starts with COM1 to COM9 in order, and /dev/ttyS0 does not appear under its own
    // name.
    const QStringList names = serialPortNames();
    QVERIFY(names.size() >= 9);
    for (int i = 0; i < 9; ++i)
        QCOMPARE(names.at(i), QStringLiteral("COM%1").arg(i + 1));
    QCOMPARE(names.count(QStringLiteral("/dev/ttyS0")), 0);
}

// Only upper-case COM1 to COM9 map to /dev/ttyS0 to /dev/ttyS8. Every other name, COM10 included,
// is used unchanged as a path.
void TstSerialPort::comNamesMapToDevices_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("COM1") << "COM1"
                          << "/dev/ttyS0";
    QTest::newRow("COM9") << "COM9"
                          << "/dev/ttyS8";
    QTest::newRow("COM10 is a path") << "COM10"
                                     << "COM10";
    QTest::newRow("USB modem") << "/dev/ttyUSB0"
                               << "/dev/ttyUSB0";
    QTest::newRow("lower case is a path") << "com1"
                                          << "com1";
}

void TstSerialPort::comNamesMapToDevices()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QCOMPARE(SerialPort::devicePath(name), path);
}

// The simulator seen through the port: each step writes ("w:"), sends the network's held
// answers ("release") or reads everything the modem has said by then ("r:").
void TstSerialPort::simulatorDialogue_data()
{
    // cmee sets the simulator's error mode: with 1, failures answer "+CME ERROR: n" where 0 gives
    // a plain ERROR. transmissions lists what the simulator must have received, one entry per
    // write.
    QTest::addColumn<int>("cmee");
    QTest::addColumn<QList<QByteArray>>("steps");
    QTest::addColumn<QList<QByteArray>>("transmissions");

    using L = QList<QByteArray>;
    QTest::newRow("echo and signal") << 0 << L{"w:AT+CSQ\r\n", "r:AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n"}
                                     << L{"AT+CSQ\r\n"};
    QTest::newRow("PIN right and wrong") << 0
                                         << L{"w:AT+CPIN=1234\r\n", "r:AT+CPIN=1234\r\r\nOK\r\n",
                                              "w:AT+CPIN=9\r\n", "r:AT+CPIN=9\r\r\nERROR\r\n"}
                                         << L{"AT+CPIN=1234\r\n", "AT+CPIN=9\r\n"};
    QTest::newRow("extended errors") << 1
                                     << L{"w:AT+CPIN=9\r\n", "r:AT+CPIN=9\r\r\n+CME ERROR: 16\r\n",
                                          "w:AT+XYZ\r\n", "r:AT+XYZ\r\r\n+CME ERROR: 100\r\n"}
                                     << L{"AT+CPIN=9\r\n", "AT+XYZ\r\n"};
    // The body is echoed as typed, and the final report stays held until the release step.
    QTest::newRow("SMS in text mode") << 0 << L{"w:AT+CMGS=\"+79001234567\"\r\n",
                                                "r:AT+CMGS=\"+79001234567\"\r\r\n> ",
                                                "w:Test\x1a",
                                                "r:Test",
                                                "release",
                                                "r:\r\n+CMGS: 1\r\n\r\nOK\r\n"}
                                      << L{"AT+CMGS=\"+79001234567\"\r\n", "Test\x1a"};
    // ESC ends the body: the echo of what came before it is followed by OK, with no report.
    QTest::newRow("ESC aborts the SMS")
        << 0 << L{"w:AT+CMGS=\"1\"\r\n", "r:AT+CMGS=\"1\"\r\r\n> ", "w:Te\x1b", "r:Te\r\nOK\r\n"}
        << L{"AT+CMGS=\"1\"\r\n", "Te\x1b"};
    QTest::newRow("SMS in PDU mode") << 0
                                     << L{"w:AT+CMGF=0\r\n",
                                          "r:AT+CMGF=0\r\r\nOK\r\n",
                                          "w:AT+CMGS=13\r\n",
                                          "r:AT+CMGS=13\r\r\n> ",
                                          "w:0001000B919730214365F7000000\x1a",
                                          "r:0001000B919730214365F7000000",
                                          "release",
                                          "r:\r\n+CMGS: 1\r\n\r\nOK\r\n"}
                                     << L{"AT+CMGF=0\r\n", "AT+CMGS=13\r\n",
                                          "0001000B919730214365F7000000\x1a"};
    QTest::newRow("balance in UCS2") << 0
                                     << L{"w:ATD*111#;\r\n", "r:ATD*111#;\r\r\nOK\r\n", "release",
                                          "r:\r\n+CUSD: 0,\"041E043A\",72\r\n"}
                                     << L{"ATD*111#;\r\n"};
    // The dial's echo stops at its CR, and BUSY arrives only on release. The ring step makes the
    // simulator send RING before ATA is answered.
    QTest::newRow("busy, ring, answer")
        << 0 << L{"w:ATD+7900;\r\n", "r:ATD+7900;\r", "release",          "r:\r\nBUSY\r\n", "ring",
                  "r:\r\nRING\r\n",  "w:ATA\r\n",     "r:ATA\r\r\nOK\r\n"}
        << L{"ATD+7900;\r\n", "ATA\r\n"};
}

void TstSerialPort::simulatorDialogue()
{
    QFETCH(int, cmee);
    QFETCH(QList<QByteArray>, steps);
    QFETCH(QList<QByteArray>, transmissions);

    // Answers are turned on, the dial result is set to BUSY and a USSD reply is set, so the
    // expected reads match what the simulator says.
    m_sim->setSilent(false);
    m_sim->setErrorMode(cmee);
    // The steps expect later answers to stay held until a release step sends them.
    m_sim->setLaterDelay(-1);
    m_sim->setDialResult("BUSY");
    m_sim->setUssd(QStringLiteral("Ок"), true);
    SerialPort port;
    QVERIFY(port.OpenPort(m_sim->slavePath(), 2048, 2048, 230400));
    for (const QByteArray& step : steps) {
        if (step.startsWith("w:")) {
            port.WritePort(step.mid(2));
        } else if (step == "release") {
            m_sim->releaseLater();
        } else if (step == "ring") {
            m_sim->ring();
        } else {
            // A read waits until the simulator has no pending answers, every byte it wrote has
            // reached the port, and something is queued. Otherwise part of an answer could fall
            // into the next read step.
            QTRY_VERIFY(m_sim->pendingAnswers() == 0 &&
                        port.bytesRead() + port.bytesAvailable() == m_sim->bytesWritten() &&
                        port.bytesAvailable() > 0);
            QByteArray got;
            // ReadPort is called until it returns empty, since an answer can be longer than one
            // 255-byte read.
            for (QByteArray part = port.ReadPort(); !part.isEmpty(); part = port.ReadPort())
                got += part;
            QCOMPARE(got, step.mid(2));
        }
    }
    // At the end, the simulator must have received exactly the written texts, in order.
    QCOMPARE(m_sim->transmissions(), transmissions);
}

QTEST_GUILESS_MAIN(TstSerialPort)
#include "tst_serialport.moc"
