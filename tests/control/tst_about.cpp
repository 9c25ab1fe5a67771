// The about box through the dialogs seam: the message, the answers, and the description typed
// into separate text windows while the event loop goes on.
#include "support/controlfixture.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QtTest>

namespace {

// Records the text of every key press a window receives, in order.
class KeyRecorder final : public QObject
{
public:
    QString received;

protected:
    // Returns false so the window still receives each key. Return is recorded as "\n" rather than
    // its key text, so received can be compared directly with the description, which has no '\r'.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            received += key->key() == Qt::Key_Return ? QStringLiteral("\n") : key->text();
        }
        return false;
    }
};

// Upper bound for the QTRY waits on typing to finish. eventLoopRunsWhileTyping types at the
// default interval rather than zero.
constexpr int typingTimeoutMs = 30000;

} // namespace

// init builds a new fixture and form for every test function, and cleanup drops both, so scripted
// answers and open windows do not carry between tests.
class TestAbout : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void message();
    void descriptionText();
    void noWindowUnlessYes_data();
    void noWindowUnlessYes();
    void clickOnPicture();
    void typesEveryCharacter();
    void twoYesTwoWindows();
    void eventLoopRunsWhileTyping();
    void closedWindowStopsTyping();

private:
    std::unique_ptr<ControlFixture> m_fixture;
    TTSMS* m_form = nullptr;
};

void TestAbout::init()
{
    m_fixture = std::make_unique<ControlFixture>();
    m_form = m_fixture->create();
}

void TestAbout::cleanup()
{
    m_fixture.reset();
    m_form = nullptr;
}

void TestAbout::message()
{
    // messageAnswers scripts the reply to each message the dialogs seam shows. No is given here so
    // that no description window opens.
    m_fixture->dialogs()->messageAnswers = {Dialogs::No};
    m_form->imgClick();
    QCOMPARE(m_fixture->dialogs()->shown.size(), 1);
    const ScriptedDialogs::Shown& shown = m_fixture->dialogs()->shown.first();
    QCOMPARE(shown.caption, QStringLiteral("about..."));
    // The expected layout is 11 lines: the title first, empty lines at 1, 4 and 9, a dashed rule
    // at 7, and the closing question last.
    const QStringList lines = shown.text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 11);
    QCOMPARE(lines.first(), QStringLiteral("OPC - GSM Tarnwell"));
    for (int empty : {1, 4, 9})
        QVERIFY2(lines.at(empty).isEmpty(), qPrintable(QString::number(empty)));
    QVERIFY(lines.at(7).startsWith(QStringLiteral("-----")));
    QCOMPARE(lines.last(), QStringLiteral("Показать расширенное описание?"));
}

void TestAbout::descriptionText()
{
    const QString text = About::description();
    // Only a length range is checked, and a failure prints the actual size.
    QVERIFY2(text.size() > 900 && text.size() < 1200, qPrintable(QString::number(text.size())));
    QVERIFY(!text.contains(QLatin1Char('\r')));
    QVERIFY(text.count(QLatin1Char('\n')) >= 3);
}

void TestAbout::noWindowUnlessYes_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("No") << int(Dialogs::No);
    QTest::newRow("Cancel") << int(Dialogs::Cancel);
}

void TestAbout::noWindowUnlessYes()
{
    QFETCH(int, answer);
    // Taking the count first lets the test check that no new top-level widget appears, whatever
    // already exists.
    const int topLevels = QApplication::topLevelWidgets().size();
    m_fixture->dialogs()->messageAnswers = {Dialogs::Button(answer)};
    m_form->imgClick();
    QCOMPARE(m_fixture->dialogs()->shown.size(), 1);
    QVERIFY(m_form->about().windows().isEmpty());
    QCOMPARE(QApplication::topLevelWidgets().size(), topLevels);
}

void TestAbout::clickOnPicture()
{
    m_fixture->dialogs()->messageAnswers = {Dialogs::Cancel};
    // A real mouse click on the picture checks that the click reaches the handler, not just that
    // imgClick works.
    QTest::mouseClick(m_form->img, Qt::LeftButton);
    QCOMPARE(m_fixture->dialogs()->shown.size(), 1);
    QCOMPARE(m_fixture->dialogs()->shown.first().caption, QStringLiteral("about..."));
}

void TestAbout::typesEveryCharacter()
{
    // An interval of zero makes typing as fast as the event loop allows, but it stays
    // asynchronous, hence the QTRY wait below.
    m_form->about().typingInterval = std::chrono::milliseconds(0);
    m_fixture->dialogs()->messageAnswers = {Dialogs::Yes};
    m_form->imgClick();
    const QList<DescriptionWindow*> windows = m_form->about().windows();
    QCOMPARE(windows.size(), 1);
    DescriptionWindow* window = windows.first();
    QVERIFY(window->isWindow());
    QVERIFY(window->isVisible());
    QVERIFY(!window->isReadOnly());
    // The filter is installed after imgClick returns. received can only equal the whole text if no
    // key was delivered before this point.
    KeyRecorder keys;
    window->installEventFilter(&keys);

    const QString text = About::description();
    QTRY_VERIFY_WITH_TIMEOUT(!window->typing(), typingTimeoutMs);
    QCOMPARE(keys.received, text);
    QCOMPARE(window->toPlainText(), text);
    // Each newline starts a new block, so a text with 3 newlines gives 4 blocks.
    QCOMPARE(window->blockCount(), int(text.count(QLatin1Char('\n'))) + 1);
}

void TestAbout::twoYesTwoWindows()
{
    m_form->about().typingInterval = std::chrono::milliseconds(0);
    m_fixture->dialogs()->messageAnswers = {Dialogs::Yes, Dialogs::Yes};
    m_form->imgClick();
    m_form->imgClick();
    const QList<DescriptionWindow*> windows = m_form->about().windows();
    QCOMPARE(windows.size(), 2);
    // A second Yes opens a second window instead of reusing the first.
    QVERIFY(windows.at(0) != windows.at(1));
    QTRY_VERIFY_WITH_TIMEOUT(!windows.at(0)->typing() && !windows.at(1)->typing(), typingTimeoutMs);
    for (DescriptionWindow* w : windows)
        QCOMPARE(w->toPlainText(), About::description());
}

void TestAbout::eventLoopRunsWhileTyping()
{
    // The test needs the default interval to be nonzero so typing is still in progress when
    // imgClick returns.
    QCOMPARE(m_form->about().typingInterval, std::chrono::milliseconds(3));
    const qsizetype total = About::description().size();
    m_fixture->dialogs()->messageAnswers = {Dialogs::Yes};
    m_form->imgClick();
    // imgClick has returned before the text is in.
    DescriptionWindow* window = m_form->about().windows().value(0);
    QVERIFY(window);
    QVERIFY(window->typing());
    QVERIFY(window->typed() < total);

    QList<qsizetype> seen;
    // Samples typed() every 10 ms. It only fires because QTRY_VERIFY_WITH_TIMEOUT keeps the event
    // loop running while it waits.
    QTimer other;
    other.setInterval(10);
    QObject::connect(&other, &QTimer::timeout, &other, [&] { seen.append(window->typed()); });
    other.start();
    QTRY_VERIFY_WITH_TIMEOUT(!window->typing(), typingTimeoutMs);
    other.stop();
    // A sample strictly between 0 and the full length shows progress was observed mid-typing.
    QVERIFY(std::any_of(seen.begin(), seen.end(), [&](qsizetype n) { return n > 0 && n < total; }));
}

void TestAbout::closedWindowStopsTyping()
{
    m_fixture->dialogs()->messageAnswers = {Dialogs::Yes};
    m_form->imgClick();
    // QPointer goes null once the window is deleted. Closing must lead to deletion, possibly
    // deferred, hence the QTRY, and to removal from windows().
    QPointer<DescriptionWindow> window = m_form->about().windows().value(0);
    QVERIFY(window);
    window->close();
    QTRY_VERIFY(window.isNull());
    QVERIFY(m_form->about().windows().isEmpty());
}

QTEST_MAIN(TestAbout)
#include "tst_about.moc"
