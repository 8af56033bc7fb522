// The real program's desktop notifications: a notification daemon (dunst) and a bus monitor on
// the private desktop, a real POP3 server.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "installed.h"

namespace tallyhawk::test {
namespace {

using namespace std::chrono_literals;

struct NotifyingDesktop {
    Desktop desk;
    NotificationDaemon dunst{desk};
    BusMonitor bus{desk.bus(), {"interface='org.freedesktop.Notifications'"}};
    DovecotServer server{{{"alice", "pw", 3}}};

    std::vector<BusMonitor::Message> notifies() const { return bus.messages("Notify"); }
};

TEST(DesktopNotification, NewMailPopsUpTheNextReportReplacesItAndAClickIsSeen) {
    NotifyingDesktop d;
    Installed app(d.server.hostPort(), "pw", "OFF", "Alice", "ON");
    Child program({app.exe}, app.env(d.desk), app.dir.path().string());

    // The first pass, one interval after the start, finds Alice's 3 messages.
    ASSERT_TRUE(waitUntil([&] { return d.dunst.displayed() == 1; }, 15s)) << "no popup";
    std::this_thread::sleep_for(300ms);
    Desktop::shot(TALLYHAWK_SHOTS, "notification.png");
    ASSERT_EQ(d.notifies().size(), 1u);
    const auto first = d.notifies()[0].args;
    ASSERT_GE(first.size(), 5u);
    EXPECT_EQ(first[0], "string \"Tallyhawk\"");
    EXPECT_EQ(first[1], "uint32 0");
    EXPECT_EQ(first[4], "string \"Alice: 3\"");

    // A message more: the next report takes the popup's place.
    d.server.addMessages("alice", 1);
    ASSERT_TRUE(waitUntil([&] { return d.notifies().size() == 2; }, 15s));
    const auto second = d.notifies()[1].args;
    ASSERT_GE(second.size(), 5u);
    EXPECT_NE(second[1], "uint32 0");
    EXPECT_EQ(second[4].rfind("string \"Alice: ", 0), 0u) << second[4];
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d.dunst.displayed(), 1);

    const auto popup = d.dunst.popup();
    ASSERT_TRUE(popup.has_value());
    Desktop::click(popup->cx(), popup->cy(), 1);
    ASSERT_TRUE(waitUntil([&] { return !d.bus.messages("ActionInvoked").empty(); }, 5s));
    EXPECT_EQ(d.bus.messages("ActionInvoked")[0].args,
              (std::vector<std::string>{second[1], "string \"default\""}));
    EXPECT_TRUE(waitUntil([&] { return d.dunst.displayed() == 0; }, 5s));
}

// Seen news takes its popup with it: a click on the tray icon, and "Exit" from the menu.
TEST(DesktopNotification, PopupGoesWhenTheIconIsClickedAndAtExit) {
    NotifyingDesktop d;
    Installed app(d.server.hostPort(), "pw", "OFF", "Alice", "ON");
    Child program({app.exe}, app.env(d.desk), app.dir.path().string());
    ASSERT_TRUE(waitUntil([&] { return d.dunst.displayed() == 1; }, 15s)) << "no popup";
    const std::optional<Rect> icon = Desktop::trayIcon();
    ASSERT_TRUE(icon.has_value());
    Desktop::click(icon->cx(), icon->cy(), 1);
    ASSERT_TRUE(waitUntil([&] { return !d.bus.messages("CloseNotification").empty(); }, 5s));
    EXPECT_EQ(d.bus.messages("CloseNotification")[0].args.size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return d.dunst.displayed() == 0; }, 5s));

    // The menu open (a right click sees the news too), new mail comes, and "Exit" is chosen.
    Desktop::click(icon->cx(), icon->cy(), 3);
    ASSERT_TRUE(waitUntil([] { return Desktop::trayMenu().has_value(); }, 5s)) << "no menu";
    const Rect menu = *Desktop::trayMenu();
    d.server.addMessages("alice", 1);
    ASSERT_TRUE(waitUntil([&] { return d.dunst.displayed() == 1; }, 15s)) << "no second popup";
    std::this_thread::sleep_for(300ms);
    const std::size_t closes = d.bus.messages("CloseNotification").size();
    Desktop::click(menu.x + 30, menu.y + menu.h - 10, 1);
    ASSERT_TRUE(program.waitFor(5s)) << "still running after Exit";
    EXPECT_EQ(d.bus.messages("CloseNotification").size(), closes + 1);
    EXPECT_TRUE(waitUntil([&] { return d.dunst.displayed() == 0; }, 5s));
}

// The popup's default action starts the desktop's mail program (a handler of the test's own,
// found as xdg-mime finds it) without a message, and sees the news.
TEST(DesktopNotification, PopupClickStartsTheDesktopsMailProgram) {
    NotifyingDesktop d;
    Installed app(d.server.hostPort(), "pw", "OFF", "Alice", "ON");
    const std::string started = app.dir.file("started");
    const std::string mail = app.dir.file("mail.sh");
    writeFile(mail, "#!/bin/sh\necho \"$#\" > \"" + started + "\"\n");
    std::filesystem::permissions(mail, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(app.dir.file("data/applications"));
    writeFile(app.dir.file("data/applications/testmail.desktop"),
              "[Desktop Entry]\nType=Application\nName=Test Mail\nExec=" + mail + " %u\n");
    writeFile(app.dir.file("home/mimeapps.list"),
              "[Default Applications]\nx-scheme-handler/mailto=testmail.desktop\n");
    auto env = app.env(d.desk);
    env.push_back("XDG_DATA_HOME=" + app.dir.file("data"));
    env.push_back("XDG_DATA_DIRS=" + app.dir.file("none"));
    env.push_back("XDG_CONFIG_DIRS=" + app.dir.file("none"));
    Child program({app.exe}, env, app.dir.path().string());

    ASSERT_TRUE(waitUntil([&] { return d.dunst.displayed() == 1; }, 15s)) << "no popup";
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(waitUntil([&] { return !d.notifies().empty(); }, 5s));
    EXPECT_NE(d.notifies()[0].text.find("string \"Open mail program\""), std::string::npos);
    const auto popup = d.dunst.popup();
    ASSERT_TRUE(popup.has_value());
    Desktop::click(popup->cx(), popup->cy(), 1);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(started); }, 5s))
        << "the mail program did not start";
    EXPECT_TRUE(waitUntil([&] { return readFile(started) == "0\n"; }, 2s)) << readFile(started);
    EXPECT_TRUE(waitUntil([&] { return d.dunst.displayed() == 0; }, 5s));
}

TEST(DesktopNotification, NotifyOffShowsNone) {
    NotifyingDesktop d;
    Installed app(d.server.hostPort(), "pw", "OFF", "Alice", "OFF");
    Child program({app.exe}, app.env(d.desk), app.dir.path().string());
    ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 15s))
        << "no pass";
    // Time for a popup to have come: a later pass has logged in.
    ASSERT_TRUE(waitUntil([&] { return d.server.logins() >= 2; }, 15s));
    EXPECT_TRUE(d.notifies().empty());
    EXPECT_EQ(d.dunst.displayed(), 0);
    EXPECT_TRUE(Desktop::trayIcon().has_value());
}

TEST(DesktopNotification, WithoutANotificationServiceTheTrayBalloonTellsIt) {
    Desktop desk;  // its bus has no notification service
    DovecotServer server({{"alice", "pw", 3}});
    Installed app(server.hostPort(), "pw", "OFF", "Alice", "ON");
    Child program({app.exe}, app.env(desk), app.dir.path().string());
    ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 15s));
    // The balloon hangs from the icon at the top right.
    std::optional<Rect> balloon;
    ASSERT_TRUE(waitUntil(
        [&] {
            balloon = Desktop::windowWider(80);
            return balloon && balloon->y < 100 && balloon->h < 150;
        },
        5s))
        << "no balloon";
    std::this_thread::sleep_for(300ms);
    Desktop::shot(TALLYHAWK_SHOTS, "notification_balloon.png");
    EXPECT_GT(balloon->x, 400);
}

}  // namespace
}  // namespace tallyhawk::test
