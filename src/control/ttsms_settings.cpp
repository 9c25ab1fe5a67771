// Settings handlers (placeholder until the settings files are wired).
#include "ttsms.h"

void TTSMS::CreateSettingsObject() {}
void TTSMS::FreeSettingsObject() {}
void TTSMS::LoadSettings() {}
void TTSMS::SaveSettings() {}
