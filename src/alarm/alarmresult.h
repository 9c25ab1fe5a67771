#pragma once

#include <QString>

// The outcome of one alarm action on disk: success, or the reason it failed, for the status strip
// and the log.
struct AlarmResult
{
    bool ok = true;
    QString reason;
    QString path; // the file written, when there is one

    static AlarmResult failure(QString why) { return {false, std::move(why), {}}; }
    explicit operator bool() const { return ok; }
};
