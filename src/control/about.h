#pragma once

#include "control/controlcontext.h"

#include <QList>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>

class QWidget;

// A separate, editable plain-text window into which a text is typed one character at a time from a
// timer, so the event loop keeps running between the characters.
class DescriptionWindow final : public QPlainTextEdit
{
    Q_OBJECT
public:
    DescriptionWindow(QWidget* owner, const QString& text, std::chrono::milliseconds interval);

    bool typing() const { return m_timer.isActive(); }
    // Characters typed so far.
    qsizetype typed() const { return m_next; }

signals:
    void typingFinished();

private:
    void typeNext();

    QString m_text;
    qsizetype m_next = 0;
    QTimer m_timer;
};

// The about box: the about message on a click of the caption picture and, on request, the extended
// description typed into a new text window.
class About final
{
public:
    About(ControlContext& context, QWidget* owner);
    ~About();

    void imgClick();
    void TypeDescription();

    static QString message();
    static QString description();
    static QString caption() { return QStringLiteral("about..."); }

    // The text windows opened so far and still open, oldest first.
    QList<DescriptionWindow*> windows() const;
    // Time between two typed characters.
    std::chrono::milliseconds typingInterval{3};

private:
    ControlContext& m_context;
    QWidget* m_owner;
    QList<QPointer<DescriptionWindow>> m_windows;
};
