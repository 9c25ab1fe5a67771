#include "modem/serialport.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kTransferUnit = 255;
constexpr std::chrono::milliseconds kWritePerByte{2};
constexpr std::chrono::milliseconds kWriteConstant{2};

bool speedFor(int baudRate, speed_t& speed)
{
    struct Rate
    {
        int bps;
        speed_t code;
    };
    static constexpr Rate rates[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},
        {38400, B38400},   {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800},
        {500000, B500000}, {576000, B576000}, {921600, B921600},
    };
    for (const Rate& r : rates) {
        if (r.bps == baudRate) {
            speed = r.code;
            return true;
        }
    }
    return false;
}

// A pseudo-terminal or a bridge has no modem lines; those refusals are expected and skipped.
bool refusedForLackOfLines(int err)
{
    return err == ENOTTY || err == EINVAL;
}

int retryOnIntr(auto call)
{
    int rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

} // namespace

SerialPort::~SerialPort()
{
    ClosePort();
}

QString SerialPort::devicePath(const QString& name)
{
    static const QRegularExpression com(QStringLiteral("^COM([1-9])$"));
    const QRegularExpressionMatch m = com.match(name);
    if (m.hasMatch()) return QStringLiteral("/dev/ttyS%1").arg(m.captured(1).toInt() - 1);
    return name;
}

bool SerialPort::OpenPort(const QString& name, int inQueue, int outQueue, int baudRate)
{
    // The driver sizes its own queues on this platform; the sizes only document the intent.
    Q_UNUSED(inQueue);
    Q_UNUSED(outQueue);

    ClosePort();
    m_openError = ENOENT;

    const QByteArray path = QFile::encodeName(devicePath(name));
    if (path.isEmpty()) return false;
    const int fd =
        retryOnIntr([&] { return ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) {
        m_openError = errno;
        return false;
    }

    auto fail = [this, fd] {
        m_openError = errno != 0 ? errno : EIO;
        ::close(fd);
        return false;
    };

    // Exclusive use: flock keeps out every other opener (root included), TIOCEXCL
    // also keeps out programs that do not lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail();
    if (!::isatty(fd)) return fail();
    if (::ioctl(fd, TIOCEXCL) != 0 && !refusedForLackOfLines(errno)) return fail();

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail();
    speed_t speed{};
    if (!speedFor(baudRate, speed)) {
        errno = EINVAL;
        return fail();
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP | IGNPAR | PARMRK | IGNBRK | BRKINT);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return fail();
    if (retryOnIntr([&] { return ::tcsetattr(fd, TCSANOW, &tio); }) != 0) return fail();

    // tcsetattr succeeds when any one setting took; read back what must hold.
    termios got{};
    if (::tcgetattr(fd, &got) != 0) return fail();
    if ((got.c_cflag & CSIZE) != CS8 || (got.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0 ||
        (got.c_iflag & (IXON | IXOFF)) != 0 || (got.c_lflag & (ICANON | ECHO)) != 0 ||
        ::cfgetospeed(&got) != speed) {
        errno = EINVAL;
        return fail();
    }

    int dtr = TIOCM_DTR;
    if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && !refusedForLackOfLines(errno)) return fail();

    m_fd = fd;
    m_openError = 0;
    return true;
}

QByteArray SerialPort::ReadPort()
{
    if (m_fd < 0) return {};
    char buf[kTransferUnit];
    const ssize_t n = retryOnIntr([&] { return static_cast<int>(::read(m_fd, buf, sizeof buf)); });
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) m_lastError = errno;
    if (n <= 0) {
        // A hung-up terminal reads as empty, like a quiet one; only poll tells them apart.
        pollfd pfd{m_fd, POLLIN, 0};
        if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) m_hungUp = true;
        return {};
    }
    m_lastError = 0;
    m_bytesRead += n;
    return QByteArray(buf, static_cast<qsizetype>(n));
}

QByteArray SerialPort::readWaiting()
{
    QByteArray all;
    while (all.size() < kReadBound) {
        const QByteArray chunk = ReadPort();
        all += chunk;
        if (chunk.size() < kTransferUnit) break;
    }
    return all;
}

void SerialPort::WritePort(const QByteArray& text)
{
    if (m_fd < 0 || text.isEmpty()) return;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kWritePerByte * text.size() + kWriteConstant;
    const char* p = text.constData();
    qsizetype left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, static_cast<size_t>(left));
        if (n > 0) {
            p += n;
            left -= n;
            m_bytesWritten += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            m_lastError = errno;
            return; // a failed write is dropped, as a timed-out one
        }
        const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) return;
        pollfd pfd{m_fd, POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(remaining.count())) < 0 && errno != EINTR) return;
    }
    m_lastError = 0;
}

void SerialPort::ClosePort()
{
    if (m_fd < 0) return;
    // The exclusive flag belongs to the device, not to this descriptor: drop it so the
    // port can be opened again while another descriptor keeps the device alive.
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
    m_fd = -1;
    m_lastError = 0;
    m_hungUp = false;
}

int SerialPort::bytesAvailable() const
{
    if (m_fd < 0) return 0;
    int n = 0;
    if (::ioctl(m_fd, FIONREAD, &n) != 0) return 0;
    return n;
}
