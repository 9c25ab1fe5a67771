#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// Where a voice prompt's decoded sound goes. Tests put a recorder here.
class SoundOutput
{
public:
    virtual ~SoundOutput() = default;
    // Starts playing 16-bit mono PCM at the given rate, cutting off whatever plays now.
    virtual void play(const QString& name, const QByteArray& pcm16, int sampleRate) = 0;
};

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
