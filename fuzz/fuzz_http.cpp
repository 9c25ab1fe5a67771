// HTTP requests: any bytes are parsed, whole or cut at every tenth position; a complete request never
// claims more bytes than it was given, and a refused one names a status.
#include "web/httprequest.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    for (qsizetype cut = bytes.size(); cut >= 0; cut -= std::max<qsizetype>(1, bytes.size() / 10)) {
        const HttpParse p = ParseHttpRequest(bytes.left(cut));
        if (p.result == HttpParse::Result::Complete) {
            if (p.consumed > cut || p.consumed <= 0) std::abort();
            p.request.cookie("gwsession");
            p.request.keepAlive();
            FormValue(p.request.body, "user");
        }
        if (p.result == HttpParse::Result::Failed && p.status < 400) std::abort();
        if (cut == 0) break;
    }
    return 0;
}
