#pragma once

#include "automation/com.h"
#include "control/ttsms.h"

#include <QObject>
#include <QPointer>
#include <QVariantMap>

// The control's automation surface over the form: the properties of IKvDelCt forwarded to the
// form, the style value, and the form's events as signals.
class TSMS final : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool Visible READ Visible WRITE setVisible)
    Q_PROPERTY(bool AutoScroll READ AutoScroll WRITE setAutoScroll)
    Q_PROPERTY(bool AutoSize READ AutoSize WRITE setAutoSize)
    Q_PROPERTY(TxActiveFormBorderStyle AxBorderStyle READ AxBorderStyle WRITE setAxBorderStyle)
    Q_PROPERTY(QString Caption READ Caption WRITE setCaption)
    Q_PROPERTY(uint Color READ Color WRITE setColor)
    Q_PROPERTY(QVariantMap Font READ Font WRITE setFont)
    Q_PROPERTY(bool KeyPreview READ KeyPreview WRITE setKeyPreview)
    Q_PROPERTY(int PixelsPerInch READ PixelsPerInch WRITE setPixelsPerInch)
    Q_PROPERTY(TxPrintScale PrintScale READ PrintScale WRITE setPrintScale)
    Q_PROPERTY(bool Scaled READ Scaled WRITE setScaled)
    Q_PROPERTY(bool Active READ Active)
    Q_PROPERTY(bool DropTarget READ DropTarget WRITE setDropTarget)
    Q_PROPERTY(QString HelpFile READ HelpFile WRITE setHelpFile)
    Q_PROPERTY(bool DoubleBuffered READ DoubleBuffered WRITE setDoubleBuffered)
    Q_PROPERTY(int VisibleDockClientCount READ VisibleDockClientCount)
    Q_PROPERTY(bool Enabled READ Enabled WRITE setEnabled)
    Q_PROPERTY(int Cursor READ Cursor WRITE setCursor)
    Q_PROPERTY(int KvxStyle READ KvxStyle WRITE setKvxStyle)

public:
    enum TxActiveFormBorderStyle : int { afbNone = 0, afbSingle = 1, afbSunken = 2, afbRaised = 3 };
    Q_ENUM(TxActiveFormBorderStyle)
    enum TxPrintScale : int { poNone = 0, poProportional = 1, poPrintToFit = 2 };
    Q_ENUM(TxPrintScale)
    enum TxMouseButton : int { mbLeft = 0, mbRight = 1, mbMiddle = 2 };
    Q_ENUM(TxMouseButton)

    // Takes the form over and binds its events; the style value starts at 0.
    explicit TSMS(TTSMS* form, QObject* parent = nullptr);
    ~TSMS() override;

    TTSMS* form() const { return m_form; }
    // Runs the form's shut-down handler, raises OnDestroy once and deletes the form.
    void destroyForm();

    // What the last setter refused (S_OK when it took the value).
    com::HRESULT takeSetterResult();

    bool Visible() const;
    void setVisible(bool value);
    bool AutoScroll() const;
    void setAutoScroll(bool value);
    bool AutoSize() const;
    void setAutoSize(bool value);
    TxActiveFormBorderStyle AxBorderStyle() const;
    void setAxBorderStyle(TxActiveFormBorderStyle value);
    QString Caption() const;
    void setCaption(const QString& value);
    uint Color() const;
    void setColor(uint oleColor);
    QVariantMap Font() const;
    void setFont(const QVariantMap& font);
    bool KeyPreview() const;
    void setKeyPreview(bool value);
    int PixelsPerInch() const;
    void setPixelsPerInch(int value);
    TxPrintScale PrintScale() const;
    void setPrintScale(TxPrintScale value);
    bool Scaled() const;
    void setScaled(bool value);
    bool Active() const;
    bool DropTarget() const;
    void setDropTarget(bool value);
    QString HelpFile() const;
    void setHelpFile(const QString& value);
    bool DoubleBuffered() const;
    void setDoubleBuffered(bool value);
    int VisibleDockClientCount() const;
    bool Enabled() const;
    void setEnabled(bool value);
    int Cursor() const;
    void setCursor(int number);
    int KvxStyle() const { return m_kvxStyle; }
    void setKvxStyle(int value) { m_kvxStyle = value; }

signals:
    void OnActivate();
    void OnClick();
    void OnCreate();
    void OnDblClick();
    void OnDestroy();
    void OnDeactivate();
    // The character as a number 0..255 in code page 1251; the low 8 bits of what it holds after the
    // call are the character the form goes on with, 0 cancels it.
    void OnKeyPress(short& Key);
    void OnPaint();
    void OnRebind();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QVariant formValue(const char* name, const QVariant& fallback) const;
    void setFormValue(const char* name, const QVariant& value);
    bool keyPress(QEvent* event);
    void raiseDestroyOnce();

    QPointer<TTSMS> m_form;
    int m_kvxStyle = 0;
    com::HRESULT m_setterResult = com::S_OK;
    bool m_destroyRaised = false;
    bool m_resending = false;
};
