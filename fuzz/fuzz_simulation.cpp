// The simulation server's file: any text is parsed, and a space that parses is served for a while.
#include "opc/simserver.h"

#include <QCoreApplication>

#include <cstdlib>

namespace {

constexpr int kFortnightMs = 15 * 86400 * 1000;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    QString error;
    const auto space = SimAddressSpace::parse(text, QStringLiteral("simulation.txt"), &error);
    if (!space) {
        if (!error.startsWith(QStringLiteral("simulation.txt, line "))) std::abort();
        return 0;
    }
    if (space->itemCount() > 64) return 0;

    // Every item in a fast group and in one that reports every 15 days; the clock jumps far ahead.
    QObject receiver;
    {
        SimulationSession session({&receiver, 1, QString()}, space, true);
        int granted = 0;
        const int fast = session.addGroup(QStringLiteral("fast"), 50, true, 0, granted);
        const int slow = session.addGroup(QStringLiteral("slow"), kFortnightMs, true, 0, granted);
        for (int i = 0; i < space->itemCount(); ++i) {
            session.addItem(fast, space->item(i).id, QString(), true, i);
            session.addItem(slow, space->item(i).id, QString(), true, i);
        }
        for (int ms : {0, 1, 49, 1000, 12345})
            session.tick(ms);
        session.setGroupRate(fast, kFortnightMs);
        for (int ms : {86400 * 1000, 2147483647, 2147483647})
            session.tick(ms);
        for (int i = 0; i < space->itemCount(); ++i)
            session.value(space->item(i).id);
    }
    QCoreApplication::removePostedEvents(&receiver);
    return 0;
}
