#pragma once

#include <QUuid>
#include <QVariant>
#include <QVariantList>

#include <cstdint>

class QWidget;

// The component layer between a container and a loadable control: result codes and the interfaces
// a container reaches through QueryInterface. Both sides are built by the same compiler with the
// same Qt, so the interfaces are plain abstract classes and a VARIANT is a QVariant.
namespace com {

using HRESULT = std::int32_t;
using DispId = std::int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = static_cast<HRESULT>(0x80040202u);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

constexpr bool succeeded(HRESULT hr)
{
    return hr >= 0;
}
constexpr bool failed(HRESULT hr)
{
    return hr < 0;
}

inline const QUuid IID_IUnknown{0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline const QUuid IID_IClassFactory{0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00,
                                     0x00,       0x00,   0x00,   0x00, 0x46};
inline const QUuid IID_IDispatch{0x00020400, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline const QUuid IID_IConnectionPointContainer{0xB196B284, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00,
                                                 0xAA,       0x00,   0x34,   0x1D, 0x07};
inline const QUuid IID_IConnectionPoint{0xB196B286, 0xBAB4, 0x101A, 0xB6, 0x9C, 0x00,
                                        0xAA,       0x00,   0x34,   0x1D, 0x07};
inline const QUuid IID_IPersistStreamInit{0x7FD52380, 0x4E07, 0x101B, 0xAE, 0x2D, 0x08,
                                          0x00,       0x2B,   0x2E,   0xC7, 0x13};
inline const QUuid IID_IOleObject{0x00000112, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Reference counting and interface lookup, the base of every interface.
class IUnknown
{
public:
    virtual HRESULT QueryInterface(const QUuid& iid, void** out) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

// Makes new objects of one class; a lock keeps the module loaded without an object.
class IClassFactory : public IUnknown
{
public:
    virtual HRESULT CreateInstance(IUnknown* outer, const QUuid& iid, void** out) = 0;
    virtual HRESULT LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

// PropertyPutRef hands over an object (a font) where PropertyPut hands over a value.
enum class InvokeKind { Method = 1, PropertyGet = 2, PropertyPut = 4, PropertyPutRef = 8 };

// Late-bound access: members by name or DISPID, arguments and result as variants. Arguments are
// passed in order; an argument by reference is changed in place.
class IDispatch : public IUnknown
{
public:
    virtual HRESULT GetIDsOfNames(const QString& name, DispId* id) = 0;
    virtual HRESULT Invoke(DispId id, InvokeKind kind, QVariantList& args, QVariant* result) = 0;

protected:
    ~IDispatch() = default;
};

class IConnectionPoint;

// The object's outgoing interfaces, found by their interface id.
class IConnectionPointContainer : public IUnknown
{
public:
    virtual HRESULT FindConnectionPoint(const QUuid& iid, IConnectionPoint** out) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

// One outgoing interface: a container advises its sink and gets a cookie to unadvise with.
class IConnectionPoint : public IUnknown
{
public:
    virtual HRESULT GetConnectionInterface(QUuid* iid) = 0;
    virtual HRESULT Advise(IUnknown* sink, std::uint32_t* cookie) = 0;
    virtual HRESULT Unadvise(std::uint32_t cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

// The control's streamed state: a new state, or one saved before.
class IPersistStreamInit : public IUnknown
{
public:
    virtual HRESULT GetClassID(QUuid* clsid) = 0;
    virtual HRESULT InitNew() = 0;
    virtual HRESULT Load(const QByteArray& stream) = 0;
    virtual HRESULT Save(QByteArray* stream) = 0;

protected:
    ~IPersistStreamInit() = default;
};

// What the container tells the control before it initialises (the ambient properties).
struct ClientSite
{
    // The container's executable; the control keeps its settings and files beside it.
    QString hostExecutable;
};

// Embedding: the site comes first, then the control's widget is placed into the container's window.
class IOleObject : public IUnknown
{
public:
    virtual HRESULT SetClientSite(const ClientSite& site) = 0;
    // Reparents the control's widget into parent and returns it (nullptr before initialisation).
    virtual QWidget* Embed(QWidget* parent) = 0;
    // Saves what the control keeps in its own files now (a stop requested from outside).
    virtual HRESULT SaveOwnFiles() = 0;

protected:
    ~IOleObject() = default;
};

// Holds one reference and releases it when it goes.
template <class T> class Ptr
{
public:
    Ptr() = default;
    Ptr(const Ptr&) = delete;
    Ptr& operator=(const Ptr&) = delete;
    Ptr(Ptr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    Ptr& operator=(Ptr&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }
    ~Ptr() { reset(); }
    void reset()
    {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // For an out parameter that hands over a reference.
    void** out()
    {
        reset();
        return reinterpret_cast<void**>(&m_p);
    }
    T** receive()
    {
        reset();
        return &m_p;
    }
    template <class U> HRESULT query(const QUuid& iid, Ptr<U>& result) const
    {
        return m_p ? m_p->QueryInterface(iid, result.out()) : E_POINTER;
    }

private:
    T* m_p = nullptr;
};

// The module's exported entry points.
using GetClassObjectFn = HRESULT (*)(const QUuid* clsid, const QUuid* iid, void** out);
using CanUnloadNowFn = HRESULT (*)();
using RegisterServerFn = HRESULT (*)();

} // namespace com
