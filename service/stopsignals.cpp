/*
 * Installs handlers for SIGTERM and SIGINT that write the signal number as one byte into a
 * process-wide socket pair; a socket notifier on the other end wakes the event loop, which reads
 * the bytes and emits stopRequested() per byte. The destructor restores default handling before
 * closing the pair.
 */
#include "service/stopsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The handler cannot reach the object, so the pair is global: the handler writes to [0], the
// notifier reads [1].
int g_fds[2] = {-1, -1};

extern "C" void onStopSignal(int number)
{
    // errno is saved because write() may change it under the code the signal interrupted.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(g_fds[0], &byte, 1);
    errno = saved;
}

} // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent)
{
    // Non-blocking ends: a full pair drops the byte rather than blocking inside the handler, and
    // the read loop stops once the pair is empty.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_fds) != 0) {
        qFatal("cannot make the socket pair for stop signals");
    }
    m_notifier = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::readSignal);
    struct sigaction action
    {
    };
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Default handling comes back before the pair is closed, so no handler writes to a closed
// descriptor.
StopSignals::~StopSignals()
{
    struct sigaction action
    {
    };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    ::close(g_fds[0]);
    ::close(g_fds[1]);
    g_fds[0] = g_fds[1] = -1;
}

void StopSignals::readSignal()
{
    unsigned char byte = 0;
    // Several signals may be pending behind one notification; each byte is one stopRequested().
    while (::read(g_fds[1], &byte, 1) == 1)
        emit stopRequested(int(byte));
}
