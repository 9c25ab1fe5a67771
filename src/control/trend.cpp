// The trend chart's series, window rules, interaction and exports.
#include "control/trend.h"

#include "alarm/alarmpicture.h"
#include "alarm/jpegwriter.h"
#include "alarm/scrncap.h"
#include "common/atomicfile.h"
#include "common/durablefolder.h"
#include "trend/trendcsv.h"
#include "trend/trendicons.h"
#include "ui/reportview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLabel>
#include <QPainter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QSpinBox>

#include <qcustomplot.h>

#include <algorithm>

namespace {

// Raises a TrendError carrying the text in the local 8-bit encoding; the exports and
// UpdateCursorTexts report their failures through it.
[[noreturn]] void fail(const QString& text)
{
    throw TrendError(text.toLocal8Bit().toStdString());
}

// Writes text with its top left corner at (x, y); a solid brush fills the text's background.
void textOut(QPainter& canvas, int x, int y, const QString& text)
{
    // Empty text draws nothing, not even its background box, so an empty mark text leaves no trace
    // on the chart.
    if (text.isEmpty()) return;
    const QFontMetrics fm = canvas.fontMetrics();
    // Only a solid brush paints the background: chAfterDraw sets no brush for the cursor and
    // text-mark texts and a white one for the point-mark texts.
    if (canvas.brush().style() == Qt::SolidPattern)
        canvas.fillRect(QRect(x, y, fm.horizontalAdvance(text), fm.height()), canvas.brush());
    // drawText takes the baseline, so the ascent is added to put the text's top at y.
    canvas.drawText(x, y + fm.ascent(), text);
}

void showPrintPreview(QCustomPlot* chart)
{
    QPrintPreviewDialog dialog(chart);
    dialog.setWindowTitle(QStringLiteral("Печать тренда"));
    QObject::connect(&dialog, &QPrintPreviewDialog::paintRequested, chart, [chart](QPrinter* printer) {
        QCPPainter painter(printer);
        const QRectF page = printer->pageLayout().paintRectPixels(printer->resolution());
        // Fits the whole chart on the page and keeps its proportions: a 2000×1000 px page and a
        // 1000×800 px chart give min(2, 1.25) = 1.25. The max(1, …) keeps a chart of zero size
        // from dividing by zero.
        const double scale = std::min(page.width() / std::max(1, chart->width()),
                                      page.height() / std::max(1, chart->height()));
        painter.setMode(QCPPainter::pmVectorized);
        painter.setMode(QCPPainter::pmNoCaching);
        painter.scale(scale, scale);
        // The chart draws itself at its widget size, and the painter's scale enlarges that to the
        // page.
        chart->toPainter(&painter, chart->width(), chart->height());
    });
    dialog.exec();
}

} // namespace

Trend::Trend(ControlContext& context, const TrendWidgets& w)
    : m_context(context), m_w(w), m_chart(std::make_unique<TrendChart>(w.ch))
{
    // Runs after each chart draw, so the cross-hair and the marks sit on top of the series.
    m_chart->afterDraw = [this](QPainter& canvas) { chAfterDraw(canvas); };
    if (w.tm) {
        // The redraw interval follows the tm box: it takes the box's value now and again on every
        // change.
        m_chart->setRedrawInterval(std::chrono::milliseconds(w.tm->value()));
        QObject::connect(w.tm, &QSpinBox::valueChanged, m_chart.get(),
                         [this](int ms) { m_chart->setRedrawInterval(std::chrono::milliseconds(ms)); });
    }
    // The image buttons keep their mouse to themselves: a click on one is no press on the chart.
    for (QLabel* image : {w.trd_sav, w.trd_prn, w.trd_left, w.trd_right, w.trd_up, w.trd_down, w.trd_osc})
        if (image) image->setAttribute(Qt::WA_NoMousePropagation);
    // The default seams: the real print preview, a save dialog that opens in the host folder, and
    // a screen capture.
    printPreview = showPrintPreview;
    askCsvPath = [this] {
        return QFileDialog::getSaveFileName(m_w.ch, QStringLiteral("Экспорт CSV"), m_context.hostFolder,
                                            QStringLiteral("CSV (*.csv)"));
    };
    captureChart = [this] {
        // The capture rectangle is in global screen coordinates, as the screen copy needs.
        const QRect onScreen(m_w.ch->mapToGlobal(QPoint(0, 0)), m_w.ch->size());
        // A hidden chart is not copied from the screen; the null picture sends it to the grab
        // below.
        QImage picture = m_w.ch->isVisible() ? CaptureChart(onScreen) : QImage();
        // Without a screen to copy from, the chart draws itself; hidden, it has put its redraws off.
        if (picture.isNull()) {
            // A hidden chart has put its redraws off, so it is repainted first and the grab shows
            // the latest points.
            if (!m_w.ch->isVisible()) m_chart->repaint();
            picture = m_w.ch->grab().toImage();
        }
        return picture;
    };
}

Trend::~Trend() = default;

// ---------------------------------------------------------------------------------------------
// Series, filters and the time window

void Trend::setUpTimeAxis()
{
    TrendChart& c = *m_chart;
    c.setLabelIncrement(TrendChart::BottomAxis, trend::OneSecond);
    c.setDateTimeFormat(TrendChart::BottomAxis, QStringLiteral("hh:nn:ss,zzz"));
    c.setExactDateTime(TrendChart::BottomAxis, true);
    c.setAutomatic(TrendChart::BottomAxis, true);
}

void Trend::SetUpTrend()
{
    // Every series is removed and one is added per channel row in list order, so series i is row
    // i, as exportCsv and PlotChannelValue expect.
    clear();
    for (int i = 0; i < m_w.chann->list()->count(); ++i) {
        m_chart->addSeries(m_w.chann->list()->row(i)->caption);
        // The bottom axis is switched to date-time only inside the loop, so an empty channel list
        // leaves it as it was.
        m_chart->setDateTime(TrendChart::BottomAxis, true);
    }
    m_chart->setAutomatic(TrendChart::LeftAxis, true);
    setUpTimeAxis();
    ShiftTimeAxes(+5);
    ShiftTimeAxes(-5);
}

void Trend::AddChannelSeries(const QString& caption)
{
    m_chart->addSeries(caption);
    m_chart->setAutomatic(TrendChart::LeftAxis, true);
    m_chart->setDateTime(TrendChart::BottomAxis, true);
    setUpTimeAxis();
}

void Trend::RemoveChannelSeries(int index)
{
    try {
        m_chart->removeSeries(index);
    } catch (...) {
        // The row goes all the same.
    }
}

void Trend::PlotChannelValue(int row, const QDateTime& time, qint32 value)
{
    const double t = trend::toDateTime(time);
    try {
        // The no-filter entry plots the raw value; any other entry filters the new value against
        // the last plotted point, which is itself filtered, so each filtered point builds on the
        // one before.
        if (m_w.ff->currentText() == trend::noFilterText()) {
            m_chart->addPoint(row, t, value);
        } else {
            const int n = m_chart->pointCount(row);
            // The first point has nothing to be filtered with: it is the value itself.
            const double y =
                n == 0 ? double(value)
                       : TrendFilter(filterChoice(), m_w.kff->value(), value, m_chart->pointY(row, n - 1));
            m_chart->addPoint(row, t, y);
        }
    } catch (...) {
    }
    // buf_trd's seconds become days for the time axis: 3600 s gives 3600/24/60/60 ≈ 0.0417.
    const double window = m_w.buf_trd->value() / 24.0 / 60 / 60;
    AxisLimits& axis = m_chart->axis(TrendChart::BottomAxis);
    try {
        // oscMode chooses the oscilloscope rule over the sliding one. On a failure a redraw is
        // still requested before the exception goes on, so the points already added are shown.
        moveTimeWindow(axis, oscMode, t, window);
    } catch (...) {
        m_chart->requestRedraw();
        throw;
    }
    showCornerTexts(axis);
    m_chart->requestRedraw();
}

void Trend::showCornerTexts(const AxisLimits& axis)
{
    // Most values of one data change share their time stamp and leave the window where it is.
    if (axis.minimum() == m_cornerMin && axis.maximum() == m_cornerMax) return;
    m_cornerMin = axis.minimum();
    m_cornerMax = axis.maximum();
    const QString left = trend::formatDateTime(u"dd/mm/yy hh:nn:ss:zzz", m_cornerMin);
    const QString right = trend::formatDateTime(u"dd/mm/yy hh:nn:ss:zzz", m_cornerMax);
    // The labels change only when the formatted text changes. placeCornerLabels then resizes them
    // and sets ch2 against the right edge again.
    if (left != m_w.ch1->text() || right != m_w.ch2->text()) {
        m_w.ch1->setText(left);
        m_w.ch2->setText(right);
        placeCornerLabels();
    }
}

void Trend::ShiftTimeAxes(double percent)
{
    // Top and bottom axes move by the same percent so they stay aligned; ShiftValueAxes does the
    // same for left and right.
    ShiftAxis(m_chart->axis(TrendChart::TopAxis), percent);
    ShiftAxis(m_chart->axis(TrendChart::BottomAxis), percent);
    m_chart->requestRedraw();
}

void Trend::ShiftValueAxes(double percent)
{
    ShiftAxis(m_chart->axis(TrendChart::LeftAxis), percent);
    ShiftAxis(m_chart->axis(TrendChart::RightAxis), percent);
    m_chart->requestRedraw();
}

void Trend::kffChange()
{
    // The rule gives the step for the chosen filter and may correct the coefficient. The value is
    // written back only when the rule changed it.
    const KffSetting s = kffRule(filterChoice(), m_w.kff->value());
    m_w.kff->setSingleStep(s.increment);
    if (s.value != m_w.kff->value()) m_w.kff->setValue(s.value);
}

int Trend::filterChoice() const
{
    // The entry texts are gathered so that filterIndex can find the current text among them; a
    // text that is not in the list gives -1.
    QStringList items;
    for (int i = 0; i < m_w.ff->count(); ++i)
        items.append(m_w.ff->itemText(i));
    return trend::filterIndex(m_w.ff->currentText(), items);
}

void Trend::setSeriesTitle(int series, const QString& title)
{
    // A series index outside the chart's series is ignored.
    if (series >= 0 && series < m_chart->seriesCount()) m_chart->setTitle(series, title);
}

void Trend::clear()
{
    m_chart->clearSeries();
}

void Trend::placeCornerLabels()
{
    for (QLabel* l : {m_w.ch1, m_w.ch2})
        l->adjustSize();
    // Both labels sit 3 px from the top and 8 px from their edge. ch2 is placed after adjustSize,
    // so its right edge stays 8 px from the chart's right edge whatever its text.
    m_w.ch1->move(8, 3);
    m_w.ch2->move(m_w.ch->width() - m_w.ch2->width() - 8, 3);
}

// ---------------------------------------------------------------------------------------------
// Interaction

void Trend::chMouseMove(int x, int y)
{
    // The new position is kept for chAfterDraw, and the chart drops its cursor state and repaints
    // before the texts are made.
    m_cursor = QPoint(x, y);
    m_chart->forgetCursor();
    m_chart->repaint();
    // Every series writes the same two cursor texts, so the texts shown come from the last series
    // whose texts could be made.
    for (int i = 0; i < m_chart->seriesCount(); ++i) {
        try {
            UpdateCursorTexts(i);
        } catch (...) {
            // The previous texts stay.
        }
    }
}

void Trend::UpdateCursorTexts(int series)
{
    // The raising form of cursorTextsUpdated, for callers that treat a failure as an error.
    if (!cursorTextsUpdated(series)) fail(QStringLiteral("'' is not a valid time"));
}

bool Trend::cursorTextsUpdated(int series)
{
    const QPointF at = m_chart->cursorValues(series);
    CursorTextsFrom from{at, m_chart->labelRevision()};
    // The same cursor values under the same label revision give the result from last time without
    // formatting again; a failed result is remembered too, so it fails again at once.
    if (m_cursorTextsFrom && m_cursorTextsFrom->at.x() == at.x() && m_cursorTextsFrom->at.y() == at.y() &&
        m_cursorTextsFrom->labels == from.labels)
        return !m_cursorTextsFrom->failed;
    // An empty bottom-axis label for the time counts as a failure; the texts from before stay.
    from.failed = m_chart->labelText(TrendChart::BottomAxis, at.x()).isEmpty();
    m_cursorTextsFrom = from;
    if (from.failed) return false;
    cursorTimeText = trend::formatDateTime(u"hh:nn:ss:zzz", at.x());
    cursorValueText = m_chart->labelText(TrendChart::LeftAxis, at.y());
    return true;
}

void Trend::chAfterDraw(QPainter& canvas)
{
    QFont font = m_w.ch->font();
    font.setPointSize(8);
    canvas.setFont(font);
    canvas.setPen(QColor(128, 128, 128));
    canvas.setBrush(Qt::NoBrush);
    const int h = canvas.fontMetrics().height();
    const int x = m_cursor.x();
    const int y = m_cursor.y();
    // QPoint starts at (0, 0), so no cross-hair is drawn before the first mouse move. The vertical
    // line leaves a 35 px gap above and below the cursor for the texts.
    if (x > 1) {
        canvas.drawLine(x, 0, x, y - 35);
        canvas.drawLine(x, y + 35, x, m_w.ch->viewport().height());
        // The time text goes one line (h + 2 px) above the cursor row and the value text starts at
        // the cursor row.
        textOut(canvas, x + 3, y - h - 2, cursorTimeText);
        textOut(canvas, x + 3, y, cursorValueText);
    }
    // The text marks come before the point-mark loop changes the brush, so they are drawn without
    // a background.
    for (const TextMark& m : m_textMarks)
        textOut(canvas, m.x, m.y, m.text);
    // Each point mark is a 6×6 box centred on its spot, with a leader line up and to the right to
    // 15 px above it. Its value text sits 33 px above the spot and its time text 53 px above, both
    // on white.
    for (const PointMark& m : m_pointMarks) {
        canvas.setBrush(Qt::black);
        canvas.setPen(Qt::blue);
        canvas.drawRect(m.x - 3, m.y - 3, 6, 6);
        canvas.drawLine(m.x, m.y, m.x + 5, m.y - 15);
        canvas.drawLine(m.x + 5, m.y - 15, m.x + 30, m.y - 15);
        canvas.setBrush(Qt::white);
        textOut(canvas, m.x + 5, m.y - 33, m.valueText);
        textOut(canvas, m.x + 5, m.y - 53, m.timeText);
    }
}

void Trend::chMouseDown()
{
    // With rg1 checked, a click adds a text mark with the current mark text at the cursor; with it
    // unchecked, a click clears every text mark.
    if (m_w.rg1->isChecked())
        m_textMarks.append({m_markText, m_cursor.x(), m_cursor.y()});
    else
        m_textMarks.clear();
    m_chart->repaint();
}

void Trend::chClickSeries(int series, int pointIndex)
{
    const double x = m_chart->pointX(series, pointIndex);
    const double y = m_chart->pointY(series, pointIndex);
    // With no mode box checked, a click on a point shows its date, time and value. The value has
    // 15 significant digits and the lines are separated by character 13.
    if (!m_w.rg1->isChecked() && !m_w.rg2->isChecked() && !m_w.rg3->isChecked()) {
        const QString text = QStringLiteral("Дата: ") + trend::formatDateTime(u"dd.mm.yyyy", x) + QChar(13) +
                             QStringLiteral("Время: ") + trend::formatDateTime(u"hh:nn:ss:zzz", x) +
                             QChar(13) + QChar(13) + QStringLiteral("Значение: ") +
                             trend::generalNumber(y, 15);
        if (Dialogs* d = m_context.dialogs())
            d->messageBox(text, QStringLiteral("Канал: ") + m_chart->title(series), Dialogs::Ok,
                          Dialogs::Icon::None);
    }
    // The point mark is placed at the cursor position, not at the point's own pixel place.
    if (m_w.rg2->isChecked())
        m_pointMarks.append({trend::formatDateTime(u"dd.mm.yy hh:nn:ss:zzz", x),
                             QStringLiteral("Val=") + trend::generalNumber(y, 7), m_cursor.x(),
                             m_cursor.y()});
}

void Trend::rg1Click()
{
    if (!m_w.rg1->isChecked()) return;
    Dialogs* d = m_context.dialogs();
    // Without dialogs the mark text is empty, and textOut then draws nothing for new text marks.
    m_markText =
        d ? d->inputBox(QStringLiteral("Введите текст метки:"), QStringLiteral("текст метки"), QString())
          : QString();
}

void Trend::rg2Click()
{
    // Unchecking rg2 removes every point mark.
    if (!m_w.rg2->isChecked()) m_pointMarks.clear();
}

void Trend::chResize()
{
    const QSize size = m_w.ch->size();
    const std::pair<QLabel*, TrendButton> buttons[] = {
        {m_w.trd_sav, TrendButton::Save},         {m_w.trd_prn, TrendButton::Print},
        {m_w.trd_osc, TrendButton::Oscilloscope}, {m_w.trd_left, TrendButton::Left},
        {m_w.trd_right, TrendButton::Right},      {m_w.trd_up, TrendButton::Up},
        {m_w.trd_down, TrendButton::Down}};
    // Buttons without a label widget are skipped.
    for (const auto& [image, kind] : buttons)
        if (image) image->move(trendButtonPlace(kind, size, image->height()));
    placeCornerLabels();
}

// ---------------------------------------------------------------------------------------------
// Exports

void Trend::trd_savClick(const QString& senderName)
{
    // Print is chosen by the sender's object name; any other sender saves the picture.
    if (senderName == QStringLiteral("trd_prn")) {
        if (printPreview) printPreview(m_w.ch);
        m_chart->repaint();
        return;
    }
    SaveChartPicture();
}

void Trend::SaveChartPicture()
{
    // The picture folder lies under the host folder and is made when it is missing; if it cannot
    // be made, the save raises.
    const QString folder = m_context.hostFolder + QString::fromLatin1(PictureFolderName);
    if (!durable::makeFolder(folder)) fail(QStringLiteral("%1: the picture folder cannot be created").arg(folder));
    const QString name = PictureFileName(folder, m_context.now());
    const QImage picture = captureChart();
    QByteArray jpeg;
    QString why;
    // Encoding and writing failures raise with the reason those steps give, and the message box
    // comes only after a successful write.
    if (!EncodeJpeg(picture, jpeg, &why)) fail(why);
    const AlarmResult written = WriteJpegData(jpeg, name);
    if (!written) fail(written.reason);
    if (Dialogs* d = m_context.dialogs())
        d->messageBox(QDir::toNativeSeparators(name), QStringLiteral("Сохранен..."), Dialogs::Ok,
                      Dialogs::Icon::None);
}

void Trend::exportCsvClick()
{
    const QString path = askCsvPath ? askCsvPath() : QString();
    // An empty path means the dialog was cancelled, and nothing is written.
    if (!path.isEmpty()) exportCsv(csvFileName(path));
}

void Trend::exportCsv(const QString& path)
{
    TrendCsvWriter csv;
    // Series i belongs to channel row i; its title carries the latest value after the caption.
    const ReportListModel* rows = m_w.chann->list();
    for (int i = 0; i < m_chart->seriesCount(); ++i)
        csv.addSeries(i < rows->count() ? rows->row(i)->caption : m_chart->title(i), m_chart->points(i));
    QString why;
    // The file is written atomically; a failure raises with the path and the reason.
    if (!writeFileAtomically(path, csv.data(), &why)) fail(QStringLiteral("%1: %2").arg(path, why));
}
