#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The modem's one serial port over POSIX termios: exclusive open, raw 8N1, no flow control,
// DTR raised; reads never wait. The control takes it from its environment, so a test or another
// transport can stand in.
class SerialPort
{
public:
    SerialPort() = default;
    virtual ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens and configures the named port; closes any port held before. False when not usable.
    virtual bool OpenPort(const QString& name, int inQueue, int outQueue, int baudRate);
    // What has arrived since the last read, at most 255 bytes; empty when nothing has.
    virtual QByteArray ReadPort();
    // Everything the driver holds, read with ReadPort until it is empty (at most kReadBound
    // bytes, so a modem that never stops talking cannot hold up the caller).
    QByteArray readWaiting();
    static constexpr int kReadBound = 64 * 1024;
    // Sends the whole text, bounded by the write time-outs.
    virtual void WritePort(const QByteArray& text);
    virtual void ClosePort();
    bool isOpen() const { return m_fd >= 0; }
    // The open port's file descriptor (to watch it for input); -1 when closed.
    int descriptor() const { return m_fd; }
    // Bytes waiting in the driver's input queue, without reading them; 0 without a port.
    int bytesAvailable() const;
    // Bytes handed out by ReadPort since this object was made.
    qint64 bytesRead() const { return m_bytesRead; }
    // Bytes handed to the driver by WritePort since this object was made.
    qint64 bytesWritten() const { return m_bytesWritten; }
    // The errno of the last OpenPort that failed; 0 after one that succeeded.
    int openError() const { return m_openError; }
    // The errno of the last read or write that failed (EIO, ENODEV, ...); 0 when the last one
    // went through. ReadPort still returns the empty text for a failed read.
    int lastError() const { return m_lastError; }
    // True once a read found the line hung up: the far end of a pseudo-terminal closed, or the
    // device went away. An empty ReadPort then means "gone", not "nothing arrived".
    bool hungUp() const { return m_hungUp; }

    // "COM1".."COM9" are /dev/ttyS0../dev/ttyS8; any other text is a device path.
    static QString devicePath(const QString& name);

private:
    int m_fd = -1;
    qint64 m_bytesRead = 0;
    qint64 m_bytesWritten = 0;
    int m_lastError = 0;
    int m_openError = 0;
    bool m_hungUp = false;
};
