/*
 * Installs a process-wide Qt message handler for the lifetime of one LogCapture. Each message's
 * level and text are recorded under a mutex, then handed on to whatever handler was installed
 * before. A static pointer routes the free handler to the object, so messages feed only the most
 * recently constructed capture.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Keeps the log lines written from any thread while it lives, and passes them on as before.
class LogCapture
{
public:
    LogCapture()
    {
        // Set before installing, so a message arriving at once already finds its target; the
        // destructor undoes both steps in reverse order.
        s_current = this;
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines so far of at least the given level (QtDebugMsg: all of them).
    QStringList lines(QtMsgType least = QtDebugMsg) const
    {
        // Ranks, not the enum's values, decide the order, so lines(QtWarningMsg) returns warning,
        // critical and fatal lines but no info lines.
        QMutexLocker lock(&m_mutex);
        QStringList out;
        for (const auto& [type, text] : m_lines)
            if (rank(type) >= rank(least)) out << text;
        return out;
    }
    QStringList linesContaining(const QString& part, QtMsgType least = QtDebugMsg) const
    {
        return lines(least).filter(part);
    }

private:
    static int rank(QtMsgType type)
    {
        switch (type) {
        case QtDebugMsg:
            return 0;
        case QtInfoMsg:
            return 1;
        case QtWarningMsg:
            return 2;
        case QtCriticalMsg:
            return 3;
        case QtFatalMsg:
            return 4;
        }
        return 0;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
    {
        if (LogCapture* self = s_current) {
            {
                // The lock covers only the append; the earlier handler runs outside it.
                QMutexLocker lock(&self->m_mutex);
                self->m_lines.append({type, text});
            }
            if (self->m_previous) self->m_previous(type, context, text);
        }
    }

    static inline LogCapture* s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QList<std::pair<QtMsgType, QString>> m_lines;
};
