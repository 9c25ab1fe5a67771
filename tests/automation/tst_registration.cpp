// The module's registration record and its class object, with the module found through the record.
#include "registeredmodule.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QtTest>

// Each test registers the built module into a temporary data home through RegisteredModule, and
// then works with the record and the module that the record names.
class TestRegistration : public QObject
{
    Q_OBJECT
private slots:
    void registerFindUnregister();
    void unknownClassIsRefused();
    void canUnloadOnlyWithoutObjectsOrLocks();
};

void TestRegistration::registerFindUnregister()
{
    // For this object's lifetime, XDG_DATA_HOME points at a temporary folder, and the previous
    // value is restored when the object is destroyed.
    RegisteredModule module;
    QVERIFY(module.registerBuilt());

    const auto byProgId = controlRegistry::findByProgId(QStringLiteral("smsf.TSMS"));
    QVERIFY(byProgId);
    const auto byClassId = controlRegistry::findByClassId(
        QUuid::fromString(QStringLiteral("{9C4E2A16-5B7D-4F3A-8E61-2D9B0C7F4A35}")));
    QVERIFY(byClassId);
    // Looking up by ProgID and by class id must give the same record, down to its JSON form.
    QCOMPARE(byClassId->toJson(), byProgId->toJson());
    // find takes the class id as text, and a lower-case spelling resolves to the same record.
    QCOMPARE(controlRegistry::find(QStringLiteral("{9c4e2a16-5b7d-4f3a-8e61-2d9b0c7f4a35}"))->progId,
             QStringLiteral("smsf.TSMS"));
    QVERIFY(!controlRegistry::findByProgId(QStringLiteral("smsf.Other")));

    const ControlRecord& r = *byProgId;
    QCOMPARE(r.classId, smsf::CLSID_TSMS);
    QCOMPARE(r.progId, QStringLiteral("smsf.TSMS"));
    // Canonical paths are compared because the record may name the same file in a different
    // spelling. The record's path must also be absolute.
    QCOMPARE(QFileInfo(r.modulePath).canonicalFilePath(),
             QFileInfo(module.builtModule()).canonicalFilePath());
    QVERIFY(QFileInfo(r.modulePath).isAbsolute());
    QCOMPARE(r.threadingModel, QStringLiteral("Apartment"));
    QCOMPARE(r.miscStatus, 0x32191u);
    QCOMPARE(r.typeLibraryId, QUuid::fromString(QStringLiteral("{9C4E2A11-5B7D-4F3A-8E61-2D9B0C7F4A35}")));
    QCOMPARE(r.typeLibraryVersion, QStringLiteral("1.0"));
    QVERIFY(r.control);
    // The toolbox bitmap names resource 1 of the module itself.
    QCOMPARE(r.toolboxBitmap, r.modulePath + QStringLiteral(",1"));
    const QString recordFile = controlRegistry::recordPath(smsf::CLSID_TSMS);
    QVERIFY(recordFile.startsWith(module.dataHome() + QLatin1Char('/')));
    QVERIFY(QFileInfo::exists(recordFile));

    // The toolbox bitmap is a resource of the module named there.
    QVERIFY(module.loadThroughRecord());
    // The resource becomes available only after the module has been loaded through its record.
    QCOMPARE(QImage(QStringLiteral(":/bitmap/1")).size(), QSize(16, 16));

    QCOMPARE(module.unregisterServer(), com::S_OK);
    QVERIFY(!controlRegistry::findByProgId(QStringLiteral("smsf.TSMS")));
    QVERIFY(!controlRegistry::findByClassId(smsf::CLSID_TSMS));
    // Exactly what registering wrote is gone: the data folder is as empty as before.
    QCOMPARE(QDir(module.dataHome()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // A second unregister with no record left still returns S_OK.
    QCOMPARE(module.unregisterServer(), com::S_OK);
}

void TestRegistration::unknownClassIsRefused()
{
    RegisteredModule module;
    QVERIFY(module.registerBuilt());
    QVERIFY(module.loadThroughRecord());
    const QUuid other = QUuid::fromString(QStringLiteral("{9C4E2A17-5B7D-4F3A-8E61-2D9B0C7F4A35}"));
    // out starts non-null so the check below proves that a refusal sets it to nullptr.
    void* out = reinterpret_cast<void*>(0x1);
    QCOMPARE(module.getClassObject(&other, &com::IID_IClassFactory, &out), com::CLASS_E_CLASSNOTAVAILABLE);
    QCOMPARE(out, nullptr);
    // The class object itself offers only the class factory.
    QCOMPARE(module.getClassObject(&smsf::CLSID_TSMS, &com::IID_IDispatch, &out), com::E_NOINTERFACE);
    com::Ptr<com::IClassFactory> factory;
    QCOMPARE(module.getClassObject(&smsf::CLSID_TSMS, &com::IID_IClassFactory, factory.out()), com::S_OK);
    com::Ptr<com::IDispatch> object;
    // Passing an outer IUnknown asks for aggregation, which the factory refuses.
    QCOMPARE(factory->CreateInstance(reinterpret_cast<com::IUnknown*>(factory.get()), com::IID_IDispatch,
                                     object.out()),
             com::CLASS_E_NOAGGREGATION);
}

void TestRegistration::canUnloadOnlyWithoutObjectsOrLocks()
{
    RegisteredModule module;
    QVERIFY(module.registerBuilt());
    QVERIFY(module.loadThroughRecord());
    // Nothing has been created yet, so the module may be unloaded.
    QCOMPARE(module.canUnloadNow(), com::S_OK);
    {
        com::Ptr<com::IDispatch> object;
        QCOMPARE(module.create(smsf::IID_IKvDelCt, object), com::S_OK);
        QCOMPARE(module.canUnloadNow(), com::S_FALSE);
        com::Ptr<com::IPersistStreamInit> persist;
        QCOMPARE(object.query(com::IID_IPersistStreamInit, persist), com::S_OK);
        // After dispatch is released, persist still holds a reference to the same object, so
        // unloading is still refused.
        object.reset();
        // Another interface of the same object still holds it.
        QCOMPARE(module.canUnloadNow(), com::S_FALSE);
    }
    // The inner scope has ended and released persist, so no object is left.
    QCOMPARE(module.canUnloadNow(), com::S_OK);

    com::Ptr<com::IClassFactory> factory;
    QCOMPARE(module.getClassObject(&smsf::CLSID_TSMS, &com::IID_IClassFactory, factory.out()), com::S_OK);
    // A server lock counts like a live object until it is released by LockServer(false).
    QCOMPARE(factory->LockServer(true), com::S_OK);
    QCOMPARE(module.canUnloadNow(), com::S_FALSE);
    QCOMPARE(factory->LockServer(false), com::S_OK);
    QCOMPARE(module.canUnloadNow(), com::S_OK);
}

QTEST_GUILESS_MAIN(TestRegistration)
#include "tst_registration.moc"
