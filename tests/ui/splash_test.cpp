// The start-up splash window: picture or words, shown for two seconds.
#include "ui/splash.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

// A 1 x 1 GIF89a, since Qt writes no GIF itself; its length is the literal's (zero bytes inside).
const char kTinyGifBytes[] =
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b";
const std::string kTinyGif(kTinyGifBytes, sizeof kTinyGifBytes - 1);

std::string encoded(const char* format) {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return bytes.toStdString();
}

// Runs with the working directory set to a fresh temp dir.
class SplashTest : public ::testing::Test {
  protected:
    TempDir cwd;
    QString previous = QDir::currentPath();
    void SetUp() override { ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(cwd.path()))); }
    void TearDown() override { QDir::setCurrent(previous); }
};

TEST_F(SplashTest, WordsWhenTheWorkingDirectoryHasNoPicture) {
    TempDir programDir;  // a picture next to the program does not count
    writeFile(programDir.file("LOGO.GIF"), kTinyGif);
    EXPECT_TRUE(splashPictureFile().isEmpty());

    SplashWindow w(splashPictureFile());
    EXPECT_FALSE(w.findChild<QLabel*>("Image_1"));
    const struct {
        const char* name;
        const char* text;
        QRect geometry;
    } labels[] = {{"Label_1", "Loading", {20, 30, 160, 40}}};
    for (const auto& l : labels) {
        SCOPED_TRACE(l.name);
        auto* label = w.findChild<QLabel*>(l.name);
        ASSERT_TRUE(label);
        EXPECT_EQ(label->text(), l.text);
        EXPECT_EQ(label->geometry(), l.geometry);
        EXPECT_EQ(label->font().family(), "Arial");
        EXPECT_EQ(label->font().pointSize(), 24);
        EXPECT_EQ(label->font().weight(), QFont::Normal);
        EXPECT_TRUE(label->alignment() & Qt::AlignLeft);
    }
    EXPECT_FALSE(w.findChild<QLabel*>("Label_3"));
}

// The name is never broken: one line, whole inside what the window shows, with or without a
// frame from the window manager.
TEST_F(SplashTest, NameStaysWholeOnOneLine) {
    SplashWindow w(QString{});
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        QStringList words;
        for (QLabel* l : w.findChildren<QLabel*>()) {
            words << l->text();
        }
        EXPECT_EQ(words.join(' '), "Loading Tallyhawk");
        auto* name = w.findChild<QLabel*>("Label_2");
        ASSERT_TRUE(name);
        EXPECT_EQ(name->font().family(), "Arial");
        EXPECT_GE(name->font().pointSize(), 8);
        EXPECT_LE(name->font().pointSize(), 24);
        EXPECT_EQ(name->font().weight(), QFont::Normal);
        const QRect shown = name->parentWidget()->rect().intersected(name->geometry());
        const int width = QFontMetrics(name->font()).horizontalAdvance("Tallyhawk");
        EXPECT_LE(width, shown.width());
        const QRect text =
            QStyle::alignedRect(Qt::LeftToRight, name->alignment(),
                                QSize(width, name->fontMetrics().height()), name->geometry());
        EXPECT_TRUE(name->parentWidget()->rect().contains(text));
        EXPECT_TRUE(QRect(QPoint(), w.size()).contains(name->parentWidget()->geometry()));
    };
    check("built");
    w.showCentred();
    check("shown");
    w.close();
}

TEST_F(SplashTest, PictureReadByContentFillsTheWindow) {
    const struct {
        const char* kind;
        std::string bytes;
    } cases[] = {{"GIF", kTinyGif}, {"PNG", encoded("PNG")}, {"JPEG", encoded("JPEG")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        writeFile(cwd.file("LOGO.GIF"), c.bytes);
        const QString file = splashPictureFile();
        ASSERT_FALSE(file.isEmpty());
        SplashWindow w(file);
        auto* image = w.findChild<QLabel*>("Image_1");
        ASSERT_TRUE(image);
        EXPECT_EQ(image->geometry(), QRect(-2, -2, 156, 206));
        EXPECT_TRUE(image->hasScaledContents());
        EXPECT_FALSE(image->pixmap().isNull());
        EXPECT_FALSE(w.findChild<QLabel*>("Label_1"));
    }
}

TEST_F(SplashTest, UnreadablePictureShowsNeitherPictureNorWords) {
    writeFile(cwd.file("LOGO.GIF"), "not a picture");
    SplashWindow w(splashPictureFile());
    auto* image = w.findChild<QLabel*>("Image_1");
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->pixmap().isNull());
    EXPECT_FALSE(w.findChild<QLabel*>("Label_1"));
}

TEST_F(SplashTest, CaptionlessTopmostCentredAtItsOuterSize) {
    SplashWindow w(QString{});
    const Qt::WindowFlags f = w.windowFlags();
    EXPECT_TRUE(f & Qt::WindowStaysOnTopHint);
    EXPECT_FALSE(f & Qt::WindowTitleHint);
    EXPECT_FALSE(f & Qt::FramelessWindowHint) << "the sizing border stays";
    EXPECT_EQ(w.objectName(), "Form_Start");
    w.showCentred();
    const QRect frame = w.frameGeometry();
    EXPECT_EQ(frame.size(), QSize(160, 210));
    const QRect screen = w.screen()->geometry();
    EXPECT_EQ(frame.left(), screen.left() + (screen.width() - 160) / 2);
    EXPECT_EQ(frame.top(), screen.top() + (screen.height() - 210) / 2);
    w.close();
}

TEST_F(SplashTest, ShownForTwoSecondsWhileEventsGoOnThenGone) {
    bool visibleDuring = false;
    int ticks = 0;
    QTimer probe;
    probe.setInterval(200);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        ++ticks;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            visibleDuring = visibleDuring || (w->isVisible() && w->objectName() == "Form_Start");
        }
    });
    probe.start();
    QElapsedTimer clock;
    clock.start();
    showSplash(true);
    const qint64 took = clock.elapsed();
    probe.stop();

    EXPECT_TRUE(visibleDuring);
    EXPECT_GE(took, 2000);
    EXPECT_LT(took, 4000);
    EXPECT_GE(ticks, 5) << "timers run during the wait";
    for (QWidget* w : QApplication::topLevelWidgets()) {
        EXPECT_NE(w->objectName(), "Form_Start") << "closed and destroyed";
    }
}

TEST_F(SplashTest, OffShowsNothing) {
    QElapsedTimer clock;
    clock.start();
    showSplash(false);
    EXPECT_LT(clock.elapsed(), 500);
    for (QWidget* w : QApplication::topLevelWidgets()) {
        EXPECT_NE(w->objectName(), "Form_Start");
    }
}

}  // namespace
}  // namespace tallyhawk::test
