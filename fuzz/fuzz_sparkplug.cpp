// Sparkplug B payloads from the broker (commands, and whatever else arrives on our topics): what
// decodes is encoded again, and those bytes must decode and encode to themselves; its commands are
// resolved against a small metric set. A payload refused always says why.
#include "edgenode.h"
#include "sparkplug.h"

#include <cstdlib>

namespace {

const EdgeNodeState& plant()
{
    static const EdgeNodeState state = [] {
        EdgeNodeState s;
        s.setMetrics({{QStringLiteral("Boiler.T"), {}, 0, sparkplug::DataType::Double, 81.5, 192},
                      {QStringLiteral("Pump.On"), {}, 0, sparkplug::DataType::Boolean, true, {}}});
        return s;
    }();
    return state;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QString error;
    const auto payload = sparkplug::decode(QByteArrayView(data, qsizetype(size)), &error);
    if (!payload) {
        if (error.isEmpty()) std::abort();
        return 0;
    }
    const QByteArray first = sparkplug::encode(*payload);
    const auto again = sparkplug::decode(first, &error);
    if (!again || sparkplug::encode(*again) != first) std::abort();
    QStringList ignored;
    const auto commands = plant().commands(*payload, &ignored);
    if (commands.size() + ignored.size() != payload->metrics.size()) std::abort();
    return 0;
}
