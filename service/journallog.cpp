/*
 * Replaces Qt's message output with a handler that writes each message to stderr, one entry per
 * text line, under a mutex that it shares with addSecret and install. install() sets the
 * priority-prefix flag from JOURNAL_STREAM once, and addSecret grows a list of texts masked in
 * every later message. formatMessage masks AT+CPIN arguments through MaskPin, then the secrets,
 * and adds the prefix and the category.
 */
#include "service/journallog.h"

#include "modem/replyrules.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace journallog {

namespace {

struct Sink
{
    std::mutex mutex;
    QStringList secrets;
    bool prefixed = false;
};

Sink& sink()
{
    static Sink s;
    return s;
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    Sink& s = sink();
    // The lock keeps messages from different threads from interleaving and guards the secrets
    // list.
    std::lock_guard guard(s.mutex);
    const QByteArray bytes = formatMessage(type, context.category, message, s.prefixed, s.secrets);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

int priority(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 7;
    case QtInfoMsg:
        return 6;
    case QtWarningMsg:
        return 4;
    case QtCriticalMsg:
        return 3;
    case QtFatalMsg:
        return 2;
    }
    // Values outside the switch get the info priority.
    return 6;
}

QByteArray formatMessage(QtMsgType type, const char* category, const QString& message, bool prefixed,
                         const QStringList& secrets)
{
    QString text = MaskPin(message);
    for (const QString& secret : secrets) {
        if (!secret.isEmpty()) text.replace(secret, QStringLiteral("***"));
    }
    const bool named = category && std::strcmp(category, "default") != 0;
    // Example: a warning in category "gw" with text "a\nb", prefixed, gives "<4>gw: a\n<4>gw:
    // b\n".
    const QByteArray head = (prefixed ? "<" + QByteArray::number(priority(type)) + ">" : QByteArray()) +
                            (named ? QByteArray(category) + ": " : QByteArray());
    QByteArray out;
    // The journal takes each line of its stream as an entry of its own.
    for (const QString& line : text.split(QLatin1Char('\n')))
        out += head + line.toUtf8() + '\n';
    return out;
}

bool stderrIsJournal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const qsizetype colon = stream.indexOf(':');
    // A missing colon or an empty device part means stderr is not the journal; for "12:345",
    // device 12 and inode 345 are compared with stderr's.
    if (colon <= 0) return false;
    bool devOk = false;
    bool inoOk = false;
    const qulonglong dev = stream.left(colon).toULongLong(&devOk);
    const qulonglong ino = stream.mid(colon + 1).toULongLong(&inoOk);
    struct stat st
    {
    };
    if (!devOk || !inoOk || ::fstat(STDERR_FILENO, &st) != 0) return false;
    return qulonglong(st.st_dev) == dev && qulonglong(st.st_ino) == ino;
}

void install()
{
    {
        Sink& s = sink();
        std::lock_guard guard(s.mutex);
        // The flag is set before the handler is installed, so the first message already sees it.
        s.prefixed = stderrIsJournal();
    }
    qInstallMessageHandler(handle);
}

void addSecret(const QString& secret)
{
    if (secret.isEmpty()) return;
    Sink& s = sink();
    std::lock_guard guard(s.mutex);
    if (!s.secrets.contains(secret)) s.secrets.append(secret);
}

} // namespace journallog
