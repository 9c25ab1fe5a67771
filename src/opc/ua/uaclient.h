#pragma once

#include "uasession.h"

#include <QObject>
#include <QTcpSocket>
#include <QTimer>

// An OPC UA session over a TCP socket: connects to an opc.tcp:// URL, reaches Ready through UaSession
// and reports the replies of its requests through signals. Connects again when the session asks for a
// secured channel after GetEndpoints. Renews the channel token before its lifetime ends.
class UaClient : public QObject
{
    Q_OBJECT
public:
    explicit UaClient(QObject* parent = nullptr);
    ~UaClient() override;

    // Starts connecting; false (with failed()) when the URL is not opc.tcp://host[:port][/path].
    bool connectToServer(const QString& endpointUrl, UaSessionOptions options = {});
    // CloseSession and CloseSecureChannel; closed() follows once the connection ends.
    void close();

    quint32 browse(const QList<UaBrowseDescription>& nodes, quint32 maxReferencesPerNode = 0);
    quint32 browseNext(const QList<QByteArray>& continuationPoints, bool release = false);
    quint32 read(const QList<UaReadValueId>& nodes,
                 UaTimestampsToReturn timestamps = UaTimestampsToReturn::Both);

    // Runs a request of the session (a lambda taking UaSession&, giving the handle) and sends it.
    template <typename F> quint32 call(F&& request)
    {
        if (!m_session) return 0;
        const quint32 handle = request(*m_session);
        flush();
        return handle;
    }
    const UaSession* session() const { return m_session.get(); }

    UaSession::State state() const { return m_session ? m_session->state() : UaSession::State::Idle; }
    QString errorText() const { return m_session ? m_session->error() : QString(); }

signals:
    void stateChanged(UaSession::State state);
    void ready();
    void browsed(quint32 handle, const UaBrowseResponse& response);
    void readDone(quint32 handle, const UaReadResponse& response);
    void requestFailed(quint32 handle, const QString& error);
    // Every reply, whatever its service; before the typed signals above.
    void replied(const UaSessionReply& reply);
    void failed(const QString& error);
    void closed();

private:
    void onReadyRead();
    void onDisconnected();
    void onSocketError();
    void flush();
    void afterSessionStep(UaSession::State before);

    QTcpSocket m_socket;
    QString m_host;
    quint16 m_port = 0;
    quint32 m_tokenId = 0;
    QTimer m_renewTimer;
    std::unique_ptr<UaSession> m_session;
};
