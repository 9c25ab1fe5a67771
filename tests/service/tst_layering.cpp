// The screenless binaries load Qt Core and Qt Network and no other Qt library (the tests Qt Test as
// well; the web view's binaries Qt WebSockets as well): what `readelf -d` lists as NEEDED.
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

class TestLayering : public QObject
{
    Q_OBJECT
private slots:
    void onlyCoreAndNetwork_data();
    void onlyCoreAndNetwork();
};

void TestLayering::onlyCoreAndNetwork_data()
{
    QTest::addColumn<QString>("binary");
    QTest::addColumn<bool>("web");
    // The gateway service, and every engine test: built from the engine's library alone; the web
    // view's tests from its library alone.
    const QStringList web = QStringLiteral(GW_WEB_BINARIES).split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList all = QStringLiteral(GW_SCREENLESS_BINARIES).split(QLatin1Char('|'), Qt::SkipEmptyParts);
    for (const QString& path : web)
        if (!all.contains(path)) all.append(path);
    for (const QString& path : all)
        QTest::newRow(qPrintable(path.section(QLatin1Char('/'), -1))) << path << web.contains(path);
}

void TestLayering::onlyCoreAndNetwork()
{
    QFETCH(QString, binary);
    QFETCH(bool, web);
    const QString readelf = QStandardPaths::findExecutable(QStringLiteral("readelf"));
    if (readelf.isEmpty()) QSKIP("readelf (binutils) is missing");
    QProcess p;
    p.start(readelf, {QStringLiteral("-d"), binary});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    QStringList needed;
    for (const QByteArray& line : p.readAllStandardOutput().split('\n')) {
        const qsizetype open = line.indexOf("(NEEDED)");
        if (open < 0) continue;
        const qsizetype from = line.indexOf('[');
        needed << QString::fromLatin1(line.mid(from + 1, line.lastIndexOf(']') - from - 1));
    }
    QVERIFY2(!needed.filter(QStringLiteral("libQt6Core")).isEmpty(), qPrintable(needed.join(' ')));
    QStringList otherQt = needed.filter(QStringLiteral("libQt6"));
    otherQt.removeIf([web](const QString& lib) {
        return lib.startsWith(QLatin1String("libQt6Core.")) || lib.startsWith(QLatin1String("libQt6Network."))
            || lib.startsWith(QLatin1String("libQt6Test."))
            || (web && lib.startsWith(QLatin1String("libQt6WebSockets.")));
    });
    QVERIFY2(otherQt.isEmpty(), qPrintable(needed.join(' ')));
}

QTEST_GUILESS_MAIN(TestLayering)
#include "tst_layering.moc"
