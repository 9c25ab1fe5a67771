#pragma once

#include "control/controlcontext.h"

#include <functional>

class DropDownCombo;
class QCheckBox;
class QRadioButton;
class QSpinBox;
class QTcpServer;
class QTcpSocket;
class QTimer;

// The widgets and sockets the TCP gateway works with.
struct GatewayWidgets
{
    QCheckBox* en_tcp;
    QSpinBox* _port;
    QCheckBox* en_chn;
    QCheckBox* http;
    QRadioButton* mod1;
    QRadioButton* mod2;
    DropDownCombo* srv_tcp;
    QTcpServer* tcp;
    QTcpSocket* cs;
    QTimer* tmr_cs;
};

// The TCP gateway: channel frames to and from the peers.
class Gateway final
{
public:
    Gateway(ControlContext& context, const GatewayWidgets& w);

    void SendChannelFrame(int command, int index, qint32 value);
    // Whether data changes go out as frames, and whether their rows count in the item list.
    bool sending() const;
    bool allItems() const;

    // Sees every frame handed to the gateway (a diagnostics and test tap).
    std::function<void(int command, int index, qint32 value)> frameTap;

private:
    ControlContext& m_context;
    GatewayWidgets m_w;
};
