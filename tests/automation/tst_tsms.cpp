// The TSMS control object through the class factory of the module found by its record: properties
// by name and by DISPID, the streamed style value, events to a sink, and destruction.
#include "automation/document.h"
#include "automation/typelib.h"
#include "registeredmodule.h"
#include "support/modemsim.h"

#include <QCheckBox>
#include <QFile>
#include <QKeyEvent>
#include <QTimer>
#include <QtTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// A container's event sink: records each event's DISPID; OnKeyPress may change the key.
class EventSink final : public com::IDispatch
{
public:
    // Passing false makes QueryInterface refuse the event interface, which is how a sink of the
    // wrong kind is built.
    explicit EventSink(bool supportsEvents = true) : m_supportsEvents(supportsEvents) {}
    // out is cleared first so that a refusal never leaves a stale pointer. Both accepted
    // interfaces return the same IDispatch pointer and each one takes a reference.
    com::HRESULT QueryInterface(const QUuid& iid, void** out) override
    {
        *out = nullptr;
        if (iid == com::IID_IUnknown || (m_supportsEvents && iid == smsf::DIID_IKvDelCtlEvents)) {
            *out = static_cast<com::IDispatch*>(this);
            AddRef();
            return com::S_OK;
        }
        return com::E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return ++refs; }
    // Only counts references and never deletes anything, because each sink lives on the test's
    // stack. Tests check that refs returns to 0 to prove the control released what it took.
    std::uint32_t Release() override { return --refs; }
    // Events arrive by DISPID, so name lookup is never needed.
    com::HRESULT GetIDsOfNames(const QString&, com::DispId*) override { return com::E_NOTIMPL; }
    com::HRESULT Invoke(com::DispId id, com::InvokeKind, QVariantList& args, QVariant*) override
    {
        events << id;
        // For DISPID 11, the key is recorded, and if an answer is set it is written back into the
        // argument as a short. The control then reads the changed key from there.
        if (id == 11 && !args.isEmpty()) {
            keysSeen << args[0].toInt();
            if (answerKey) args[0] = QVariant::fromValue<short>(*answerKey);
        }
        // onEvent runs after the event has been recorded, so a test can inspect the control at the
        // very moment of a given event.
        if (onEvent) onEvent(id);
        return com::S_OK;
    }

    std::uint32_t refs = 0;
    QList<com::DispId> events;
    QList<int> keysSeen;
    // When empty, the key is left exactly as the control passed it.
    std::optional<short> answerKey;
    std::function<void(com::DispId)> onEvent;

private:
    bool m_supportsEvents;
};

// The container's window: it records the keys the form goes on with (they reach it unhandled).
class ContainerWindow final : public QWidget
{
public:
    QStringList keys;

protected:
    // Records the text of every key that reaches the window. Keys the form handles itself never
    // arrive here.
    void keyPressEvent(QKeyEvent* event) override { keys << event->text(); }
};

// The control of one test: created, initialised with its files in a folder of its own, embedded.
struct Control
{
    explicit Control(RegisteredModule& module, const QByteArray& state = {})
    {
        // If creation fails, the constructor returns early and leaves initResult as E_FAIL and
        // form as null.
        if (com::failed(module.create(smsf::IID_IKvDelCt, dispatch))) return;
        com::Ptr<com::IOleObject> ole;
        dispatch.query(com::IID_IOleObject, ole);
        // The client site names "host" inside this Control's own folder, and the form reads its
        // settings relative to it. It is set before InitNew or Load because the settings are read
        // when the form is initialised.
        ole->SetClientSite({folder.filePath(QStringLiteral("host"))});
        dispatch.query(com::IID_IPersistStreamInit, persist);
        // An empty state means a new control; otherwise the state is loaded the way a container
        // restores its document.
        initResult = state.isEmpty() ? persist->InitNew() : persist->Load(state);
        form = ole->Embed(&window);
        window.resize(400, 300);
        window.show();
    }

    QVariant get(com::DispId id, com::HRESULT* hr = nullptr)
    {
        QVariantList none;
        QVariant result;
        const com::HRESULT r = dispatch->Invoke(id, com::InvokeKind::PropertyGet, none, &result);
        if (hr) *hr = r;
        return result;
    }
    com::HRESULT put(com::DispId id, const QVariant& value)
    {
        QVariantList args{value};
        return dispatch->Invoke(id, com::InvokeKind::PropertyPut, args, nullptr);
    }
    com::HRESULT advise(com::IUnknown* sink, std::uint32_t* cookie)
    {
        com::Ptr<com::IConnectionPointContainer> cpc;
        dispatch.query(com::IID_IConnectionPointContainer, cpc);
        // The connection point is kept in point so tests can Unadvise, or Advise a second sink,
        // later.
        com::HRESULT hr = cpc->FindConnectionPoint(smsf::DIID_IKvDelCtlEvents, point.receive());
        return com::failed(hr) ? hr : point->Advise(sink, cookie);
    }

    // Members are destroyed in reverse order, so the control's interfaces are released before the
    // window and the folder go.
    QTemporaryDir folder;
    ContainerWindow window;
    com::Ptr<com::IDispatch> dispatch;
    com::Ptr<com::IPersistStreamInit> persist;
    com::Ptr<com::IConnectionPoint> point;
    com::HRESULT initResult = com::E_FAIL;
    // The widget Embed placed into window; the tests drive input and painting on it.
    QWidget* form = nullptr;
};

// Builds the map form of the Font property. The same map is used both to put a font and to compare
// what comes back.
QVariantMap font(const QString& name, double size, bool bold, bool italic, bool underline, bool strike,
                 int charset)
{
    return {{"name", name},      {"size", size},           {"bold", bold},
            {"italic", italic},  {"underline", underline}, {"strikethrough", strike},
            {"charset", charset}};
}

// true when nobody holds the device (the control's exclusive open uses flock).
bool deviceFree(const QString& path)
{
    // O_NOCTTY stops the pty from becoming this process's controlling terminal. O_NONBLOCK keeps
    // open from waiting on the line.
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // A device that cannot be opened at all counts as not free.
    if (fd < 0) return false;
    // The exclusive non-blocking lock fails while the control holds its own lock. Closing the
    // descriptor right after releases any lock taken here.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

} // namespace

// initTestCase registers and loads the module once for all tests, and each test builds its own
// Control, with a fresh folder and window, from that module.
class TestTsms : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void roundTrip_data();
    void roundTrip();
    void refusedCalls_data();
    void refusedCalls();
    void getOnlyPropertiesRead();
    void everyDeclaredAccessIsCallable();
    void fontPutByReference();
    void visibleShowsAndHides();
    void styleSurvivesTheDocument();
    void keyPressCancelledOrReplaced_data();
    void keyPressCancelledOrReplaced();
    void formEventsReachTheSink();
    void withoutSinkNothingIsCalled();
    void sinkWithoutEventInterfaceIsRefused();
    void destructionShutsDownAndTellsOnce();

private:
    RegisteredModule m_module;
};

void TestTsms::initTestCase()
{
    QVERIFY(m_module.registerBuilt());
    QVERIFY(m_module.loadThroughRecord());
}

void TestTsms::roundTrip_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("dispId");
    QTest::addColumn<QVariant>("in");
    QTest::addColumn<QVariant>("out");
    const auto row = [](const char* tag, const char* name, int id, const QVariant& in, const QVariant& out) {
        QTest::newRow(tag) << QString::fromLatin1(name) << id << in << out;
    };
    // Boolean properties read back as the short -1 or 0. Any non-zero value put in, such as 7, 2
    // or 9, reads back as -1.
    const QVariant yes = QVariant::fromValue<short>(-1);
    const QVariant no = QVariant::fromValue<short>(0);
    row("AutoScroll 0", "AutoScroll", 2, 0, no);
    row("AutoScroll -1", "AutoScroll", 2, -1, yes);
    row("AutoSize 7", "AutoSize", 3, 7, yes);
    row("AutoSize bool", "AutoSize", 3, true, yes);
    row("AxBorderStyle", "AxBorderStyle", 4, 2, 2);
    row("Caption", "Caption", -518, QStringLiteral("Пульт 3"), QStringLiteral("Пульт 3"));
    // Caption passes through code page 1251, so characters outside it read back as '?'.
    row("Caption outside code page 1251", "Caption", -518, QStringLiteral("€ ✓"), QStringLiteral("€ ?"));
    row("Color", "Color", -501, 0x004080FFu, 0x004080FFu);
    row("Font", "Font", -512, font("DejaVu Sans", 10.5, true, false, true, true, 204),
        font("DejaVu Sans", 10.5, true, false, true, true, 204));
    row("KeyPreview 2", "KeyPreview", 5, 2, yes);
    row("PixelsPerInch", "PixelsPerInch", 6, 120, 120);
    row("PrintScale", "PrintScale", 7, 2, 2);
    row("Scaled 0", "Scaled", 8, 0, no);
    row("DropTarget -1", "DropTarget", 10, -1, yes);
    row("HelpFile", "HelpFile", 11, QStringLiteral("gateway.hlp"), QStringLiteral("gateway.hlp"));
    row("DoubleBuffered 0", "DoubleBuffered", 12, 0, no);
    row("Enabled 0", "Enabled", -514, 0, no);
    row("Enabled 9", "Enabled", -514, 9, yes);
    // Cursor accepts only certain numbers. The rejected ones appear in refusedCalls.
    row("Cursor hand", "Cursor", 14, -21, QVariant::fromValue<short>(-21));
    row("Cursor no", "Cursor", 14, -18, QVariant::fromValue<short>(-18));
    row("Cursor no drop", "Cursor", 14, -13, QVariant::fromValue<short>(-13));
    row("Cursor default", "Cursor", 14, 0, QVariant::fromValue<short>(0));
    row("KvxStyle", "KvxStyle", 16, 7, 7);
    // KvxStyle is stored as given, and negative values are kept too.
    row("KvxStyle negative", "KvxStyle", 16, -5, -5);
}

void TestTsms::roundTrip()
{
    QFETCH(QString, name);
    QFETCH(int, dispId);
    QFETCH(QVariant, in);
    QFETCH(QVariant, out);
    // Each row runs twice, once by DISPID and once through name lookup, which must give the same
    // DISPID. A new Control each time means the second pass does not see the value from the first.
    for (const bool byName : {false, true}) {
        Control c(m_module);
        QCOMPARE(c.initResult, com::S_OK);
        com::DispId id = dispId;
        if (byName) {
            id = 0;
            QCOMPARE(c.dispatch->GetIDsOfNames(name, &id), com::S_OK);
            QCOMPARE(id, dispId);
        }
        QCOMPARE(c.put(id, in), com::S_OK);
        com::HRESULT hr = com::E_FAIL;
        const QVariant got = c.get(id, &hr);
        QCOMPARE(hr, com::S_OK);
        QCOMPARE(got, out);
    }
}

void TestTsms::refusedCalls_data()
{
    QTest::addColumn<int>("dispId");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QVariant>("in");
    QTest::addColumn<int>("result");
    // The kind is stored as an int in the data column and turned back into InvokeKind when the
    // call is made.
    const int get = int(com::InvokeKind::PropertyGet);
    const int put = int(com::InvokeKind::PropertyPut);
    QTest::newRow("unused DISPID 15") << 15 << get << QVariant() << int(com::DISP_E_MEMBERNOTFOUND);
    QTest::newRow("unknown DISPID") << 4711 << put << QVariant(1) << int(com::DISP_E_MEMBERNOTFOUND);
    // A method call on the KvxStyle DISPID is reported as not found, because that member is only a
    // property.
    QTest::newRow("method call") << 16 << int(com::InvokeKind::Method) << QVariant()
                                 << int(com::DISP_E_MEMBERNOTFOUND);
    // Puts to read-only properties are denied rather than reported as not found.
    QTest::newRow("put Active") << 9 << put << QVariant(-1) << int(com::E_ACCESSDENIED);
    QTest::newRow("put VisibleDockClientCount") << 13 << put << QVariant(1) << int(com::E_ACCESSDENIED);
    QTest::newRow("Caption from a number") << -518 << put << QVariant(5) << int(com::DISP_E_TYPEMISMATCH);
    QTest::newRow("Visible from text")
        << 1 << put << QVariant(QStringLiteral("yes")) << int(com::DISP_E_TYPEMISMATCH);
    QTest::newRow("KvxStyle from text")
        << 16 << put << QVariant(QStringLiteral("7")) << int(com::DISP_E_TYPEMISMATCH);
    // 2^33 does not fit in 32 bits, so it is a type mismatch rather than a truncated value.
    QTest::newRow("KvxStyle beyond 32 bits")
        << 16 << put << QVariant(qint64(1) << 33) << int(com::DISP_E_TYPEMISMATCH);
    // 40000 is above the short range, while -5 and 7 fit but name no cursor and so are invalid
    // arguments.
    QTest::newRow("Cursor beyond short") << 14 << put << QVariant(40000) << int(com::DISP_E_TYPEMISMATCH);
    QTest::newRow("Cursor number of no shape") << 14 << put << QVariant(-5) << int(com::E_INVALIDARG);
    QTest::newRow("Cursor unknown number") << 14 << put << QVariant(7) << int(com::E_INVALIDARG);
    QTest::newRow("PixelsPerInch 0") << 6 << put << QVariant(0) << int(com::E_INVALIDARG);
    QTest::newRow("Font without name")
        << -512 << put << QVariant(font({}, 10, false, false, false, false, 1)) << int(com::E_INVALIDARG);
    QTest::newRow("Font size 0") << -512 << put
                                 << QVariant(font("DejaVu Sans", 0, false, false, false, false, 1))
                                 << int(com::E_INVALIDARG);
    QTest::newRow("Font from text") << -512 << put << QVariant(QStringLiteral("Arial"))
                                    << int(com::DISP_E_TYPEMISMATCH);
    QTest::newRow("AxBorderStyle 9") << 4 << put << QVariant(9) << int(com::E_INVALIDARG);
    QTest::newRow("Color system index") << -501 << put << QVariant(0x80000005u) << int(com::E_INVALIDARG);
}

void TestTsms::refusedCalls()
{
    QFETCH(int, dispId);
    QFETCH(int, kind);
    QFETCH(QVariant, in);
    QFETCH(int, result);
    Control c(m_module);
    QVariantList args;
    if (in.isValid()) args << in;
    QVariant out;
    QCOMPARE(c.dispatch->Invoke(dispId, com::InvokeKind(kind), args, &out), com::HRESULT(result));
    // Every refused call, including those to KvxStyle itself, must leave KvxStyle at its default
    // of 0.
    QCOMPARE(c.get(16), QVariant(0));
}

void TestTsms::getOnlyPropertiesRead()
{
    Control c(m_module);
    com::HRESULT hr = com::E_FAIL;
    QCOMPARE(c.get(13, &hr), QVariant(0));
    QCOMPARE(hr, com::S_OK);
    const QVariant active = c.get(9, &hr);
    QCOMPARE(hr, com::S_OK);
    // Either boolean is accepted, because the test does not control whether the window is active.
    QVERIFY(active == QVariant::fromValue<short>(-1) || active == QVariant::fromValue<short>(0));
    com::DispId id = 0;
    QCOMPARE(c.dispatch->GetIDsOfNames(QStringLiteral("NoSuchThing"), &id), com::DISP_E_UNKNOWNNAME);
}

void TestTsms::everyDeclaredAccessIsCallable()
{
    QString error;
    const std::optional<TypeLibrary> lib = TypeLibrary::fromResource(&error);
    QVERIFY2(lib, qPrintable(error));
    const TypeLibrary::Type* dual = lib->type(QStringLiteral("IKvDelCt"));
    QVERIFY(dual);
    Control c(m_module);
    // Goes through every property that the type library declares for IKvDelCt. A get must succeed.
    // Putting the value back must succeed exactly when the library allows put or putref, and
    // otherwise must fail with access denied or member not found.
    for (const TypeLibrary::Property& p : dual->properties) {
        com::HRESULT hr = com::E_FAIL;
        const QVariant value = c.get(p.dispId, &hr);
        QVERIFY2(hr == com::S_OK, qPrintable(p.name));
        QVariantList args{value};
        hr = c.dispatch->Invoke(p.dispId, com::InvokeKind::PropertyPut, args, nullptr);
        QVERIFY2(hr == (p.canPut ? com::S_OK : com::E_ACCESSDENIED), qPrintable(p.name));
        hr = c.dispatch->Invoke(p.dispId, com::InvokeKind::PropertyPutRef, args, nullptr);
        QVERIFY2(hr == (p.canPutRef ? com::S_OK : com::DISP_E_MEMBERNOTFOUND), qPrintable(p.name));
    }
}

void TestTsms::fontPutByReference()
{
    Control c(m_module);
    const QVariantMap big = font("DejaVu Sans", 14, false, true, false, false, 204);
    QVariantList args{big};
    // Putting the font by reference applies it to the form as well, which is why the point size is
    // checked on the widget.
    QCOMPARE(c.dispatch->Invoke(-512, com::InvokeKind::PropertyPutRef, args, nullptr), com::S_OK);
    QCOMPARE(c.get(-512), QVariant(big));
    QCOMPARE(c.form->font().pointSizeF(), 14.0);
    args = {QVariant(font({}, 10, false, false, false, false, 1))};
    // An invalid font passed by reference is refused and the previous font stays in place.
    QCOMPARE(c.dispatch->Invoke(-512, com::InvokeKind::PropertyPutRef, args, nullptr), com::E_INVALIDARG);
    QCOMPARE(c.get(-512), QVariant(big));
}

void TestTsms::visibleShowsAndHides()
{
    Control c(m_module);
    QVERIFY(c.form);
    // Any non-zero value shows the form, and Visible then reads back as -1.
    QCOMPARE(c.put(1, 5), com::S_OK);
    QVERIFY(c.form->isVisible());
    QCOMPARE(c.get(1), QVariant::fromValue<short>(-1));
    QCOMPARE(c.put(1, 0), com::S_OK);
    QVERIFY(!c.form->isVisible());
    QCOMPARE(c.get(1), QVariant::fromValue<short>(0));
}

void TestTsms::styleSurvivesTheDocument()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("host.doc"));
    {
        Control c(m_module);
        QCOMPARE(c.get(16), QVariant(0));
        QCOMPARE(c.put(16, 7), com::S_OK);
        ContainerDocument doc;
        // The document holds the class id together with the state that Save wrote.
        QCOMPARE(c.persist->GetClassID(&doc.classId), com::S_OK);
        QCOMPARE(c.persist->Save(&doc.state), com::S_OK);
        QString error;
        QVERIFY2(doc.save(path, &error), qPrintable(error));
    }
    QString error;
    const auto doc = ContainerDocument::load(path, &error);
    QVERIFY2(doc, qPrintable(error));
    QCOMPARE(doc->classId, smsf::CLSID_TSMS);
    Control reloaded(m_module, doc->state);
    QCOMPARE(reloaded.initResult, com::S_OK);
    QCOMPARE(reloaded.get(16), QVariant(7));
    // A control created without a state starts with KvxStyle 0, so the 7 above can only have come
    // from the document.
    Control fresh(m_module);
    QCOMPARE(fresh.get(16), QVariant(0));
    // A state without the style value is not this control's.
    Control broken(m_module, "{}");
    // Load refuses "{}" with E_FAIL, so Control records that result.
    QCOMPARE(broken.initResult, com::E_FAIL);
}

void TestTsms::keyPressCancelledOrReplaced_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("formGoesOnWith");
    QTest::newRow("unchanged") << int('A') << QStringList{"A"};
    QTest::newRow("cancelled") << 0 << QStringList{};
    QTest::newRow("replaced") << int('B') << QStringList{"B"};
    // Only the low 8 bits of the answer count, so 0x100|'C' gives "C". A byte above 127 is read in
    // the control's code page, and this one is expected as "Ж".
    QTest::newRow("low 8 bits") << (0x100 | 'C') << QStringList{"C"};
    QTest::newRow("cyrillic") << 0xC6 << QStringList{QStringLiteral("Ж")};
}

void TestTsms::keyPressCancelledOrReplaced()
{
    QFETCH(int, answer);
    QFETCH(QStringList, formGoesOnWith);
    Control c(m_module);
    EventSink sink;
    sink.answerKey = static_cast<short>(answer);
    std::uint32_t cookie = 0;
    QCOMPARE(c.advise(&sink, &cookie), com::S_OK);
    QTest::keyClick(c.form, 'A');
    // The sink always sees the key that was typed. The window then receives whatever the sink
    // answered, or nothing when the answer was 0.
    QCOMPARE(sink.keysSeen, QList<int>{'A'});
    QCOMPARE(c.window.keys, formGoesOnWith);
    // sink is destroyed before c, so it is disconnected while both still exist.
    QCOMPARE(c.point->Unadvise(cookie), com::S_OK);
}

void TestTsms::formEventsReachTheSink()
{
    Control c(m_module);
    EventSink sink;
    std::uint32_t cookie = 0;
    QCOMPARE(c.advise(&sink, &cookie), com::S_OK);
    // A successful Advise leaves the control holding a reference to the sink.
    QVERIFY(sink.refs > 0);
    QTest::mouseClick(c.form, Qt::LeftButton, {}, QPoint(2, 2));
    QCOMPARE(sink.events, QList<com::DispId>{2});
    sink.events.clear();
    QTest::mouseDClick(c.form, Qt::LeftButton, {}, QPoint(2, 2));
    QVERIFY(sink.events.contains(5));
    sink.events.clear();
    // Waiting until the window is exposed makes repaint actually paint, and that is what raises
    // event 16.
    QVERIFY(QTest::qWaitForWindowExposed(&c.window));
    c.form->repaint();
    QVERIFY(sink.events.contains(16));
    sink.events.clear();
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(&c.window, &activate);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(&c.window, &deactivate);
    // Activation and deactivation of the container window raise events 1 and 7, in that order.
    QCOMPARE(sink.events, (QList<com::DispId>{1, 7}));
    // Declared only: never raised.
    QVERIFY(!sink.events.contains(3) && !sink.events.contains(-550));
    // One sink at a time.
    EventSink second;
    std::uint32_t secondCookie = 0;
    // The point accepts one sink at a time, so a second Advise is refused while the first is still
    // connected.
    QCOMPARE(c.point->Advise(&second, &secondCookie), com::CONNECT_E_ADVISELIMIT);
    QCOMPARE(c.point->Unadvise(cookie), com::S_OK);
    // Unadvise releases every reference the control took, and a repeated Unadvise with the same
    // cookie finds no connection.
    QCOMPARE(sink.refs, 0u);
    QCOMPARE(c.point->Unadvise(cookie), com::CONNECT_E_NOCONNECTION);
}

void TestTsms::withoutSinkNothingIsCalled()
{
    Control c(m_module);
    EventSink sink;
    std::uint32_t cookie = 0;
    QCOMPARE(c.advise(&sink, &cookie), com::S_OK);
    QCOMPARE(c.point->Unadvise(cookie), com::S_OK);
    QTest::mouseClick(c.form, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseDClick(c.form, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::keyClick(c.form, 'A');
    // Once the sink is disconnected, clicks, double clicks and keys reach it no more.
    QVERIFY(sink.events.isEmpty());
    // The key goes on as typed.
    QCOMPARE(c.window.keys, QStringList{"A"});
}

void TestTsms::sinkWithoutEventInterfaceIsRefused()
{
    Control c(m_module);
    EventSink plain(false);
    std::uint32_t cookie = 0;
    // The connection point checks the sink for the event interface. It refuses a sink without it
    // and keeps no reference to it.
    QCOMPARE(c.advise(&plain, &cookie), com::CONNECT_E_CANNOTCONNECT);
    QCOMPARE(plain.refs, 0u);
    QTest::mouseClick(c.form, Qt::LeftButton, {}, QPoint(2, 2));
    QVERIFY(plain.events.isEmpty());
    com::Ptr<com::IConnectionPointContainer> cpc;
    QCOMPARE(c.dispatch.query(com::IID_IConnectionPointContainer, cpc), com::S_OK);
    com::Ptr<com::IConnectionPoint> other;
    // The control offers no connection point for plain IDispatch.
    QCOMPARE(cpc->FindConnectionPoint(com::IID_IDispatch, other.receive()), com::CONNECT_E_NOCONNECTION);
}

// The modem on a pty and the simulation server connected: releasing the control closes the port,
// disconnects OPC and saves the settings before OnDestroy reaches the sink, once.
void TestTsms::destructionShutsDownAndTellsOnce()
{
    ModemSim sim;
    QVERIFY(sim.open());
    // The form reads these settings when it is initialised.
    QTemporaryDir folder;
    {
        QFile ini(folder.filePath(QStringLiteral("host.ini")));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // Enables the server and GSM in the settings, with the GSM port set to the pty's slave
        // side.
        ini.write("[SERVER]\nlast=Simulator.OPC.1\nen=1\n[GSM]\nen=1\nport=" + sim.slavePath().toUtf8() +
                  "\n");
    }
    com::Ptr<com::IDispatch> dispatch;
    QCOMPARE(m_module.create(smsf::IID_IKvDelCt, dispatch), com::S_OK);
    com::Ptr<com::IOleObject> ole;
    QCOMPARE(dispatch.query(com::IID_IOleObject, ole), com::S_OK);
    QCOMPARE(ole->SetClientSite({folder.filePath(QStringLiteral("host"))}), com::S_OK);
    com::Ptr<com::IPersistStreamInit> persist;
    QCOMPARE(dispatch.query(com::IID_IPersistStreamInit, persist), com::S_OK);
    QCOMPARE(persist->InitNew(), com::S_OK);
    QWidget window;
    QWidget* form = ole->Embed(&window);
    QVERIFY(form);
    window.show();

    // The first transmission shows that the form has opened the port. From then on the port is
    // locked and deviceFree reports it busy.
    QTRY_VERIFY_WITH_TIMEOUT(sim.transmissions().contains("AT+CMGF=1\r\n"), 20000);
    QVERIFY(!deviceFree(sim.slavePath()));
    QObject* opc = form->findChild<QObject*>(QStringLiteral("sopc"));
    QVERIFY(opc);
    auto* bcn = form->findChild<QCheckBox*>(QStringLiteral("bcn"));
    // Waits until the bcn check box is checked before the control is released.
    QTRY_VERIFY(bcn && bcn->isChecked());
    EventSink sink;
    bool portFreeAtDestroy = false;
    bool settingsSavedAtDestroy = false;
    bool timerStoppedAtDestroy = false;
    sink.onEvent = [&](com::DispId id) {
        // Only event 6, which is counted once at the end, captures state: whether the port is
        // free, whether the settings file now holds an [AVAR] section, and whether the GSM timer
        // has stopped.
        if (id != 6) return;
        portFreeAtDestroy = deviceFree(sim.slavePath());
        QFile ini(folder.filePath(QStringLiteral("host.ini")));
        settingsSavedAtDestroy = ini.open(QIODevice::ReadOnly) && ini.readAll().contains("[AVAR]");
        auto* tmr = form->findChild<QTimer*>(QStringLiteral("tmr_gsm"));
        timerStoppedAtDestroy = tmr && !tmr->isActive();
    };
    com::Ptr<com::IConnectionPointContainer> cpc;
    QCOMPARE(dispatch.query(com::IID_IConnectionPointContainer, cpc), com::S_OK);
    com::Ptr<com::IConnectionPoint> point;
    QCOMPARE(cpc->FindConnectionPoint(smsf::DIID_IKvDelCtlEvents, point.receive()), com::S_OK);
    std::uint32_t cookie = 0;
    QCOMPARE(point->Advise(&sink, &cookie), com::S_OK);
    // The server object's class lives in the module: its signal is found by name.
    QSignalSpy spy(opc, SIGNAL(disconnected()));

    sink.events.clear();
    ole.reset();
    persist.reset();
    cpc.reset();
    point.reset();
    // Other interfaces have been released, but dispatch still holds the object, so the module
    // cannot unload yet.
    QCOMPARE(m_module.canUnloadNow(), com::S_FALSE);
    // Releasing the last interface destroys the control. The checks below show it freed the port,
    // saved the settings and stopped the timer before raising event 6 once, disconnected the
    // server once, released the sink and removed its form from the window.
    dispatch.reset();

    QCOMPARE(m_module.canUnloadNow(), com::S_OK);
    QCOMPARE(sink.events.count(6), 1);
    QVERIFY(portFreeAtDestroy);
    QVERIFY(settingsSavedAtDestroy);
    QVERIFY(timerStoppedAtDestroy);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(sink.refs, 0u);
    QVERIFY(window.findChildren<QWidget*>().isEmpty());
}

// A full QApplication is needed here, because the control creates widgets.
QTEST_MAIN(TestTsms)
#include "tst_tsms.moc"
