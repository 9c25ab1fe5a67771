#pragma once

#include <QByteArray>

#include <chrono>

// What ends a modem's reply to one transmission (ITU-T V.250 result codes in verbose form and
// the 3GPP TS 27.005/27.007 error reports).
enum class AtFinal {
    None,       // the reply is not complete yet
    Ok,         // "OK"; after an SMS body only behind its "+CMGS: <mr>" report
    Error,      // "ERROR"
    CmeError,   // "+CME ERROR: <n>"
    CmsError,   // "+CMS ERROR: <n>"
    Prompt,     // "> ": the modem waits for an SMS body
    NoCarrier,  // "NO CARRIER"
    Busy,       // "BUSY"
    NoAnswer,   // "NO ANSWER"
    NoDialtone, // "NO DIALTONE"
};

// What a transmission waits for.
enum class AtAwait {
    Result,    // a command line: any final result code (a prompt included)
    Prompt,    // an "AT+CMGS" line: the "> " prompt or an error
    SmsReport, // an SMS body ending in Ctrl-Z: "+CMGS: <mr>" then "OK", or an error
};

struct AtFinalResult
{
    AtFinal kind = AtFinal::None;
    // The number of a "+CME ERROR"/"+CMS ERROR" report; -1 when none or given as text.
    int errorCode = -1;
    // The message reference of a "+CMGS: <mr>" report; -1 when none.
    int messageReference = -1;
    // The final result line as it came ("+CMS ERROR: 500", "OK", "> ").
    QByteArray line;

    bool complete() const { return kind != AtFinal::None; }
    bool isError() const
    {
        return kind == AtFinal::Error || kind == AtFinal::CmeError || kind == AtFinal::CmsError;
    }
};

// What the reply to `sent` has to wait for, from the transmission itself.
AtAwait awaitFor(const QByteArray& sent);
// How long the reply to `sent` may take: 60 s for an SMS body, 10 s for anything else.
std::chrono::milliseconds replyTimeout(const QByteArray& sent);

// Looks at the bytes gathered since `sent` went out (untrimmed, as read) and says whether a
// final result has arrived. The echo of `sent` and intermediate lines ("+CSQ: 17,99", a
// "+CMGS: 12" without its OK, unsolicited "RING") are not final; a result line counts once its
// line end has arrived, the prompt once its blank has.
AtFinalResult findFinalResult(const QByteArray& reply, const QByteArray& sent);
// The same for a reply whose command is unknown (any final result, a prompt included).
AtFinalResult findFinalResult(const QByteArray& reply);
