/*
 * Parses one HTTP/1.0 or 1.1 request from the front of a receive buffer and builds response bytes.
 * ParseHttpRequest returns an empty result while the head or body is incomplete, a Failed result
 * carrying the status to answer with, or a Complete request with the bytes consumed, counting
 * skipped blank lines and the body. Field names are stored in lower case, so the lookup helpers on
 * HttpRequest need lower-case names. Bodies are taken only by Content-Length.
 */
#include "web/httprequest.h"

namespace {

bool isTokenChar(char c)
{
    // Token characters are ASCII letters, digits and the punctuation listed below; every other
    // byte, including 0x80 and up, is refused.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

bool isToken(const QByteArray& s)
{
    // An empty method or field name is refused.
    if (s.isEmpty()) return false;
    for (char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

// Field values and targets: visible characters, spaces and tabs; no control characters.
bool isFieldText(const QByteArray& s)
{
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and up pass, so non-ASCII values are kept as they are.
        if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    }
    return true;
}

bool isTargetText(const QByteArray& s)
{
    // Only targets that start with '/': a full URL or '*' is refused, and so is any space, control
    // byte or byte from 0x7F up.
    if (s.isEmpty() || s.front() != '/') return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F) return false;
    }
    return true;
}

HttpParse failed(int status)
{
    HttpParse p;
    p.result = HttpParse::Result::Failed;
    p.status = status;
    return p;
}

} // namespace

QByteArray HttpRequest::header(const QByteArray& name) const
{
    // The first field with the name wins; names compare exactly, so pass them in lower case.
    for (const auto& h : headers)
        if (h.first == name) return h.second;
    return {};
}

bool HttpRequest::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first == name) return true;
    return false;
}

bool HttpRequest::headerHasToken(const QByteArray& name, const QByteArray& token) const
{
    for (const auto& h : headers) {
        if (h.first != name) continue;
        // Every field with that name is searched as a comma list: "keep-alive, Upgrade" holds the
        // token upgrade.
        for (const QByteArray& part : h.second.split(','))
            if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

QByteArray HttpRequest::cookie(const QByteArray& name) const
{
    for (const auto& h : headers) {
        if (h.first != "cookie") continue;
        for (const QByteArray& part : h.second.split(';')) {
            const QByteArray pair = part.trimmed();
            const qsizetype eq = pair.indexOf('=');
            // Cookie names compare case-sensitively and the first match wins; a pair with nothing
            // before '=' is skipped.
            if (eq > 0 && pair.left(eq) == name) return pair.mid(eq + 1);
        }
    }
    return {};
}

bool HttpRequest::keepAlive() const
{
    // close wins over everything; otherwise HTTP/1.1 stays open by default and HTTP/1.0 only when
    // keep-alive is sent.
    if (headerHasToken("connection", "close")) return false;
    return version == "HTTP/1.1" || headerHasToken("connection", "keep-alive");
}

HttpParse ParseHttpRequest(const QByteArray& bytes, const HttpLimits& limits)
{
    // Blank lines ahead of a request are ignored, as robust servers do.
    qsizetype start = 0;
    while (start + 1 < bytes.size() && bytes.at(start) == '\r' && bytes.at(start + 1) == '\n')
        start += 2;
    const qsizetype end = bytes.indexOf("\r\n\r\n", start);
    if (end < 0) {
        // The limit applies before the head is complete, so a head that never ends is refused once
        // it passes the limit.
        if (bytes.size() - start > limits.maxHeaderBytes) return failed(431);
        return {};
    }
    // Counts the closing blank line: with a limit of 8192 and the head ending at byte 8190, 8194
    // bytes exceed it.
    if (end + 4 - start > limits.maxHeaderBytes) return failed(431);

    // Split on LF; the last line has no CR because the final CRLFCRLF lies outside the cut.
    const QList<QByteArray> lines = bytes.mid(start, end - start).split('\n');
    HttpParse p;
    HttpRequest& r = p.request;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        // Every line but the last ends in CR here; a bare LF is refused.
        if (i + 1 < lines.size()) {
            if (!line.endsWith('\r')) return failed(400);
            line.chop(1);
        }
        if (i == 0) {
            // Single spaces only: "GET  / HTTP/1.1" splits into four parts and gets 400.
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 3 || !isToken(parts[0]) || !isTargetText(parts[1])) return failed(400);
            if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") {
                // An unknown HTTP version gets 505; a third part that is not a version at all gets
                // 400.
                return failed(parts[2].startsWith("HTTP/") ? 505 : 400);
            }
            r.method = parts[0];
            r.target = parts[1];
            r.version = parts[2];
            // The query starts after the first '?' and stays percent-encoded.
            const qsizetype q = r.target.indexOf('?');
            r.path = q < 0 ? r.target : r.target.left(q);
            r.query = q < 0 ? QByteArray() : r.target.mid(q + 1);
            continue;
        }
        // Folded lines (obsolete) and fields without a name are refused.
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return failed(400);
        const QByteArray name = line.left(colon).toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (!isToken(name) || !isFieldText(value)) return failed(400);
        // Checked before appending, so at most maxHeaderFields fields are kept.
        if (r.headers.size() >= limits.maxHeaderFields) return failed(431);
        r.headers.append({name, value});
    }

    // Any Transfer-Encoding is refused, whatever its value.
    if (r.hasHeader("transfer-encoding")) return failed(501); // no chunked bodies are taken
    qsizetype length = 0;
    int lengths = 0;
    for (const auto& h : r.headers) {
        if (h.first != "content-length") continue;
        bool ok = false;
        const qlonglong n = h.second.toLongLong(&ok);
        // Non-numeric and negative values are refused, and so is a leading '+'.
        if (!ok || n < 0 || h.second.startsWith('+')) return failed(400);
        // Repeated lengths must all agree: 5 and 5 pass, 5 and 6 give 400.
        if (lengths++ && n != length) return failed(400);
        if (n > limits.maxBodyBytes) return failed(413);
        length = qsizetype(n);
    }
    const qsizetype bodyAt = end + 4;
    // The body has not all arrived yet; the caller tries again with more bytes.
    if (bytes.size() - bodyAt < length) return {};
    r.body = bytes.mid(bodyAt, length);
    // Bytes after this belong to the next request and are left to the caller.
    p.consumed = bodyAt + length;
    p.result = HttpParse::Result::Complete;
    return p;
}

QByteArray FormValue(const QByteArray& form, const QByteArray& key)
{
    for (const QByteArray& pair : form.split('&')) {
        const qsizetype eq = pair.indexOf('=');
        // Keys are compared as sent, before any decoding; the first match is returned.
        if (eq < 0 || pair.left(eq) != key) continue;
        QByteArray value = pair.mid(eq + 1);
        // Plus becomes space before percent-decoding, so a plus sent as %2B survives: "1+2%2B3"
        // gives "1 2+3".
        value.replace('+', ' ');
        return QByteArray::fromPercentEncoding(value);
    }
    return {};
}

QByteArray HttpResponseBytes(int status, const QByteArray& contentType, const QByteArray& body,
                             const QList<QPair<QByteArray, QByteArray>>& extra, bool close)
{
    const char* reason = "OK";
    switch (status) {
    case 303:
        reason = "See Other";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 401:
        reason = "Unauthorized";
        break;
    case 403:
        reason = "Forbidden";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 405:
        reason = "Method Not Allowed";
        break;
    case 408:
        reason = "Request Timeout";
        break;
    case 413:
        reason = "Content Too Large";
        break;
    case 421:
        reason = "Misdirected Request";
        break;
    case 429:
        reason = "Too Many Requests";
        break;
    case 431:
        reason = "Request Header Fields Too Large";
        break;
    case 501:
        reason = "Not Implemented";
        break;
    case 503:
        reason = "Service Unavailable";
        break;
    case 505:
        reason = "HTTP Version Not Supported";
        break;
    default:
        break;
    }
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    if (!contentType.isEmpty()) out += "Content-Type: " + contentType + "\r\n";
    // The length is always the body's byte count, also for an empty body.
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
           "Referrer-Policy: same-origin\r\n"
           "Content-Security-Policy: default-src 'self'; connect-src 'self' ws: wss:; "
           "img-src 'self' data:; frame-ancestors 'none'\r\n";
    // Extra fields come after the fixed ones, in the order given.
    for (const auto& h : extra)
        out += h.first + ": " + h.second + "\r\n";
    // Added only when asked; otherwise the client may keep the connection open.
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return out + body;
}
