#pragma once

#include "automation/com.h"
#include "automation/typelib.h"

#include <QObject>

#include <memory>

class TSMS;
class QWidget;

// How many objects and locks keep the loaded module in use.
namespace moduleUse {
void objectCreated();
void objectDestroyed();
void lock(bool lock);
bool canUnload();
} // namespace moduleUse

// The TSMS control as its container sees it: IKvDelCt by DISPID, the event connection point,
// the streamed state and embedding. The form exists from InitNew or Load on.
class TsmsObject final : public com::IDispatch,
                         public com::IConnectionPointContainer,
                         public com::IConnectionPoint,
                         public com::IPersistStreamInit,
                         public com::IOleObject
{
public:
    TsmsObject();
    TsmsObject(const TsmsObject&) = delete;
    TsmsObject& operator=(const TsmsObject&) = delete;

    com::HRESULT QueryInterface(const QUuid& iid, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;

    com::HRESULT GetIDsOfNames(const QString& name, com::DispId* id) override;
    com::HRESULT Invoke(com::DispId id, com::InvokeKind kind, QVariantList& args, QVariant* result) override;

    com::HRESULT FindConnectionPoint(const QUuid& iid, com::IConnectionPoint** out) override;
    com::HRESULT GetConnectionInterface(QUuid* iid) override;
    com::HRESULT Advise(com::IUnknown* sink, std::uint32_t* cookie) override;
    com::HRESULT Unadvise(std::uint32_t cookie) override;

    com::HRESULT GetClassID(QUuid* clsid) override;
    com::HRESULT InitNew() override;
    com::HRESULT Load(const QByteArray& stream) override;
    com::HRESULT Save(QByteArray* stream) override;

    com::HRESULT SetClientSite(const com::ClientSite& site) override;
    QWidget* Embed(QWidget* parent) override;
    com::HRESULT SaveOwnFiles() override;

private:
    ~TsmsObject();
    bool createForm();
    void bindEvents();
    void raise(const char* eventName, QVariantList& args);

    std::uint32_t m_refs = 1;
    std::optional<TypeLibrary> m_lib;
    com::ClientSite m_site;
    std::unique_ptr<TSMS> m_tsms;
    com::Ptr<com::IDispatch> m_sink;
};

// Makes TsmsObject instances for the module's DllGetClassObject.
class TsmsClassFactory final : public com::IClassFactory
{
public:
    com::HRESULT QueryInterface(const QUuid& iid, void** out) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    com::HRESULT CreateInstance(com::IUnknown* outer, const QUuid& iid, void** out) override;
    com::HRESULT LockServer(bool lock) override;

private:
    std::uint32_t m_refs = 1;
};
