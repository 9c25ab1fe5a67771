// The control as a loadable module: the container asks it for a new control widget.
#include "control/ttsms.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT QWidget* sms_CreateControl(QWidget* parent)
{
    auto* control = new TTSMS(ControlEnv{}, parent);
    return control;
}

extern "C" Q_DECL_EXPORT const char* sms_ProgId()
{
    return "smsf.TSMS";
}

// Saves the settings and the channel list now (a stop requested from outside the event loop).
extern "C" Q_DECL_EXPORT void sms_SaveControl(QWidget* control)
{
    if (auto* form = qobject_cast<TTSMS*>(control))
        form->guarded("SaveSettings", [form] { form->SaveSettings(); });
}
