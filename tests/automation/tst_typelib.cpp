// The type description as the module carries it: library, types in order, every GUID, DISPID,
// help string, type, access and hidden flag, and the enumerations.
#include "automation/typelib.h"
#include "registeredmodule.h"

#include <QtTest>

// Each test reads the library loaded once in initTestCase, and library() and entries() dereference
// m_lib without checking it. They therefore rely on initTestCase passing, since QtTest skips the
// remaining functions when initTestCase fails.
class TestTypeLib : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void library();
    void entries_data();
    void entries();

private:
    RegisteredModule m_module;
    // Stays empty until TypeLibrary::fromResource returns a value. If it does not, QVERIFY2
    // reports the text that fromResource wrote into error.
    std::optional<TypeLibrary> m_lib;
};

void TestTypeLib::initTestCase()
{
    // The module must be registered and then loaded through its record before the type library is
    // read from the resource. Either step failing stops the whole test case.
    QVERIFY(m_module.registerBuilt());
    QVERIFY(m_module.loadThroughRecord());
    QString error;
    m_lib = TypeLibrary::fromResource(&error);
    QVERIFY2(m_lib, qPrintable(error));
}

void TestTypeLib::library()
{
    // Header fields of the library: name, library GUID, version 1.0, locale 0x0409 and help
    // string.
    QCOMPARE(m_lib->name, QStringLiteral("smsf"));
    QCOMPARE(m_lib->libraryId, QUuid::fromString(QStringLiteral("{9C4E2A11-5B7D-4F3A-8E61-2D9B0C7F4A35}")));
    QCOMPARE(m_lib->major, 1);
    QCOMPARE(m_lib->minor, 0);
    QCOMPARE(m_lib->locale, 0x0409);
    QCOMPARE(m_lib->helpString, QStringLiteral("SMS Library"));
    // Type names are collected in stored order, so a library holding the same types in another
    // order fails this comparison.
    QStringList order;
    for (const TypeLibrary::Type& t : m_lib->types)
        order << t.name;
    QCOMPARE(order, QStringList({"IKvDelCt", "IKvDelCtlEvents", "TSMS", "TxActiveFormBorderStyle",
                                 "TxPrintScale", "TxMouseButton"}));
    // Concatenates a type's properties, then events, then constants. An interface therefore yields
    // only property names, and an events interface only event names.
    const auto members = [](const TypeLibrary::Type* t) {
        QStringList names;
        for (const auto& p : t->properties)
            names << p.name;
        for (const auto& e : t->events)
            names << e.name;
        for (const auto& c : t->constants)
            names << c.name;
        return names;
    };
    // The expected list also fixes member order. Cursor (DISPID 14) is followed directly by
    // KvxStyle (DISPID 16), as in entries_data.
    QCOMPARE(members(m_lib->type(QStringLiteral("IKvDelCt"))),
             QStringList({"Visible", "AutoScroll", "AutoSize", "AxBorderStyle", "Caption", "Color", "Font",
                          "KeyPreview", "PixelsPerInch", "PrintScale", "Scaled", "Active", "DropTarget",
                          "HelpFile", "DoubleBuffered", "VisibleDockClientCount", "Enabled", "Cursor",
                          "KvxStyle"}));
    QCOMPARE(members(m_lib->type(QStringLiteral("IKvDelCtlEvents"))),
             QStringList({"OnActivate", "OnClick", "OnCreate", "OnDblClick", "OnDestroy", "OnDeactivate",
                          "OnKeyPress", "OnPaint", "OnRebind"}));
    // The property lookup is by DISPID, and the test expects no property with DISPID 15 on
    // IKvDelCt.
    QVERIFY(!m_lib->property(QStringLiteral("IKvDelCt"), 15));
    // DISPID 11 on the events interface is OnKeyPress. Its single parameter Key is checked here
    // for type short and by-reference passing, which entries() does not compare.
    const TypeLibrary::Event* key = m_lib->event(QStringLiteral("IKvDelCtlEvents"), 11);
    QVERIFY(key);
    QCOMPARE(key->parameters.size(), 1);
    QCOMPARE(key->parameters[0].name, QStringLiteral("Key"));
    QCOMPARE(key->parameters[0].type, QStringLiteral("short"));
    QVERIFY(key->parameters[0].byRef);
}

// One row per entry: the type, the member ("" for the type itself), then what the entry says:
// a GUID or a DISPID or a value, the help string, and for properties type, access and hidden.
void TestTypeLib::entries_data()
{
    // id holds a braced GUID for type rows, a decimal DISPID for properties and events, and the
    // numeric value for enum constants.
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("help");
    QTest::addColumn<QString>("detail");
    // detail defaults to empty. That matches events without parameters, because an empty join
    // gives "", and enum constants, whose detail entries() never reads.
    const auto row = [](const char* type, const char* member, const char* id, const char* help,
                        const char* detail = "") {
        // Row names are "type.member", e.g. "IKvDelCt.Visible"; a type row is named like "TSMS."
        // with nothing after the dot.
        QTest::addRow("%s.%s", type, member)
            << QString::fromUtf8(type) << QString::fromUtf8(member) << QString::fromUtf8(id)
            << QString::fromUtf8(help) << QString::fromUtf8(detail);
    };
    // For type rows, detail is compared with Type::kind as an exact string.
    row("IKvDelCt", "", "{9C4E2A12-5B7D-4F3A-8E61-2D9B0C7F4A35}", "Tarnwell", "dual interface");
    row("IKvDelCtlEvents", "", "{9C4E2A14-5B7D-4F3A-8E61-2D9B0C7F4A35}",
        "Events interface for KvDelCtl Control", "dispatch interface");
    row("TSMS", "", "{9C4E2A16-5B7D-4F3A-8E61-2D9B0C7F4A35}", "SMS Library", "coclass");
    row("TxActiveFormBorderStyle", "", "{9C4E2A18-5B7D-4F3A-8E61-2D9B0C7F4A35}", "", "enum");
    row("TxPrintScale", "", "{9C4E2A19-5B7D-4F3A-8E61-2D9B0C7F4A35}", "", "enum");
    row("TxMouseButton", "", "{9C4E2A1A-5B7D-4F3A-8E61-2D9B0C7F4A35}", "", "enum");

    // Property detail is the type, a space, the access list in the fixed order get,put,putref, and
    // " hidden" when hidden. entries() rebuilds it the same way, e.g. Font gives "IFontDisp
    // get,put,putref".
    row("IKvDelCt", "Visible", "1", "", "VARIANT_BOOL get,put hidden");
    row("IKvDelCt", "AutoScroll", "2", "", "VARIANT_BOOL get,put");
    row("IKvDelCt", "AutoSize", "3", "", "VARIANT_BOOL get,put");
    row("IKvDelCt", "AxBorderStyle", "4", "", "TxActiveFormBorderStyle get,put");
    row("IKvDelCt", "Caption", "-518", "", "BSTR get,put");
    row("IKvDelCt", "Color", "-501", "", "OLE_COLOR get,put");
    row("IKvDelCt", "Font", "-512", "", "IFontDisp get,put,putref");
    row("IKvDelCt", "KeyPreview", "5", "", "VARIANT_BOOL get,put");
    row("IKvDelCt", "PixelsPerInch", "6", "", "long get,put");
    row("IKvDelCt", "PrintScale", "7", "", "TxPrintScale get,put");
    row("IKvDelCt", "Scaled", "8", "", "VARIANT_BOOL get,put");
    row("IKvDelCt", "Active", "9", "", "VARIANT_BOOL get hidden");
    row("IKvDelCt", "DropTarget", "10", "", "VARIANT_BOOL get,put hidden");
    row("IKvDelCt", "HelpFile", "11", "", "BSTR get,put hidden");
    row("IKvDelCt", "DoubleBuffered", "12", "", "VARIANT_BOOL get,put hidden");
    row("IKvDelCt", "VisibleDockClientCount", "13", "", "long get hidden");
    row("IKvDelCt", "Enabled", "-514", "", "VARIANT_BOOL get,put hidden");
    row("IKvDelCt", "Cursor", "14", "", "short get,put");
    row("IKvDelCt", "KvxStyle", "16", "", "long get,put");

    // Event detail is the parameter names joined by commas, so only OnKeyPress carries "Key".
    row("IKvDelCtlEvents", "OnActivate", "1", "");
    row("IKvDelCtlEvents", "OnClick", "2", "");
    row("IKvDelCtlEvents", "OnCreate", "3", "");
    row("IKvDelCtlEvents", "OnDblClick", "5", "");
    row("IKvDelCtlEvents", "OnDestroy", "6", "");
    row("IKvDelCtlEvents", "OnDeactivate", "7", "");
    row("IKvDelCtlEvents", "OnKeyPress", "11", "", "Key");
    row("IKvDelCtlEvents", "OnPaint", "16", "");
    row("IKvDelCtlEvents", "OnRebind", "-550", "");

    // For constants, help is compared with the constant's own help string, which here equals its
    // name.
    row("TxActiveFormBorderStyle", "afbNone", "0", "afbNone");
    row("TxActiveFormBorderStyle", "afbSingle", "1", "afbSingle");
    row("TxActiveFormBorderStyle", "afbSunken", "2", "afbSunken");
    row("TxActiveFormBorderStyle", "afbRaised", "3", "afbRaised");
    row("TxPrintScale", "poNone", "0", "poNone");
    row("TxPrintScale", "poProportional", "1", "poProportional");
    row("TxPrintScale", "poPrintToFit", "2", "poPrintToFit");
    row("TxMouseButton", "mbLeft", "0", "mbLeft");
    row("TxMouseButton", "mbRight", "1", "mbRight");
    row("TxMouseButton", "mbMiddle", "2", "mbMiddle");
}

void TestTypeLib::entries()
{
    QFETCH(QString, type);
    QFETCH(QString, member);
    QFETCH(QString, id);
    QFETCH(QString, help);
    QFETCH(QString, detail);
    const TypeLibrary::Type* t = m_lib->type(type);
    QVERIFY(t);
    // An empty member selects the type row. Otherwise properties, then events, then constants are
    // searched, and the first name match decides which checks run.
    if (member.isEmpty()) {
        QCOMPARE(t->guid, QUuid::fromString(id));
        QCOMPARE(t->helpString, help);
        QCOMPARE(t->kind, detail);
        return;
    }
    for (const auto& p : t->properties) {
        if (p.name != member) continue;
        // DISPIDs are compared as decimal text, so a negative one like "-518" must equal
        // QString::number of the stored value.
        QCOMPARE(QString::number(p.dispId), id);
        QStringList access;
        if (p.canGet) access << QStringLiteral("get");
        if (p.canPut) access << QStringLiteral("put");
        if (p.canPutRef) access << QStringLiteral("putref");
        // For Visible, canGet, canPut and hidden give "VARIANT_BOOL get,put hidden". With no
        // access flag set, the text would end in a bare space after the type.
        const QString said = p.type + QLatin1Char(' ') + access.join(QLatin1Char(',')) +
                             (p.hidden ? QStringLiteral(" hidden") : QString());
        QCOMPARE(said, detail);
        return;
    }
    for (const auto& e : t->events) {
        if (e.name != member) continue;
        QCOMPARE(QString::number(e.dispId), id);
        QStringList params;
        for (const auto& p : e.parameters)
            params << p.name;
        QCOMPARE(params.join(QLatin1Char(',')), detail);
        return;
    }
    for (const auto& c : t->constants) {
        if (c.name != member) continue;
        QCOMPARE(QString::number(c.value), id);
        QCOMPARE(c.helpString, help);
        return;
    }
    // A member named in a row but found in none of the three lists fails that row.
    QFAIL("no such member");
}

QTEST_GUILESS_MAIN(TestTypeLib)
#include "tst_typelib.moc"
