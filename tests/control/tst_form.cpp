// The control right after creation, and its owner-drawn tabs.
#include "settings/inifile.h"
#include "modem/atdialogue.h"
#include "support/controlfixture.h"

#include <QImage>
#include <QPainter>
#include <QtTest>

class TestForm : public QObject
{
    Q_OBJECT
private slots:
    void creationDefaults_data();
    void creationDefaults();
    void statusAfterCreation();
    void tabCaptionOffsets();
    void unknownTabDrawsNoText();
    void modemPortComesFromTheEnvironment();
};

namespace {

// A port that only records: the modem on the other side never answers.
class RecordingPort final : public SerialPort
{
public:
    explicit RecordingPort(QList<QByteArray>* written) : m_written(written) {}
    bool OpenPort(const QString& name, int, int, int) override
    {
        return m_open = name == QLatin1String("FAKE");
    }
    QByteArray ReadPort() override { return {}; }
    void WritePort(const QByteArray& text) override { m_written->append(text); }
    void ClosePort() override { m_open = false; }

private:
    QList<QByteArray>* m_written;
    bool m_open = false;
};

} // namespace

void TestForm::creationDefaults_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::newRow("caption") << "Panel2"
                             << "    OPC - GSM Tarnwell";
    QTest::newRow("tm") << "tm"
                        << "100";
    QTest::newRow("port") << "_port"
                          << "8764";
    QTest::newRow("buf_trd") << "buf_trd"
                             << "30";
    QTest::newRow("gsm_time") << "gsm_time"
                              << "5";
    QTest::newRow("ff") << "ff"
                        << "- фильтр -";
    QTest::newRow("ind_wait") << "ind_wait"
                              << "OFF";
    QTest::newRow("csms") << "csms"
                          << "140";
    QTest::newRow("rss") << "rss"
                         << "0 dB";
    QTest::newRow("spin") << "spin"
                          << "correct...";
    QTest::newRow("ast") << "ast"
                         << "status...";
    QTest::newRow("g1") << "g1"
                        << " Тип модема:";
    QTest::newRow("z3") << "z3"
                        << "all messages";
    QTest::newRow("natc") << "natc"
                          << "AT_TEST:";
}

static QString textOf(QWidget* w)
{
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    if (auto* s = qobject_cast<QSpinBox*>(w)) return QString::number(s->value());
    if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
    return QStringLiteral("<%1>").arg(QString::fromLatin1(w->metaObject()->className()));
}

void TestForm::creationDefaults()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    ControlFixture f;
    TTSMS* form = f.create();
    auto* w = form->findChild<QWidget*>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(textOf(w), expected);
}

void TestForm::statusAfterCreation()
{
    ControlFixture f;
    TTSMS* form = f.create();
    QCOMPARE(form->sb0->text(), QStringLiteral("stop"));
    QCOMPARE(form->sb1->text(), QString());
    QCOMPARE(form->sb2->text(), QStringLiteral("not connected"));
    QCOMPARE(form->lv->list()->count(), 0);
    QCOMPARE(form->chann->list()->count(), 0);
    QCOMPARE(form->ind_sms->brushColor(), QColor(Qt::white));
    QVERIFY(!form->bcn->isChecked());
    QVERIFY(!form->en_tcp->isChecked());
    QVERIFY(!form->en_gsm->isChecked());
    QVERIFY(form->en_avar->isChecked());
    QVERIFY(!form->en_pics->isChecked());
    QVERIFY(form->mod1->isChecked());
    QVERIFY(!form->rg3->isEnabled());
    // A first start without a settings file shows the settings defaults, not the design text.
    QCOMPARE(form->gsm_port->currentText(), QStringLiteral("COM4"));
    QCOMPARE(form->pg->currentIndex(), 0);
    QCOMPARE(form->pg->tabPosition(), QTabWidget::South);
    QCOMPARE(form->context().hostFolder, f.hostFolder());
    QCOMPARE(form->settings().settingsFile()->path(), f.hostFolder() + QStringLiteral("host.ini"));
    QCOMPARE(form->lv->list()->columns().size(), 6);
    QCOMPARE(form->chann->list()->columns().size(), 8);
    QVERIFY(form->chann->list()->checkable());
    QCOMPARE(form->il.size(), 7);
}

// Where the first dark pixel of a drawn tab lies.
static QPoint textOrigin(TTSMS* form, int index, bool active)
{
    QImage image(120, 40, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        QPainter p(&image);
        p.setFont(form->font());
        form->pgDrawTab(p, index, QRect(10, 10, 80, 17), active);
    }
    int left = image.width(), top = image.height();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            if (c != qRgb(255, 255, 255) && c != qRgb(0, 0, 0)) {
                left = std::min(left, x);
                top = std::min(top, y);
            }
        }
    return {left, top};
}

void TestForm::tabCaptionOffsets()
{
    ControlFixture f;
    TTSMS* form = f.create();
    for (int i = 0; i < 3; ++i) {
        const QPoint a = textOrigin(form, i, true);
        const QPoint n = textOrigin(form, i, false);
        QCOMPARE(a - n, QPoint(2, 5));
    }
}

void TestForm::unknownTabDrawsNoText()
{
    ControlFixture f;
    TTSMS* form = f.create();
    QImage image(120, 40, QImage::Format_RGB32);
    image.fill(Qt::black);
    {
        QPainter p(&image);
        form->pgDrawTab(p, 3, QRect(10, 10, 80, 17), true);
    }
    QCOMPARE(image.pixel(12, 12), qRgb(255, 255, 255));
    QCOMPARE(textOrigin(form, 3, true), QPoint(120, 40));
}

// The control's modem talks to whatever port its container gives it.
void TestForm::modemPortComesFromTheEnvironment()
{
    QList<QByteArray> written;
    ControlFixture f;
    f.makePort = [&written] { return std::make_unique<RecordingPort>(&written); };
    TTSMS* form = f.create();
    form->gsm_port->setCurrentText(QStringLiteral("FAKE"));
    form->en_gsm->setChecked(true);
    form->en_gsmClick();
    QVERIFY(form->en_gsm->isChecked());
    QCOMPARE(form->modem().atQueue()->count(), 8);
    form->tr_comTimer();
    // ESC and CR first: a modem left waiting for an SMS body takes no command.
    QCOMPARE(written, QList<QByteArray>{"\x1b\r"});
}

QTEST_MAIN(TestForm)
#include "tst_form.moc"
