/*
 * Checks the allow list parser against table rows, each of which parses a textual list and then
 * either asks whether one peer address is let in or lists the entries that were rejected. The
 * allows rows cover the loopback default, IPv4-mapped peers, IPv4 and IPv6 networks and the three
 * separators. The badEntries rows cover names, overlong prefixes and octets out of range.
 */
#include "net/allowlist.h"

#include <QTest>

class TestAllowList : public QObject
{
    Q_OBJECT

private slots:
    void allows_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("allowed");
        const QString example = QStringLiteral("127.0.0.1, 192.168.10.0/24, ::1");
        // An empty list still lets the local machine in, in all three loopback forms, and refuses
        // every other peer.
        QTest::newRow("empty refuses a peer elsewhere") << QString() << "10.1.2.3" << false;
        QTest::newRow("empty allows the IPv4 loopback") << QString() << "127.0.0.1" << true;
        QTest::newRow("empty allows the mapped loopback") << QString() << "::ffff:127.0.0.1" << true;
        QTest::newRow("empty allows the IPv6 loopback") << QString() << "::1" << true;
        // A list made only of separators and blanks counts as empty, so only loopback peers pass.
        QTest::newRow("blanks only refuse a peer elsewhere") << " , "
                                                             << "fe80::1" << false;
        QTest::newRow("listed address") << example << "127.0.0.1" << true;
        // An IPv6 peer of the ::ffff: form is matched against IPv4 entries by the IPv4 address it
        // carries.
        QTest::newRow("IPv4-mapped peer, IPv4 entry") << example << "::ffff:127.0.0.1" << true;
        QTest::newRow("in the network") << example << "192.168.10.77" << true;
        QTest::newRow("mapped, in the network") << example << "::ffff:192.168.10.200" << true;
        QTest::newRow("next network") << example << "192.168.11.1" << false;
        QTest::newRow("other address") << example << "127.0.0.2" << false;
        QTest::newRow("IPv6 loopback") << example << "::1" << true;
        QTest::newRow("other IPv6") << example << "::2" << false;
        QTest::newRow("IPv6 network") << "2001:db8::/32"
                                      << "2001:db8:1::5" << true;
        QTest::newRow("outside the IPv6 network") << "2001:db8::/32"
                                                  << "2001:db9::5" << false;
        // Even the IPv4 network that covers every address does not reach a native IPv6 peer.
        QTest::newRow("IPv4 entry never matches a plain IPv6 peer") << "0.0.0.0/0"
                                                                    << "2001:db8::1" << false;
        // Semicolons and blanks separate entries as commas do, and the last entry in the run is
        // still found.
        QTest::newRow("semicolons and blanks") << "10.0.0.1;10.0.0.2 10.0.0.3"
                                               << "10.0.0.3" << true;
        // Unlike an empty list, one holding only unusable entries loses the loopback default and
        // refuses even 127.0.0.1.
        QTest::newRow("only bad entries allow no one") << "gateway.local"
                                                       << "127.0.0.1" << false;
    }
    void allows()
    {
        QFETCH(QString, list);
        QFETCH(QString, peer);
        QFETCH(bool, allowed);
        QCOMPARE(AllowList::parse(list).allows(QHostAddress(peer)), allowed);
    }

    void badEntries_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<QStringList>("bad");
        QTest::addColumn<bool>("empty");
        QTest::newRow("all good") << "127.0.0.1, 192.168.10.0/24, ::1" << QStringList() << false;
        QTest::newRow("a name") << "127.0.0.1, plant-gw" << QStringList{"plant-gw"} << false;
        // Prefixes longer than 32 bits for IPv4 or 128 bits for IPv6 are rejected, and bad entries
        // come back in list order.
        QTest::newRow("a prefix too long")
            << "10.0.0.0/33, ::1/129" << QStringList{"10.0.0.0/33", "::1/129"} << false;
        QTest::newRow("an octet too big") << "192.168.1.256" << QStringList{"192.168.1.256"} << false;
        // Separators alone yield neither good entries nor bad ones.
        QTest::newRow("nothing") << " ;, " << QStringList() << true;
    }
    void badEntries()
    {
        QFETCH(QString, list);
        QFETCH(QStringList, bad);
        QFETCH(bool, empty);
        const AllowList parsed = AllowList::parse(list);
        QCOMPARE(parsed.badEntries(), bad);
        // A list holding only bad entries is still not empty; only a list with no entries at all
        // is.
        QCOMPARE(parsed.isEmpty(), empty);
    }
};

QTEST_GUILESS_MAIN(TestAllowList)
#include "tst_allowlist.moc"
