#pragma once

#include <QString>

#include <optional>

// Where the service finds the files the control wrote: the settings file (named after the host
// executable, so the one *.ini of the folder that is not the channel file), the channel file and
// the outbox, all in one folder.
struct ConfigFolder
{
    static constexpr const char* kChannelFile = "channels.ini";
    // The name a new settings file gets when the folder has none yet (the container host's).
    static constexpr const char* kDefaultSettingsFile = "gateway-host.ini";

    QString folder; // absolute, with a trailing separator
    QString settingsPath;
    QString channelPath;
    QString outboxPath;

    // settingsFile: the --settings option (a name in folder or a path), empty to look for the one
    // settings file. None, with the reason in error, when the folder is missing or holds several.
    static std::optional<ConfigFolder> resolve(const QString& folder, const QString& settingsFile,
                                               QString* error);
};
