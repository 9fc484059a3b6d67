// SPDX-License-Identifier: GPL-3.0-or-later
// The lamp as it appears on screen: painted into a parent of a known
// background on the offscreen platform and compared pixel by pixel with the
// lamp's picture rows, written out below as the reference.
#include "ui/lamp.h"
#include "ui/main_window.h"
#include "support/scripted_device.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QtTest>

#include <cmath>
#include <memory>
#include <queue>

// The picture is a resource of the window library; these take it away and
// bring it back, to see a lamp whose picture could not be loaded.
static void dropLampPicture() { Q_CLEANUP_RESOURCE(ui_resources); }
static void restoreLampPicture() { Q_INIT_RESOURCE(ui_resources); }

namespace {

using zv::ui::Lamp;

// The lamp's picture: one palette index per pixel.
constexpr int kPictureSize = 15;
const char* const kRows[kPictureSize] = {
    "888881100088888", "888100000000888", "88110aaaaa01088", "8110aa88aaa0108", "800affaaaaaa008",
    "10aafaaaaaaaa00", "10a8aaaaaaaaa00", "00a8aaaaaaaaa00", "00aaaaaaaaa7a00", "00aaaaaaaa7aa00",
    "800aaaaaa7aa008", "8010aaaaaaa0108", "88010aaaaa01088", "888000000001888", "888880000088888",
};

QRgb paletteColour(char index)
{
    switch (index) {
    case '0': return qRgb(0, 0, 0);
    case '1': return qRgb(128, 0, 0);
    case '7': return qRgb(128, 128, 128);
    case '8': return qRgb(192, 192, 192);
    case 'a': return qRgb(0, 255, 0);
    case 'f': return qRgb(255, 255, 255);
    }
    qFatal("no palette colour for '%c'", index);
}

char pictureIndex(int px, int py) { return kRows[py][px]; }
bool inPicture(int px, int py) { return px >= 0 && py >= 0 && px < kPictureSize && py < kPictureSize; }

// A colour found nowhere in the picture, so every pixel tells whether the
// lamp or the parent painted it.
const QColor kBackground(51, 102, 153);
// Where the lamp sits in its parent; the margin shows pixels around it too.
const QPoint kLampAt(6, 5);
constexpr int kMargin = 2;

// The clip circle has an 18-pixel box at the lamp's origin. A pixel whose
// centre lies clearly inside it must be painted, one clearly outside never;
// the rasterised edge may go either way for the few pixels in between.
enum class Disc { Inside, Edge, Outside };
Disc discAt(int x, int y)
{
    constexpr double kRadius = 9.0, kTolerance = 0.4;
    const double d = std::hypot(x + 0.5 - kRadius, y + 0.5 - kRadius);
    if (d < kRadius - kTolerance)
        return Disc::Inside;
    if (d > kRadius + kTolerance)
        return Disc::Outside;
    return Disc::Edge;
}

QString rgb(QRgb c) { return QStringLiteral("(%1,%2,%3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c)); }

// A parent of the background colour holding one lamp, shown on screen.
struct Scene {
    QWidget host;
    Lamp* lamp;

    Scene()
    {
        host.resize(40, 40);
        QPalette palette = host.palette();
        palette.setColor(QPalette::Window, kBackground);
        host.setPalette(palette);
        host.setAutoFillBackground(true);
        lamp = new Lamp(&host);
        lamp->move(kLampAt);
        host.show();
    }

    bool exposed() { return QTest::qWaitForWindowExposed(&host); }

    // The parent as painted, with the lamp on it.
    QImage shot() { return host.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

struct Comparison {
    QStringList mismatches;
    int face = 0;     // lime pixels of the picture compared
    int silver = 0;   // silver pixels compared
    int outside = 0;  // pixels compared that must show the background
};

// Compares the lamp's area (plus a margin) in `shot`, the lamp at `at`, with
// the picture, its lime face shown in `colour`, clipped to the circle, on
// `background`.
Comparison compareWithPicture(const QImage& shot, const QColor& colour, QPoint at = kLampAt,
                              const QColor& background = kBackground)
{
    Comparison result;
    for (int y = -kMargin; y < 18 + kMargin; ++y) {
        for (int x = -kMargin; x < 18 + kMargin; ++x) {
            const Disc where = discAt(x, y);
            if (where == Disc::Edge)
                continue;
            const int px = x - 1, py = y - 1;  // the picture's top-left pixel is at (1, 1)
            QRgb expected = background.rgb();
            if (where == Disc::Inside && inPicture(px, py)) {
                const char index = pictureIndex(px, py);
                expected = index == 'a' ? colour.rgb() : paletteColour(index);
                result.face += index == 'a';
                result.silver += index == '8';
            } else {
                ++result.outside;
            }
            const QRgb actual = shot.pixel(at + QPoint(x, y)) | 0xff000000u;
            if (actual != expected && result.mismatches.size() < 10)
                result.mismatches << QStringLiteral("lamp pixel (%1,%2): %3, expected %4")
                                         .arg(x)
                                         .arg(y)
                                         .arg(rgb(actual), rgb(expected));
        }
    }
    return result;
}

int countIndex(char index)
{
    int n = 0;
    for (const char* row : kRows)
        for (int x = 0; x < kPictureSize; ++x)
            n += row[x] == index;
    return n;
}

// floodFillSurface cases are drawn with these characters.
QRgb caseColour(QChar c)
{
    switch (c.toLatin1()) {
    case '.': return qRgb(255, 0, 0);
    case '#': return qRgb(0, 0, 255);
    case 'x': return qRgb(0, 128, 0);
    }
    qFatal("no case colour");
}

QImage caseImage(const QStringList& rows)
{
    QImage image(static_cast<int>(rows.first().size()), static_cast<int>(rows.size()), QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            image.setPixel(x, y, caseColour(rows[y][x]));
    return image;
}

}  // namespace

class LampTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The picture compiled into the program is the reference picture, and
    // its face is one 4-connected area around the pixel the fill starts from,
    // so one fill recolours all of it.
    void pictureMatchesReference()
    {
        const QImage picture = QImage(QStringLiteral(":/lamp")).convertToFormat(QImage::Format_RGB32);
        QVERIFY(!picture.isNull());
        QCOMPARE(picture.size(), QSize(kPictureSize, kPictureSize));
        for (int y = 0; y < kPictureSize; ++y)
            for (int x = 0; x < kPictureSize; ++x)
                QVERIFY2((picture.pixel(x, y) | 0xff000000u) == paletteColour(pictureIndex(x, y)),
                         qPrintable(QStringLiteral("picture pixel (%1,%2)").arg(x).arg(y)));
    }

    void faceIsOneArea()
    {
        // Lamp pixel (9, 9) is read and the fill starts at (8, 8): picture
        // pixels (8, 8) and (7, 7), both in the face.
        QCOMPARE(pictureIndex(8, 8), 'a');
        QCOMPARE(pictureIndex(7, 7), 'a');
        QSet<int> reached;
        std::queue<QPoint> todo;
        todo.push(QPoint(7, 7));
        while (!todo.empty()) {
            const QPoint p = todo.front();
            todo.pop();
            if (!inPicture(p.x(), p.y()) || pictureIndex(p.x(), p.y()) != 'a' || reached.contains(p.y() * 100 + p.x()))
                continue;
            reached.insert(p.y() * 100 + p.x());
            for (const QPoint step : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)})
                todo.push(p + step);
        }
        QCOMPARE(static_cast<int>(reached.size()), countIndex('a'));
    }

    void startsLime()
    {
        QWidget parent;
        const Lamp lamp(&parent);
        QCOMPARE(lamp.colour(), zv::ui::kLampLitColour);
        QCOMPARE(lamp.size(), QSize(17, 17));
    }

    // Every face pixel in the lamp's colour; rim, highlights and glint as in
    // the picture; silver corners inside the circle; the parent outside it.
    void paintsPicture_data()
    {
        QTest::addColumn<QColor>("colour");
        QTest::newRow("green") << zv::ui::kLampIdleColour;
        QTest::newRow("lime, as pictured") << zv::ui::kLampLitColour;
        QTest::newRow("yellow") << QColor(255, 255, 0);
    }

    void paintsPicture()
    {
        QFETCH(QColor, colour);
        Scene scene;
        QVERIFY(scene.exposed());
        scene.lamp->setColour(colour);
        const Comparison c = compareWithPicture(scene.shot(), colour);
        QVERIFY2(c.mismatches.isEmpty(), qPrintable(c.mismatches.join(QLatin1Char('\n'))));
        // The comparison covered the whole face, the area around the lamp
        // and, besides the four silver highlight pixels, silver corner
        // pixels inside the circle.
        QCOMPARE(c.face, countIndex('a'));
        QVERIFY(c.silver > 4);
        QVERIFY(c.outside > 60);
    }

    // Each paint starts from the picture: going back to lime shows lime again.
    void switchesColours()
    {
        Scene scene;
        QVERIFY(scene.exposed());
        for (const QColor& colour :
             {zv::ui::kLampIdleColour, zv::ui::kLampLitColour, zv::ui::kLampIdleColour, zv::ui::kLampLitColour}) {
            scene.lamp->setColour(colour);
            QCOMPARE(scene.lamp->colour(), colour);
            const Comparison c = compareWithPicture(scene.shot(), colour);
            QVERIFY2(c.mismatches.isEmpty(),
                     qPrintable(colour.name() + QLatin1Char('\n') + c.mismatches.join(QLatin1Char('\n'))));
        }
    }

    // Setting a colour repaints the lamp on screen, also when it is the
    // colour the lamp has.
    void settingColourRepaints_data()
    {
        QTest::addColumn<QColor>("first");
        QTest::addColumn<QColor>("second");
        QTest::newRow("lime again") << zv::ui::kLampLitColour << zv::ui::kLampLitColour;
        QTest::newRow("green again") << zv::ui::kLampIdleColour << zv::ui::kLampIdleColour;
        QTest::newRow("green to lime") << zv::ui::kLampIdleColour << zv::ui::kLampLitColour;
    }

    void settingColourRepaints()
    {
        QFETCH(QColor, first);
        QFETCH(QColor, second);
        Scene scene;
        QVERIFY(scene.exposed());
        scene.lamp->setColour(first);
        QTRY_VERIFY(scene.lamp->paintCount() > 0);
        QCoreApplication::processEvents();
        const int before = scene.lamp->paintCount();
        QTest::qWait(50);
        QCOMPARE(scene.lamp->paintCount(), before);  // nothing repaints on its own
        scene.lamp->setColour(second);
        QTRY_VERIFY(scene.lamp->paintCount() > before);
    }

    // The main window's lamp, green while idle, on its panel.
    void inMainWindow()
    {
        zv::ui::MainWindow window(
            [](zv::audio::EventQueue& queue) { return std::make_unique<zv::audio::ScriptedDevice>(queue); });
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QImage shot = window.widgets().buttonBar->grab().toImage().convertToFormat(QImage::Format_RGB32);
        const QPoint at = window.widgets().lamp->pos();
        // The panel's own colour, left of the lamp.
        const QColor panel = QColor::fromRgb(shot.pixel(at + QPoint(-kMargin - 1, 8)));
        const Comparison c = compareWithPicture(shot, zv::ui::kLampIdleColour, at, panel);
        QVERIFY2(c.mismatches.isEmpty(), qPrintable(c.mismatches.join(QLatin1Char('\n'))));
        QCOMPARE(c.face, countIndex('a'));
    }

    // Without its picture the lamp paints nothing and says nothing.
    void missingPicture()
    {
        dropLampPicture();
        const auto restore = qScopeGuard([] { restoreLampPicture(); });
        QVERIFY(QImage(QStringLiteral(":/lamp")).isNull());

        Scene scene;
        QVERIFY(scene.exposed());
        scene.lamp->setColour(zv::ui::kLampIdleColour);
        QTRY_VERIFY(scene.lamp->paintCount() > 0);
        QVERIFY(scene.lamp->faceImage().isNull());
        const QImage shot = scene.shot();
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                QVERIFY2((shot.pixel(x, y) | 0xff000000u) == kBackground.rgb(),
                         qPrintable(QStringLiteral("pixel (%1,%2)").arg(x).arg(y)));
        for (QWidget* window : QApplication::topLevelWidgets())
            QVERIFY2(window == &scene.host || !window->isVisible(), qPrintable(window->metaObject()->className()));
    }

    // The fill on its own: 4-connected only, bounded by the image, leaving
    // an image alone when the seed is not of the surface colour or the
    // colours are the same.
    void floodFill_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QPoint>("seed");
        QTest::addColumn<QChar>("surface");
        QTest::addColumn<QChar>("colour");
        QTest::addColumn<QStringList>("after");

        QTest::newRow("not through corners") << QStringList{"..#.", "##.#", ".#.."} << QPoint(0, 0) << QChar('.')
                                             << QChar('x') << QStringList{"xx#.", "##.#", ".#.."};
        QTest::newRow("around a wall to the edges") << QStringList{".#..", ".#.#", "...#"} << QPoint(3, 0) << QChar('.')
                                                    << QChar('x') << QStringList{"x#xx", "x#x#", "xxx#"};
        QTest::newRow("seed of another colour")
            << QStringList{"..#", "..#"} << QPoint(2, 0) << QChar('.') << QChar('x') << QStringList{"..#", "..#"};
        QTest::newRow("colour is the surface")
            << QStringList{"...", ".#."} << QPoint(0, 0) << QChar('.') << QChar('.') << QStringList{"...", ".#."};
    }

    void floodFill()
    {
        QFETCH(QStringList, before);
        QFETCH(QPoint, seed);
        QFETCH(QChar, surface);
        QFETCH(QChar, colour);
        QFETCH(QStringList, after);
        QImage image = caseImage(before);
        zv::ui::floodFillSurface(image, seed, caseColour(surface), caseColour(colour));
        QCOMPARE(image, caseImage(after));
    }
};

QTEST_MAIN(LampTest)
#include "lamp_test.moc"
