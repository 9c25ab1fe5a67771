// Alarm handlers (placeholder until the alarm cycle is wired).
#include "ttsms.h"

void TTSMS::AlarmCheck(int, qint32, const QDateTime&) {}
void TTSMS::EndOfPass() {}
void TTSMS::tmr_gsmTimer() {}
void TTSMS::gsm_timeChange() {}
