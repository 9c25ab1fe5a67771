/*
 * Tests the alarm picture helpers, each against a fresh temporary folder made in init. JPEGs are
 * written to disk and their frame header is read back with readFrame, which walks the file's
 * marker segments to the first start-of-frame. That header, together with QImageReader, checks
 * that the output is baseline, three-component and full size. File names are checked under two
 * default locales. Screenshots are checked for folder creation, the sync of each new folder's
 * parent, same-second replacement, and failure when a file blocks the folder. Chart capture is
 * checked against a shown widget's screen rectangle.
 */
#include "alarm/alarmpicture.h"
#include "alarm/jpegwriter.h"
#include "alarm/scrncap.h"
#include "support/foldersyncs.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QLocale>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

namespace {

// What the frame header of a JPEG says about its coding.
struct JpegFrame
{
    int sofMarker = 0; // 0xC0 baseline, 0xC2 progressive, ...
    int components = 0;
    int width = 0;
    int height = 0;
};

// Walks the JPEG segments that follow the FF D8 start marker. Each segment is FF, a marker byte
// and a big-endian length that counts itself but not the marker, so the next segment starts at at
// + 2 + length. For example, an APP0 segment of length 16 at offset 2 moves the walk to 20. It
// stops at the first SOF marker, C0..CF without C4, C8 and CC. It gives a zeroed frame if the
// start marker is missing, a segment does not begin with FF, or the data ends first.
JpegFrame readFrame(const QByteArray& jpeg)
{
    JpegFrame f;
    if (!jpeg.startsWith("\xFF\xD8")) return f;
    qsizetype at = 2;
    while (at + 4 <= jpeg.size()) {
        if (uchar(jpeg.at(at)) != 0xFF) return f;
        const int marker = uchar(jpeg.at(at + 1));
        const int length = (uchar(jpeg.at(at + 2)) << 8) | uchar(jpeg.at(at + 3));
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            f.sofMarker = marker;
            // In an SOF segment, offset 4 holds the sample precision, so height, width and
            // component count follow from offset 5.
            f.height = (uchar(jpeg.at(at + 5)) << 8) | uchar(jpeg.at(at + 6));
            f.width = (uchar(jpeg.at(at + 7)) << 8) | uchar(jpeg.at(at + 8));
            f.components = uchar(jpeg.at(at + 9));
            return f;
        }
        at += 2 + length;
    }
    return f;
}

// If the file cannot be opened this returns an empty array, so readFrame gives marker 0 and the
// comparisons fail instead of crashing.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

} // namespace

class TestAlarmPicture : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;

private slots:
    void initTestCase() { QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia)); }
    void init() { m_dir = std::make_unique<QTemporaryDir>(); }

    // The ARGB32 source has an alpha channel, yet a three-component baseline frame is expected.
    // Pixel (50, 30) lies inside the painted 100x50 rectangle at (10, 10).
    void jpegIsBaselineColourFullSize()
    {
        QImage image(321, 123, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter(&image).fillRect(10, 10, 100, 50, QColor(200, 30, 30));
        const QString path = m_dir->filePath(QStringLiteral("a.jpg"));
        const AlarmResult r = WriteJpeg(image, path);
        QVERIFY2(r.ok, qPrintable(r.reason));

        const JpegFrame frame = readFrame(fileBytes(path));
        QCOMPARE(frame.sofMarker, 0xC0);
        QCOMPARE(frame.components, 3);
        QCOMPARE(QSize(frame.width, frame.height), image.size());

        QImageReader reader(path);
        const QImage back = reader.read();
        QCOMPARE(back.size(), image.size());
        QVERIFY(!back.isGrayscale());
        // Quality 100 keeps a flat area's colour within a step or two.
        const QColor red = back.pixelColor(50, 30);
        QVERIFY(qAbs(red.red() - 200) <= 2 && qAbs(red.green() - 30) <= 2 && qAbs(red.blue() - 30) <= 2);
        // Listing hidden files too proves that no temporary or side file is left beside a.jpg.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList(QStringLiteral("a.jpg")));
    }

    // A null image must fail with a reason and leave no file at the target path.
    void nothingToEncodeFails()
    {
        const AlarmResult r = WriteJpeg(QImage(), m_dir->filePath(QStringLiteral("b.jpg")));
        QVERIFY(!r.ok);
        QVERIFY(!r.reason.isEmpty());
        QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("b.jpg"))));
    }

    void pictureFileName_data()
    {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QString>("expected");
        const QString dir = QStringLiteral("/host/KV_PIX/");
        // The name is the host folder plus the default locale's short date and time, with
        // characters a file name cannot hold turned into '-'. The US date's slashes and the time's
        // colons show this.
        QTest::newRow("russian") << QLocale(QLocale::Russian, QLocale::Russia)
                                 << dir + QStringLiteral("11.12.2024 9-05-03.jpg");
        QTest::newRow("date with slashes") << QLocale(QLocale::English, QLocale::UnitedStates)
                                           << dir + QStringLiteral("12-11-2024 9-05-03 AM.jpg");
    }
    void pictureFileName()
    {
        QFETCH(QLocale, locale);
        QFETCH(QString, expected);
        QLocale::setDefault(locale);
        const QString name =
            PictureFileName(QStringLiteral("/host/KV_PIX"), QDateTime(QDate(2024, 12, 11), QTime(9, 5, 3)));
        // The Russian default is restored before QCOMPARE, so a failing row does not leave later
        // tests in the other locale.
        QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
        QCOMPARE(name, expected);
    }

    void fileNameSafeReplacesWhatNamesCannotHold()
    {
        QCOMPARE(FileNameSafe(QStringLiteral("a/b\\c:d*e?f\"g<h>i|j\tk")),
                 QStringLiteral("a-b-c-d-e-f-g-h-i-j-k"));
        // Dots are kept, so a Russian date passes through unchanged.
        QCOMPARE(FileNameSafe(QStringLiteral("11.12.2024")), QStringLiteral("11.12.2024"));
    }

    void screenshotCreatesAndReusesTheFolder()
    {
        // Two folder levels below the temporary folder do not exist yet, so the screenshot must
        // create the whole chain.
        const QString folder = m_dir->filePath(QStringLiteral("host/deeper/KV_PIX"));
        const QDateTime when(QDate(2024, 12, 11), QTime(9, 5, 3));
        FolderSyncs syncs;
        const AlarmResult first = TakeAlarmScreenshot(folder, when);
        QVERIFY2(first.ok, qPrintable(first.reason));
        // Each folder made is in its parent's entries.
        QCOMPARE(syncs.below(m_dir->path()).mid(0, 3),
                 QStringList({QStringLiteral("host/deeper"), QStringLiteral("host"), QStringLiteral(".")}));
        QCOMPARE(first.path, folder + QStringLiteral("/11.12.2024 9-05-03.jpg"));

        const JpegFrame frame = readFrame(fileBytes(first.path));
        QCOMPARE(frame.sofMarker, 0xC0);
        QCOMPARE(frame.components, 3);
        // The screenshot covers the primary screen's full geometry.
        QCOMPARE(QSize(frame.width, frame.height), QGuiApplication::primaryScreen()->geometry().size());

        // Same second: the later picture replaces the earlier one.
        QVERIFY(TakeAlarmScreenshot(folder, when).ok);
        // Three shots, two in the same second, leave two files, because the name has a one-second
        // resolution.
        QVERIFY(TakeAlarmScreenshot(folder, when.addSecs(1)).ok);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2);
    }

    void screenshotFailsWhenTheFolderCannotBeMade()
    {
        QFile blocker(m_dir->filePath(QStringLiteral("KV_PIX")));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        // The one-argument form is given a path that is an existing file, so the folder cannot be
        // made there, and the reason must name it.
        const AlarmResult r = TakeAlarmScreenshot(blocker.fileName());
        QVERIFY(!r.ok);
        QVERIFY(r.reason.contains(QStringLiteral("KV_PIX")));
    }

    void captureChartCopiesTheWidgetsArea()
    {
        QWidget chart;
        chart.setGeometry(20, 30, 160, 90);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        // The widget's top-left is mapped to global coordinates, so the rectangle given to
        // CaptureChart is in screen space, and the picture has the widget's 160x90 size.
        const QImage picture = CaptureChart(QRect(chart.mapToGlobal(QPoint(0, 0)), chart.size()));
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.size(), QSize(160, 90));
        QVERIFY(CopySystemPalette().isEmpty());
    }
};

QTEST_MAIN(TestAlarmPicture)
#include "tst_alarmpicture.moc"
