/*
 * Turns a web password into a salted PBKDF2-HMAC-SHA256 record, checks a password against such a
 * record, and runs the command that writes a new record into [WEB] password=. hash draws a random
 * salt and joins scheme, iteration count, base64 salt and base64 key with '$'. matches splits the
 * same four fields and derives again with the stored salt and count. runCommand calls ask, hash
 * and store in that order and stops at the first one that fails.
 */
#include "settings/webpassword.h"

#include "settings/inifile.h"

#include <QFileInfo>
#include <QRandomGenerator>
#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <termios.h>
#include <unistd.h>

namespace webpassword {

namespace {

const QString Scheme = QStringLiteral("pbkdf2-sha256");
constexpr int saltBytes = 16;
constexpr int hashBytes = 32;
// A record whose count is above this makes matches return false before any derivation runs.
constexpr int maxIterations = 10'000'000;

QByteArray derive(const QByteArray& password, const QByteArray& salt, int iterations)
{
    QByteArray out(hashBytes, '\0');
    // An empty result stands for a failed derivation, and both hash and matches treat it as
    // failure.
    if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), int(salt.size()),
                          iterations, EVP_sha256(), hashBytes,
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        return {};
    return out;
}

// One line from the stream, without its line end; no echo while it is typed on a terminal.
bool readLine(std::FILE* in, QByteArray& line)
{
    const int fd = fileno(in);
    termios saved{};
    // Echo is turned off only when the current settings could be saved, so the restore afterwards
    // puts back real settings; a pipe is left as it is.
    const bool terminal = isatty(fd) && tcgetattr(fd, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(in)) != EOF) {
        any = true;
        if (c == '\n') break;
        // Bytes past 4096 are read and dropped, so the rest of an overlong line does not become
        // the next line.
        if (line.size() < 4096) line.append(char(c));
    }
    if (terminal) tcsetattr(fd, TCSAFLUSH, &saved);
    if (line.endsWith('\r')) line.chop(1);
    // True when any byte was read, so an empty line still counts as input, while end of stream
    // with no bytes does not.
    return any;
}

} // namespace

QString hash(const QString& password, int iterations)
{
    if (password.isEmpty()) return {};
    QByteArray salt(saltBytes, '\0');
    // fillRange writes 32-bit words: 16 salt bytes take 4 words, which fill the whole salt.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(salt.data()), saltBytes / 4);
    const QByteArray key = derive(password.toUtf8(), salt, iterations);
    if (key.isEmpty()) return {};
    return QStringLiteral("%1$%2$%3$%4")
        .arg(Scheme)
        .arg(iterations)
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(key.toBase64()));
}

bool isHash(const QString& stored)
{
    return stored.startsWith(Scheme + QLatin1Char('$'));
}

bool matches(const QString& password, const QString& record)
{
    const QStringList parts = record.split(QLatin1Char('$'));
    // A base64 salt or hash never contains '$', so a sound record splits into exactly four fields.
    if (parts.size() != 4 || parts[0] != Scheme) return false;
    bool ok = false;
    const int iterations = parts[1].toInt(&ok);
    if (!ok || iterations < 1 || iterations > maxIterations) return false;
    const QByteArray salt = QByteArray::fromBase64(parts[2].toLatin1());
    const QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
    if (salt.isEmpty() || expected.size() != hashBytes) return false;
    const QByteArray key = derive(password.toUtf8(), salt, iterations);
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return key.size() == hashBytes && CRYPTO_memcmp(key.constData(), expected.constData(), hashBytes) == 0;
}

QString ask(std::FILE* in, std::FILE* out, QString* error)
{
    QByteArray first;
    QByteArray second;
    std::fputs("Новый пароль веб-просмотра: ", out);
    std::fflush(out);
    const bool gotFirst = readLine(in, first);
    std::fputs("\nЕщё раз: ", out);
    std::fflush(out);
    // The second line is read only when the first one arrived.
    const bool gotSecond = gotFirst && readLine(in, second);
    std::fputs("\n", out);
    const auto fail = [&](const QString& why) {
        if (error) *error = why;
        // Both buffers are overwritten before returning, so the typed bytes do not stay in memory
        // after a failure.
        first.fill('\0');
        second.fill('\0');
        return QString();
    };
    if (!gotSecond || first.isEmpty()) return fail(QStringLiteral("пароль не введён"));
    if (first != second) return fail(QStringLiteral("пароли не совпадают"));
    const QString password = QString::fromUtf8(first);
    first.fill('\0');
    second.fill('\0');
    return password;
}

bool store(const QString& settingsPath, const QString& record, QString* error)
{
    IniFile ini(settingsPath);
    ini.writeString(QStringLiteral("WEB"), QStringLiteral("password"), record);
    return ini.flush(error);
}

int runCommand(const QString& settingsPath)
{
    QString error;
    const QString password = ask(stdin, stderr, &error);
    if (password.isEmpty()) {
        std::fprintf(stderr, "Пароль не изменён: %s\n", qPrintable(error));
        return 1;
    }
    const QString record = hash(password);
    if (record.isEmpty() || !store(settingsPath, record, &error)) {
        std::fprintf(stderr, "Пароль не сохранён в %s: %s\n", qPrintable(settingsPath), qPrintable(error));
        return 1;
    }
    std::fprintf(stderr, "Пароль веб-просмотра сохранён в %s ([WEB] password=, как соль и хеш).\n",
                 qPrintable(QFileInfo(settingsPath).absoluteFilePath()));
    // A fresh IniFile reads the file just written to see whether a user name is set.
    if (IniFile(settingsPath).readString(QStringLiteral("WEB"), QStringLiteral("user"), QString()).isEmpty())
        std::fprintf(stderr, "Задайте и имя для входа: [WEB] user=.\n");
    return 0;
}

} // namespace webpassword
