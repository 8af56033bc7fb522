// The tray icon of the main window: what it remembers, what it hands to the tray, its clicks,
// and where its images come from.
#include <gtest/gtest.h>
#include <QImage>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTextDocument>

#include "temp_dir.h"
#include "ui/toolkit.h"
#include "ui/tray_icon.h"

namespace tallyhawk::test {
namespace {

// Sameness of two icons as the tray would draw them at 16 px.
QImage at16(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32);
}

TEST(NotifyIcon, EachSetterHandsBothPartsToTheTray) {
    NotifyIcon icon;
    QSystemTrayIcon* tray = icon.systemTrayIcon();
    icon.setNotifyIcon("ICON_1");
    icon.setNotifyTooltip("Tallyhawk: Left Click - Start/Stop, Right Click - Menu");
    EXPECT_EQ(icon.iconName(), "ICON_1");
    EXPECT_EQ(tray->toolTip(),
              QStringLiteral("Tallyhawk: Left Click - Start/Stop, Right Click - Menu"));
    EXPECT_EQ(at16(tray->icon()), at16(LOADTRAYICON("ICON_1")));

    // A new image keeps the remembered tooltip, and a new tooltip keeps the image.
    icon.setNotifyIcon("ICON_3");
    EXPECT_EQ(tray->toolTip(),
              QStringLiteral("Tallyhawk: Left Click - Start/Stop, Right Click - Menu"));
    EXPECT_EQ(at16(tray->icon()), at16(LOADTRAYICON("ICON_3")));
    icon.setNotifyTooltip("Tallyhawk: Bad connect to pop.example.org");
    EXPECT_EQ(icon.tooltip(), "Tallyhawk: Bad connect to pop.example.org");
    EXPECT_EQ(tray->toolTip(), QStringLiteral("Tallyhawk: Bad connect to pop.example.org"));
    EXPECT_EQ(at16(tray->icon()), at16(LOADTRAYICON("ICON_3")));
    EXPECT_NE(at16(tray->icon()), at16(LOADTRAYICON("ICON_1")));

    // A name that resolves to nothing leaves the tray without an image, tooltip intact.
    icon.setNotifyIcon("NO_SUCH_ICON");
    EXPECT_EQ(icon.iconName(), "NO_SUCH_ICON");
    EXPECT_TRUE(tray->icon().isNull());
    EXPECT_EQ(tray->toolTip(), QStringLiteral("Tallyhawk: Bad connect to pop.example.org"));
}

// What the Windows notification area is handed.
TEST(NotifyIcon, WindowsTooltipIsCutTo127WholeCharactersEndingInAnEllipsis) {
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
    const QString eAcute = QStringLiteral("e\u0301");             // e + combining accent
    const QString more = QStringLiteral("\u2026");
    const QString a125(125, QLatin1Char('a'));
    const struct {
        const char* what;
        QString text;
        QString shown;
    } cases[] = {
        {"short text unchanged", QStringLiteral("Tallyhawk: No new mail"),
         QStringLiteral("Tallyhawk: No new mail")},
        {"exactly 127", QString(127, QLatin1Char('a')), QString(127, QLatin1Char('a'))},
        {"128 keeps 126 and the ellipsis", QString(128, QLatin1Char('a')),
         QString(126, QLatin1Char('a')) + more},
        {"pairs count as one character", smile.repeated(127), smile.repeated(127)},
        {"pairs are cut as one", smile.repeated(200), smile.repeated(126) + more},
        {"a pair before the cut goes whole", a125 + smile + "bb", a125 + smile + more},
        {"accent is not torn from its letter", a125 + eAcute + "zz", a125 + more},
        {"lines: the cut ends the words, not a blank line",
         QStringLiteral("Home: 3\n") + QString(117, QLatin1Char('x')) + "\n" +
             QStringLiteral("Tallyhawk: Bad connect to pop.example.org"),
         QStringLiteral("Home: 3\n") + QString(117, QLatin1Char('x')) + more},
    };
    NotifyIcon icon;
    icon.setNotifyIcon("ICON_2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cutTooltip127(c.text), c.shown);
        icon.setNotifyTooltip(fromQt(c.text));
        EXPECT_EQ(icon.tooltip(), fromQt(c.text));  // remembered whole
        EXPECT_EQ(icon.shownTooltip(), kTooltipRoom == TooltipRoom::Cut127 ? c.shown : c.text);
    }
}

#if !defined(Q_OS_WIN)
// Elsewhere the tray shows the whole text: the news and a line for each of 16 accounts.
TEST(NotifyIcon, TooltipHoldsEveryAccountWhereTheTrayShowsItWhole) {
    std::string text = "Home: 2, Work: 3";
    for (int i = 1; i <= 16; ++i) {
        text += "\nAccount " + std::to_string(i) +
                ": bad connect to pop.example.org (connection refused)";
    }
    NotifyIcon icon;
    icon.setNotifyTooltip(text);
    EXPECT_EQ(icon.shownTooltip(), toQt(text));
    EXPECT_EQ(icon.shownTooltip().count(QLatin1Char('\n')), 16);
    EXPECT_EQ(icon.systemTrayIcon()->toolTip(), toQt(text).toHtmlEscaped());
}
#endif

// What a tooltip label shows of a tooltip: markup rendered when the toolkit takes it for markup.
QString seenAs(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) {
        return tip;
    }
    QTextDocument doc;
    doc.setHtml(tip);
    return doc.toPlainText();
}

TEST(Tooltips, ShowTheirTextAsWritten) {
    const QString rows[] = {
        "Tallyhawk: No new mail",            // plain: handed on unchanged
        "Tom & Jerry: 2",                    //
        "<b>Work</b>: 3",                    // a tag
        "<b>Work</b>: 3\nBad connect to x",  // and a second line
        "&lt;i&gt; is a tag",                // an entity the toolkit would decode
        "<i>a</i>  two blanks, \"quotes\"",  //
        "<!doctype html>",                   //
    };
    for (const QString& text : rows) {
        const QString tip = plainToolTip(text);
        EXPECT_EQ(seenAs(tip).toStdString(), text.toStdString());
        if (!Qt::mightBeRichText(text)) {
            EXPECT_EQ(tip.toStdString(), text.toStdString());
        }
    }
}

#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
// A StatusNotifierItem host may read the tooltip as markup: it gets the escaped text.
TEST(NotifyIcon, HandsTheTrayTheTooltipEscaped) {
    NotifyIcon icon;
    icon.setNotifyTooltip("<b>Work</b>: 3, Tom & Jerry: 1");
    EXPECT_EQ(icon.shownTooltip(), "<b>Work</b>: 3, Tom & Jerry: 1");
    EXPECT_EQ(icon.systemTrayIcon()->toolTip(), "&lt;b&gt;Work&lt;/b&gt;: 3, Tom &amp; Jerry: 1");
}
#endif

TEST(NotifyIcon, LeftAndRightPressesAreDeliveredOthersIgnored) {
    NotifyIcon icon;
    QSignalSpy left(&icon, &NotifyIcon::leftPressed);
    QSignalSpy right(&icon, &NotifyIcon::rightPressed);
    QSystemTrayIcon* tray = icon.systemTrayIcon();
    emit tray->activated(QSystemTrayIcon::Trigger);
    emit tray->activated(QSystemTrayIcon::Context);
    emit tray->activated(QSystemTrayIcon::Context);
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    emit tray->activated(QSystemTrayIcon::MiddleClick);
    // Not from inside the tray's notification (a D-Bus call waits for its return): next round.
    EXPECT_EQ(left.count() + right.count(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(left.count(), 1);
    EXPECT_EQ(right.count(), 2);
    EXPECT_EQ(tray->contextMenu(), nullptr);
}

TEST(LoadTrayIcon, ResourceThenFileThenNothing) {
    TempDir dir;
    // A file that shares a resource's name loses to the resource.
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    const QString png = QString::fromStdString(dir.file("mine.png"));
    ASSERT_TRUE(red.save(png, "PNG"));
    writeFile(dir.file("broken.ico"), "not an icon at all");
    writeFile(dir.file("drawn.svg"),
              "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'>"
              "<rect width='16' height='16' fill='#0000ff'/></svg>");

    const QIcon resource = LOADTRAYICON("ICON_2");
    ASSERT_FALSE(resource.isNull());
    EXPECT_EQ(at16(LOADTRAYICON("icon_2")), at16(resource));  // resource names ignore case
    EXPECT_EQ(at16(LOADMAINICON("ICON_1")), at16(LOADTRAYICON("ICON_1")));
    EXPECT_FALSE(LOADMAINICON("ICON_1").pixmap(48, 48).isNull());

    const QIcon file = LOADTRAYICON(png);
    ASSERT_FALSE(file.isNull());
    EXPECT_EQ(at16(file).pixelColor(8, 8), QColor(Qt::red));
    const QIcon svg = LOADTRAYICON(QString::fromStdString(dir.file("drawn.svg")));
    ASSERT_FALSE(svg.isNull());
    EXPECT_EQ(at16(svg).pixelColor(8, 8), QColor(Qt::blue));

    EXPECT_TRUE(LOADTRAYICON(QString::fromStdString(dir.file("broken.ico"))).isNull());
    EXPECT_TRUE(LOADTRAYICON(QString::fromStdString(dir.file("missing.ico"))).isNull());
    EXPECT_TRUE(LOADTRAYICON("NO_SUCH_ICON").isNull());
    EXPECT_TRUE(LOADTRAYICON("").isNull());
    EXPECT_TRUE(LOADMAINICON("NO_SUCH_ICON").isNull());
}

}  // namespace
}  // namespace tallyhawk::test
