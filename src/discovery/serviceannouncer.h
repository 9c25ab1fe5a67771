#pragma once

#include "discovery/avahiqtpoll.h"

#include <QObject>
#include <QString>

struct AvahiClient;
struct AvahiEntryGroup;

// Announces one service of this host over multicast DNS through the Avahi daemon while asked to,
// and withdraws it; a daemon that starts or restarts later gets the announcement again.
class ServiceAnnouncer final : public QObject
{
    Q_OBJECT
public:
    explicit ServiceAnnouncer(QObject* parent = nullptr);
    ~ServiceAnnouncer() override;

    // Announces (or moves) the service; the name gets a number added when another host has it.
    void announce(const QString& name, const QString& type, quint16 port);
    void withdraw();
    bool isAnnouncing() const { return m_wanted; }
    // The name the service is registered under at the moment ("" until it is).
    QString registeredName() const { return m_established ? m_name : QString(); }
    quint16 port() const { return m_port; }

signals:
    // The network has the service under this name.
    void established(const QString& name);
    void failed(const QString& reason);

private:
    friend struct ServiceAnnouncerCallbacks;
    void connectDaemon();
    void publish();
    void collided();
    void release();

    AvahiQtPoll m_poll;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    bool m_wanted = false;
    bool m_established = false;
    QString m_name;
    QString m_type;
    quint16 m_port = 0;
};
