// The [WEB] section: its keys with their defaults, the password scrambled like the PIN, a file
// without the section left without it, and the options the server gets from it.
#include "engine/gatewaysettings.h"
#include "settings/scramble.h"
#include "web/webserver.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestWebSettings : public QObject
{
    Q_OBJECT
private slots:
    void defaults();
    void keysRoundTrip();
    void noSectionStaysAway();
};

namespace {

QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

void TestWebSettings::defaults()
{
    const GatewaySettings::Web web;
    QVERIFY(!web.on);
    QCOMPARE(web.port, 8765);
    QCOMPARE(web.bind, QStringLiteral("127.0.0.1"));
    const WebOptions o = WebOptionsOf(web, 250);
    QCOMPARE(o.port, quint16(8765));
    QCOMPARE(o.intervalMs, 250);
}

void TestWebSettings::keysRoundTrip()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("host.ini"));
    write(path, "[WEB]\r\nport=9000\r\nbind=0.0.0.0\r\nuser=operator\r\npassword=" +
                    ScramblePin(QByteArray("s3cret")) +
                    "\r\ncert=/etc/gw.pem\r\nkey=/etc/gw.key\r\nen=1\r\n");
    GatewaySettings s = GatewaySettings::load(path);
    QVERIFY(s.web.on);
    QCOMPARE(s.web.port, 9000);
    QCOMPARE(s.web.bind, QStringLiteral("0.0.0.0"));
    QCOMPARE(s.web.user, QStringLiteral("operator"));
    QCOMPARE(s.web.password, QStringLiteral("s3cret"));
    QCOMPARE(s.web.cert, QStringLiteral("/etc/gw.pem"));
    QCOMPARE(s.web.key, QStringLiteral("/etc/gw.key"));
    s.web.password = QStringLiteral("other");
    QVERIFY(s.save(path));
    const QByteArray saved = read(path);
    QVERIFY(!saved.contains("other"));
    QVERIFY(saved.contains("password=" + ScramblePin(QByteArray("other"))));
    QCOMPARE(GatewaySettings::load(path).web, s.web);
}

void TestWebSettings::noSectionStaysAway()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("host.ini"));
    QVERIFY(GatewaySettings().save(path));
    QVERIFY(!read(path).contains("[WEB]"));
}

QTEST_GUILESS_MAIN(TestWebSettings)
#include "tst_websettings.moc"
