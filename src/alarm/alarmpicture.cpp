/*
 * Builds a picture file name from the localized date and time with characters a file name cannot
 * hold replaced, and takes an alarm screenshot by making the folder, capturing, encoding and
 * writing the JPEG.
 */
#include "alarm/alarmpicture.h"

#include "alarm/jpegwriter.h"
#include "common/regional.h"
#include "alarm/scrncap.h"
#include "common/durablefolder.h"

QString FileNameSafe(QString text)
{
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        // Control characters, DEL and the nine characters Windows reserves become "-", so "a/b"
        // gives "a-b".
        if (u < 0x20 || u == 0x7F || QStringView(u"/\\:*?\"<>|").contains(c)) c = QChar('-');
    }
    return text;
}

QString PictureFileName(const QString& pictureFolder, const QDateTime& now)
{
    return pictureFolder + QChar('/') + FileNameSafe(regional::shortDate(now.date())) + QChar(' ') +
           FileNameSafe(regional::longTime(now.time())) + QStringLiteral(".jpg");
}

AlarmResult TakeAlarmScreenshot(const QString& pictureFolder, const std::function<QDateTime()>& clock)
{
    // The folder is made first, so nothing is captured or encoded when it cannot be.
    if (!durable::makeFolder(pictureFolder))
        return AlarmResult::failure(
            QStringLiteral("%1: the picture folder cannot be created").arg(pictureFolder));
    const QImage picture = CaptureScreen();
    if (picture.isNull()) return AlarmResult::failure(QStringLiteral("no screen to capture"));
    QByteArray jpeg;
    QString why;
    if (!EncodeJpeg(picture, jpeg, &why)) return AlarmResult::failure(why);
    const QString name = PictureFileName(pictureFolder, clock ? clock() : QDateTime::currentDateTime());
    return WriteJpegData(jpeg, name);
}

AlarmResult TakeAlarmScreenshot(const QString& pictureFolder, const QDateTime& now)
{
    return TakeAlarmScreenshot(pictureFolder,
                               [now] { return now.isValid() ? now : QDateTime::currentDateTime(); });
}
