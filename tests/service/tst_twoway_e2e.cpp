// gateway-service with two-way SMS on the modem simulator: the alarm SMS carries a code, the reply
// acknowledges it, and a service killed between spooling a reply and deleting it from the SIM
// neither loses nor doubles it on the next start.
#include "alarm/alarmreport.h"
#include "engine/gatewaysettings.h"
#include "modem/inbox.h"
#include "modem/pdu.h"
#include "settings/channelfile.h"
#include "settings/inifile.h"
#include "support/modemsim.h"
#include "support/servicerun.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr int kTimeout = 90000;
const QString kPin = QStringLiteral("4711");
// The duty number is put into the "duty" roster, and the channel row addresses that roster as
// "@duty" instead of naming the number.
const QByteArray kDuty = "+79001234567";

// The simulated item holds 150 against a channel range of 0 to 100, so the alarm is raised as soon
// as the service reads it. `ACK en=1` switches acknowledgement by reply on.
void writeConfig(const QString& folder, const QString& modemPort)
{
    QFile space(folder + QStringLiteral("/simulation.txt"));
    QVERIFY(space.open(QIODevice::WriteOnly));
    space.write("Plant/Temp int r const value=150\n");
    space.close();

    GatewaySettings s;
    s.server = QStringLiteral("Simulator.OPC.1");
    s.opcOn = true;
    s.gsmPort = modemPort;
    s.pin = kPin;
    s.gsmOn = true;
    s.checkMarks = {true};
    const QString settings = folder + QStringLiteral("/gateway-host.ini");
    QString error;
    QVERIFY2(s.save(settings, &error), qPrintable(error));
    // The settings file is reopened after `save` to add the ACK and roster sections, which
    // GatewaySettings does not carry. `flush` writes them out.
    IniFile ini(settings);
    ini.writeString(QStringLiteral("ACK"), QStringLiteral("en"), QStringLiteral("1"));
    ini.writeString(QStringLiteral("ROSTER duty"), QStringLiteral("numbers"), QString::fromLatin1(kDuty));
    QVERIFY(ini.flush(&error));

    ChannelListState channels;
    channels.rows.append({QStringLiteral("Plant.Temp"),
                          {QString(), QString(), QStringLiteral("0"), QStringLiteral("100"),
                           QStringLiteral("Temp high"), QString(), QStringLiteral("@duty")},
                          -1});
    QVERIFY2(channelfile::write(folder + QStringLiteral("/channels.ini"), channels, &error),
             qPrintable(error));
}

// Messages sent in PDU mode are decoded and messages sent in text mode are read as they are, so
// the check holds whichever mode the service drives the modem in.
QStringList textsTo(const ModemSim& sim, const QByteArray& number)
{
    QStringList texts;
    for (const QByteArray& body : sim.accepted())
        if (const auto sms = DecodeSmsSubmit(body); sms && sms->number == QString::fromLatin1(number))
            texts << sms->text;
    for (const auto& [to, text] : sim.textMessages())
        if (to == number) texts << QString::fromLatin1(text);
    return texts;
}

// The audit and the report are decoded as windows-1251, since the Cyrillic phrases checked below
// must match after decoding. A file that will not open reads as an empty string.
QString readCp1251(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QStringDecoder("windows-1251").decode(f.readAll()) : QString();
}

} // namespace

class TestTwoWayE2e : public QObject
{
    Q_OBJECT
private slots:
    void replyAcknowledgesAndSurvivesSigkill();
};

void TestTwoWayE2e::replyAcknowledgesAndSurvivesSigkill()
{
    QTemporaryDir dir;
    ModemSim sim;
    // The configuration names the link rather than the device, so `replug` later gives the
    // restarted service the same port name.
    sim.setLink(dir.filePath(QStringLiteral("modem")));
    QVERIFY(sim.open());
    sim.setPin(kPin.toLatin1());
    sim.setLaterDelay(0);
    writeConfig(dir.path(), sim.link());

    NotifySocket notify;
    auto service = std::make_unique<ServiceProcess>(dir.path());
    service->start(&notify);
    QTRY_VERIFY2_WITH_TIMEOUT(!textsTo(sim, kDuty).isEmpty(), qPrintable(service->log()), kTimeout);
    const QString alarm = textsTo(sim, kDuty).first();
    // The code follows "Код: " at the end of the alarm; the reply takes its last four characters
    // as the code.
    QVERIFY2(alarm.contains(QStringLiteral("Temp high Код: ")), qPrintable(alarm));

    // The reply is spooled and acted on; the deletion never comes back before the kill.
    sim.setHoldDeletes(true);
    sim.deliverText(kDuty, QStringLiteral("ACK ") + alarm.right(4));
    QTRY_VERIFY2_WITH_TIMEOUT(textsTo(sim, kDuty).contains(QStringLiteral("Подтверждено: Plant.Temp.")),
                              qPrintable(service->log()), kTimeout);
    // A nonzero count shows the reply is still on the SIM, because deletes are held back.
    QVERIFY(sim.storedIncoming() > 0);
    // SIGKILL gives the service no chance to finish. It dies after spooling and acting on the
    // reply but before the SIM copy is deleted.
    service->signal(SIGKILL);
    QVERIFY(service->process().waitForFinished(kTimeout));
    service.reset();

    sim.setHoldDeletes(false);
    sim.replug();
    NotifySocket again;
    service = std::make_unique<ServiceProcess>(dir.path());
    service->start(&again);
    // On restart the stored reply must be deleted from the SIM. The counts below show it was not
    // acted on a second time.
    QTRY_VERIFY2_WITH_TIMEOUT(sim.storedIncoming() == 0 && !sim.deleted().isEmpty(),
                              qPrintable(service->log()), kTimeout);
    service->signal(SIGTERM);
    QVERIFY(service->process().waitForFinished(kTimeout));

    const QString audit = readCp1251(dir.filePath(QString::fromUtf16(AckAuditFileName)));
    QCOMPARE(audit.count(QStringLiteral("входящее от +79001234567: ACK")), 1);
    const QString report = readCp1251(dir.filePath(QString::fromUtf16(AlarmReportFileName)));
    QCOMPARE(report.count(QStringLiteral("подтверждено: канал Plant.Temp")), 1);
    const QStringList spooled = QDir(dir.filePath(QStringLiteral("inbox"))).entryList(QDir::Files);
    // `idFor` of the same PDU the simulator delivered names the spool file, so exactly one `.sms`
    // for it means the re-read reply was not spooled twice.
    const QString replyId =
        Inbox::idFor(ModemSim::deliverPdus(kDuty, QStringLiteral("ACK ") + alarm.right(4)).first());
    QCOMPARE(spooled.count(replyId + QStringLiteral(".sms")), 1);
    // Codes and replies are the gateway user's only.
    const auto others = QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                        QFileDevice::WriteOther;
    QVERIFY(!(QFile::permissions(dir.filePath(QString::fromUtf16(AckAuditFileName))) & others));
    for (const QString& name : spooled)
        QVERIFY2(!(QFile::permissions(dir.filePath(QStringLiteral("inbox/") + name)) & others), qPrintable(name));
}

QTEST_GUILESS_MAIN(TestTwoWayE2e)
#include "tst_twoway_e2e.moc"
