/*
 * Wraps a TTSMS form as the control's automation object. It watches the form through an event
 * filter and turns clicks, activation, paint and key presses into signals. Properties go either to
 * the widget's own state or to dynamic properties on the form, read back with a default when
 * unset. A setter that refuses a value leaves E_INVALIDARG for takeSetterResult instead of
 * changing anything. m_form is a QPointer, so every accessor works after the form is gone, and
 * OnDestroy fires once whether the wrapper or the form's owner deletes it.
 */
#include "automation/tsms.h"

#include "control/ttsms.h"

#include <QCoreApplication>
#include <QDockWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QStringDecoder>
#include <QStringEncoder>

#include <array>
#include <utility>

namespace {

// The class library's cursor numbers and the Qt shapes that stand for them (0: the form's default).
constexpr std::array<std::pair<int, Qt::CursorShape>, 21> kCursors{{
    {-1, Qt::BlankCursor},      {-2, Qt::ArrowCursor},         {-3, Qt::CrossCursor},
    {-4, Qt::IBeamCursor},      {-6, Qt::SizeBDiagCursor},     {-7, Qt::SizeVerCursor},
    {-8, Qt::SizeFDiagCursor},  {-9, Qt::SizeHorCursor},       {-10, Qt::UpArrowCursor},
    {-11, Qt::WaitCursor},      {-12, Qt::DragMoveCursor},     {-13, Qt::ForbiddenCursor},
    {-14, Qt::SplitHCursor},    {-15, Qt::SplitVCursor},       {-16, Qt::DragCopyCursor},
    {-17, Qt::BusyCursor},      {-18, Qt::ForbiddenCursor},    {-19, Qt::BusyCursor},
    {-20, Qt::WhatsThisCursor}, {-21, Qt::PointingHandCursor}, {-22, Qt::SizeAllCursor},
}};

// The dynamic property holding the number last given to setCursor. Cursor needs it because some
// numbers share a shape, e.g. -13 and -18 both map to ForbiddenCursor.
const char* const kCursorNumber = "Cursor";

// OLE_COLOR is 0x00BBGGRR.
uint oleColor(const QColor& c)
{
    // Example: red 0x12, green 0x34, blue 0x56 gives 0x563412.
    return static_cast<uint>(c.red()) | static_cast<uint>(c.green()) << 8 | static_cast<uint>(c.blue()) << 16;
}

} // namespace

TSMS::TSMS(TTSMS* form, QObject* parent) : QObject(parent), m_form(form)
{
    // The filter is removed in destroyForm before the form is deleted, so no event reaches this
    // object mid-destruction.
    m_form->installEventFilter(this);
    // A form deleted by its container's window still tells the container.
    connect(m_form, &QObject::destroyed, this, [this] { raiseDestroyOnce(); });
}

TSMS::~TSMS()
{
    // The wrapper owns the form: destroying it runs the form's shut-down path and deletes the
    // form.
    destroyForm();
}

void TSMS::destroyForm()
{
    if (!m_form) return;
    // A local copy is needed because m_form is cleared before the delete.
    TTSMS* form = m_form;
    form->removeEventFilter(this);
    form->guarded("ActiveFormDestroy", [form] { form->ActiveFormDestroy(); });
    // Raised before the delete; m_destroyRaised then turns the destroyed-signal handler into a
    // no-op, so the container sees OnDestroy once.
    raiseDestroyOnce();
    // Cleared first so that slots reacting to OnDestroy or to the deletion see no form, and so
    // that a second call returns at once.
    m_form = nullptr;
    delete form;
}

void TSMS::raiseDestroyOnce()
{
    if (m_destroyRaised) return;
    m_destroyRaised = true;
    emit OnDestroy();
}

com::HRESULT TSMS::takeSetterResult()
{
    // Reading resets the result to S_OK, so each result covers only the setters since the last
    // read.
    return std::exchange(m_setterResult, com::S_OK);
}

QVariant TSMS::formValue(const char* name, const QVariant& fallback) const
{
    if (!m_form) return fallback;
    const QVariant v = m_form->property(name);
    // An unset dynamic property reads as an invalid QVariant, which gives the caller's default.
    return v.isValid() ? v : fallback;
}

void TSMS::setFormValue(const char* name, const QVariant& value)
{
    // With no form the value is dropped without an error.
    if (m_form) m_form->setProperty(name, value);
}

bool TSMS::Visible() const
{
    // isHidden is the form's own flag, so a form that was not hidden itself reads as visible even
    // inside a hidden parent.
    return m_form && !m_form->isHidden();
}
void TSMS::setVisible(bool value)
{
    if (m_form) m_form->setVisible(value);
}
bool TSMS::AutoScroll() const
{
    return formValue("AutoScroll", true).toBool();
}
void TSMS::setAutoScroll(bool value)
{
    setFormValue("AutoScroll", value);
}
bool TSMS::AutoSize() const
{
    return formValue("AutoSize", false).toBool();
}
void TSMS::setAutoSize(bool value)
{
    setFormValue("AutoSize", value);
}

TSMS::TxActiveFormBorderStyle TSMS::AxBorderStyle() const
{
    return static_cast<TxActiveFormBorderStyle>(formValue("AxBorderStyle", int(afbNone)).toInt());
}

void TSMS::setAxBorderStyle(TxActiveFormBorderStyle value)
{
    // Anything outside 0..3 is refused and the stored style stays as it was.
    if (value < afbNone || value > afbRaised) {
        m_setterResult = com::E_INVALIDARG;
        return;
    }
    setFormValue("AxBorderStyle", int(value));
}

QString TSMS::Caption() const
{
    return m_form ? m_form->windowTitle() : QString();
}
// The form's caption is 8-bit text in code page 1251: what that cannot hold does not survive.
void TSMS::setCaption(const QString& value)
{
    if (!m_form) return;
    QString text;
    // Works per code point, so a surrogate pair is one character. A character is kept only if it
    // encodes to one byte and decodes back to itself: a Cyrillic letter survives, while a CJK
    // ideograph becomes "?".
    for (const char32_t c : value.toUcs4()) {
        const QString one = QString::fromUcs4(&c, 1);
        QStringEncoder encode("windows-1251");
        const QByteArray byte = encode(one);
        QStringDecoder decode("windows-1251");
        const QString back = byte.size() == 1 && !encode.hasError() ? QString(decode(byte)) : QString();
        text += back == one ? one : QStringLiteral("?");
    }
    m_form->setWindowTitle(text);
}

uint TSMS::Color() const
{
    // With no form, white is reported.
    return m_form ? oleColor(m_form->palette().color(QPalette::Window)) : 0xFFFFFFu;
}

void TSMS::setColor(uint value)
{
    // System colour indexes (high byte set) have no meaning here.
    if (value > 0xFFFFFFu) {
        m_setterResult = com::E_INVALIDARG;
        return;
    }
    if (!m_form) return;
    QPalette palette = m_form->palette();
    // The bytes come apart as in oleColor, e.g. 0x0000FF gives red 255, green 0, blue 0.
    palette.setColor(QPalette::Window, QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF));
    m_form->setPalette(palette);
    // Without auto-fill the Window colour of the palette is not painted behind the form.
    m_form->setAutoFillBackground(true);
}

QVariantMap TSMS::Font() const
{
    if (!m_form) return {};
    const QFont f = m_form->font();
    return {{QStringLiteral("name"), f.family()},
            {QStringLiteral("size"), f.pointSizeF()},
            {QStringLiteral("bold"), f.bold()},
            {QStringLiteral("italic"), f.italic()},
            {QStringLiteral("underline"), f.underline()},
            {QStringLiteral("strikethrough"), f.strikeOut()},
            {QStringLiteral("charset"), formValue("FontCharset", 1).toInt()}};
}

void TSMS::setFont(const QVariantMap& font)
{
    const QString name = font.value(QStringLiteral("name")).toString();
    bool sizeOk = false;
    const double size = font.value(QStringLiteral("size")).toDouble(&sizeOk);
    bool charsetOk = true;
    // A missing charset falls back to 1 and leaves charsetOk true; only a value that does not
    // convert fails.
    const int charset = font.value(QStringLiteral("charset"), 1).toInt(&charsetOk);
    // Validation comes before the form check, so a bad font is refused even without a form. The
    // size must lie in (0, 1638] and the charset in 0..255.
    if (name.isEmpty() || !sizeOk || size <= 0 || size > 1638 || !charsetOk || charset < 0 || charset > 255) {
        m_setterResult = com::E_INVALIDARG;
        return;
    }
    if (!m_form) return;
    QFont f = m_form->font();
    f.setFamily(name);
    f.setPointSizeF(size);
    f.setBold(font.value(QStringLiteral("bold")).toBool());
    f.setItalic(font.value(QStringLiteral("italic")).toBool());
    f.setUnderline(font.value(QStringLiteral("underline")).toBool());
    f.setStrikeOut(font.value(QStringLiteral("strikethrough")).toBool());
    m_form->setFont(f);
    // QFont has no charset, so it is kept as a dynamic property and returned by Font.
    setFormValue("FontCharset", charset);
}

bool TSMS::KeyPreview() const
{
    return formValue("KeyPreview", false).toBool();
}
void TSMS::setKeyPreview(bool value)
{
    setFormValue("KeyPreview", value);
}

int TSMS::PixelsPerInch() const
{
    // An unset value reads as the form's logical vertical DPI, or 96 with no form.
    return formValue("PixelsPerInch", m_form ? m_form->logicalDpiY() : 96).toInt();
}

void TSMS::setPixelsPerInch(int value)
{
    if (value <= 0) {
        m_setterResult = com::E_INVALIDARG;
        return;
    }
    setFormValue("PixelsPerInch", value);
}

TSMS::TxPrintScale TSMS::PrintScale() const
{
    return static_cast<TxPrintScale>(formValue("PrintScale", int(poProportional)).toInt());
}
void TSMS::setPrintScale(TxPrintScale value)
{
    setFormValue("PrintScale", int(value));
}
bool TSMS::Scaled() const
{
    return formValue("Scaled", true).toBool();
}
void TSMS::setScaled(bool value)
{
    setFormValue("Scaled", value);
}
bool TSMS::Active() const
{
    return m_form && m_form->isActiveWindow();
}
bool TSMS::DropTarget() const
{
    return m_form && m_form->acceptDrops();
}
void TSMS::setDropTarget(bool value)
{
    if (m_form) m_form->setAcceptDrops(value);
}
QString TSMS::HelpFile() const
{
    return formValue("HelpFile", QString()).toString();
}
void TSMS::setHelpFile(const QString& value)
{
    setFormValue("HelpFile", value);
}
bool TSMS::DoubleBuffered() const
{
    return formValue("DoubleBuffered", true).toBool();
}
void TSMS::setDoubleBuffered(bool value)
{
    setFormValue("DoubleBuffered", value);
}

int TSMS::VisibleDockClientCount() const
{
    if (!m_form) return 0;
    int n = 0;
    // findChildren searches all descendants, so nested dock widgets count too; only visible ones
    // are counted.
    for (const QDockWidget* dock : m_form->findChildren<QDockWidget*>())
        if (dock->isVisible()) ++n;
    return n;
}

bool TSMS::Enabled() const
{
    return m_form && m_form->isEnabled();
}
void TSMS::setEnabled(bool value)
{
    if (m_form) m_form->setEnabled(value);
}

int TSMS::Cursor() const
{
    // Without WA_SetCursor no cursor was set on the form itself, which reads as 0, the form's
    // default.
    if (!m_form || !m_form->testAttribute(Qt::WA_SetCursor)) return 0;
    const Qt::CursorShape shape = m_form->cursor().shape();
    // Two numbers may share a shape: the one set last is the answer.
    const int stored = formValue(kCursorNumber, 0).toInt();
    // Example: after setCursor(-18) the shape is ForbiddenCursor and -18 is stored, so -18 is
    // returned. If the stored number does not match the shape, the loop below gives the first
    // number in the table with that shape, -13.
    for (const auto& [number, s] : kCursors)
        if (number == stored && s == shape) return number;
    for (const auto& [number, s] : kCursors)
        if (s == shape) return number;
    return 0;
}

void TSMS::setCursor(int number)
{
    // 0 removes the form's own cursor and forgets the stored number.
    if (number == 0) {
        if (m_form) m_form->unsetCursor();
        setFormValue(kCursorNumber, 0);
        return;
    }
    for (const auto& [n, shape] : kCursors) {
        if (n != number) continue;
        if (m_form) m_form->setCursor(shape);
        setFormValue(kCursorNumber, number);
        return;
    }
    // A number not in the table, e.g. -5, is refused and the cursor stays as it was.
    m_setterResult = com::E_INVALIDARG;
}

bool TSMS::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_form) return false;
    switch (event->type()) {
    case QEvent::MouseButtonRelease: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // A click needs the left button released inside the form's rectangle; a press inside and a
        // release outside raises nothing.
        if (mouse->button() == Qt::LeftButton && m_form->rect().contains(mouse->position().toPoint()))
            emit OnClick();
        break;
    }
    case QEvent::MouseButtonDblClick:
        emit OnDblClick();
        break;
    case QEvent::WindowActivate:
        emit OnActivate();
        break;
    case QEvent::WindowDeactivate:
        emit OnDeactivate();
        break;
    case QEvent::Paint:
        emit OnPaint();
        break;
    case QEvent::KeyPress:
        // Only key presses can be consumed here; every other event reaches the form after its
        // signal.
        return keyPress(event);
    default:
        break;
    }
    return false;
}

// The container sees the character as the form's 8-bit code would; its answer goes on as a new key
// event, and the original one stops here.
bool TSMS::keyPress(QEvent* event)
{
    // The re-sent event passes this filter again; the flag lets it through untouched.
    if (m_resending) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Only text of one UTF-16 unit is offered to the container.
    if (key->text().size() != 1) return false;
    QStringEncoder encode("windows-1251");
    const QByteArray bytes = encode(key->text());
    // A character outside code page 1251 reaches the form unchanged, and no OnKeyPress is raised.
    if (encode.hasError() || bytes.size() != 1) return false;
    const short original = static_cast<unsigned char>(bytes[0]);
    short number = original;
    emit OnKeyPress(number);
    const char replaced = static_cast<char>(number & 0xFF);
    // A handler that sets the low byte to 0 cancels the key: the event is consumed and nothing is
    // re-sent.
    if (replaced == 0) return true;
    // An unchanged character lets the original event go on to the form.
    if (static_cast<unsigned char>(replaced) == original) return false;
    QStringDecoder decode("windows-1251");
    const QString text = decode(QByteArray(1, replaced));
    const QChar c = text.isEmpty() ? QChar() : text.at(0).toUpper();
    // The key code is the upper-cased character for printable ASCII and Key_unknown otherwise. For
    // example, replacing 'a' with 'b' sends text "b" with code 0x42, while a Cyrillic letter goes
    // with Key_unknown and its text.
    const int code = c.unicode() >= 0x20 && c.unicode() < 0x7F ? c.unicode() : Qt::Key_unknown;
    // Modifiers, auto-repeat and count are carried over from the original event.
    QKeyEvent resent(QEvent::KeyPress, code, key->modifiers(), text, key->isAutoRepeat(), key->count());
    m_resending = true;
    QCoreApplication::sendEvent(m_form, &resent);
    m_resending = false;
    // The original event is consumed once its replacement has been delivered.
    return true;
}
