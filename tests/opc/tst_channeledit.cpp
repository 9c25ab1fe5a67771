// Building and editing the channel list: drag rules, double clicks, in-place editing dialogs.
#include "opc/simserver.h"
#include "support/controlfixture.h"

#include <QFile>
#include <QtTest>
#include <qcustomplot.h>

namespace {

} // namespace

// Drives a TTSMS form built by ControlFixture. Dialogs are scripted: a test queues message or
// input answers, and the fixture records each dialog shown.
class TestChannelEdit : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void dragOverRules();
    void addAndRemoveKeepSeriesInStep();
    void doubleClickConfirmation_data();
    void doubleClickConfirmation();
    void hitTest();
    void limitAndNumberEditing_data();
    void limitAndNumberEditing();
    void templateEditing();
    void recordEditing_data();
    void recordEditing();
    void realClicksWorkWithCellSelection_data();
    void realClicksWorkWithCellSelection();

private:
    // Returns a point dx pixels right of the cell's left edge, centred vertically. The default of
    // 3 lands at the start of the cell's text.
    QPoint cellPoint(int row, int column, int dx = 3) const;
    // Selects the item in the item list and runs the double-click handler, the same path a user
    // takes to add a channel.
    void addChannel(int itemRow);

    // Names of the sounds the fixture recorded as played.
    QStringList played() const { return RecordingSound::names(m_f->played()); }

    std::unique_ptr<ControlFixture> m_f;
    TTSMS* m_form = nullptr;
};

// Each run starts with three constant items A, B and C. The size and splitter sizes are fixed so
// cell geometry is stable, and the wait for exposure matters because visualRect and mouse events
// need a laid-out, visible widget.
void TestChannelEdit::init()
{
    m_f = std::make_unique<ControlFixture>();
    m_form = m_f->create();
    QVERIFY(m_f->connectSimulation(
        QStringLiteral("A real r const value=0\nB real r const value=0\nC real r const value=0\n")));
    m_form->resize(900, 500);
    m_form->show();
    m_form->spl->setSizes({200, 200});
    QVERIFY(QTest::qWaitForWindowExposed(m_form));
}

void TestChannelEdit::cleanup()
{
    // Dropping the fixture gives each test function, and each data row, a new form.
    m_f.reset();
}

void TestChannelEdit::addChannel(int itemRow)
{
    m_form->lv->selectRow(itemRow);
    m_form->lvDblClick();
}

QPoint TestChannelEdit::cellPoint(int row, int column, int dx) const
{
    const QRect r = m_form->chann->visualRect(m_form->chann->list()->index(row, column));
    return QPoint(r.left() + dx, r.center().y());
}

void TestChannelEdit::dragOverRules()
{
    // The channel list takes drops only from the item list, and the item list only from the
    // channel list; a null source is refused.
    QVERIFY(m_form->channDragOver(m_form->lv));
    QVERIFY(!m_form->channDragOver(m_form->chann));
    QVERIFY(m_form->lvDragOver(m_form->chann));
    QVERIFY(!m_form->lvDragOver(m_form->lv));
    QVERIFY(!m_form->lvDragOver(nullptr));
}

void TestChannelEdit::addAndRemoveKeepSeriesInStep()
{
    // Items 0 and 1 are added by double click, item 2 by a drop, then item 1 again, giving rows A,
    // B, C, B with four series.
    addChannel(0);
    addChannel(1);
    m_form->lv->selectRow(2);
    m_form->channDragDrop(m_form->lv);
    addChannel(1); // the same item twice gives two rows
    ReportListModel* ch = m_form->chann->list();
    QCOMPARE(ch->count(), 4);
    QCOMPARE(m_form->ch->graphCount(), 4);
    // Defaults of a new row; the sub-list starts at the column after the caption.
    QCOMPARE(ch->row(0)->sub,
             QStringList({"0", "-", "-100", "100", "Отредактируй меня...", "-", "+380xxxxxxxxx"}));
    QVERIFY(!ch->row(0)->checked);

    // Removing a middle row keeps later rows and their series together.
    m_form->chann->selectRow(1);
    // Removing row 1 (B) leaves A, C, B. Row indexes are renumbered 0 to 2 and each series keeps
    // its row's name.
    m_form->lvDragDrop(m_form->chann);
    QCOMPARE(ch->count(), 3);
    QCOMPARE(m_form->ch->graphCount(), 3);
    const QStringList expected{"A", "C", "B"};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(ch->row(i)->caption, expected[i]);
        QCOMPARE(ch->row(i)->index, i);
        QCOMPARE(m_form->ch->graph(i)->name(), expected[i]);
    }
    QCOMPARE(ch->rowsWithCaption(QStringLiteral("C")), QList<int>{1});

    m_form->chann->clearSelection();
    m_form->RemoveChannel(); // nothing selected: nothing happens
    QCOMPARE(ch->count(), 3);
    m_form->lv->clearSelection();
    m_form->AddChannel();
    QCOMPARE(ch->count(), 3);
}

// Only Yes removes the row; No and Cancel both leave it in place.
void TestChannelEdit::doubleClickConfirmation_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("rowsLeft");
    QTest::newRow("yes") << int(Dialogs::Yes) << 0;
    QTest::newRow("no") << int(Dialogs::No) << 1;
    QTest::newRow("cancel") << int(Dialogs::Cancel) << 1;
}

void TestChannelEdit::doubleClickConfirmation()
{
    QFETCH(int, answer);
    QFETCH(int, rowsLeft);
    addChannel(0);
    m_form->chann->selectRow(0);
    // The answer is queued before the double click so the confirmation dialog takes it.
    m_f->dialogs()->messageAnswers << Dialogs::Button(answer);
    m_form->channDblClick();
    QCOMPARE(m_f->dialogs()->shown.size(), 1);
    QCOMPARE(m_f->dialogs()->shown[0].text, QStringLiteral("Удалить эту запись?"));
    QCOMPARE(m_f->dialogs()->shown[0].caption, QStringLiteral("Редактирование..."));
    QCOMPARE(m_form->chann->list()->count(), rowsLeft);
}

void TestChannelEdit::hitTest()
{
    addChannel(0);
    // Column 3 is MIN, whose text "-100" starts at the probed point.
    ChannelEditor::CellHit hit = m_form->HitTestCell(m_form->chann, cellPoint(0, 3).x(), cellPoint(0, 3).y());
    QCOMPARE(hit.index, 0);
    QCOMPARE(hit.column, 3);
    // Right of the short text "0" in the wide "Значение" cell.
    const QPoint right = cellPoint(0, 1, m_form->chann->header()->sectionSize(1) - 4);
    QVERIFY(!m_form->HitTestCell(m_form->chann, right.x(), right.y()).row);
    // Below the last row.
    QVERIFY(!m_form->HitTestCell(m_form->chann, cellPoint(0, 3).x(), 190).row);
    // A clear cell has no text to hit.
    m_form->chann->list()->setSubItem(0, 2, QString());
    QVERIFY(!m_form->HitTestCell(m_form->chann, cellPoint(0, 3).x(), cellPoint(0, 3).y()).row);
    QCOMPARE(m_form->HitTestCell(m_form->chann, cellPoint(0, 0).x(), cellPoint(0, 0).y()).column, 0);
}

// MIN (3), MAX (4) and the number (7) accept only digits, '-' and '+'. A comma, a blank, letters
// or an empty answer are refused.
void TestChannelEdit::limitAndNumberEditing_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("MIN digits") << 3 << "-50" << true;
    QTest::newRow("MAX sign only") << 4 << "-" << true;
    QTest::newRow("MAX fraction") << 4 << "12,5" << false;
    QTest::newRow("MIN blank inside") << 3 << "1 0" << false;
    QTest::newRow("number plus digits") << 7 << "+380501112233" << true;
    QTest::newRow("number letters") << 7 << "abc" << false;
    QTest::newRow("number empty") << 7 << "" << false;
}

void TestChannelEdit::limitAndNumberEditing()
{
    QFETCH(int, column);
    QFETCH(QString, answer);
    QFETCH(bool, accepted);
    addChannel(0);
    // sub is offset by one from the view column because column 0 is the caption.
    const QString before = m_form->chann->list()->row(0)->sub[column - 1];
    // Set beforehand so the last check can show that opening the editor clears it.
    m_form->alarms().AlarmSeen = true;
    m_f->dialogs()->inputAnswers << answer;
    const QPoint p = cellPoint(0, column);
    m_form->channMouseDown(Qt::RightButton, p); // any button edits
    const auto& shown = m_f->dialogs()->shown;
    QCOMPARE(shown[0].caption, QStringLiteral("Редактирование..."));
    QCOMPARE(shown[0].text, QStringLiteral("исходный параметр:"));
    QCOMPARE(shown[0].preset, before);
    QCOMPARE(m_form->chann->list()->row(0)->sub[column - 1], accepted ? answer : before);
    if (accepted) {
        QCOMPARE(shown.size(), 1);
    } else {
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown[1].text, QStringLiteral("Допустимы только символы: 0..9 / - / +"));
        QCOMPARE(shown[1].caption, QStringLiteral("Error"));
    }
    QVERIFY(!m_form->alarms().AlarmSeen);
}

void TestChannelEdit::templateEditing()
{
    addChannel(0);
    // 300 characters is more than the limit the prompt states, yet the text is stored in full.
    const QString text(300, QChar(u'ж'));
    m_f->dialogs()->inputAnswers << text;
    m_form->channMouseDown(Qt::LeftButton, cellPoint(0, 5));
    QCOMPARE(m_f->dialogs()->shown[0].text,
             QStringLiteral("Ограничение на длину SMS:\n* RUS - 70\n* LAT - 140\n\nисходный параметр:"));
    QCOMPARE(m_form->chann->list()->row(0)->sub[4], text);
    // Cancel keeps the text.
    m_form->channMouseDown(Qt::LeftButton, cellPoint(0, 5));
    QCOMPARE(m_form->chann->list()->row(0)->sub[4], text);
}

void TestChannelEdit::recordEditing_data()
{
    // "-" means the row has no record; prompt is the sound name expected to play before the path
    // dialog.
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("prompt");
    QTest::newRow("no record") << "-"
                               << "ncmd";
    QTest::newRow("a record") << "/tmp/msg.wav"
                              << "welc";
}

void TestChannelEdit::recordEditing()
{
    QFETCH(QString, record);
    QFETCH(QString, prompt);
    addChannel(0);
    // Sub-item 5 is the record column 6, and sub-item 6 the number column 7 that the prompt
    // quotes.
    m_form->chann->list()->setSubItem(0, 5, record);
    m_form->chann->list()->setSubItem(0, 6, QStringLiteral("+380671234567"));
    m_f->dialogs()->inputAnswers << QStringLiteral("/home/op/call.wav");
    const ChannelEditor::CellHit hit =
        m_form->HitTestCell(m_form->chann, cellPoint(0, 6).x(), cellPoint(0, 6).y());
    QCOMPARE(hit.column, 6);
    m_form->channMouseDown(Qt::LeftButton, cellPoint(0, 6));
    // One sound plays before the input dialog, and which one depends on whether a record was set.
    QCOMPARE(played().size(), 1);
    QCOMPARE(played()[0].toLower(), prompt);
    QCOMPARE(m_f->dialogs()->shown[0].text,
             QStringLiteral("Воспроизведение сообщения\nна номер GSM: +380671234567\n\nпуть к файлу:"));
    QCOMPARE(m_form->chann->list()->row(0)->sub[5], QStringLiteral("/home/op/call.wav"));
    // Clicks on the value and time cells edit nothing.
    m_form->channMouseDown(Qt::LeftButton, cellPoint(0, 1));
    m_form->channMouseDown(Qt::LeftButton, cellPoint(0, 0, 30));
    QCOMPARE(m_f->dialogs()->shown.size(), 1);
}

QTEST_MAIN(TestChannelEdit)
#include "tst_channeledit.moc"

void TestChannelEdit::realClicksWorkWithCellSelection_data()
{
    // Rows come either from real clicks with cell selection forced on, or from the demo
    // channels.ini, whose form selects items by itself.
    QTest::addColumn<bool>("demoFile");
    QTest::newRow("rows added by clicks") << false;
    QTest::newRow("demo channel file (cell selection)") << true;
}

// Removal, dragging back and adding follow the row the user clicked, whether the list selects
// rows or cells.
void TestChannelEdit::realClicksWorkWithCellSelection()
{
    QFETCH(bool, demoFile);
    ReportListModel* ch = m_form->chann->list();
    if (demoFile) {
        // The form is destroyed before channels.ini is replaced, so the form created next loads
        // the demo file, as the count of 3 shows.
        m_f->destroy();
        QFile::remove(m_f->hostFolder() + QStringLiteral("channels.ini"));
        QVERIFY(QFile::copy(QStringLiteral(GW_SOURCE_DIR "/assets/demo/channels.ini"),
                            m_f->hostFolder() + QStringLiteral("channels.ini")));
        m_form = m_f->create();
        m_form->resize(900, 500);
        m_form->show();
        m_form->spl->setSizes({200, 200});
        QVERIFY(QTest::qWaitForWindowExposed(m_form));
        ch = m_form->chann->list();
        QCOMPARE(m_form->chann->selectionBehavior(), QAbstractItemView::SelectItems);
        QCOMPARE(ch->count(), 3);
    } else {
        m_form->chann->setSelectionBehavior(QAbstractItemView::SelectItems);
        for (int item : {0, 1, 2}) {
            const QRect r = m_form->lv->visualRect(m_form->lv->list()->index(item, 0));
            QTest::mouseClick(m_form->lv->viewport(), Qt::LeftButton, {}, r.center());
            m_form->lvDblClick();
        }
        QCOMPARE(ch->count(), 3);
    }
    const QString second = ch->row(1)->caption;
    const QString third = ch->row(2)->caption;

    // A double click on the caption cell of the middle row, confirmed: that row goes.
    m_f->dialogs()->messageAnswers << Dialogs::Yes;
    // dx 40 puts the double click inside the caption text of the middle row.
    QTest::mouseDClick(m_form->chann->viewport(), Qt::LeftButton, {}, cellPoint(1, 0, 40));
    QCOMPARE(ch->count(), 2);
    QCOMPARE(ch->row(1)->caption, third);
    // In the demo file the two captions must differ; otherwise the check above would not prove
    // that the middle row was the one removed.
    QVERIFY(second != third || !demoFile);

    // A click on a MIN cell (answered with the preset), then a drop back on the item list.
    QTest::mouseClick(m_form->chann->viewport(), Qt::LeftButton, {}, cellPoint(0, 3));
    m_form->lvDragDrop(m_form->chann);
    QCOMPARE(ch->count(), 1);
    QCOMPARE(ch->row(0)->caption, third);
    QCOMPARE(m_form->ch->graphCount(), 1);
}
