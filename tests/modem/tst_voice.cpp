/*
 * Tests the voice prompt player and the built-in prompt waves. A VoicePlayer is built over a
 * RecordingSound that appends each sound it is handed to a shared list, which the test then reads.
 * Lookup must match a whole prompt name in any letter case, and any other name must play nothing
 * and leave the log untouched. Each prompt's WAV bytes are walked chunk by chunk by a small RIFF
 * reader and compared field by field with the expected format.
 */
#include "modem/voice.h"
#include "support/recordingsound.h"

#include <QTest>
#include <QtEndian>

#include <memory>

namespace {

// What parseWave found. A factSamples or dataBytes of -1 means that chunk was absent; a
// samplesPerBlock of 0 means the fmt chunk had no extension carrying it.
struct WaveHeader
{
    int formatTag = 0;
    int channels = 0;
    int rate = 0;
    int bits = 0;
    int blockAlign = 0;
    int samplesPerBlock = 0;
    int factSamples = -1;
    int dataBytes = -1;
    QList<QByteArray> chunks;
};

// Returns an all-default header unless the bytes start with "RIFF" and carry "WAVE" at offset 8.
// Chunks are then read from offset 12, with every chunk id recorded in order.
WaveHeader parseWave(const QByteArray& w)
{
    WaveHeader h;
    if (w.size() < 12 || !w.startsWith("RIFF") || w.mid(8, 4) != "WAVE") return h;
    const auto u16 = [&](qsizetype at) { return int(qFromLittleEndian<quint16>(w.constData() + at)); };
    const auto u32 = [&](qsizetype at) { return int(qFromLittleEndian<quint32>(w.constData() + at)); };
    // The walk stops once fewer than 8 bytes remain for the next chunk's id and size.
    for (qsizetype pos = 12; pos + 8 <= w.size();) {
        const QByteArray id = w.mid(pos, 4);
        const int size = u32(pos + 4);
        const qsizetype body = pos + 8;
        h.chunks.append(id);
        if (id == "fmt ") {
            // The fmt body holds the tag at 0, channels at 2, rate at 4, block align at 12 and
            // bits at 14; the byte rate at 8 is not read.
            h.formatTag = u16(body);
            h.channels = u16(body + 2);
            h.rate = u32(body + 4);
            h.blockAlign = u16(body + 12);
            h.bits = u16(body + 14);
            // Samples per block is read only when the fmt body has at least 20 bytes and its
            // extension size at 16 is at least 2, so the PCM rows expect 0.
            if (size >= 20 && u16(body + 16) >= 2) h.samplesPerBlock = u16(body + 18);
        } else if (id == "fact") {
            h.factSamples = u32(body);
        } else if (id == "data") {
            h.dataBytes = size;
        }
        // RIFF pads an odd-sized chunk to even length: with a size of 5, the next chunk header
        // starts 6 bytes after the body.
        pos = body + size + (size & 1);
    }
    return h;
}

} // namespace

class TstVoice : public QObject
{
    Q_OBJECT

private slots:
    void lookup_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("resource");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("samples");

        // Each prompt with the rate and sample count the recorded sound must report.
        const struct
        {
            const char* name;
            int rate;
            int samples;
        } prompts[] = {{"BUSY", 11025, 4366},
                       {"RING", 11025, 9708},
                       {"WAIT", 11025, 12504},
                       {"NCMD", 8000, 11200},
                       {"WELC", 8000, 14559}};
        for (const auto& p : prompts) {
            const QString upper = QString::fromLatin1(p.name);
            // Every prompt is asked for in upper and in lower case; the mixed-case "Ring" row
            // below adds a third spelling.
            for (const QString& asked : {upper, upper.toLower()})
                QTest::addRow("%s", qPrintable(asked)) << asked << upper << p.rate << p.samples;
        }
        QTest::newRow("Ring") << "Ring"
                              << "RING" << 11025 << 9708;
    }

    void lookup()
    {
        QFETCH(QString, name);
        QFETCH(QString, resource);
        QFETCH(int, rate);
        QFETCH(int, samples);

        // The log is shared so the test can still read it after the player has taken ownership of
        // the RecordingSound.
        auto log = std::make_shared<QList<PlayedSound>>();
        VoicePlayer player(std::make_unique<RecordingSound>(log));
        player.PlayVoice(name);
        QCOMPARE(log->size(), 1);
        QCOMPARE(log->at(0).name, resource);
        QCOMPARE(log->at(0).rate, rate);
        QCOMPARE(log->at(0).samples, qsizetype(samples));
    }

    void unknownNamePlaysNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("other word") << "beep";
        QTest::newRow("file name") << "ring.wav";
        QTest::newRow("path") << "../voice/RING";
        QTest::newRow("resource path") << ":/voice/RING";
        QTest::newRow("prefix") << "RIN";
    }

    void unknownNamePlaysNothing()
    {
        QFETCH(QString, name);
        auto log = std::make_shared<QList<PlayedSound>>();
        VoicePlayer player(std::make_unique<RecordingSound>(log));
        player.PlayVoice(name);
        QVERIFY(log->isEmpty());
        // The decoder rejects the same names the player ignores; the "prefix" row shows that a
        // partial name does not match.
        QVERIFY(!DecodeVoicePrompt(name));
    }

    // A name that is no prompt never reaches the output, so it cannot cut the prompt playing there;
    // each known one is handed on once, in order. (Cutting the playing prompt is the output's own
    // work: the default output stops its sink before it starts the next.)
    void unknownNameLeavesThePlayingPromptAlone()
    {
        auto log = std::make_shared<QList<PlayedSound>>();
        VoicePlayer player(std::make_unique<RecordingSound>(log));
        player.PlayVoice("welc");
        player.PlayVoice("nosuch");
        QCOMPARE(RecordingSound::names(*log), QStringList{QStringLiteral("WELC")});
        player.PlayVoice("busy");
        QCOMPARE(RecordingSound::names(*log), (QStringList{QStringLiteral("WELC"), QStringLiteral("BUSY")}));
    }

    void waveHeaders_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("formatTag");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("blockAlign");
        QTest::addColumn<int>("samplesPerBlock");
        QTest::addColumn<int>("factSamples");
        QTest::addColumn<int>("dataBytes");

        // 8-bit mono PCM, so block align is 1 and the data bytes equal the sample count: 4366
        // here, as in the lookup rows.
        QTest::newRow("BUSY") << "BUSY" << 1 << 11025 << 8 << 1 << 0 << -1 << 4366;
        QTest::newRow("RING") << "RING" << 1 << 11025 << 8 << 1 << 0 << -1 << 9708;
        QTest::newRow("WAIT") << "WAIT" << 1 << 11025 << 8 << 1 << 0 << -1 << 12504;
        // Data is whole 256-byte blocks, here 5888 = 23 × 256; 23 blocks of 505 samples give
        // 11615, and the fact chunk trims this to 11200.
        QTest::newRow("NCMD") << "NCMD" << 0x11 << 8000 << 4 << 256 << 505 << 11200 << 5888;
        QTest::newRow("WELC") << "WELC" << 0x11 << 8000 << 4 << 256 << 505 << 14559 << 7424;
    }

    void waveHeaders()
    {
        QFETCH(QString, name);
        QFETCH(int, formatTag);
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(int, blockAlign);
        QFETCH(int, samplesPerBlock);
        QFETCH(int, factSamples);
        QFETCH(int, dataBytes);

        const WaveHeader h = parseWave(VoicePromptWave(name));
        // PCM waves carry no fact chunk, while the tag-0x11 waves do.
        const QList<QByteArray> chunks =
            formatTag == 1 ? QList<QByteArray>{"fmt ", "data"} : QList<QByteArray>{"fmt ", "fact", "data"};
        QCOMPARE(h.chunks, chunks);
        QCOMPARE(h.formatTag, formatTag);
        QCOMPARE(h.channels, 1);
        QCOMPARE(h.rate, rate);
        QCOMPARE(h.bits, bits);
        QCOMPARE(h.blockAlign, blockAlign);
        QCOMPARE(h.samplesPerBlock, samplesPerBlock);
        QCOMPARE(h.factSamples, factSamples);
        QCOMPARE(h.dataBytes, dataBytes);
    }

    void fivePrompts()
    {
        QCOMPARE(VoicePromptNames(), (QStringList{"BUSY", "NCMD", "RING", "WAIT", "WELC"}));
    }
};

QTEST_MAIN(TstVoice)
#include "tst_voice.moc"
