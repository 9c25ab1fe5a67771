// Two-way SMS on the form: nothing of it without [ACK] en=1; with it, the GSM tab lists the
// received messages and the modem reads its SIM storage.
#include "control/ttsms.h"
#include "control/twowaylink.h"
#include "engine/engine.h"
#include "engine/modemdevice.h"
#include "engine/twowaysms.h"
#include "settings/inifile.h"
#include "support/controlfixture.h"
#include "ui/reportview.h"

#include <QBrush>
#include <QListWidget>
#include <QTest>

class TstTwoWayForm : public QObject
{
    Q_OBJECT
private slots:
    // A null string is the row that writes no [ACK] section at all; the other two rows write "0"
    // or "1" as the en value.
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
            // The settings file is the host executable's path with ".ini" appended, and it is
            // written before create() so the form built afterwards reads it.
            IniFile ini(fixture.hostExecutable() + QStringLiteral(".ini"));
            ini.writeString(QStringLiteral("ACK"), QStringLiteral("en"), en);
            QVERIFY(ini.flush());
        }
        TTSMS* form = fixture.create();
        // Only "1" counts as on, so both "0" and a missing section expect all three checks below
        // to be off.
        const bool on = en == QLatin1String("1");
        QCOMPARE(form->modem().device().twoWay(), on);
        // The incoming list is looked up by object name, and its presence must follow the switch
        // just as the device's twoWay flag and inbox do.
        QCOMPARE(form->findChild<QListWidget*>(QStringLiteral("incoming")) != nullptr, on);
        QCOMPARE(form->modem().device().inbox() != nullptr, on);
        fixture.destroy();
    }

    // The channel list keeps its columns and shows the alarm's state in its caption's colour.
    void theChannelListShowsNobodyNotified()
    {
        ControlFixture fixture;
        IniFile ini(fixture.hostExecutable() + QStringLiteral(".ini"));
        ini.writeString(QStringLiteral("ACK"), QStringLiteral("en"), QStringLiteral("1"));
        QVERIFY(ini.flush());
        TTSMS* form = fixture.create();
        ReportListModel* list = form->chann->list();
        // The column count is taken before the notify so the last check can show that colouring
        // the caption adds no column.
        const int columns = list->columnCount();
        form->engine().channels().append(
            ChannelRow::newChannel(QStringLiteral("T1"), QStringLiteral("0:00:00")));
        // The row reaches the list only after a while, so this retries until exactly one T1 row
        // exists.
        QTRY_COMPARE(list->rowsWithCaption(QStringLiteral("T1")).size(), 1);
        const QModelIndex caption = list->index(list->rowsWithCaption(QStringLiteral("T1")).first(), 0);
        QVERIFY(!list->data(caption, Qt::ForegroundRole).isValid());

        // The check below is a plain QCOMPARE, so the caption must already be red when notify
        // returns.
        form->twoWay()->twoWay().notify(QStringLiteral("T1"), QStringLiteral("@nobody"),
                                        QStringLiteral("Alarm"));
        QCOMPARE(list->data(caption, Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::red));
        QCOMPARE(list->columnCount(), columns);
        fixture.destroy();
    }
};

QTEST_MAIN(TstTwoWayForm)
#include "tst_twowayform.moc"
