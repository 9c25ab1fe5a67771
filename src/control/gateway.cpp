// The TCP gateway's side of the control.
#include "control/gateway.h"

#include <QCheckBox>

Gateway::Gateway(ControlContext& context, const GatewayWidgets& w) : m_context(context), m_w(w) {}

bool Gateway::sending() const
{
    return m_w.en_tcp->isChecked();
}

bool Gateway::allItems() const
{
    return m_w.en_chn->isChecked();
}

void Gateway::SendChannelFrame(int command, int index, qint32 value)
{
    if (frameTap) frameTap(command, index, value);
}
