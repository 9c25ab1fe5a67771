// The TCP gateway's side of the data path.
#include "ttsms.h"

void TTSMS::SendChannelFrame(int, int, qint32) {}
