/*
 * Implements the automation object for the control: callers read and write its properties by
 * DISPID, one event sink may connect, and it streams and embeds the control's form. Invoke looks
 * each DISPID up in the type description, finds the Qt property of the same name on the TSMS
 * object and converts values with the wire functions. The form is made only by InitNew or Load, so
 * Invoke, Save, Embed and SaveOwnFiles fail until one of them has run. SetClientSite must come
 * before that step, because createForm copies the host executable from the site it stored.
 * TsmsClassFactory makes the objects, and moduleUse counts live objects and server locks so the
 * module knows when it may unload.
 */
#include "automation/tsmsobject.h"

#include "automation/automationids.h"
#include "automation/tsms.h"
#include "automation/wiretypes.h"
#include "control/ttsms.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaProperty>

namespace moduleUse {
namespace {
// Raised by each TsmsObject constructor and lowered by each destructor.
int g_objects = 0;
int g_locks = 0;
} // namespace
void objectCreated()
{
    ++g_objects;
}
void objectDestroyed()
{
    --g_objects;
}
void lock(bool lock)
{
    // Each unlock subtracts one, so unlocking more often than locking drives the count below zero,
    // and canUnload still treats that as no lock.
    g_locks += lock ? 1 : -1;
}
bool canUnload()
{
    return g_objects == 0 && g_locks <= 0;
}
} // namespace moduleUse

namespace {
const QString kInterface = QStringLiteral("IKvDelCt");
const QString kEvents = QStringLiteral("IKvDelCtlEvents");
// The only cookie ever handed out, since Advise accepts at most one sink.
constexpr std::uint32_t kCookie = 1;
} // namespace

// When the type description is missing or cannot be parsed, m_lib stays empty, so InitNew and Load
// return E_FAIL and GetIDsOfNames finds no name.
TsmsObject::TsmsObject() : m_lib(TypeLibrary::fromResource())
{
    moduleUse::objectCreated();
}

// Destruction: the form's shut-down handler first (port closed, modem timer stopped, OPC off,
// settings saved), then OnDestroy to a connected sink, then the form goes, then the sink is let go.
TsmsObject::~TsmsObject()
{
    m_tsms.reset();
    m_sink.reset();
    // Dropping the count last lets canUnload turn true only once the form and the sink are gone.
    moduleUse::objectDestroyed();
}

com::HRESULT TsmsObject::QueryInterface(const QUuid& iid, void** out)
{
    if (!out) return com::E_POINTER;
    *out = nullptr;
    // IUnknown, IDispatch and IKvDelCt all resolve to the same IDispatch base, so comparing these
    // pointers gives one identity.
    if (iid == com::IID_IUnknown || iid == com::IID_IDispatch || iid == smsf::IID_IKvDelCt)
        *out = static_cast<com::IDispatch*>(this);
    else if (iid == com::IID_IConnectionPointContainer)
        *out = static_cast<com::IConnectionPointContainer*>(this);
    else if (iid == com::IID_IConnectionPoint)
        *out = static_cast<com::IConnectionPoint*>(this);
    else if (iid == com::IID_IPersistStreamInit)
        *out = static_cast<com::IPersistStreamInit*>(this);
    else if (iid == com::IID_IOleObject)
        *out = static_cast<com::IOleObject*>(this);
    else
        return com::E_NOINTERFACE;
    // Every pointer handed out carries its own reference, which the caller gives back with
    // Release.
    AddRef();
    return com::S_OK;
}

std::uint32_t TsmsObject::AddRef()
{
    return ++m_refs;
}

std::uint32_t TsmsObject::Release()
{
    const std::uint32_t left = --m_refs;
    // m_refs starts at 1 for the creator, so the object is deleted when the last holder releases
    // it.
    if (left == 0) delete this;
    return left;
}

com::HRESULT TsmsObject::GetIDsOfNames(const QString& name, com::DispId* id)
{
    if (!id) return com::E_POINTER;
    // The name is matched without regard to case, so "kvxstyle" finds the same DISPID as
    // "KvxStyle".
    const TypeLibrary::Property* p = m_lib ? m_lib->property(kInterface, name) : nullptr;
    if (!p) return com::DISP_E_UNKNOWNNAME;
    *id = p->dispId;
    return com::S_OK;
}

com::HRESULT TsmsObject::Invoke(com::DispId id, com::InvokeKind kind, QVariantList& args, QVariant* result)
{
    const TypeLibrary::Property* p = m_lib ? m_lib->property(kInterface, id) : nullptr;
    if (!p) return com::DISP_E_MEMBERNOTFOUND;
    if (!m_tsms) return com::E_UNEXPECTED;
    const QMetaObject* meta = m_tsms->metaObject();
    // The Qt property is found by the name given in the type description, so a described property
    // with no matching Qt property gives an invalid QMetaProperty and is reported as not found.
    const QMetaProperty property = meta->property(meta->indexOfProperty(p->name.toLatin1().constData()));
    if (!property.isValid()) return com::DISP_E_MEMBERNOTFOUND;
    switch (kind) {
    case com::InvokeKind::PropertyGet:
        if (!p->canGet) return com::DISP_E_MEMBERNOTFOUND;
        if (!args.isEmpty()) return com::DISP_E_BADPARAMCOUNT;
        if (!result) return com::E_POINTER;
        *result = wire::toWire(p->type, property.read(m_tsms.get()));
        return com::S_OK;
    case com::InvokeKind::PropertyPut:
    case com::InvokeKind::PropertyPutRef: {
        // An object put by reference is taken like its value: the form keeps its own copy.
        if (kind == com::InvokeKind::PropertyPutRef && !p->canPutRef) return com::DISP_E_MEMBERNOTFOUND;
        if (kind == com::InvokeKind::PropertyPut && !p->canPut) return com::E_ACCESSDENIED;
        if (args.size() != 1) return com::DISP_E_BADPARAMCOUNT;
        QVariant value;
        if (const com::HRESULT hr = wire::fromWire(p->type, args.first(), &value); com::failed(hr)) return hr;
        // Taking the result once before the write discards anything an earlier put left behind, so
        // the result taken after the write belongs to this put only.
        m_tsms->takeSetterResult();
        if (!property.write(m_tsms.get(), value)) return com::DISP_E_TYPEMISMATCH;
        return m_tsms->takeSetterResult();
    }
    // Only properties are described for IKvDelCt, so a method call falls through to
    // DISP_E_MEMBERNOTFOUND.
    case com::InvokeKind::Method:
        break;
    }
    return com::DISP_E_MEMBERNOTFOUND;
}

com::HRESULT TsmsObject::FindConnectionPoint(const QUuid& iid, com::IConnectionPoint** out)
{
    if (!out) return com::E_POINTER;
    *out = nullptr;
    // The object serves as its own connection point, and only for the events interface.
    if (iid != smsf::DIID_IKvDelCtlEvents) return com::CONNECT_E_NOCONNECTION;
    AddRef();
    *out = this;
    return com::S_OK;
}

com::HRESULT TsmsObject::GetConnectionInterface(QUuid* iid)
{
    if (!iid) return com::E_POINTER;
    *iid = smsf::DIID_IKvDelCtlEvents;
    return com::S_OK;
}

com::HRESULT TsmsObject::Advise(com::IUnknown* sink, std::uint32_t* cookie)
{
    if (!sink || !cookie) return com::E_POINTER;
    // Only one sink is held: a second Advise is refused until the first is unadvised.
    if (m_sink) return com::CONNECT_E_ADVISELIMIT;
    com::Ptr<com::IDispatch> events;
    if (com::failed(sink->QueryInterface(smsf::DIID_IKvDelCtlEvents, events.out())) || !events)
        return com::CONNECT_E_CANNOTCONNECT;
    m_sink = std::move(events);
    *cookie = kCookie;
    return com::S_OK;
}

com::HRESULT TsmsObject::Unadvise(std::uint32_t cookie)
{
    // A cookie other than 1, or an Unadvise with no sink connected, gets CONNECT_E_NOCONNECTION.
    if (cookie != kCookie || !m_sink) return com::CONNECT_E_NOCONNECTION;
    m_sink.reset();
    return com::S_OK;
}

com::HRESULT TsmsObject::GetClassID(QUuid* clsid)
{
    if (!clsid) return com::E_POINTER;
    *clsid = smsf::CLSID_TSMS;
    return com::S_OK;
}

bool TsmsObject::createForm()
{
    // A second InitNew or Load would find the form already made; the callers turn this false into
    // E_UNEXPECTED.
    if (m_tsms) return false;
    ControlEnv env;
    env.hostExecutable = m_site.hostExecutable;
    m_tsms = std::make_unique<TSMS>(new TTSMS(std::move(env)));
    bindEvents();
    return true;
}

com::HRESULT TsmsObject::InitNew()
{
    if (!m_lib) return com::E_FAIL;
    if (!createForm()) return com::E_UNEXPECTED;
    m_tsms->setKvxStyle(0);
    return com::S_OK;
}

// The streamed state: the control's streamed properties as a JSON object; "KvxStyle" is always there.
com::HRESULT TsmsObject::Load(const QByteArray& stream)
{
    const QJsonObject state = QJsonDocument::fromJson(stream).object();
    const QJsonValue style = state.value(QLatin1String("KvxStyle"));
    // The style must be a number with no fractional part: 2 and 2.0 pass, but 2.5 fails because
    // 2.5 != 2. Stream bytes that are not a JSON object give an empty object, so the value is
    // missing and the load fails. All of these checks run before any form is made.
    if (!style.isDouble() || style.toDouble() != double(style.toInt())) return com::E_FAIL;
    if (!m_lib) return com::E_FAIL;
    if (!createForm()) return com::E_UNEXPECTED;
    m_tsms->setKvxStyle(style.toInt());
    return com::S_OK;
}

com::HRESULT TsmsObject::Save(QByteArray* stream)
{
    if (!stream) return com::E_POINTER;
    if (!m_tsms) return com::E_UNEXPECTED;
    QJsonObject state;
    // KvxStyle is the only value written, which matches the only value Load reads.
    state.insert(QLatin1String("KvxStyle"), m_tsms->KvxStyle());
    *stream = QJsonDocument(state).toJson(QJsonDocument::Compact);
    return com::S_OK;
}

com::HRESULT TsmsObject::SetClientSite(const com::ClientSite& site)
{
    m_site = site;
    return com::S_OK;
}

QWidget* TsmsObject::Embed(QWidget* parent)
{
    if (!m_tsms || !m_tsms->form()) return nullptr;
    TTSMS* form = m_tsms->form();
    // The form is reparented into the container's widget and stays owned by the TSMS object, which
    // is what m_tsms holds.
    form->setParent(parent);
    return form;
}

com::HRESULT TsmsObject::SaveOwnFiles()
{
    if (!m_tsms || !m_tsms->form()) return com::E_UNEXPECTED;
    TTSMS* form = m_tsms->form();
    form->guarded("SaveSettings", [form] { form->SaveSettings(); });
    return com::S_OK;
}

void TsmsObject::bindEvents()
{
    TSMS* t = m_tsms.get();
    // Returns a new closure for each event name, which raises that event with no arguments.
    const auto plain = [this](const char* name) {
        return [this, name] {
            QVariantList none;
            raise(name, none);
        };
    };
    // With t as the context object, Qt drops these connections when the TSMS object is destroyed.
    QObject::connect(t, &TSMS::OnActivate, t, plain("OnActivate"));
    QObject::connect(t, &TSMS::OnClick, t, plain("OnClick"));
    QObject::connect(t, &TSMS::OnCreate, t, plain("OnCreate"));
    QObject::connect(t, &TSMS::OnDblClick, t, plain("OnDblClick"));
    QObject::connect(t, &TSMS::OnDestroy, t, plain("OnDestroy"));
    QObject::connect(t, &TSMS::OnDeactivate, t, plain("OnDeactivate"));
    QObject::connect(t, &TSMS::OnPaint, t, plain("OnPaint"));
    QObject::connect(t, &TSMS::OnRebind, t, plain("OnRebind"));
    QObject::connect(t, &TSMS::OnKeyPress, t, [this](short& key) {
        QVariantList args{QVariant::fromValue<short>(key)};
        raise("OnKeyPress", args);
        // The key travels by reference: the sink may change the first argument, and that value is
        // written back so the form sees the sink's key.
        if (!args.isEmpty()) key = static_cast<short>(args.first().toInt());
    });
}

void TsmsObject::raise(const char* eventName, QVariantList& args)
{
    // With no sink, no type description, or no event of that name in the events interface, the
    // event is dropped without error. The first described event whose name matches is the one
    // invoked.
    if (!m_sink || !m_lib) return;
    const TypeLibrary::Type* events = m_lib->type(kEvents);
    if (!events) return;
    for (const TypeLibrary::Event& e : events->events) {
        if (e.name != QLatin1String(eventName)) continue;
        // The sink may unadvise itself while it handles the event.
        com::IDispatch* sink = m_sink.get();
        sink->AddRef();
        sink->Invoke(e.dispId, com::InvokeKind::Method, args, nullptr);
        sink->Release();
        return;
    }
}

com::HRESULT TsmsClassFactory::QueryInterface(const QUuid& iid, void** out)
{
    if (!out) return com::E_POINTER;
    *out = nullptr;
    if (iid != com::IID_IUnknown && iid != com::IID_IClassFactory) return com::E_NOINTERFACE;
    AddRef();
    *out = static_cast<com::IClassFactory*>(this);
    return com::S_OK;
}

std::uint32_t TsmsClassFactory::AddRef()
{
    return ++m_refs;
}

std::uint32_t TsmsClassFactory::Release()
{
    const std::uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
}

com::HRESULT TsmsClassFactory::CreateInstance(com::IUnknown* outer, const QUuid& iid, void** out)
{
    if (!out) return com::E_POINTER;
    *out = nullptr;
    if (outer) return com::CLASS_E_NOAGGREGATION;
    auto* object = new TsmsObject;
    // The new object starts with one reference, QueryInterface adds one and Release drops the
    // creator's. On success that leaves 1 + 1 - 1 = 1, held by the caller. On an unknown iid it
    // leaves 1 - 1 = 0, so the object is deleted and *out stays nullptr.
    const com::HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

com::HRESULT TsmsClassFactory::LockServer(bool lock)
{
    moduleUse::lock(lock);
    return com::S_OK;
}
