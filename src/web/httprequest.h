#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

// One HTTP/1.1 request as read from a browser: the request line, the header fields and the body.
struct HttpRequest
{
    QByteArray method;
    QByteArray target; // as sent: path and query
    QByteArray path;   // the target up to '?'
    QByteArray query;  // after '?', without it
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> headers; // names in lower case, values trimmed
    QByteArray body;

    // The first field of the name (lower case), or an empty array.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    // Whether a comma-separated field holds the token (case-insensitive).
    bool headerHasToken(const QByteArray& name, const QByteArray& token) const;
    // The value of a cookie of the Cookie field, or an empty array.
    QByteArray cookie(const QByteArray& name) const;
    bool keepAlive() const;
};

// The bounds a request must keep.
struct HttpLimits
{
    qsizetype maxHeaderBytes = 16 * 1024; // request line and header fields with their line ends
    qsizetype maxBodyBytes = 8 * 1024;    // the login form and small writes only
    int maxHeaderFields = 100;
};

// Reads one request from the front of the bytes received so far. Incomplete: more bytes are needed;
// Complete: request and consumed are set; Failed: status is the answer to give before closing.
struct HttpParse
{
    enum class Result { Incomplete, Complete, Failed };
    Result result = Result::Incomplete;
    HttpRequest request;
    qsizetype consumed = 0;
    int status = 0;
};

HttpParse ParseHttpRequest(const QByteArray& bytes, const HttpLimits& limits = {});

// Decodes application/x-www-form-urlencoded text into its value for the key (empty when absent).
QByteArray FormValue(const QByteArray& form, const QByteArray& key);

// A whole response with the headers every answer of the web view carries.
QByteArray HttpResponseBytes(int status, const QByteArray& contentType, const QByteArray& body,
                             const QList<QPair<QByteArray, QByteArray>>& extra = {}, bool close = false);
