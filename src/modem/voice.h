#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// Where a voice prompt's decoded sound goes. Tests put a recorder here.
class SoundOutput
{
public:
    virtual ~SoundOutput() = default;
    // Starts playing 16-bit mono PCM at the given rate, cutting off whatever plays now.
    virtual void play(const QString& name, const QByteArray& pcm16, int sampleRate) = 0;
};

// A voice prompt decoded to 16-bit mono PCM (native byte order).
struct VoicePrompt
{
    QString name; // resource name, upper case
    int sampleRate = 0;
    qint64 frames = 0;
    QByteArray pcm16;
};

// Upper-case names of the built-in prompts.
QStringList VoicePromptNames();
// The built-in resource name matching `name` regardless of case; empty when there is none.
QString FindVoicePrompt(const QString& name);
// The prompt's WAVE file as stored; empty when there is none.
QByteArray VoicePromptWave(const QString& name);
// Decodes the prompt (PCM or IMA ADPCM); nullopt when there is none or it cannot be decoded.
std::optional<VoicePrompt> DecodeVoicePrompt(const QString& name);
// Plays on the system's default audio output through Qt Multimedia; silent without a device.
std::unique_ptr<SoundOutput> CreateDefaultSoundOutput();

// The five voice prompts built into the control, played without blocking.
class VoicePlayer
{
public:
    // Without an output the default sound device is used; no device means silence.
    explicit VoicePlayer(std::unique_ptr<SoundOutput> output = nullptr);
    ~VoicePlayer();
    // Case-insensitive lookup; an unknown name plays nothing and reports nothing.
    void PlayVoice(const QString& name);
    void setOutput(std::unique_ptr<SoundOutput> output);

private:
    std::unique_ptr<SoundOutput> m_output;
};
