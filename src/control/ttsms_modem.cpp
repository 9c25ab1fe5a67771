// Modem dialogue handlers (placeholder until the modem is wired).
#include "ttsms.h"

void TTSMS::CreateAtQueue() {}
void TTSMS::FreeAtQueue() {}
void TTSMS::en_gsmClick() {}
void TTSMS::tr_comTimer() {}
void TTSMS::tmr_csqTimer() {}
void TTSMS::atcKeyPress(char) {}
void TTSMS::latcClick() {}
void TTSMS::SendSms(const QString&, const QString&) {}
void TTSMS::tsmsKeyPress(char) {}
void TTSMS::tsmsChange() {}
void TTSMS::z1Click() {}
void TTSMS::z2Click() {}
void TTSMS::z3Click() {}
void TTSMS::z4Click() {}
void TTSMS::z5Click() {}
void TTSMS::z7Click() {}
void TTSMS::z8Click() {}
void TTSMS::z9Click() {}
void TTSMS::z10Click() {}
void TTSMS::z1MouseMove(QWidget*) {}
void TTSMS::nsmsMouseMove(QWidget*) {}
void TTSMS::gtest1MouseMove() {}
void TTSMS::Panel4Resize() {}
