/*
 * Connects a UaSession, which handles the protocol and only exchanges bytes, to a QTcpSocket and
 * turns its results into Qt signals. Every event (connected, bytes read, renew timeout,
 * disconnect, socket error, close) records the session state, drives the session, then calls
 * afterSessionStep. That call writes queued bytes, emits replies, re-arms the renew timer and
 * reacts to a change of state. Requests from the caller go the same way through flush.
 */
#include "uaclient.h"

#include <QUrl>

UaClient::UaClient(QObject* parent) : QObject(parent)
{
    // Single-shot: afterSessionStep starts it again for each new channel token.
    m_renewTimer.setSingleShot(true);
    connect(&m_socket, &QTcpSocket::connected, this, [this] {
        const UaSession::State before = m_session->state();
        m_session->start();
        afterSessionStep(before);
    });
    connect(&m_socket, &QTcpSocket::readyRead, this, &UaClient::onReadyRead);
    connect(&m_socket, &QTcpSocket::disconnected, this, &UaClient::onDisconnected);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &UaClient::onSocketError);
    connect(&m_renewTimer, &QTimer::timeout, this, [this] {
        if (!m_session) return;
        const UaSession::State before = m_session->state();
        m_session->renewChannel();
        afterSessionStep(before);
    });
}

UaClient::~UaClient()
{
    // The socket goes last and may still report its end: nothing here is left to hear it.
    m_socket.disconnect(this);
    m_socket.abort();
}

bool UaClient::connectToServer(const QString& endpointUrl, UaSessionOptions options)
{
    const QUrl url(endpointUrl);
    // Refused before any session exists; the previous session is dropped, so later calls do
    // nothing until a good URL connects.
    if (url.scheme() != QStringLiteral("opc.tcp") || url.host().isEmpty()) {
        m_session.reset();
        emit failed(QStringLiteral("\"%1\" is not an opc.tcp:// address").arg(endpointUrl));
        return false;
    }
    options.endpointUrl = endpointUrl;
    m_session = std::make_unique<UaSession>(std::move(options));
    m_host = url.host();
    // Port 4840 when the URL gives none.
    m_port = quint16(url.port(4840));
    // Drops any earlier connection before the new session starts on connected.
    m_socket.abort();
    m_socket.connectToHost(m_host, m_port);
    return true;
}

void UaClient::close()
{
    if (!m_session) return;
    const UaSession::State before = m_session->state();
    m_session->close();
    afterSessionStep(before);
    // When the socket is already unconnected no disconnected signal will come, so closed is
    // emitted here; otherwise onDisconnected emits it.
    if (m_session->state() == UaSession::State::Closed &&
        m_socket.state() == QAbstractSocket::UnconnectedState)
        emit closed();
}

quint32 UaClient::browse(const QList<UaBrowseDescription>& nodes, quint32 maxReferencesPerNode)
{
    // 0 means no request was sent because there is no session.
    if (!m_session) return 0;
    const quint32 handle = m_session->browse(nodes, maxReferencesPerNode);
    flush();
    return handle;
}

quint32 UaClient::browseNext(const QList<QByteArray>& continuationPoints, bool release)
{
    if (!m_session) return 0;
    const quint32 handle = m_session->browseNext(continuationPoints, release);
    flush();
    return handle;
}

quint32 UaClient::read(const QList<UaReadValueId>& nodes, UaTimestampsToReturn timestamps)
{
    if (!m_session) return 0;
    const quint32 handle = m_session->read(nodes, timestamps);
    flush();
    return handle;
}

void UaClient::onReadyRead()
{
    if (!m_session) return;
    const UaSession::State before = m_session->state();
    m_session->receive(m_socket.readAll());
    afterSessionStep(before);
}

void UaClient::onDisconnected()
{
    m_renewTimer.stop();
    if (!m_session) return;
    if (m_session->state() == UaSession::State::Reconnecting) {
        // Queued: the socket finishes reporting its end before it connects again.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_session && m_session->state() == UaSession::State::Reconnecting)
                    m_socket.connectToHost(m_host, m_port);
            },
            Qt::QueuedConnection);
        return;
    }
    const UaSession::State before = m_session->state();
    m_session->connectionLost(QStringLiteral("the server closed the connection"));
    afterSessionStep(before);
    if (m_session->state() == UaSession::State::Closed) emit closed();
}

void UaClient::onSocketError()
{
    // A remote close is left to onDisconnected, which reports it once.
    if (!m_session || m_socket.error() == QAbstractSocket::RemoteHostClosedError) return;
    const UaSession::State before = m_session->state();
    m_session->connectionLost(m_socket.errorString());
    afterSessionStep(before);
}

void UaClient::flush()
{
    // The bytes are taken from the session even when the socket is not connected, and then they
    // are not written.
    const QByteArray bytes = m_session->takeOutgoing();
    if (!bytes.isEmpty() && m_socket.state() == QAbstractSocket::ConnectedState) m_socket.write(bytes);
}

void UaClient::afterSessionStep(UaSession::State before)
{
    flush();
    // Replies first: a handler may close the session, which must not drop later ones.
    for (const UaSessionReply& reply : m_session->takeReplies()) {
        emit replied(reply);
        // A handler may have reset the session, for example through a failed connectToServer; stop
        // before touching it.
        if (!m_session) return;
        if (const auto* browse = std::get_if<UaBrowseResponse>(&reply.response))
            emit browsed(reply.handle, *browse);
        else if (const auto* read = std::get_if<UaReadResponse>(&reply.response))
            emit readDone(reply.handle, *read);
        else if (std::holds_alternative<std::monostate>(reply.response))
            emit requestFailed(reply.handle, reply.error);
    }
    const UaSession::State now = m_session->state();
    // Each new token, a renewed one too, is renewed in turn before its lifetime ends.
    const bool renewed = m_session->channelTokenId() != m_tokenId;
    m_tokenId = m_session->channelTokenId();
    // Example: a revisedLifetime of 600000 ms starts the timer at 450000 ms, three quarters of it,
    // capped at INT_MAX. A lifetime of 0 starts no timer.
    if (now != UaSession::State::Reconnecting &&
        (renewed || (now == UaSession::State::Ready && now != before && !m_renewTimer.isActive()))) {
        if (const quint32 lifetime = m_session->channelLifetime())
            m_renewTimer.start(int(std::min<quint64>(quint64(lifetime) * 3 / 4, INT_MAX)));
    }
    if (now == before) return;
    emit stateChanged(now);
    if (now == UaSession::State::Ready) emit ready();
    // Closing or reconnecting disconnects gracefully, so onDisconnected runs and either emits
    // closed or connects again. Failed aborts at once.
    if (now == UaSession::State::Closed) m_socket.disconnectFromHost();
    if (now == UaSession::State::Reconnecting) {
        m_renewTimer.stop();
        m_socket.disconnectFromHost();
    }
    if (now == UaSession::State::Failed) {
        m_renewTimer.stop();
        m_socket.abort();
        emit failed(m_session->error());
    }
}
