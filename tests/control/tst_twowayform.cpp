// Two-way SMS on the form: nothing of it without [ACK] en=1; with it, the GSM tab lists the
// received messages and the modem reads its SIM storage.
#include "control/ttsms.h"
#include "engine/modemdevice.h"
#include "settings/inifile.h"
#include "support/controlfixture.h"

#include <QListWidget>
#include <QTest>

class TstTwoWayForm : public QObject
{
    Q_OBJECT
private slots:
    void switchedByTheSettingsFile_data()
    {
        QTest::addColumn<QString>("en");
        QTest::newRow("no [ACK] section") << QString();
        QTest::newRow("en=0") << "0";
        QTest::newRow("en=1") << "1";
    }
    void switchedByTheSettingsFile()
    {
        QFETCH(QString, en);
        ControlFixture fixture;
        if (!en.isNull()) {
            IniFile ini(fixture.hostExecutable() + QStringLiteral(".ini"));
            ini.writeString(QStringLiteral("ACK"), QStringLiteral("en"), en);
            QVERIFY(ini.flush());
        }
        TTSMS* form = fixture.create();
        const bool on = en == QLatin1String("1");
        QCOMPARE(form->modem().device().twoWay(), on);
        QCOMPARE(form->findChild<QListWidget*>(QStringLiteral("incoming")) != nullptr, on);
        QCOMPARE(form->modem().device().inbox() != nullptr, on);
        fixture.destroy();
    }
};

QTEST_MAIN(TstTwoWayForm)
#include "tst_twowayform.moc"
