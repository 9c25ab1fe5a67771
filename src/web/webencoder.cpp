/*
 * Turns each posted update into delta and snapshot messages on a worker thread. WebUpdateEncoding
 * keeps two states: the one the pages were last sent and the current one, which each update
 * patches. The delta compares the two, and then the sent state catches up. WebEncoder owns the
 * thread and a context object living in it. It queues each update to that context and queues the
 * resulting messages back to its own thread, where they are emitted as encoded.
 */
#include "web/webencoder.h"

#include <QThread>

#include <memory>

WebMessages WebUpdateEncoding::take(WebUpdate& update)
{
    m_now.layout = update.layout;
    m_now.health = std::move(update.health);
    m_now.channels = std::move(update.channels);
    if (update.all) {
        m_now.items = std::move(update.items);
    } else {
        // A partial update pairs rows[k] with items[k]; a row beyond the current item count is
        // ignored, so such an update never grows the table.
        for (size_t k = 0; k < update.rows.size() && k < update.items.size(); ++k) {
            const int r = update.rows[k];
            if (r >= 0 && size_t(r) < m_now.items.size()) m_now.items[size_t(r)] = std::move(update.items[k]);
        }
    }

    WebMessages out;
    // A restart makes no delta: both states become this one.
    if (update.restart) {
        m_sent = m_now;
    } else {
        // Only the rows the update names are compared, and only they are copied to what was sent.
        const bool sameRows = !update.all && m_sent.layout == m_now.layout &&
                              m_sent.items.size() == m_now.items.size() &&
                              m_sent.channels.size() == m_now.channels.size();
        // sameRows holds only for a partial update with the same layout and sizes; the delta then
        // looks only at the named rows, otherwise at the whole state.
        if (std::optional<QByteArray> delta = WebDeltaMessage(m_sent, m_now, update.intervalMs, update.writes,
                                                              sameRows ? &update.rows : nullptr))
            out.delta = std::move(*delta);
        // Copying just the named rows is enough to make m_sent equal m_now again, since only those
        // rows were patched.
        if (sameRows) {
            m_sent.health = m_now.health;
            m_sent.channels = m_now.channels;
            for (int r : update.rows)
                if (r >= 0 && size_t(r) < m_now.items.size()) m_sent.items[size_t(r)] = m_now.items[size_t(r)];
        } else {
            m_sent = m_now;
        }
    }
    if (update.snapshot) out.snapshot = WebSnapshotMessage(m_now, update.intervalMs, update.writes);
    return out;
}

WebEncoder::WebEncoder(QObject* parent) : QObject(parent), m_thread(new QThread), m_context(new QObject)
{
    m_thread->setObjectName(QStringLiteral("web encoder"));
    m_context->moveToThread(m_thread);
    m_thread->start();
}

WebEncoder::~WebEncoder()
{
    // The update being encoded is finished; those still queued are dropped with the context, and
    // messages on their way back are dropped with this object.
    m_thread->quit();
    m_thread->wait();
    // The context is deleted only after the thread has stopped, so no queued call can still be
    // running against it.
    delete m_context;
    delete m_thread;
}

void WebEncoder::post(WebUpdate update)
{
    // The update goes into a shared pointer so the queued lambda can be copied without copying its
    // vectors.
    auto shared = std::make_shared<WebUpdate>(std::move(update));
    QMetaObject::invokeMethod(
        m_context,
        [this, shared] {
            // Runs in the worker thread, the only one that touches m_encoding.
            WebMessages m = m_encoding.take(*shared);
            QMetaObject::invokeMethod(
                this, [this, id = shared->id, m] { emit encoded(id, m.delta, m.snapshot); },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}
