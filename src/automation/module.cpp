// The control as a loadable module: the in-process server entry points of the TSMS class.
#include "automation/automationids.h"
#include "automation/registry.h"
#include "automation/tsmsobject.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QtGlobal>

#include <dlfcn.h>

extern "C" Q_DECL_EXPORT com::HRESULT DllGetClassObject(const QUuid* clsid, const QUuid* iid, void** out)
{
    // All three pointers are needed; with any of them null nothing is created.
    if (!clsid || !iid || !out) return com::E_POINTER;
    *out = nullptr;
    // Only the TSMS class is served; any other class id gets CLASS_E_CLASSNOTAVAILABLE with out
    // left null.
    if (*clsid != smsf::CLSID_TSMS) return com::CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new TsmsClassFactory;
    const com::HRESULT hr = factory->QueryInterface(*iid, out);
    // Drops the reference held since creation, so after a successful QueryInterface the caller's
    // reference is the only one, and after a failed one the factory goes.
    factory->Release();
    return hr;
}

extern "C" Q_DECL_EXPORT com::HRESULT DllCanUnloadNow()
{
    return moduleUse::canUnload() ? com::S_OK : com::S_FALSE;
}

namespace {
// The absolute path of this module file, as the loader found it.
QString modulePath()
{
    Dl_info info{};
    // dladdr is given the address of a function of this module, so it names this module's file. A
    // failure gives an empty path, which DllRegisterServer refuses.
    if (::dladdr(reinterpret_cast<void*>(&DllCanUnloadNow), &info) == 0 || !info.dli_fname) return {};
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absoluteFilePath();
}
} // namespace

extern "C" Q_DECL_EXPORT com::HRESULT DllRegisterServer()
{
    ControlRecord record;
    record.classId = smsf::CLSID_TSMS;
    record.progId = smsf::progId;
    record.modulePath = modulePath();
    record.threadingModel = smsf::threadingModel;
    record.miscStatus = smsf::miscStatus;
    record.typeLibraryId = smsf::LIBID_smsf;
    record.typeLibraryVersion = QStringLiteral("%1.%2").arg(smsf::libraryMajor).arg(smsf::libraryMinor);
    record.control = true;
    record.toolboxBitmap = record.modulePath + QStringLiteral(",1");
    // Checked before anything is written, so a module that cannot locate itself leaves no record.
    if (record.modulePath.isEmpty()) return com::SELFREG_E_CLASS;
    QString error;
    if (!controlRegistry::add(record, &error)) {
        qWarning().noquote() << "Cannot register" << record.progId << ":" << error;
        return com::SELFREG_E_CLASS;
    }
    return com::S_OK;
}

extern "C" Q_DECL_EXPORT com::HRESULT DllUnregisterServer()
{
    QString error;
    // remove also succeeds when no record was there, so unregistering twice still returns S_OK.
    if (!controlRegistry::remove(smsf::CLSID_TSMS, &error)) {
        qWarning().noquote() << "Cannot unregister" << smsf::progId << ":" << error;
        return com::SELFREG_E_CLASS;
    }
    return com::S_OK;
}
