// The simulation server: its file format, generators, built-in plant and generated spaces.
#include "opc/opcserver.h"
#include "opc/simserver.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <limits>

namespace {

// Looks up the server's driver registered under the simulation program ID; the dynamic_cast yields
// null if the driver under that ID is not a SimulationDriver.
SimulationDriver* simDriver(OpcServer& server)
{
    return dynamic_cast<SimulationDriver*>(server.driver(SimulationDriver::programId()));
}

// A paused simulation server serving the given space.
struct Sim
{
    // The server owns the driver and the session; the helpers below reach both only through it.
    OpcServer server;
    // Configures the driver before activation, so that the server serves the given space once
    // setActive(true) runs. With the default paused=true, simulated time moves only through
    // explicit tick calls, which keeps the clock-based checks exact.
    explicit Sim(std::shared_ptr<const SimAddressSpace> space, bool paused = true)
    {
        simDriver(server)->setAddressSpace(std::move(space));
        simDriver(server)->setStartPaused(paused);
        // The server name is the same program ID the driver was looked up by.
        server.setServerName(SimulationDriver::programId());
        server.setActive(true);
    }
    // qobject_cast gives null if the server's current session is not a SimulationSession.
    SimulationSession* session() { return qobject_cast<SimulationSession*>(server.session()); }
};

// Parses with "test" as the file name in messages. On failure, qFatal aborts the whole run with
// the parser's message, so every data row that goes through here can assume a valid space.
std::shared_ptr<const SimAddressSpace> parsed(const QString& text)
{
    QString error;
    auto space = SimAddressSpace::parse(text, QStringLiteral("test"), &error);
    if (!space) qFatal("%s", qPrintable(error));
    return space;
}

// QVERIFY in a void helper returns only from this helper when the open fails; the failure is still
// recorded against the running test.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

// QtTest runs each private slot as a test; a slot ending in _data supplies the rows for the slot
// of the same name without that suffix.
class TstSimServer : public QObject
{
    Q_OBJECT

private slots:
    void malformedLinesNameTheirLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("error");
        QTest::newRow("too few fields") << "X int r"
                                        << "expected <path> <type> <access> <generator> [name=value ...]";
        QTest::newRow("type") << "X flot r const"
                              << "unknown type \"flot\" (bool, int, real, text or array)";
        QTest::newRow("access") << "X int rx const"
                                << "unknown access \"rx\" (r or rw)";
        QTest::newRow("generator")
            << "X int r wave"
            << "unknown generator \"wave\" (const, ramp, sine, square, random, script or clock)";
        QTest::newRow("value") << "X int r const value=abc"
                               << "value \"abc\" does not suit type int";
        QTest::newRow("zero period") << "X real r sine period=0"
                                     << "parameter \"period\" must be greater than 0";
        QTest::newRow("period text") << "X real r sine period=fast"
                                     << "\"fast\" is not a number in parameter \"period\"";
        QTest::newRow("parameter") << "X real r sine speed=1"
                                   << "unknown parameter \"speed\" for sine";
        QTest::newRow("no name=value") << "X real r sine 5"
                                       << "parameter \"5\" is not of the form name=value";
        QTest::newRow("twice") << "X int r const value=1 value=2"
                               << "parameter \"value\" given twice";
        QTest::newRow("sine on text") << "X text r sine"
                                      << "generator sine does not suit type text";
        QTest::newRow("clock on real") << "X real r clock"
                                       << "generator clock does not suit type real";
        QTest::newRow("duplicate") << "Good int r const"
                                   << "duplicate item ID \"Good\"";
        QTest::newRow("empty name") << "A//B int r const"
                                    << "empty name or blanks around a name in path \"A//B\"";
        QTest::newRow("quote") << "X text r const value=\"open"
                               << "unterminated quote";
        QTest::newRow("min over max") << "X int r random min=5 max=1"
                                      << "min is greater than max";
        QTest::newRow("script without points") << "X int r script value=1"
                                               << "script without points (+seconds=value)";
        QTest::newRow("script order") << "X int r script +2=1 +1=2"
                                      << "script time \"+1\" is not after the one before";
        QTest::newRow("script repeat") << "X int r script +2=1 repeat=1"
                                       << "repeat is shorter than the script";
        QTest::newRow("quality") << "X int r const quality=300"
                                 << "quality \"300\" is not a number from 0 to 255";
        QTest::newRow("state") << "state: sleeping"
                               << "unknown state \"sleeping\"";
        QTest::newRow("not a number") << "X real r ramp from=nan"
                                      << "\"nan\" is not a number in parameter \"from\"";
        QTest::newRow("infinite") << "X real r square low=-inf"
                                  << "\"-inf\" is not a number in parameter \"low\"";
        // With from=-1e308 and to=1e308, an int ramp is refused because "from" itself lies outside
        // int. For a real ramp the two ends fit, but their span of 2e308 is beyond the largest
        // double, so the ends are reported as too far apart.
        QTest::newRow("ramp beyond int") << "A int r ramp from=-1e308 to=1e308 period=10"
                                         << "parameter \"from\" is out of the range of int";
        QTest::newRow("ramp span beyond real") << "A real r ramp from=-1e308 to=1e308"
                                               << "parameters \"from\" and \"to\" are too far apart";
        QTest::newRow("square beyond int") << "X int r square high=2147483648"
                                           << "parameter \"high\" is out of the range of int";
        QTest::newRow("random beyond int") << "X int r random min=-1e10"
                                           << "parameter \"min\" is out of the range of int";
        // An amplitude of 3e9 already exceeds the 2147483647 that int can hold above zero.
        QTest::newRow("sine beyond int") << "X int r sine amplitude=3e9"
                                         << "parameters \"offset\" and \"amplitude\" reach beyond int";
        QTest::newRow("sine beyond real") << "X real r sine amplitude=1e308 offset=-1e308"
                                          << "parameters \"offset\" and \"amplitude\" reach beyond real";
        // A huge positive phase and a huge negative one are both refused against the same limit of
        // 1000000000 seconds.
        QTest::newRow("phase too long") << "A real r sine amplitude=1 period=10 phase=9223372036854774"
                                        << "parameter \"phase\" is beyond 1000000000 seconds";
        QTest::newRow("negative phase too long") << "X real r sine phase=-1e10"
                                                 << "parameter \"phase\" is beyond 1000000000 seconds";
        QTest::newRow("period too long") << "X real r sine period=1e16"
                                         << "parameter \"period\" is beyond 1000000000 seconds";
        QTest::newRow("interval too long") << "X real r random interval=1e20"
                                           << "parameter \"interval\" is beyond 1000000000 seconds";
        QTest::newRow("repeat too long") << "X int r script +1=1 repeat=1e300"
                                         << "parameter \"repeat\" is beyond 1000000000 seconds";
        QTest::newRow("script time too late") << "X int r script +1e17=1"
                                              << "script time \"+1e17\" is beyond 1000000000 seconds";
    }
    void malformedLinesNameTheirLine()
    {
        QFETCH(QString, line);
        QFETCH(QString, error);
        QString text =
            QStringLiteral("# a plant\nGood int r const\n") + line + QStringLiteral("\nLater int r const\n");
        QString got;
        // parse returns a null space on failure and fills the error string.
        QVERIFY(!SimAddressSpace::parse(text, QStringLiteral("simulation.txt"), &got));
        QCOMPARE(got, QStringLiteral("simulation.txt, line 3: ") + error);
    }

    // Exercises leading blanks, CRLF endings, blank lines, trailing comments and a quoted value
    // whose # is kept rather than starting a comment.
    void wellFormedLines()
    {
        auto space = parsed(QStringLiteral("  # comment only\r\n"
                                           "vendor: Plant \"A\" server # note\r\n"
                                           "state: no config\r\n"
                                           "\r\n"
                                           "Area/Name text rw const value=\"a # b\"  # trailing comment\r\n"
                                           "Area/Bad  real r  const value=-1.5e3 quality=0\r\n"));
        // The quotes in the vendor line are dropped: Plant "A" server becomes Plant A server.
        QCOMPARE(space->vendor(), QStringLiteral("Plant A server"));
        // The "no config" state is expected to map to the number 3.
        QCOMPARE(space->state(), 3);
        QCOMPARE(space->itemCount(), 2);
        // Items written with / in the file are looked up by IDs joined with dots.
        const SimItemDef& name = space->item(space->indexOf(QStringLiteral("Area.Name")));
        QVERIFY(name.writable);
        QCOMPARE(name.gen.value, QVariant(QStringLiteral("a # b")));
        const SimItemDef& bad = space->item(space->indexOf(QStringLiteral("Area.Bad")));
        QCOMPARE(bad.quality, 0);
        // The value -1.5e3 on a real item is read as the double -1500.0.
        QCOMPARE(bad.gen.value, QVariant(-1500.0));
    }

    // Worked values. Ramp 0..100 over 10 s at 2.5 s gives 25; at 12.5 s it wraps back to 2.5 s, so
    // 25 again. An int ramp 0..10 over 4 s at 1 s gives 2.5, which becomes 3. A sine with
    // amplitude 10 and period 4 is at its peak after 1 s: 10+1=11. A phase of 1 s gives that peak
    // already at 0. A square of period 2 is low in its first second and high in its second.
    void generatorsFollowTheClock_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("ms");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("const") << "X int r const value=7" << 5000 << QVariant(7);
        QTest::newRow("ramp") << "X real r ramp from=0 to=100 period=10" << 2500 << QVariant(25.0);
        QTest::newRow("ramp wraps") << "X real r ramp from=0 to=100 period=10" << 12500 << QVariant(25.0);
        QTest::newRow("ramp int rounds") << "X int r ramp from=0 to=10 period=4" << 1000 << QVariant(3);
        QTest::newRow("sine peak") << "X real r sine amplitude=10 period=4 offset=1" << 1000
                                   << QVariant(11.0);
        QTest::newRow("sine phase") << "X real r sine amplitude=10 period=4 phase=1" << 0 << QVariant(10.0);
        QTest::newRow("square low half") << "X int r square low=-5 high=5 period=2" << 500 << QVariant(-5);
        QTest::newRow("square high half") << "X int r square low=-5 high=5 period=2" << 1500 << QVariant(5);
        QTest::newRow("square bool") << "X bool r square period=2" << 1500 << QVariant(true);
        // The script starts at 20, jumps to 150 at 2 s and back to 20 at 4 s, then restarts every
        // 6 s. So 8 s falls at 2 s into the second round and gives 150, while 1999 ms is still 20.
        const QString script = QStringLiteral("X real r script value=20 +2.0=150 +4.0=20 repeat=6");
        QTest::newRow("script before") << script << 1999 << QVariant(20.0);
        QTest::newRow("script at point") << script << 2000 << QVariant(150.0);
        QTest::newRow("script later") << script << 4500 << QVariant(20.0);
        QTest::newRow("script repeats") << script << 8000 << QVariant(150.0);
        // Without repeat, a script holds its last point forever, so 50 s still gives 2.
        QTest::newRow("script once") << "X int r script +1=2" << 50000 << QVariant(2);
        QTest::newRow("script text") << "X text r script value=Stopped +5=Running" << 5000
                                     << QVariant("Running");
        // The array value "1;2" becomes a list of doubles.
        QTest::newRow("array") << "X array r const value=1;2" << 0 << QVariant(QVariantList{1.0, 2.0});
        QTest::newRow("ramp over all of int") << "X int r ramp from=-2147483648 to=2147483647" << 0
                                              << QVariant(std::numeric_limits<int>::min());
        // Halfway through a 10 s ramp from -1e307 to 1e307 lies the midpoint 0, which shows that
        // the span is handled without overflow.
        QTest::newRow("ramp over most of real")
            << "X real r ramp from=-1e307 to=1e307 period=10" << 5000 << QVariant(0.0);
        // At 3 s of a 4 s period the sine is at -1, so -2147483647 - 1 gives int's lowest value.
        QTest::newRow("sine down to the lowest int")
            << "X int r sine amplitude=1 offset=-2147483647 period=4" << 3000 << QVariant(-2147483647 - 1);
        // Since -999999999 = -250000000*4 + 1, this phase acts like a phase of 1 s and gives the
        // peak 10 at time 0.
        QTest::newRow("longest phase")
            << "X real r sine amplitude=10 period=4 phase=-999999999" << 0 << QVariant(10.0);
        // The point at +1e9 s lies far beyond 50 s, so the start value 1 still holds.
        QTest::newRow("latest script time") << "X int r script value=1 +1e9=2" << 50000 << QVariant(1);
    }
    void generatorsFollowTheClock()
    {
        QFETCH(QString, line);
        QFETCH(int, ms);
        QFETCH(QVariant, value);
        Sim sim(parsed(line));
        // On a paused session, tick advances the clock by exactly ms, which elapsedMs must then
        // report.
        sim.session()->tick(ms);
        QCOMPARE(sim.session()->elapsedMs(), qint64(ms));
        QCOMPARE(sim.session()->value(QStringLiteral("X")), value);
    }

    void clockShowsTheTime()
    {
        // A clock item is expected to show local-style date and time as yyyy-MM-dd hh:mm:ss, which
        // the pattern below checks.
        Sim sim(parsed(QStringLiteral("$Time text r clock")));
        const QString text = sim.session()->value(QStringLiteral("$Time")).toString();
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"))
                     .match(text)
                     .hasMatch(),
                 qPrintable(text));
    }

    void randomWalkStaysInItsBoundsAndRepeats()
    {
        // The interval of 0.1 s matches the 100 ms ticks below, so the walk may move on each tick.
        const auto space =
            parsed(QStringLiteral("W real r random start=0 step=5 min=-10 max=10 interval=0.1"));
        // Two independent servers share one space; comparing them tick by tick shows that the walk
        // repeats from one server to another given the same ticks.
        Sim a(space);
        Sim b(space);
        QSet<double> seen;
        for (int i = 0; i < 100; ++i) {
            a.session()->tick(100);
            b.session()->tick(100);
            const double v = a.session()->value(QStringLiteral("W")).toDouble();
            QVERIFY(v >= -10 && v <= 10);
            QCOMPARE(b.session()->value(QStringLiteral("W")).toDouble(), v);
            seen.insert(v);
        }
        // More than 50 distinct values in 100 steps shows that the walk keeps moving rather than
        // sticking at a bound.
        QVERIFY(seen.size() > 50);
    }

    void setValueHoldsUntilTheGeneratorMoves()
    {
        // The script's first change comes at +1 s, so a written value survives until then.
        Sim sim(parsed(QStringLiteral("S int rw script value=1 +1=2 +2=3")));
        SimulationSession* s = sim.session();
        QVERIFY(s->setValue(QStringLiteral("S"), QStringLiteral("40")));
        s->tick(500);
        QCOMPARE(s->value(QStringLiteral("S")), QVariant(40));
        // At 1000 ms the generator reaches its +1=2 point and replaces the written 40.
        s->tick(500);
        QCOMPARE(s->value(QStringLiteral("S")), QVariant(2));
        // The text "many" cannot become an int, and an unknown item ID is refused.
        QVERIFY(!s->setValue(QStringLiteral("S"), QStringLiteral("many")));
        QVERIFY(!s->setValue(QStringLiteral("Nope"), 1));
        QVERIFY(s->setQuality(QStringLiteral("S"), 24));
        QCOMPARE(s->quality(QStringLiteral("S")), 24);
    }

    // Checks the shape of the built-in plant: an item count within 18 to 25, a few known IDs, and
    // a tree rather than a flat list.
    void theBuiltInPlant()
    {
        auto plant = SimAddressSpace::defaultPlant();
        QVERIFY(plant);
        QVERIFY(plant->itemCount() >= 18 && plant->itemCount() <= 25);
        for (const char* id : {"$System.Time", "$Version", "Boiler.Burner.Power", "Tank.Level"})
            QVERIFY2(plant->indexOf(QLatin1String(id)) >= 0, id);
        QVERIFY(!plant->isFlat());

        // Some values leave the band from -100 to 100 now and then.
        Sim sim(plant);
        // Starting both extremes at 0 means each check below needs just one numeric value beyond
        // the bound within two simulated minutes.
        double lowest = 0, highest = 0;
        for (int t = 0; t < 120000; t += 500) {
            sim.session()->tick(500);
            for (int i = 0; i < plant->itemCount(); ++i) {
                const SimItemDef& def = plant->item(i);
                if (def.type != SimType::Real && def.type != SimType::Integer) continue;
                const double v = sim.session()->value(def.id).toDouble();
                lowest = std::min(lowest, v);
                highest = std::max(highest, v);
            }
        }
        QVERIFY(lowest < -100);
        QVERIFY(highest > 100);
    }

    // An empty file column means the temporary folder stays empty and the built-in plant is
    // expected. Rows with an error expect that message and an inactive server, and their item
    // count is not used.
    void theFileInTheDriverFolder_data()
    {
        QTest::addColumn<QByteArray>("file"); // empty: no file
        QTest::addColumn<int>("items");       // -1: the built-in plant
        QTest::addColumn<QString>("error");
        QTest::newRow("no file") << QByteArray() << -1 << "";
        QTest::newRow("file") << QByteArray("A int r const\nB/C real rw sine\n") << 2 << "";
        QTest::newRow("malformed")
            << QByteArray("A int r const\nB flot r const\n") << 0
            << "simulation.txt, line 2: unknown type \"flot\" (bool, int, real, text or array)";
        QTest::newRow("not UTF-8") << QByteArray("A text r const value=\xff\xfe\n") << 0
                                   << "simulation.txt: not a UTF-8 text";
    }
    // The error handler collects each message and clears raise, so a failed activation shows up
    // only as collected text and an inactive server.
    void theFileInTheDriverFolder()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, items);
        QFETCH(QString, error);
        QTemporaryDir dir;
        // A file is written only when the row has bytes; otherwise the driver folder is an empty
        // temporary directory.
        if (!file.isEmpty()) writeFile(dir.filePath(QStringLiteral("simulation.txt")), file);
        OpcServer server;
        server.setDriverFolder(dir.path());
        server.setServerName(SimulationDriver::programId());
        QStringList errors;
        QObject::connect(&server, &OpcServer::error, [&](const QString& text, bool& raise) {
            errors << text;
            raise = false;
        });
        server.setActive(true);
        if (!error.isEmpty()) {
            QCOMPARE(errors, QStringList{error});
            QVERIFY(!server.isActive());
            return;
        }
        QVERIFY(errors.isEmpty());
        auto* session = qobject_cast<SimulationSession*>(server.session());
        QVERIFY(session);
        // With no file, the session must hold exactly as many items as the built-in plant.
        QCOMPARE(session->addressSpace().itemCount(),
                 items < 0 ? SimAddressSpace::defaultPlant()->itemCount() : items);
    }

    // IDs are numbered from 1. With 100 items at depth 2, ten areas hold ten tags each. With 5
    // items at depth 3, each level has two children: Area1 fills with four tags and the fifth item
    // opens Area2, giving the root two branches.
    void generatedSpaces_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("rootBranches");
        QTest::addColumn<int>("rootLeaves");
        QTest::addColumn<QString>("lastId");
        QTest::newRow("flat") << 1000 << 1 << 0 << 1000 << "Tag1000";
        QTest::newRow("two levels") << 100 << 2 << 10 << 0 << "Area10.Tag10";
        QTest::newRow("three levels") << 1000 << 3 << 10 << 0 << "Area10.Unit10.Tag10";
        QTest::newRow("three levels, partly filled") << 5 << 3 << 2 << 0 << "Area2.Unit1.Tag1";
    }
    void generatedSpaces()
    {
        QFETCH(int, count);
        QFETCH(int, depth);
        QFETCH(int, rootBranches);
        QFETCH(int, rootLeaves);
        QFETCH(QString, lastId);
        // Branch 0 is the root, whose direct children the next checks count.
        auto space = SimAddressSpace::generated(count, depth);
        QCOMPARE(space->itemCount(), count);
        QCOMPARE(int(space->branch(0).branches.size()), rootBranches);
        QCOMPARE(int(space->branch(0).leaves.size()), rootLeaves);
        QCOMPARE(space->item(count - 1).id, lastId);
        QCOMPARE(space->indexOf(lastId), count - 1);
    }

    // Runs unpaused, so the session's clock advances on real time and reports come without any
    // tick.
    void theServerRunsOnItsOwnClock()
    {
        Sim sim(SimAddressSpace::generated(10, 2), false);
        QVERIFY(!sim.session()->isPaused());
        int reports = 0;
        QObject::connect(&sim.server, &OpcServer::dataChange, [&](const QList<OpcItem*>&) { ++reports; });
        // The minimum rate is set on the group defaults before addGroup, so the new group is
        // expected to report at that rate.
        sim.server.groupDefault().updateRate = SimulationSession::minimumRate;
        OpcGroup* g = sim.server.addGroup(QStringLiteral("1"));
        g->addItem(QStringLiteral("Area1.Tag1"));
        // QTRY_VERIFY_WITH_TIMEOUT keeps processing events for up to 20 s until two data changes
        // have arrived.
        QTRY_VERIFY_WITH_TIMEOUT(reports >= 2, 20000);
        sim.session()->pause();
        QVERIFY(sim.session()->isPaused());
        sim.session()->resume();
        QVERIFY(!sim.session()->isPaused());
    }

    // The user-interface thread stalls for several update periods while the server runs on: when
    // its event loop turns again, one data change brings the newest value.
    void aStalledReceiverGetsOneDataChange()
    {
        Sim sim(parsed(QStringLiteral("R int r ramp from=0 to=1000000 period=1000\n")), false);
        QStringList values;
        QObject::connect(&sim.server, &OpcServer::dataChange, [&](const QList<OpcItem*>& items) {
            for (OpcItem* i : items)
                values << i->valueText();
        });
        sim.server.groupDefault().updateRate = SimulationSession::minimumRate;
        OpcGroup* g = sim.server.addGroup(QStringLiteral("1"));
        g->addItem(QStringLiteral("R"));
        // The stall is measured on the session's own clock: ten update periods past the present.
        const qint64 stallUntil = sim.session()->elapsedMs() + 10 * SimulationSession::minimumRate;
        // This loop processes no events, so it ends only because elapsedMs advances without this
        // thread's event loop.
        while (sim.session()->elapsedMs() < stallUntil)
            QThread::yieldCurrentThread(); // no events processed meanwhile
        // Pausing before delivery keeps new periods from adding reports while the result is
        // checked.
        sim.session()->pause();
        // Delivers the events queued for the server during the stall; ten periods must arrive as a
        // single data change.
        QCoreApplication::sendPostedEvents(&sim.server);
        QCOMPARE(values.size(), 1);
        // The ramp's value is its time in ms: the value is the one of the last period reported.
        const int shown = values.first().toInt();
        // The value reported must be no older than one period before the stall's end, and no newer
        // than the ramp's current value.
        QVERIFY2(shown >= stallUntil - SimulationSession::minimumRate &&
                     shown <= sim.session()->value(QStringLiteral("R")).toInt(),
                 qPrintable(values.first()));
    }
};

// Runs the tests under a QCoreApplication, so no GUI is created.
QTEST_GUILESS_MAIN(TstSimServer)
#include "tst_simserver.moc"
