// Finding hosts and gateways on the local network: the host list rules and the Avahi poll adapter
// over seams, and, beside a real Avahi daemon in a network namespace of its own (see
// tests/net/avahi-netns.sh), workstations published with avahi-publish, our own gateway announced
// while it listens, fresh browses on every opening of the list, and no daemon at all.
#include "discovery/avahiqtpoll.h"
#include "discovery/foundhosts.h"
#include "discovery/hostbrowser.h"
#include "discovery/serviceannouncer.h"
#include "net/gatewaytransport.h"
#include "support/controlfixture.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <avahi-common/timeval.h>

#include <sys/time.h>
#include <unistd.h>

// libdbus keeps the system bus address it read first for the life of the process; the tests that
// point the bus elsewhere make it read the address again.
extern "C" void dbus_shutdown(void);

namespace {

// Whether the daemon of the test namespace is there, and why not.
QString daemonMissing()
{
    if (qEnvironmentVariableIntValue("GW_AVAHI_NETNS") == 1) return {};
    const QString reason = qEnvironmentVariable("GW_AVAHI_SKIP");
    if (!reason.isEmpty()) return QStringLiteral("no Avahi daemon in a test namespace: ") + reason;
    return QStringLiteral("needs the Avahi daemon of a test namespace: run through tests/net/avahi-netns.sh "
                          "(ctest runs it as tst_discovery_netns)");
}

#define REQUIRE_DAEMON()                                                                                     \
    do {                                                                                                     \
        const QString missing = daemonMissing();                                                             \
        if (!missing.isEmpty()) QSKIP(qPrintable(missing));                                                  \
    } while (false)

// One avahi-publish process: a workstation (or any service) for as long as it runs.
class Publisher
{
public:
    ~Publisher() { stop(); }
    // Publishes a service on the given host and waits until the daemon has established it.
    bool start(const QStringList& args)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("avahi-publish"), args);
        if (!m_process.waitForStarted(5000)) return false;
        QByteArray out;
        while (!out.contains("Established")) {
            if (!m_process.waitForReadyRead(10000)) {
                qWarning() << "avahi-publish" << args << "said" << out;
                return false;
            }
            out += m_process.readAll();
        }
        return true;
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

// A workstation "name" on the host "name.local".
QStringList workstation(const QString& name)
{
    return {QStringLiteral("-s"),
            QStringLiteral("-H"),
            name + QStringLiteral(".local"),
            name,
            QStringLiteral("_workstation._tcp"),
            QStringLiteral("9")};
}

// Waits until the daemon no longer lists a service: a withdrawn service may be seen for about a
// second more, until the goodbye has reached the caches of every interface.
bool waitGone(const QString& type, const QString& name)
{
    // avahi-browse's parsable output writes a blank as \032.
    const QByteArray listed = ";" + name.toUtf8().replace(" ", "\\032") + ";";
    for (int attempt = 0; attempt < 20; ++attempt) {
        QProcess browse;
        browse.start(QStringLiteral("avahi-browse"), {QStringLiteral("-t"), QStringLiteral("-p"), type});
        if (!browse.waitForFinished(10000)) return false;
        if (!browse.readAllStandardOutput().contains(listed)) return true;
        QTest::qWait(250);
    }
    return false;
}

// Debug lines of the network log on, whatever QT_LOGGING_RULES says, while it lives.
class NetDebugOn
{
public:
    NetDebugOn() { s_previous = QLoggingCategory::installFilter(&filter); }
    ~NetDebugOn() { QLoggingCategory::installFilter(s_previous); }

private:
    static void filter(QLoggingCategory* category)
    {
        if (s_previous) s_previous(category);
        if (qstrcmp(category->categoryName(), "gateway.net") == 0) category->setEnabled(QtDebugMsg, true);
    }
    static inline QLoggingCategory::CategoryFilter s_previous = nullptr;
};

// Points the system bus at a socket that does not exist while it lives.
class NoBus
{
public:
    NoBus() : m_old(qgetenv("DBUS_SYSTEM_BUS_ADDRESS"))
    {
        dbus_shutdown();
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + m_dir.filePath(QStringLiteral("no-bus")).toUtf8());
    }
    ~NoBus()
    {
        dbus_shutdown();
        if (m_old.isEmpty())
            qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        else
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", m_old);
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_old;
};

QStringList items(QComboBox* box)
{
    QStringList list;
    for (int i = 0; i < box->count(); ++i)
        list << box->itemText(i);
    return list;
}

constexpr int browseWaitMs = 15000;

} // namespace

class TestDiscovery : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void plainName_data();
    void plainName();
    void foundHosts_data();
    void foundHosts();
    void foundAddress();
    void pollTimeout();
    void pollWatch();
    void noDaemon();
    void noDaemonInTheList();
    void workstationsInOrderFound();
    void ownGatewayFoundWithPort();
    void pickedGatewayIsReachedByItsAddress();
    void eachOpeningStartsAfresh();
    void namesComeIntoTheOpenList();
};

void TestDiscovery::initTestCase()
{
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
}

void TestDiscovery::plainName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("plain");
    QTest::newRow("mdns") << "ws1.local"
                          << "ws1";
    QTest::newRow("fully qualified") << "ws1.local."
                                     << "ws1";
    QTest::newRow("upper case domain") << "WS1.LOCAL"
                                       << "WS1";
    QTest::newRow("neighbourhood form") << "\\\\PLANT-7"
                                        << "PLANT-7";
    QTest::newRow("plain") << "ws1"
                           << "ws1";
    QTest::newRow("other domain kept") << "scada.example.org"
                                       << "scada.example.org";
    QTest::newRow("local inside the name") << "ws1.localnet"
                                           << "ws1.localnet";
    QTest::newRow("domain alone") << ".local"
                                  << ".local";
    QTest::newRow("blanks") << " ws2.local "
                            << "ws2";
}

void TestDiscovery::plainName()
{
    QFETCH(QString, name);
    QFETCH(QString, plain);
    QCOMPARE(plainHostName(name), plain);
}

void TestDiscovery::foundHosts_data()
{
    // Each step: service type, host name, port; the list afterwards as "name:port" entries.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QString>("changes");
    QTest::addColumn<QStringList>("hosts");
    const QString ws = QStringLiteral("_workstation._tcp");
    const QString smb = QStringLiteral("_smb._tcp");
    const QString gw = QStringLiteral("_opcgsm._tcp");
    QTest::newRow("in the order found")
        << QStringList{ws, "b.local", "9", ws, "a.local", "9", smb, "c.local", "445"} << "AAA"
        << QStringList{"b:0", "a:0", "c:0"};
    QTest::newRow("each once, letter case ignored")
        << QStringList{ws, "a.local", "9", smb, "A.local.", "445", ws, "a", "9"} << "A--"
        << QStringList{"a:0"};
    QTest::newRow("gateway first") << QStringList{gw, "plant.local", "8764", ws, "plant.local", "9"} << "A-"
                                   << QStringList{"plant:8764"};
    QTest::newRow("gateway port after the workstation")
        << QStringList{ws, "plant.local", "9", gw, "plant.local", "8764"} << "AP"
        << QStringList{"plant:8764"};
    QTest::newRow("the first gateway port stays")
        << QStringList{gw, "plant.local", "8764", gw, "plant.local", "9000"} << "A-"
        << QStringList{"plant:8764"};
    QTest::newRow("no name") << QStringList{ws, "", "9", ws, ".", "9"} << "--" << QStringList{};
}

void TestDiscovery::foundHosts()
{
    QFETCH(QStringList, steps);
    QFETCH(QString, changes);
    QFETCH(QStringList, hosts);
    FoundHosts found;
    QString seen;
    for (int i = 0; i + 2 < steps.size(); i += 3) {
        const FoundHosts::Change c = found.add(steps[i], steps[i + 1], quint16(steps[i + 2].toUInt()));
        seen += c == FoundHosts::Change::Added ? 'A' : c == FoundHosts::Change::PortKnown ? 'P' : '-';
    }
    QCOMPARE(seen, changes);
    QStringList list;
    for (const FoundHost& h : found.hosts())
        list << QStringLiteral("%1:%2").arg(h.name).arg(h.gatewayPort);
    QCOMPARE(list, hosts);
    if (!hosts.isEmpty()) QVERIFY(found.find(hosts.first().section(':', 0, 0).toUpper()));
}

void TestDiscovery::foundAddress()
{
    FoundHosts found;
    found.add(QStringLiteral("_workstation._tcp"), QStringLiteral("plant.local"), 9);
    QVERIFY(!found.setAddress(QStringLiteral("other.local"), QStringLiteral("10.0.0.2")));
    QVERIFY(!found.setAddress(QStringLiteral("plant.local"), QString()));
    QVERIFY(found.setAddress(QStringLiteral("PLANT.local."), QStringLiteral("10.0.0.1")));
    QVERIFY(!found.setAddress(QStringLiteral("plant.local"), QStringLiteral("10.0.0.3")));
    // Found by the name the list shows as well as by the plain one.
    for (const QString& name : {QStringLiteral("plant.local"), QStringLiteral("plant")}) {
        const FoundHost* h = found.find(name);
        QVERIFY(h);
        QCOMPARE(h->mdnsName, QStringLiteral("plant.local"));
        QCOMPARE(h->address, QStringLiteral("10.0.0.1"));
    }
}

void TestDiscovery::pollTimeout()
{
    AvahiQtPoll poll;
    const AvahiPoll* api = poll.poll();
    struct Fired
    {
        int count = 0;
        const AvahiPoll* api;
    } fired{0, api};
    struct timeval when;
    avahi_elapse_time(&when, 20, 0);
    AvahiTimeout* t = api->timeout_new(
        api, &when,
        [](AvahiTimeout* self, void* data) {
            auto* f = static_cast<Fired*>(data);
            ++f->count;
            // Freed from inside its own callback, as Avahi does.
            f->api->timeout_free(self);
        },
        &fired);
    QVERIFY(t);
    QCOMPARE(fired.count, 0);
    QTRY_COMPARE(fired.count, 1);
    // A disabled timeout never fires.
    int never = 0;
    AvahiTimeout* off = api->timeout_new(
        api, nullptr, [](AvahiTimeout*, void* data) { ++*static_cast<int*>(data); }, &never);
    QTest::qWait(50);
    QCOMPARE(never, 0);
    api->timeout_free(off);
}

void TestDiscovery::pollWatch()
{
    AvahiQtPoll poll;
    const AvahiPoll* api = poll.poll();
    int fds[2];
    QCOMPARE(::pipe(fds), 0);
    struct Seen
    {
        int reads = 0;
        AvahiWatchEvent last = AvahiWatchEvent(0);
        const AvahiPoll* api;
        int fd;
    } seen{0, AvahiWatchEvent(0), api, fds[0]};
    AvahiWatch* w = api->watch_new(
        api, fds[0], AVAHI_WATCH_IN,
        [](AvahiWatch* watch, int fd, AvahiWatchEvent event, void* data) {
            auto* s = static_cast<Seen*>(data);
            char c;
            if (::read(fd, &c, 1) == 1) ++s->reads;
            s->last = s->api->watch_get_events(watch);
            Q_UNUSED(event);
        },
        &seen);
    QVERIFY(w);
    QCOMPARE(::write(fds[1], "x", 1), 1);
    QTRY_COMPARE(seen.reads, 1);
    QCOMPARE(seen.last, AVAHI_WATCH_IN);
    // Switched off, the watch reports nothing more.
    api->watch_update(w, AvahiWatchEvent(0));
    QCOMPARE(::write(fds[1], "y", 1), 1);
    QTest::qWait(50);
    QCOMPARE(seen.reads, 1);
    api->watch_update(w, AVAHI_WATCH_IN);
    QTRY_COMPARE(seen.reads, 2);
    api->watch_free(w);
    ::close(fds[0]);
    ::close(fds[1]);
}

void TestDiscovery::noDaemon()
{
    NoBus noBus;
    NetDebugOn debug;
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^no hosts to list: no Avahi daemon")));
    HostBrowser browser;
    QSignalSpy finished(&browser, &HostBrowser::finished);
    browser.start();
    // Finished on the next turn of the event loop, not after the browse time.
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 1);
    QVERIFY(!browser.isRunning());
    QVERIFY(browser.found().hosts().isEmpty());
}

void TestDiscovery::noDaemonInTheList()
{
    NoBus noBus;
    ControlFixture fixture;
    TTSMS* form = fixture.create();
    form->srv_tcp->addItem(QStringLiteral("old"));
    form->srv_tcp->setEditText(QStringLiteral("typed"));
    QSignalSpy finished(&form->gateway().hostBrowser(), &HostBrowser::finished);
    form->srv_tcpDropDown();
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(form->srv_tcp->count(), 0);
    QCOMPARE(form->srv_tcp->currentText(), QString());
    QVERIFY(fixture.dialogs()->shown.isEmpty());
    fixture.destroy();
}

void TestDiscovery::workstationsInOrderFound()
{
    REQUIRE_DAEMON();
    HostBrowser browser;
    browser.setServiceTypes({QStringLiteral("_workstation._tcp")});
    QSignalSpy added(&browser, &HostBrowser::hostAdded);
    Publisher ws1;
    QVERIFY(ws1.start(workstation(QStringLiteral("ws1"))));
    browser.start(std::chrono::milliseconds(browseWaitMs));
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 1, browseWaitMs);
    Publisher ws2;
    QVERIFY(ws2.start(workstation(QStringLiteral("ws2"))));
    QTRY_COMPARE_WITH_TIMEOUT(added.count(), 2, browseWaitMs);
    QStringList names;
    for (const FoundHost& h : browser.found().hosts())
        names << h.name;
    QCOMPARE(names, (QStringList{"ws1", "ws2"}));
    QCOMPARE(browser.found().hosts().at(1).mdnsName, QStringLiteral("ws2.local"));
    QCOMPARE(browser.found().hosts().at(1).gatewayPort, quint16(0));
    browser.stop();

    // The same two through the form's host list, each once although both interfaces see them.
    ControlFixture fixture;
    TTSMS* form = fixture.create();
    QSignalSpy finished(&form->gateway().hostBrowser(), &HostBrowser::finished);
    form->srv_tcpDropDown();
    QVERIFY(finished.wait(browseWaitMs));
    QStringList listed = items(form->srv_tcp);
    listed.sort();
    QCOMPARE(listed, (QStringList{"ws1.local", "ws2.local"}));
    QCOMPARE(form->srv_tcp->currentText(), QString());
    QVERIFY(fixture.dialogs()->shown.isEmpty());
}

void TestDiscovery::ownGatewayFoundWithPort()
{
    REQUIRE_DAEMON();
    const QString host = qEnvironmentVariable("GW_AVAHI_HOST") + QStringLiteral(".local");
    ControlFixture fixture;
    TTSMS* form = fixture.create();
    QSignalSpy announced(&form->gateway().announcer(), &ServiceAnnouncer::established);
    form->_port->setValue(18764);
    form->mod1->setChecked(true);
    form->en_tcp->setChecked(true);
    form->en_tcpClick();
    QVERIFY(form->gateway().transport().isListening());
    QVERIFY(announced.wait(browseWaitMs));
    QCOMPARE(announced.first().first().toString(), Gateway::serviceName());

    // Another port in the box, then the found gateway picked: its port comes back into the box.
    form->_port->setValue(18000);
    QVERIFY(announced.wait(browseWaitMs));
    form->srv_tcpDropDown();
    QTRY_VERIFY_WITH_TIMEOUT(items(form->srv_tcp).contains(host), browseWaitMs);
    const FoundHost* found = form->gateway().hostBrowser().found().find(host);
    QVERIFY(found);
    QCOMPARE(found->gatewayPort, quint16(18000));
    form->_port->setValue(17000);
    const int index = form->srv_tcp->findText(host);
    form->srv_tcp->setCurrentIndex(index);
    emit form->srv_tcp->activated(index);
    QCOMPARE(form->srv_tcp->currentText(), host);
    QCOMPARE(form->_port->value(), 18000);

    // Switched off: the service is withdrawn, and the next opening does not find it.
    form->en_tcp->setChecked(false);
    form->en_tcpClick();
    QVERIFY(!form->gateway().announcer().isAnnouncing());
    QVERIFY(waitGone(QStringLiteral("_opcgsm._tcp"), Gateway::serviceName()));
    QSignalSpy finished(&form->gateway().hostBrowser(), &HostBrowser::finished);
    form->srv_tcpDropDown();
    QVERIFY(finished.wait(browseWaitMs));
    QVERIFY2(!items(form->srv_tcp).contains(host), qPrintable(items(form->srv_tcp).join(',')));
}

// A gateway found on a network where only multicast DNS knows its name: the list shows the name
// a user can type, and picking it connects the client to the address multicast DNS gave.
void TestDiscovery::pickedGatewayIsReachedByItsAddress()
{
    REQUIRE_DAEMON();
    const QString host = qEnvironmentVariable("GW_AVAHI_HOST") + QStringLiteral(".local");
    ControlFixture serving;
    TTSMS* server = serving.create();
    QSignalSpy announced(&server->gateway().announcer(), &ServiceAnnouncer::established);
    server->_port->setValue(18765);
    server->mod1->setChecked(true);
    server->en_tcp->setChecked(true);
    server->en_tcpClick();
    QVERIFY(announced.wait(browseWaitMs));

    ControlFixture picking;
    TTSMS* form = picking.create();
    HostBrowser& browser = form->gateway().hostBrowser();
    form->srv_tcpDropDown();
    QTRY_VERIFY_WITH_TIMEOUT(items(form->srv_tcp).contains(host), browseWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!browser.found().find(host)->address.isEmpty(), browseWaitMs);
    const int index = form->srv_tcp->findText(host);
    form->srv_tcp->setCurrentIndex(index);
    emit form->srv_tcp->activated(index);
    QCOMPARE(form->_port->value(), 18765);
    form->mod2->setChecked(true);
    form->en_tcp->setChecked(true);
    form->en_tcpClick();
    QTRY_VERIFY_WITH_TIMEOUT(form->gateway().transport().isClientConnected(), 10000);
    QCOMPARE(form->srv_tcp->currentText(), host);
    QCOMPARE(form->gateway().transport().clientHost(), browser.found().find(host)->address);
    QTRY_COMPARE(server->gateway().transport().connectionCount(), 1);
}

void TestDiscovery::eachOpeningStartsAfresh()
{
    REQUIRE_DAEMON();
    ControlFixture fixture;
    TTSMS* form = fixture.create();
    HostBrowser& browser = form->gateway().hostBrowser();
    QSignalSpy finished(&browser, &HostBrowser::finished);
    auto ws3 = std::make_unique<Publisher>();
    QVERIFY(ws3->start(workstation(QStringLiteral("ws3"))));
    form->srv_tcpDropDown();
    QTRY_VERIFY_WITH_TIMEOUT(items(form->srv_tcp).contains(QStringLiteral("ws3.local")), browseWaitMs);
    QVERIFY(finished.wait(browseWaitMs));

    ws3.reset();
    QVERIFY(waitGone(QStringLiteral("_workstation._tcp"), QStringLiteral("ws3")));
    Publisher ws4;
    QVERIFY(ws4.start(workstation(QStringLiteral("ws4"))));
    form->srv_tcpDropDown();
    QCOMPARE(form->srv_tcp->count(), 0);
    QVERIFY(browser.found().hosts().isEmpty());
    QVERIFY(finished.wait(browseWaitMs));
    QVERIFY(items(form->srv_tcp).contains(QStringLiteral("ws4.local")));
    QVERIFY(!items(form->srv_tcp).contains(QStringLiteral("ws3.local")));

    // A third opening while the second browse still runs starts over as well.
    form->srv_tcpDropDown();
    QVERIFY(browser.isRunning());
    form->srv_tcpDropDown();
    QCOMPARE(form->srv_tcp->count(), 0);
    QVERIFY(finished.wait(browseWaitMs));
    QCOMPARE(items(form->srv_tcp).count(QStringLiteral("ws4.local")), 1);
}

void TestDiscovery::namesComeIntoTheOpenList()
{
    REQUIRE_DAEMON();
    ControlFixture fixture;
    TTSMS* form = fixture.create();
    form->show();
    HostBrowser& browser = form->gateway().hostBrowser();
    QSignalSpy finished(&browser, &HostBrowser::finished);
    Publisher ws5, ws6;
    QVERIFY(ws5.start(workstation(QStringLiteral("ws5"))));
    QVERIFY(ws6.start(workstation(QStringLiteral("ws6"))));
    // The list opens empty, which Qt does not show; it shows with the first name found.
    form->srv_tcp->showPopup();
    QVERIFY(browser.isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(form->srv_tcp->count(), 2, browseWaitMs);
    QVERIFY(form->srv_tcp->view()->isVisible());
    QVERIFY(browser.isRunning());
    QCOMPARE(form->srv_tcp->currentText(), QString());
    QCOMPARE(finished.count(), 0);

    // Closing the list ends the browse.
    form->srv_tcp->hidePopup();
    QCoreApplication::processEvents();
    QVERIFY(!browser.isRunning());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(form->srv_tcp->currentText(), QString());
}

QTEST_MAIN(TestDiscovery)
#include "tst_discovery.moc"
