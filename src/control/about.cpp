/*
 * Shows the about message in a Yes/No/Cancel box and, on Yes, opens a new DescriptionWindow that
 * types the extended description into itself one character per timer tick. About keeps only
 * QPointer references to the windows it opened. Each window deletes itself on close, which nulls
 * its entry, so windows() reports only windows still open. A window's timer drives typeNext, which
 * sends each character as a key press; after the last character it stops the timer and emits
 * typingFinished.
 */
#include "control/about.h"

#include "common/applog.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QStringList>

namespace {

const char* const descriptionText =
    "OPC - GSM Tarnwell - встраиваемый элемент управления, мост между OPC-серверами систем SCADA и "
    "внешним миром: сетью TCP, браузерами и GSM-модемом.\n"
    "Он подключается к OPC-серверу, читает всё "
    "адресное пространство и показывает каждый элемент со значением, временем и качеством. Каналы "
    "выбираются перетаскиванием в верхний список; у канала свои пределы MIN и MAX, шаблон SMS, звук и "
    "номер телефона.\n"
    "Каждое изменение расходится по нескольким путям:\n"
    "- TCP-шлюз: сервер для любого числа соседей или клиент одного соседа, кадр на каждое изменение, "
    "выбранные каналы или все элементы; соседей в сети находит Avahi;\n"
    "- HTTP: любой браузер видит самообновляемую страницу каналов;\n"
    "- тренд с фильтрами, метками и печатью;\n"
    "- SMS-тревоги: значение вне пределов пишет запись в отчёт тревог, по желанию снимок экрана, и "
    "рассылает SMS на номера каналов.\n"
    "Условие отправки: первый цикл тревоги отправляет всё, затем таймер антидребезга задерживает "
    "новые тревоги на заданное число минут, после чего снова действует первый цикл.\n"
    "Нужны: OPC-сервер (DA 1.0 или имитатор), открытый TCP-порт, GSM-модем класса TC65 - MC75.";

} // namespace

DescriptionWindow::DescriptionWindow(QWidget* owner, const QString& text, std::chrono::milliseconds interval)
    : QPlainTextEdit(owner), m_text(text)
{
    // The Window flag makes it a separate top-level window while it stays a child of owner and is
    // destroyed with it.
    setWindowFlag(Qt::Window);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("OPC - GSM Tarnwell: описание"));
    resize(560, 380);
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(interval);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { typeNext(); });
    m_timer.start();
}

// Each character arrives as a key press, as if typed, at the window's cursor.
void DescriptionWindow::typeNext()
{
    // This first check covers an empty text: the first tick stops the timer and signals at once.
    if (m_next >= m_text.size()) {
        m_timer.stop();
        emit typingFinished();
        return;
    }
    const QChar c = m_text.at(m_next++);
    if (c == QLatin1Char('\n')) {
        // A newline goes as the Return key so the editor starts a new paragraph; other characters
        // go as Key_unknown carrying only their text, which the editor inserts at the cursor.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QCoreApplication::sendEvent(this, &press);
    } else {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(this, &press);
    }
    // Stopping right after the last character, not one tick later, makes typing() false as soon as
    // the text is complete.
    if (m_next >= m_text.size()) {
        m_timer.stop();
        emit typingFinished();
    }
}

About::About(ControlContext& context, QWidget* owner) : m_context(context), m_owner(owner) {}

About::~About() = default;

QString About::message()
{
    return QStringList{QStringLiteral("OPC - GSM Tarnwell"),
                       QString(),
                       QStringLiteral("Источник данных: OPC-сервер, выбранный на странице \"Данные\"."),
                       QStringLiteral("Установка: модуль sms.so рядом с программой-контейнером."),
                       QString(),
                       QStringLiteral("Программа поставляется как есть, без гарантий."),
                       QStringLiteral("Вопросы и замечания: через репозиторий проекта."),
                       QStringLiteral("----------------------------------------"),
                       QStringLiteral("2026"),
                       QString(),
                       QStringLiteral("Показать расширенное описание?")}
        .join(QLatin1Char('\n'));
}

QString About::description()
{
    return QString::fromUtf8(descriptionText);
}

QList<DescriptionWindow*> About::windows() const
{
    QList<DescriptionWindow*> open;
    for (const QPointer<DescriptionWindow>& w : m_windows)
        if (w) open.append(w.data());
    return open;
}

void About::imgClick()
{
    Dialogs* dialogs = m_context.dialogs();
    if (!dialogs) return;
    const Dialogs::Button answer = dialogs->messageBox(
        message(), caption(), Dialogs::Yes | Dialogs::No | Dialogs::Cancel, Dialogs::Icon::None);
    // Only Yes opens the description; No and Cancel just close the box.
    if (answer == Dialogs::Yes) TypeDescription();
}

void About::TypeDescription()
{
    // Entries of closed windows are dropped first so the list does not grow with every click; the
    // logged count is the number of open windows, the new one included.
    m_windows.removeAll(nullptr);
    auto* window = new DescriptionWindow(m_owner, description(), typingInterval);
    m_windows.append(window);
    window->show();
    qCDebug(lcGateway) << "typing the description into window" << m_windows.size();
}
