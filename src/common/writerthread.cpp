#include "common/writerthread.h"

#include <QPointer>
#include <QSemaphore>

WriterThread::WriterThread() : m_worker(new QObject)
{
    m_thread.setObjectName(QStringLiteral("writer"));
    m_worker->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
}

WriterThread::~WriterThread()
{
    drain();
    m_thread.quit();
    m_thread.wait();
}

void WriterThread::post(std::function<void()> job, QObject* context, std::function<void()> done)
{
    QPointer<QObject> target(context);
    QMetaObject::invokeMethod(
        m_worker,
        [job = std::move(job), target, done = std::move(done)]() mutable {
            job();
            if (!done) return;
            // The giver drains this thread before it goes (see drain()), so a target that is
            // still there now is there until the follow-up is queued.
            if (QObject* to = target.data()) QMetaObject::invokeMethod(to, std::move(done), Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void WriterThread::drain()
{
    if (QThread::currentThread() == &m_thread) return;
    QSemaphore finished;
    QMetaObject::invokeMethod(m_worker, [&finished] { finished.release(); }, Qt::QueuedConnection);
    finished.acquire();
}
