/*
 * Turns a configuration folder into the absolute paths of its settings file, channel file and
 * outbox, and fails with a message when the folder is missing or the settings file is ambiguous.
 */
#include "service/configfolder.h"

#include <QDir>
#include <QFileInfo>

std::optional<ConfigFolder> ConfigFolder::resolve(const QString& folder, const QString& settingsFile,
                                                  QString* error)
{
    const QDir dir(folder);
    if (!dir.exists()) {
        if (error) *error = QStringLiteral("the folder %1 does not exist").arg(dir.absolutePath());
        return std::nullopt;
    }
    ConfigFolder config;
    config.folder = dir.absolutePath() + QLatin1Char('/');
    config.channelPath = dir.absoluteFilePath(QString::fromLatin1(kChannelFile));
    config.outboxPath = dir.absoluteFilePath(QStringLiteral("outbox"));
    if (!settingsFile.isEmpty()) {
        // A relative --settings name is taken inside the folder; an absolute path stays as given.
        config.settingsPath = QFileInfo(dir, settingsFile).absoluteFilePath();
        return config;
    }
    QStringList found = dir.entryList({QStringLiteral("*.ini")}, QDir::Files, QDir::Name);
    // Example: a.ini and channels.ini leave one candidate, a.ini; a.ini plus b.ini leave two, and
    // the call fails.
    found.removeAll(QString::fromLatin1(kChannelFile));
    if (found.size() > 1) {
        if (error)
            *error = QStringLiteral("%1 holds several settings files (%2): name one with --settings")
                         .arg(dir.absolutePath(), found.join(QStringLiteral(", ")));
        return std::nullopt;
    }
    config.settingsPath =
        dir.absoluteFilePath(found.isEmpty() ? QString::fromLatin1(kDefaultSettingsFile) : found.first());
    return config;
}
