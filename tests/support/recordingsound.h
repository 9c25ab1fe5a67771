#pragma once

#include "modem/voice.h"

#include <QList>
#include <QStringList>

#include <memory>

// One prompt that would have played.
struct PlayedSound
{
    QString name;
    qsizetype samples;
    int rate;
};

// A sound output that keeps a log of what would play instead of sounding it; the log is shared
// with the test after the player takes the output over.
class RecordingSound final : public SoundOutput
{
public:
    explicit RecordingSound(std::shared_ptr<QList<PlayedSound>> log) : m_log(std::move(log)) {}
    void play(const QString& name, const QByteArray& pcm16, int sampleRate) override
    {
        m_log->append({name, pcm16.size() / 2, sampleRate});
    }

    // The names in the log, in the order they played.
    static QStringList names(const QList<PlayedSound>& log)
    {
        QStringList out;
        for (const PlayedSound& p : log)
            out << p.name;
        return out;
    }

private:
    std::shared_ptr<QList<PlayedSound>> m_log;
};
