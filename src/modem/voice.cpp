/*
 * Turns the built-in WAVE resources into 16-bit mono PCM and plays it. A prompt is found by
 * case-insensitive name among the resource files and read whole into memory. libsndfile then
 * decodes it through virtual I/O callbacks over that byte array, and the channels are averaged
 * down to one. VoicePlayer hands the result to a SoundOutput; by default this is a QAudioSink on
 * the default device, which a timer tears down after the prompt's length plus a second.
 */
#include "modem/voice.h"

#include "modem/modemlog.h"

#include <exception>

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QMediaDevices>
#include <QObject>
#include <QTimer>
#include <QtEndian>

#include <sndfile.h>

#include <algorithm>
#include <cstring>

// The resources live in a static library: referencing them keeps the linker from dropping them.
static void initVoiceResources()
{
    Q_INIT_RESOURCE(voice);
}

namespace {

const QString kResourceDir = QStringLiteral(":/voice/");

// libsndfile virtual I/O over a WAVE image held in memory.
struct MemoryFile
{
    // Not owned. It must outlive the SNDFILE opened over it, and decodeWave closes that SNDFILE
    // before returning.
    const QByteArray* data = nullptr;
    sf_count_t pos = 0;
};

sf_count_t memLength(void* user)
{
    return static_cast<MemoryFile*>(user)->data->size();
}

sf_count_t memSeek(sf_count_t offset, int whence, void* user)
{
    auto* f = static_cast<MemoryFile*>(user);
    sf_count_t target = offset;
    if (whence == SEEK_CUR)
        target += f->pos;
    else if (whence == SEEK_END)
        target += f->data->size();
    // A seek outside 0..size fails with -1 and leaves the position unchanged.
    if (target < 0 || target > f->data->size()) return -1;
    f->pos = target;
    return f->pos;
}

sf_count_t memRead(void* dst, sf_count_t count, void* user)
{
    auto* f = static_cast<MemoryFile*>(user);
    // Copies what is left, at most count bytes; at or past the end it copies nothing and returns
    // 0.
    const sf_count_t n = std::clamp<sf_count_t>(f->data->size() - f->pos, 0, count);
    std::memcpy(dst, f->data->constData() + f->pos, size_t(n));
    f->pos += n;
    return n;
}

sf_count_t memWrite(const void*, sf_count_t, void*)
{
    return 0;
}

sf_count_t memTell(void* user)
{
    return static_cast<MemoryFile*>(user)->pos;
}

// The sample count a compressed WAVE states in its "fact" chunk; -1 when it has none. The last
// IMA ADPCM block is padded to full size, so only this count says where the sound ends.
qint64 factSamples(const QByteArray& wave)
{
    if (wave.size() < 12 || !wave.startsWith("RIFF") || wave.mid(8, 4) != "WAVE") return -1;
    // Walks the chunks after the 12-byte RIFF header. Each chunk is a 4-byte id and a
    // little-endian 4-byte size, then a body padded to even length. Example: a "fmt " chunk of
    // size 20 at offset 12 moves pos to 12 + 8 + 20 = 40.
    for (qsizetype pos = 12; pos + 8 <= wave.size();) {
        const quint32 size = qFromLittleEndian<quint32>(wave.constData() + pos + 4);
        // The count is used only when the chunk holds at least four bytes and they lie inside the
        // image.
        if (wave.mid(pos, 4) == "fact" && size >= 4 && pos + 12 <= wave.size())
            return qFromLittleEndian<quint32>(wave.constData() + pos + 8);
        pos += 8 + qsizetype(size) + (size & 1);
    }
    return -1;
}

std::optional<VoicePrompt> decodeWave(const QString& name, const QByteArray& wave)
{
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    MemoryFile file{&wave, 0};
    SF_INFO info{};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!sf) return std::nullopt;
    std::optional<VoicePrompt> prompt;
    const qint64 stated = factSamples(wave);
    // Only a smaller stated count shortens the decode, which drops the padded tail of the last
    // block; a larger count is ignored.
    if (stated >= 0 && stated < info.frames) info.frames = stated;
    if (info.channels >= 1 && info.frames > 0 && info.samplerate > 0) {
        // One buffer holds every channel of every frame; sf_readf_short fills it with the channels
        // interleaved.
        QList<short> interleaved(qsizetype(info.frames * info.channels));
        const sf_count_t frames = sf_readf_short(sf, interleaved.data(), info.frames);
        if (frames > 0) {
            prompt.emplace();
            prompt->name = name;
            prompt->sampleRate = info.samplerate;
            prompt->frames = frames;
            prompt->pcm16.resize(qsizetype(frames * 2));
            auto* out = reinterpret_cast<short*>(prompt->pcm16.data());
            for (sf_count_t i = 0; i < frames; ++i) {
                int sum = 0;
                for (int c = 0; c < info.channels; ++c)
                    sum += interleaved[qsizetype(i * info.channels + c)];
                // Integer mean of the channels, truncated toward zero; for example, left 1000 and
                // right -3 give 997 / 2 = 498.
                out[i] = short(sum / info.channels);
            }
        }
    }
    sf_close(sf);
    return prompt;
}

// Plays through a QAudioSink on the default output; each prompt replaces the previous sink.
class DefaultSoundOutput final : public QObject, public SoundOutput
{
public:
    DefaultSoundOutput()
    {
        m_release.setSingleShot(true);
        connect(&m_release, &QTimer::timeout, this, [this] { stop(); });
    }
    ~DefaultSoundOutput() override { stop(); }

    void play(const QString&, const QByteArray& pcm16, int sampleRate) override
    {
        // Stopping first takes down the old sink before the shared QBuffer gets new data, since
        // that sink reads from it.
        stop();
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull() || sampleRate <= 0) return;
        QAudioFormat format;
        format.setSampleRate(sampleRate);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format)) return;
        m_buffer.setData(pcm16);
        if (!m_buffer.open(QIODevice::ReadOnly)) return;
        // The release timer set below gets the prompt's length in milliseconds plus one second.
        // For example, 32000 bytes at 16000 Hz is 1000000 microseconds, so the timer runs 1000 +
        // 1000 = 2000 ms.
        m_sink = std::make_unique<QAudioSink>(device, format);
        // Release the device once the prompt has surely played out; the sink's idle state can
        // come while the device still plays the tail, and stopping then would cut it.
        m_release.start(int(format.durationForBytes(qint32(pcm16.size())) / 1000) + 1000);
        m_sink->start(&m_buffer);
    }

private:
    // Runs with or without a sink playing: from play, from the release timer and from the
    // destructor.
    void stop()
    {
        m_release.stop();
        if (m_sink) {
            m_sink->stop();
            m_sink.reset();
        }
        m_buffer.close();
    }

    QBuffer m_buffer;
    std::unique_ptr<QAudioSink> m_sink;
    QTimer m_release;
};

} // namespace

QStringList VoicePromptNames()
{
    // Registers the resources before listing them; every lookup below comes through here.
    initVoiceResources();
    return QDir(kResourceDir).entryList(QDir::Files, QDir::Name);
}

QString FindVoicePrompt(const QString& name)
{
    const QStringList names = VoicePromptNames();
    // The first match in name order wins, so two resources that differ only in case resolve to the
    // earlier one.
    const auto it = std::find_if(names.begin(), names.end(),
                                 [&](const QString& n) { return n.compare(name, Qt::CaseInsensitive) == 0; });
    return it != names.end() ? *it : QString();
}

QByteArray VoicePromptWave(const QString& name)
{
    const QString found = FindVoicePrompt(name);
    if (found.isEmpty()) return {};
    QFile file(kResourceDir + found);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

std::optional<VoicePrompt> DecodeVoicePrompt(const QString& name)
{
    const QString found = FindVoicePrompt(name);
    if (found.isEmpty()) return std::nullopt;
    // The resource name found, not the caller's spelling, becomes the prompt's name.
    return decodeWave(found, VoicePromptWave(found));
}

std::unique_ptr<SoundOutput> CreateDefaultSoundOutput()
{
    return std::make_unique<DefaultSoundOutput>();
}

VoicePlayer::VoicePlayer(std::unique_ptr<SoundOutput> output)
{
    setOutput(std::move(output));
}

VoicePlayer::~VoicePlayer() = default;

void VoicePlayer::setOutput(std::unique_ptr<SoundOutput> output)
{
    // A null output falls back to the default device, so m_output is never null after construction
    // or setOutput.
    m_output = output ? std::move(output) : CreateDefaultSoundOutput();
}

void VoicePlayer::PlayVoice(const QString& name)
{
    // Decoding runs on the caller's thread. Any exception is logged and swallowed, so a prompt
    // never fails its caller.
    try {
        const std::optional<VoicePrompt> prompt = DecodeVoicePrompt(name);
        if (prompt) m_output->play(prompt->name, prompt->pcm16, prompt->sampleRate);
    } catch (const std::exception& e) {
        // A prompt that cannot be played is not worth disturbing the caller for.
        qCWarning(lcModem).noquote() << "voice prompt" << name << "not played:" << e.what();
    } catch (...) {
        qCWarning(lcModem).noquote() << "voice prompt" << name << "not played: unknown error";
    }
}
