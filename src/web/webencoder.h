#pragma once

#include "web/webstate.h"

#include <QByteArray>
#include <QObject>

#include <vector>

class QThread;

// What the page's state is after one interval: the health and the channels whole, the items either
// whole (all) or only the rows that changed. Each asks for the delta from the state sent before and,
// when snapshot is set, for a snapshot of the state after it.
struct WebUpdate
{
    quint64 id = 0;
    quint64 layout = 0;
    int intervalMs = 1000;
    bool writes = false;
    WebHealth health;
    std::vector<WebChannel> channels;
    bool all = false;         // items holds every row
    std::vector<int> rows;    // otherwise: the rows items holds, in order
    std::vector<WebItem> items;
    bool restart = false;     // nobody follows the deltas: the state starts again from this one
    bool snapshot = false;
};

// The messages of an update: empty when nothing is to be sent.
struct WebMessages
{
    QByteArray delta;
    QByteArray snapshot;
};

// The state the pages were sent and the messages every update makes from it.
class WebUpdateEncoding final
{
public:
    WebMessages take(WebUpdate& update);

private:
    WebState m_sent;
    WebState m_now;
};

// Makes the pages' messages in a thread of its own, so a snapshot of 10,000 items or a delta of all
// of them never holds up the thread that posts the updates. The updates are taken in order and
// their messages come back in order, each with its update's id.
class WebEncoder final : public QObject
{
    Q_OBJECT
public:
    explicit WebEncoder(QObject* parent = nullptr);
    ~WebEncoder() override;

    void post(WebUpdate update);

signals:
    void encoded(quint64 id, const QByteArray& delta, const QByteArray& snapshot);

private:
    QThread* m_thread;
    QObject* m_context; // lives in m_thread
    WebUpdateEncoding m_encoding; // used in m_thread only
};
