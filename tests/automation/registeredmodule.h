#pragma once

#include "automation/automationids.h"
#include "automation/com.h"
#include "automation/registry.h"

#include <QLibrary>
#include <QTemporaryDir>

// The built control module registered into a registry folder of its own, then loaded again from
// the path its record names, the way a container finds it.
class RegisteredModule
{
public:
    RegisteredModule()
    {
        m_previousDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", m_dataHome.path().toLocal8Bit());
    }
    ~RegisteredModule()
    {
        if (m_previousDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", m_previousDataHome);
    }

    QString dataHome() const { return m_dataHome.path(); }
    static QString builtModule() { return QStringLiteral(GW_BIN_DIR "/sms.so"); }

    // Registers the built module with its own DllRegisterServer.
    bool registerBuilt()
    {
        QLibrary built(builtModule());
        auto reg = reinterpret_cast<com::RegisterServerFn>(built.resolve("DllRegisterServer"));
        return reg && reg() == com::S_OK;
    }

    // Loads the module named by the record of smsf.TSMS; false when there is none.
    bool loadThroughRecord()
    {
        const auto record = controlRegistry::findByProgId(smsf::progId);
        if (!record) return false;
        m_module.setFileName(record->modulePath);
        // The widgets' classes stay valid while the test runs: never unloaded.
        m_module.setLoadHints(QLibrary::PreventUnloadHint);
        getClassObject = reinterpret_cast<com::GetClassObjectFn>(m_module.resolve("DllGetClassObject"));
        canUnloadNow = reinterpret_cast<com::CanUnloadNowFn>(m_module.resolve("DllCanUnloadNow"));
        unregisterServer = reinterpret_cast<com::RegisterServerFn>(m_module.resolve("DllUnregisterServer"));
        return getClassObject && canUnloadNow && unregisterServer;
    }

    // A new TSMS object through the class factory, asked for iid.
    template <class T> com::HRESULT create(const QUuid& iid, com::Ptr<T>& out)
    {
        com::Ptr<com::IClassFactory> factory;
        const com::HRESULT hr = getClassObject(&smsf::CLSID_TSMS, &com::IID_IClassFactory, factory.out());
        if (com::failed(hr)) return hr;
        return factory->CreateInstance(nullptr, iid, out.out());
    }

    com::GetClassObjectFn getClassObject = nullptr;
    com::CanUnloadNowFn canUnloadNow = nullptr;
    com::RegisterServerFn unregisterServer = nullptr;

private:
    QTemporaryDir m_dataHome;
    QByteArray m_previousDataHome;
    QLibrary m_module;
};
