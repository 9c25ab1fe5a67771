/*
 * Decides from the bytes a modem has returned whether its reply to one transmission is finished.
 * The transmission picks what counts as final: awaitFor sorts it into a command line, an AT+CMGS
 * line or an SMS body ending in Ctrl-Z, and replyTimeout reuses that choice. findFinalResult skips
 * leftover line ends and the echo, then scan walks complete lines, keeps a +CMGS reference and
 * stops at the first line that ends this kind of wait.
 */
#include "modem/modemreply.h"

namespace {

constexpr char kCtrlZ = 26;

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

QByteArray blankTrimmed(const QByteArray& line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && (line.at(begin) == ' ' || line.at(begin) == '\t'))
        ++begin;
    while (end > begin && (line.at(end - 1) == ' ' || line.at(end - 1) == '\t'))
        --end;
    return line.mid(begin, end - begin);
}

// The number after "+CME ERROR:"/"+CMS ERROR:"/"+CMGS:", or -1 when it is text.
int numberAfterColon(const QByteArray& line)
{
    bool ok = false;
    // indexOf gives -1 without a colon, so mid(0) parses the whole line; "+CMS ERROR: 500" gives
    // 500, while "+CME ERROR: SIM busy" or a negative number gives -1.
    const int n = line.mid(line.indexOf(':') + 1).trimmed().toInt(&ok);
    return ok && n >= 0 ? n : -1;
}

// What the modem echoes of a transmission: the line without its end, the body without Ctrl-Z.
QByteArray echoOf(const QByteArray& sent)
{
    // Drops every trailing CR, LF and Ctrl-Z, so "AT+CSQ\r\n" echoes as "AT+CSQ" and a PDU body as
    // its hex alone.
    qsizetype end = sent.size();
    while (end > 0 && (isLineEnd(sent.at(end - 1)) || sent.at(end - 1) == kCtrlZ))
        --end;
    return sent.left(end);
}

bool isPrompt(const QByteArray& segment)
{
    return segment.startsWith("> ");
}

// Splits at each CR or LF; CR LF leaves an empty segment between, which is skipped. i runs one
// past the end so the unterminated tail is examined too, but only as a prompt.
AtFinalResult scan(const QByteArray& reply, qsizetype from, AtAwait await)
{
    AtFinalResult result;
    int reference = -1;
    qsizetype start = from;
    for (qsizetype i = from; i <= reply.size(); ++i) {
        const bool end = i == reply.size();
        if (!end && !isLineEnd(reply.at(i))) continue;
        const QByteArray raw = reply.mid(start, i - start);
        start = i + 1;
        // A result line counts once its line end has arrived; the prompt has none.
        if (end) {
            if (await != AtAwait::SmsReport && isPrompt(raw)) {
                result.kind = AtFinal::Prompt;
                result.line = raw;
            }
            break;
        }
        const QByteArray line = blankTrimmed(raw);
        if (line.isEmpty()) continue;
        if (line.startsWith("+CMGS:")) {
            reference = numberAfterColon(line);
            continue;
        }
        AtFinal kind = AtFinal::None;
        if (line == "ERROR") {
            kind = AtFinal::Error;
        } else if (line.startsWith("+CME ERROR:")) {
            kind = AtFinal::CmeError;
            result.errorCode = numberAfterColon(line);
        } else if (line.startsWith("+CMS ERROR:")) {
            kind = AtFinal::CmsError;
            result.errorCode = numberAfterColon(line);
        } else if (line == "OK") {
            // After an SMS body an OK ends the reply only once a valid reference came before it;
            // while a prompt is awaited an OK is not final and scanning goes on.
            if (await == AtAwait::Result || (await == AtAwait::SmsReport && reference >= 0))
                kind = AtFinal::Ok;
        } else if (await == AtAwait::Result) {
            if (line == "NO CARRIER")
                kind = AtFinal::NoCarrier;
            else if (line == "BUSY")
                kind = AtFinal::Busy;
            else if (line == "NO ANSWER")
                kind = AtFinal::NoAnswer;
            else if (line == "NO DIALTONE")
                kind = AtFinal::NoDialtone;
            else if (isPrompt(raw))
                kind = AtFinal::Prompt;
        } else if (await == AtAwait::Prompt && isPrompt(raw)) {
            kind = AtFinal::Prompt;
        }
        if (kind != AtFinal::None) {
            result.kind = kind;
            result.line = kind == AtFinal::Prompt ? raw : line;
            break;
        }
    }
    // The reference is reported only with a final OK; after an error it is dropped.
    if (result.kind == AtFinal::Ok) result.messageReference = reference;
    return result;
}

} // namespace

AtAwait awaitFor(const QByteArray& sent)
{
    if (sent.endsWith(kCtrlZ)) return AtAwait::SmsReport;
    const QByteArray upper = sent.trimmed().toUpper();
    // The test form AT+CMGS=? is answered by a result code, not a prompt.
    if (upper.startsWith("AT+CMGS=") && upper != "AT+CMGS=?") return AtAwait::Prompt;
    return AtAwait::Result;
}

std::chrono::milliseconds replyTimeout(const QByteArray& sent)
{
    using namespace std::chrono_literals;
    return awaitFor(sent) == AtAwait::SmsReport ? 60s : 10s;
}

AtFinalResult findFinalResult(const QByteArray& reply, const QByteArray& sent)
{
    const AtAwait await = awaitFor(sent);
    qsizetype from = 0;
    // Line ends left over from the reply before, then the echo of what was sent.
    while (from < reply.size() && isLineEnd(reply.at(from)))
        ++from;
    const QByteArray echo = echoOf(sent);
    // For "AT\r\n" and reply "AT\r\r\nOK\r\n" the echo "AT" is skipped; a partial reply "A" is a
    // prefix of the echo and yields no result yet. A reply not starting with the echo is scanned
    // as it stands.
    if (!echo.isEmpty()) {
        const QByteArray rest = reply.mid(from);
        if (rest.startsWith(echo))
            from += echo.size();
        else if (echo.startsWith(rest))
            return {}; // still echoing
    }
    return scan(reply, from, await);
}

AtFinalResult findFinalResult(const QByteArray& reply)
{
    return scan(reply, 0, AtAwait::Result);
}
