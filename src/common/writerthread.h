#pragma once

#include <QObject>
#include <QThread>

#include <functional>

// One thread that carries out file writes (fsync and all) in the order they were given, so the
// thread that gives them, the form's, never waits on a disk. What follows a write runs back on the
// giver's thread, in the same order.
class WriterThread final
{
public:
    WriterThread();
    // Carries out everything given so far, then ends.
    ~WriterThread();
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    // job runs on the writer thread; then done, if given, on context's thread (not at all when
    // context is gone by then).
    void post(std::function<void()> job, QObject* context = nullptr, std::function<void()> done = {});
    // Returns once every job given so far was carried out (their follow-ups may still wait).
    void drain();

private:
    QThread m_thread;
    QObject* m_worker;
};
