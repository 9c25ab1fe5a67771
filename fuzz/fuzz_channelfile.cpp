// The channel file: any bytes are read; a list that reads is written and read back the same.
#include "settings/channelfile.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    ChannelListState state;
    const ChannelFileResult r = channelfile::parse(bytes, state);
    if (r.status == ChannelFileResult::Damaged && r.reason.isEmpty()) std::abort();
    if (r.status != ChannelFileResult::Ok) return 0;
    ChannelListState back;
    if (channelfile::parse(channelfile::serialize(state), back).status != ChannelFileResult::Ok) std::abort();
    if (!(back == state)) std::abort();
    return 0;
}
