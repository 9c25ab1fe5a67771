#pragma once

#include "opc/opcdriver.h"
#include "opc/ua/uapki.h"

struct UaSessionOptions;

// Serves OPC UA servers by their opc.tcp:// address through the native client. The server list
// shows the servers a discovery server (by default the one on this computer) knows.
class UaDriver final : public OpcDriver
{
public:
    UaDriver();

    QString progId() const override { return QStringLiteral("OPC UA"); }
    bool serves(const QString& serverName) const override;
    QStringList serverNames() const override;
    std::unique_ptr<OpcSession> open(const OpcSessionContext& context) override;

    // Where serverNames() asks (default "opc.tcp://localhost:4840", or $GW_OPCUA_DISCOVERY).
    void setDiscoveryUrl(const QString& url) { m_discoveryUrl = url; }
    // How long a request, and a synchronous write, waits for the server, in ms.
    void setRequestTimeout(int ms) { m_requestTimeout = ms; }
    // The longest wait between reconnect attempts, in ms (the first waits 1 s, then twice as long).
    void setMaxReconnectDelay(int ms) { m_maxReconnectDelay = ms; }

    // The addresses of the servers a discovery server knows, empty when it cannot be reached within
    // timeoutMs.
    static QStringList findServers(const QString& discoveryUrl, int timeoutMs);
    // The certificate store of the host whose files are in folder.
    static UaPki pkiOf(const QString& folder);

private:
    // Sets the security the settings ask for, the gateway's certificate (made when missing) and the
    // check of the server's; returns the certificate's file and thumbprint, empty for None.
    static QString secure(const OpcSessionContext& context, UaSessionOptions* options);

    QString m_discoveryUrl;
    int m_requestTimeout = 10000;
    int m_maxReconnectDelay = 30000;
};
