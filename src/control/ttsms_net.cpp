// The TCP gateway's side of the data path.
#include "ttsms.h"

void TTSMS::SendChannelFrame(int command, int index, qint32 value)
{
    if (frameTap) frameTap(command, index, value);
}
