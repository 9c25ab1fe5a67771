#pragma once

#include "alarm/alarmresult.h"

#include <QDateTime>
#include <QString>

#include <functional>

inline constexpr char PictureFolderName[] = "KV_PIX";

// Replaces every character a file name cannot hold (on this system or on a Windows disk) with "-".
QString FileNameSafe(QString text);

// The path of a new picture file: pictureFolder/"<short date> <long time>.jpg", where the date and
// time are made safe for a file name (so "9:05:03" reads "9-05-03").
QString PictureFileName(const QString& pictureFolder, const QDateTime& now);

// Creates pictureFolder with its parents when missing, captures the screen, encodes it as JPEG and
// writes it under PictureFileName. The name is taken from clock after the encoding.
AlarmResult TakeAlarmScreenshot(const QString& pictureFolder, const std::function<QDateTime()>& clock);
// The same, named at now, or at the current time when now is not valid.
AlarmResult TakeAlarmScreenshot(const QString& pictureFolder, const QDateTime& now = QDateTime());
