#pragma once

#include "alarm/alarmresult.h"

#include <QByteArray>
#include <QImage>
#include <QString>

// Encodes a picture as a baseline JPEG, 24-bit colour, quality 100, at full size. Returns false
// with the reason in error when there is nothing to encode or the encoder fails.
bool EncodeJpeg(const QImage& image, QByteArray& jpeg, QString* error = nullptr);

// Writes encoded JPEG data to path by atomic replace, replacing a file of that name.
AlarmResult WriteJpegData(const QByteArray& jpeg, const QString& path);

// Encodes and writes the picture to path by atomic replace, replacing a file of that name.
AlarmResult WriteJpeg(const QImage& image, const QString& path);
