// Runs the modem simulator on its own: makes a pseudo-terminal (or serves a given terminal),
// prints the path to open as the modem's port, and answers until it is stopped. SIGUSR1 unplugs
// the device (its terminal closes), SIGUSR2 plugs it back in as a new terminal behind --link.

#include "support/modemsim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>

#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

// Runs inside the signal handler, so it does nothing but write one byte, the signal number, into
// the socket pair; the Qt side reads it later in the event loop. The write's result is ignored
// because a handler has no way to report a failure.
void onSignal(int sig)
{
    const char c = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char* argv[])
{
    // The application must exist before the command-line parser runs, because process() reads the
    // arguments from it and exits on --help or an unknown option.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("modemsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("GSM modem simulator (TC65/MC75 class) on a pseudo-terminal."));
    parser.addHelpOption();
    const QCommandLineOption device(
        {QStringLiteral("device")},
        QStringLiteral(
            "Serve this terminal (e.g. one end of a socat pair) instead of a new pseudo-terminal."),
        QStringLiteral("path"));
    // The link is only made for a new pseudo-terminal: further down, the value is dropped when
    // --device is also given.
    const QCommandLineOption link(
        {QStringLiteral("link")},
        QStringLiteral("Also make a symbolic link with this name to the new pseudo-terminal."),
        QStringLiteral("path"));
    const QCommandLineOption pin({QStringLiteral("pin")}, QStringLiteral("The SIM's PIN (default 1234)."),
                                 QStringLiteral("pin"), QStringLiteral("1234"));
    const QCommandLineOption cmee(
        {QStringLiteral("cmee")},
        QStringLiteral("Error reports: 0 ERROR, 1 numeric +CME/+CMS ERROR, 2 verbose (default 0)."),
        QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption silent({QStringLiteral("silent")}, QStringLiteral("Answer nothing."));
    const QCommandLineOption delay({QStringLiteral("delay")},
                                   QStringLiteral("Delay every answer by this many milliseconds."),
                                   QStringLiteral("ms"), QStringLiteral("0"));
    const QCommandLineOption laterDelay(
        {QStringLiteral("network-delay")},
        QStringLiteral("Delay of USSD answers, SMS reports and call results (default 1500 ms)."),
        QStringLiteral("ms"), QStringLiteral("1500"));
    const QCommandLineOption dial(
        {QStringLiteral("dial-result")},
        QStringLiteral(
            "Result of a voice call: BUSY, \"NO CARRIER\", \"NO DIALTONE\" or OK (default NO CARRIER)."),
        QStringLiteral("text"), QStringLiteral("NO CARRIER"));
    const QCommandLineOption ussd({QStringLiteral("ussd")}, QStringLiteral("Text of the USSD answer."),
                                  QStringLiteral("text"));
    const QCommandLineOption ucs2({QStringLiteral("ussd-ucs2")},
                                  QStringLiteral("Send the USSD answer in UCS2 (coding scheme 72)."));
    const QCommandLineOption csq({QStringLiteral("csq")},
                                 QStringLiteral("Signal answer after \"+CSQ: \" (default 17,99)."),
                                 QStringLiteral("level,rate"), QStringLiteral("17,99"));
    const QCommandLineOption op({QStringLiteral("operator")}, QStringLiteral("Operator name (default NET)."),
                                QStringLiteral("name"), QStringLiteral("NET"));
    const QCommandLineOption smsError({QStringLiteral("sms-error")},
                                      QStringLiteral("Refuse every SMS with this +CMS ERROR code."),
                                      QStringLiteral("code"), QStringLiteral("0"));
    const QCommandLineOption ring({QStringLiteral("ring-every")},
                                  QStringLiteral("Send an unsolicited RING every this many seconds."),
                                  QStringLiteral("s"), QStringLiteral("0"));
    const QCommandLineOption verbose({QStringLiteral("verbose")},
                                     QStringLiteral("Print the traffic on standard error."));
    const QCommandLineOption strict(
        {QStringLiteral("strict")},
        QStringLiteral("Drop SMS body bytes sent before the \"> \" prompt and abort a send (+CMS ERROR: 500) "
                       "on any byte that arrives before its report."));
    const QCommandLineOption smsErrors(
        {QStringLiteral("sms-errors")},
        QStringLiteral("Refuse the first n SMS with +CMS ERROR: 500, then accept."), QStringLiteral("n"),
        QStringLiteral("0"));
    const QCommandLineOption chunk({QStringLiteral("chunk")},
                                   QStringLiteral("Send every answer in pieces of at most this many bytes."),
                                   QStringLiteral("bytes"), QStringLiteral("0"));
    const QCommandLineOption chunkDelay(
        {QStringLiteral("chunk-delay")},
        QStringLiteral("Pause between the pieces of an answer (default 20 ms)."), QStringLiteral("ms"),
        QStringLiteral("20"));
    // Every option has to be added here before process(), or the parser rejects it as unknown.
    for (const auto& o : {device, link, pin, cmee, silent, delay, laterDelay, dial, ussd, ucs2, csq, op,
                          smsError, ring, verbose, strict, smsErrors, chunk, chunkDelay})
        parser.addOption(o);
    parser.process(app);

    ModemSim sim;
    // The numeric options go through toInt(), which gives 0 for text that is not a number, so
    // "--delay abc" means no delay and "--cmee x" means plain ERROR.
    sim.setPin(parser.value(pin).toUtf8());
    sim.setErrorMode(parser.value(cmee).toInt());
    sim.setSilent(parser.isSet(silent));
    sim.setAnswerDelay(parser.value(delay).toInt());
    sim.setLaterDelay(parser.value(laterDelay).toInt());
    sim.setDialResult(parser.value(dial).toUtf8());
    // The simulator keeps its own USSD text unless one of the two USSD options is set.
    // "--ussd-ucs2" alone sends the Cyrillic default below in UCS2, and "--ussd" alone sends the
    // given text unencoded.
    if (parser.isSet(ussd) || parser.isSet(ucs2))
        sim.setUssd(parser.isSet(ussd) ? parser.value(ussd) : QStringLiteral("Баланс: 12,34 р"),
                    parser.isSet(ucs2));
    sim.setSignal(parser.value(csq).toUtf8());
    sim.setOperator(parser.value(op).toUtf8());
    sim.setSmsError(parser.value(smsError).toInt());
    sim.setStrict(parser.isSet(strict));
    sim.setSmsErrorsBeforeSuccess(parser.value(smsErrors).toInt());
    sim.setChunkSize(parser.value(chunk).toInt(), parser.value(chunkDelay).toInt());
    // These three messages give AT+CMGL something to list from the start, with one of each of
    // three statuses.
    sim.addStoredMessage("REC UNREAD", "+79001234567", QStringLiteral("Проверка связи"));
    sim.addStoredMessage("REC READ", "+79007654321", QStringLiteral("Hello"));
    sim.addStoredMessage("STO SENT", "+79001112233", QStringLiteral("Sent text"));

    if (parser.isSet(verbose)) {
        // Bytes outside printable ASCII, and the backslash itself, are shown as \x with two hex
        // digits, so that each traced chunk stays on one line. For example, CR LF prints as
        // \x0d\x0a, and a literal backslash prints as \x5c, so it cannot be mistaken for the start
        // of an escape.
        sim.trace = [](char direction, const QByteArray& bytes) {
            QByteArray shown;
            for (char c : bytes) {
                const auto u = static_cast<unsigned char>(c);
                shown += (u >= 32 && u < 127 && u != '\\')
                             ? QByteArray(1, c)
                             : "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
            }
            std::fprintf(stderr, "%c %s\n", direction, shown.constData());
        };
    }

    // An empty QString means no link; setLink() has to be called before open(), which is where the
    // link gets made.
    const QString linkPath = parser.isSet(link) && !parser.isSet(device) ? parser.value(link) : QString();
    sim.setLink(linkPath);
    const bool opened = parser.isSet(device) ? sim.attach(parser.value(device)) : sim.open();
    if (!opened) {
        std::fprintf(stderr, "modemsim: cannot open the terminal%s%s\n",
                     linkPath.isEmpty() ? "" : " or make the link ", qPrintable(linkPath));
        return 1;
    }
    // The path goes to standard output, the link when there is one, so a script driving the
    // simulator can read the first line and open it; Qt::endl also flushes the stream.
    QTextStream(stdout) << (linkPath.isEmpty() ? sim.slavePath() : linkPath) << Qt::endl;

    QTimer ringer;
    // The period is given in seconds and the timer takes milliseconds. A value of 0, or one that
    // is negative or not a number, starts no timer.
    if (const int every = parser.value(ring).toInt(); every > 0) {
        QObject::connect(&ringer, &QTimer::timeout, &sim, &ModemSim::ring);
        ringer.start(every * 1000);
    }

    // Stop cleanly on SIGINT/SIGTERM so the link does not outlive the simulator.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        // Parented to the application, so it is deleted with it. Its activation is how a caught
        // signal reaches Qt code.
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        // The lambda captures the simulator by reference. This holds because sim lives in main's
        // scope until exec() returns.
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [&sim] {
            char sig = 0;
            // One byte per signal; a failed read is ignored, and the notifier fires again while
            // bytes remain.
            if (::read(g_signalPipe[0], &sig, 1) != 1) return;
            if (sig == SIGUSR1) {
                sim.unplug();
                std::fprintf(stderr, "modemsim: unplugged\n");
            } else if (sig == SIGUSR2) {
                // A new terminal has a new path, so it is printed again, or the same link path
                // when a link follows it.
                if (sim.replug())
                    QTextStream(stdout) << (sim.link().isEmpty() ? sim.slavePath() : sim.link()) << Qt::endl;
                else
                    std::fprintf(stderr, "modemsim: cannot open the terminal again\n");
            } else {
                QCoreApplication::quit();
            }
        });
        // The handlers are only installed once the pair exists, so onSignal never writes to an
        // unset descriptor. If socketpair fails, the signals keep their default actions.
        for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2})
            std::signal(sig, onSignal);
    }
    return QCoreApplication::exec();
}
