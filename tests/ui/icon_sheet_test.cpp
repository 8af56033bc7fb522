// The compiled-in artwork: every name resolves at its size, the tray images are told apart at
// 16 px on light and dark panels, the copies drawn at build time are what the SVG renderer draws
// and spare loading it, and a contact sheet for looking at them.
//
// TALLYHAWK_ICON_SHEET=/path/sheet.png keeps the sheet (16, 22, 32, 48 px and the bitmaps, on a
// light and a dark panel, magnified so single pixels show).
#include <gtest/gtest.h>
#include <QDir>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "measure.h"
#include "ui/artwork.h"
#include "ui/tray_icon.h"

namespace tallyhawk::test {
namespace {

const QStringList kTrayNames = {"ICON_1", "ICON_2", "ICON_3", "ICON_4", "ICON_5"};
const QColor kLightPanel(0xf0, 0xf0, 0xf0);
const QColor kDarkPanel(0x2b, 0x2b, 0x2b);

QImage onPanel(const QString& name, int px, const QColor& panel) {
    QImage img(px, px, QImage::Format_ARGB32);
    img.fill(panel);
    QPainter p(&img);
    LOADTRAYICON(name).paint(&p, QRect(0, 0, px, px));
    return img;
}

int colourDistance(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) +
           std::abs(qBlue(a) - qBlue(b));
}

// Pixels that a user sees as different: clearly apart in colour.
int differingPixels(const QImage& a, const QImage& b) {
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            n += colourDistance(a.pixel(x, y), b.pixel(x, y)) > 96 ? 1 : 0;
        }
    }
    return n;
}

TEST(Artwork, EveryNameResolvesAtItsOwnSize) {
    const struct {
        const char* name;
        QSize size;
    } cases[] = {
        {"ICON_1", {16, 16}}, {"ICON_2", {16, 16}}, {"ICON_3", {16, 16}}, {"ICON_4", {16, 16}},
        {"ICON_5", {16, 16}}, {"ADD", {16, 16}},    {"DEL", {16, 16}},    {"OPEN", {16, 16}},   {"KEY", {36, 38}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPixmap pm = loadPicture(QString::fromLatin1(c.name));
        ASSERT_FALSE(pm.isNull());
        EXPECT_EQ(pm.size(), c.size);
        const QPixmap twice = loadPicture(QString::fromLatin1(c.name), QSize(), 2.0);
        EXPECT_EQ(twice.size(), c.size * 2);
        EXPECT_EQ(twice.deviceIndependentSize().toSize(), c.size);
    }
}

TEST(Artwork, TrayImagesAreToldApartAndVisibleOnEveryPanel) {
    for (const QColor& panel : {kLightPanel, kDarkPanel}) {
        SCOPED_TRACE(panel.name().toStdString());
        QList<QImage> imgs;
        QImage empty(16, 16, QImage::Format_ARGB32);
        empty.fill(panel);
        for (const QString& n : kTrayNames) {
            imgs.append(onPanel(n, 16, panel));
            // The shape stands out from the panel, not just a few edge pixels.
            EXPECT_GE(differingPixels(imgs.last(), empty), 60) << n.toStdString();
        }
        for (int i = 0; i < imgs.size(); ++i) {
            for (int j = i + 1; j < imgs.size(); ++j) {
                EXPECT_GE(differingPixels(imgs[i], imgs[j]), 20)
                    << kTrayNames[i].toStdString() << " vs " << kTrayNames[j].toStdString();
            }
        }
    }
}

// Largest difference of one channel between two images of one size, premultiplied.
int largestDifference(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    int most = 0;
    for (int row = 0; row < x.height(); ++row) {
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    }
    return most;
}

TEST(Artwork, DrawnAtBuildIsWhatTheRendererDraws) {
    const QStringList names = QDir(QStringLiteral(":/drawn")).entryList();
    for (const QString& n : kTrayNames + QStringList{"ADD", "DEL", "OPEN", "KEY"}) {
        EXPECT_TRUE(names.contains(n)) << n.toStdString() << " has no drawn copies";
    }
    int compared = 0;
    for (const QString& n : names) {
        const auto src = artwork::find(n);
        ASSERT_TRUE(src && src->vector) << n.toStdString();
        for (const QString& file : QDir(QStringLiteral(":/drawn/") + n).entryList()) {
            if (file == QLatin1String("own")) {
                continue;
            }
            SCOPED_TRACE((n + QLatin1Char('/') + file).toStdString());
            const QStringList wh = file.split(QLatin1Char('x'));
            ASSERT_EQ(wh.size(), 2);
            const QImage drawn = artwork::drawnCopy(*src, QSize(wh[0].toInt(), wh[1].toInt()));
            ASSERT_FALSE(drawn.isNull());
            const QImage live = artwork::drawVector(src->data, drawn.size());
            ASSERT_EQ(live.size(), drawn.size());
            EXPECT_LE(largestDifference(drawn, live), 2);
            // And the program shows the drawn copy at that size.
            EXPECT_EQ(largestDifference(artwork::render(*src, drawn.size()), drawn), 0);
            ++compared;
        }
    }
    EXPECT_GE(compared, 5 * 9);
}

#ifdef __linux__
// What the start and the usual windows show comes without the SVG renderer; a size nobody drew
// loads it then, and is drawn as sharp as any.
TEST(Artwork, UsualSizesSpareTheSvgRenderer) {
    ASSERT_FALSE(libraryMapped("libQt6Svg.so"));
    for (const QString& n : kTrayNames) {
        const QIcon icon = LOADTRAYICON(n);
        for (const QSize& s : icon.availableSizes()) {
            if (s.width() <= 64 || n == QLatin1String("ICON_1")) {  // trays, and window icons
                EXPECT_FALSE(icon.pixmap(s).isNull()) << n.toStdString() << " " << s.width();
            }
        }
    }
    for (const QString& n : {"ADD", "DEL", "OPEN"}) {
        EXPECT_FALSE(LOADTRAYICON(n).pixmap(16, 16).isNull());
        EXPECT_FALSE(LOADTRAYICON(n).pixmap(QSize(16, 16), 2.0).isNull());
    }
    EXPECT_EQ(loadPicture(QStringLiteral("KEY"), QSize(), 2.0).size(), QSize(72, 76));
    EXPECT_EQ(loadPicture(QStringLiteral("ICON_2"), QSize(64, 64)).size(), QSize(64, 64));
    // The news in the tray's own balloon, without a notification service.
    EXPECT_FALSE(LOADTRAYICON(QStringLiteral("ICON_2")).pixmap(18, 18).isNull());
    EXPECT_FALSE(libraryMapped("libQt6Svg.so"));

    const QPixmap odd = LOADTRAYICON(QStringLiteral("ICON_2")).pixmap(30, 30);
    EXPECT_TRUE(libraryMapped("libQt6Svg.so"));
    ASSERT_EQ(odd.size(), QSize(30, 30));
    const auto src = artwork::find(QStringLiteral("ICON_2"));
    EXPECT_EQ(largestDifference(odd.toImage(), artwork::drawVector(src->data, QSize(30, 30))), 0);
}
#endif

TEST(Artwork, ContactSheet) {
    QTemporaryDir tmp;
    QString out = qEnvironmentVariable("TALLYHAWK_ICON_SHEET");
    if (out.isEmpty()) {
        out = tmp.filePath(QStringLiteral("sheet.png"));
    }
    const QList<int> sizes = {16, 22, 32, 48};
    const QStringList bitmaps = {"ADD", "DEL", "OPEN", "KEY"};
    const int cell = 72;
    const int labelW = 64;
    const int zoomW = 80;  // the 16 px image blown up 4 times, pixel by pixel
    const int rows = 2 * (kTrayNames.size() + 1);
    QImage sheet(labelW + cell * sizes.size() + zoomW, cell * rows, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    p.setFont(QFont(QStringLiteral("DejaVu Sans"), 7));
    int row = 0;
    for (const QColor& panel : {kLightPanel, kDarkPanel}) {
        p.fillRect(0, row * cell, sheet.width(), cell * (kTrayNames.size() + 1), panel);
        p.setPen(panel == kLightPanel ? Qt::black : Qt::white);
        for (const QString& n : kTrayNames) {
            p.drawText(QRect(2, row * cell, labelW, cell), Qt::AlignVCenter, n);
            for (int i = 0; i < sizes.size(); ++i) {
                const int px = sizes[i];
                const QPoint at(labelW + i * cell + (cell - px) / 2, row * cell + (cell - px) / 2);
                p.drawPixmap(at, LOADTRAYICON(n).pixmap(px, px));
            }
            const QImage zoom =
                onPanel(n, 16, panel).scaled(64, 64, Qt::IgnoreAspectRatio, Qt::FastTransformation);
            p.drawImage(labelW + sizes.size() * cell + 8, row * cell + (cell - 64) / 2, zoom);
            ++row;
        }
        p.drawText(QRect(2, row * cell, labelW, cell), Qt::AlignVCenter, QStringLiteral("bitmaps"));
        for (int i = 0; i < bitmaps.size(); ++i) {
            const QPixmap pm = loadPicture(bitmaps[i]);
            p.drawPixmap(labelW + i * cell + (cell - pm.width()) / 2,
                         row * cell + (cell - pm.height()) / 2, pm);
        }
        ++row;
    }
    p.end();
    const QImage big =
        sheet.scaled(sheet.size() * 2, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    ASSERT_TRUE(big.save(out, "PNG")) << out.toStdString();
    EXPECT_FALSE(QImage(out).isNull());
}

}  // namespace
}  // namespace tallyhawk::test
