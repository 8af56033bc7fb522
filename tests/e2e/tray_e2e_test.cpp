// The real executable as a user meets it: a private X server (Xvfb), a window manager and a
// tray host, clicks with xdotool, screenshots with ImageMagick, a real POP3 server.
#include <signal.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "installed.h"

namespace tallyhawk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TrayProgram, ChecksOnItsOwnOnClickAndExitsFromTheMenu) {
    Desktop desk;
    DovecotServer server({{"alice", "pw", 3}});
    Installed app(server.hostPort(), "pw", "OFF");
    Child program({app.exe}, app.env(desk), app.dir.path().string());

    ASSERT_TRUE(waitUntil([] { return Desktop::trayIcon().has_value(); }, 10s))
        << "no icon in the tray";
    const Rect icon = *Desktop::trayIcon();

    // The first pass comes on its own one interval later and counts the 3 messages as new.
    ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 15s));

    // A left click starts a pass at once: right after a timer pass, long before the next tick.
    bool clicked = false;
    for (int attempt = 0; attempt < 3 && !clicked; ++attempt) {
        const int before = server.logins();
        ASSERT_TRUE(waitUntil([&] { return server.logins() > before; }, 15s));
        std::this_thread::sleep_for(200ms);
        const int afterTick = server.logins();
        Desktop::click(icon.cx(), icon.cy(), 1);
        clicked = waitUntil([&] { return server.logins() > afterTick; }, 1000ms);
    }
    EXPECT_TRUE(clicked) << "no pass after the left click";

    Desktop::click(icon.cx(), icon.cy(), 3);
    ASSERT_TRUE(waitUntil([] { return Desktop::trayMenu().has_value(); }, 5s)) << "no menu";
    std::this_thread::sleep_for(300ms);
    Desktop::shot(TALLYHAWK_SHOTS, "tray_menu.png");
    const Rect menu = *Desktop::trayMenu();
    // "E&xit" is the last row.
    Desktop::click(menu.x + 30, menu.y + menu.h - 10, 1);
    ASSERT_TRUE(program.waitFor(5s)) << "still running after Exit";
    EXPECT_EQ(program.code(), 0);
    EXPECT_FALSE(Desktop::trayIcon().has_value()) << "icon left behind";
}

// The program's windows as the display lists them: id, width, whether it carries an icon.
struct ProgramWindow {
    std::string id;
    int w = 0;
    bool icon = false;
};
std::vector<ProgramWindow> programWindowIcons() {
    std::vector<ProgramWindow> found;
    const std::regex line(R"re(^\s*(0x[0-9a-f]+) .*\("tallyhawk" "Tallyhawk"\)\s+(\d+)x\d+)re");
    std::istringstream in(run("xwininfo -root -tree"));
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) {
            const std::string prop = run("xprop -id " + m[1].str() + " _NET_WM_ICON 2>&1");
            found.push_back({m[1], std::stoi(m[2]), prop.find("not found") == std::string::npos});
        }
    }
    return found;
}

// The start shows its tray images as the build drew them, without the SVG renderer, and draws
// and sends no window icon for the tray icon's own window; the windows a user sees carry one.
TEST(TrayProgram, StartsWithoutTheSvgRendererAndIconsOnlyRealWindows) {
    Desktop desk;
    DovecotServer server({{"alice", "pw", 0}});
    Installed app(server.hostPort(), "pw", "ON");
    WRITEINI("Options", "Interval", "600", app.ini);
    WRITEINI("Options", "CheckAtStart", "OFF", app.ini);
    Child program({app.exe}, app.env(desk), app.dir.path().string());
    ASSERT_TRUE(waitUntil(
        [] { return Desktop::trayIcon().has_value() && Desktop::windowWider(100).has_value(); },
        10s))
        << "no tray icon and splash";
    EXPECT_EQ(mappedFiles(program.pid()).find("libQt6Svg.so"), std::string::npos);
    int trays = 0, splashes = 0;
    for (const ProgramWindow& w : programWindowIcons()) {
        if (w.w > 1 && w.w <= 48) {
            ++trays;
            EXPECT_FALSE(w.icon) << "the tray icon's window " << w.id << " has a window icon";
        } else if (w.w > 100) {
            ++splashes;
            EXPECT_TRUE(w.icon) << "the splash " << w.id << " has no window icon";
        }
    }
    EXPECT_EQ(trays, 1);
    EXPECT_EQ(splashes, 1);
}

// What only a sign-in, the keyring, TLS or a wave file needs is loaded when first needed: the
// program has mapped none of it once its icon is up, and a pass in the clear adds no sign-in,
// TLS or sound library (the keyring is asked whether it is there, for the prompt).
TEST(TrayProgram, StartMapsNoSignInKeyringTlsOrSoundLibraryAndAPassInTheClearNoneButTheKeyring) {
    Desktop desk;
    DovecotServer server({{"alice", "pw", 3}});
    Installed app(server.hostPort(), "pw", "OFF");
    WRITEINI("Options", "CheckAtStart", "OFF", app.ini);
    Child program({app.exe}, app.env(desk), app.dir.path().string());
    const auto unmapped = [&](std::initializer_list<const char*> libraries) {
        const std::string maps = mappedFiles(program.pid());
        for (const char* library : libraries) {
            EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
        }
    };
    ASSERT_TRUE(waitUntil([] { return Desktop::trayIcon().has_value(); }, 10s));
    std::this_thread::sleep_for(500ms);  // the rest of the start
    unmapped({"libcurl", "libssl", "libcrypto", "libqt6keychain", "libsecret",
              "libtallyhawk-keyring", "libQt6Multimedia", "libtallyhawk-sound"});
    Desktop::click(Desktop::trayIcon()->cx(), Desktop::trayIcon()->cy(), 1);
    ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 15s));
    unmapped({"libcurl", "libssl", "libcrypto", "libQt6Multimedia", "libtallyhawk-sound"});
}

// A pass right after start-up, once the splash has gone, and right after a save of the settings;
// the timer's own would come ten minutes later. What was seen before the save is not news again.
TEST(TrayProgram, ChecksRightAfterTheSplashAndRightAfterASave) {
    Desktop desk;
    DovecotServer server({{"alice", "pw", 3}});
    Installed app(server.hostPort(), "pw", "ON");
    WRITEINI("Options", "Interval", "600", app.ini);
    Child program({app.exe}, app.env(desk), app.dir.path().string());
    ASSERT_TRUE(waitUntil([] { return Desktop::windowWider(100).has_value(); }, 10s))
        << "no splash";
    bool loginWhileSplash = false;
    ASSERT_TRUE(waitUntil(
        [&] {
            // A login counted before the look that still finds the splash came while it was up.
            const int logins = server.logins();
            const bool up = Desktop::windowWider(100).has_value();
            loginWhileSplash = loginWhileSplash || (up && logins > 0);
            return !up;
        },
        5s));
    EXPECT_FALSE(loginWhileSplash) << "the pass came before the splash closed";
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 5s))
        << "no pass after start-up";
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 3s);
    EXPECT_EQ(server.logins(), 1);
    ASSERT_TRUE(Desktop::trayIcon().has_value());
    const Rect icon = *Desktop::trayIcon();
    std::this_thread::sleep_for(5500ms);  // the blink's five seconds
    std::optional<Rect> tip = Desktop::hover(icon);
    ASSERT_TRUE(tip.has_value()) << "no tooltip on the icon";
    Desktop::shot(TALLYHAWK_SHOTS, "start_pass.png");
    EXPECT_NE(Desktop::ocr(std::string(TALLYHAWK_SHOTS) + "/start_pass.png", *tip).find("Alice: 3"),
              std::string::npos);

    // The menu's "&Settings...", then the dialog's "&Save".
    Desktop::click(icon.cx(), icon.cy(), 3);
    ASSERT_TRUE(waitUntil([] { return Desktop::trayMenu().has_value(); }, 5s)) << "no menu";
    std::this_thread::sleep_for(300ms);
    run("xdotool key s");
    ASSERT_TRUE(waitUntil([] { return Desktop::windowTitled("Settings"); }, 5s)) << "no dialog";
    std::this_thread::sleep_for(300ms);
    run("xdotool search --name '^Settings$' windowactivate --sync key alt+s");
    ASSERT_TRUE(waitUntil([] { return !Desktop::windowTitled("Settings"); }, 5s))
        << "the dialog did not close";
    EXPECT_TRUE(waitUntil([&] { return server.logins() == 2; }, 5s)) << "no pass after the save";
    std::this_thread::sleep_for(500ms);
    tip = Desktop::hover(icon);
    ASSERT_TRUE(tip.has_value()) << "no tooltip on the icon";
    Desktop::shot(TALLYHAWK_SHOTS, "save_pass.png");
    EXPECT_NE(
        Desktop::ocr(std::string(TALLYHAWK_SHOTS) + "/save_pass.png", *tip).find("No new mail"),
        std::string::npos);
    EXPECT_EQ(GETINI("1/16", "MailBox", "", app.ini), "0") << "counted as new again";
}

TEST(TrayProgram, ExitFromTheTrayWhilePromptIsOpen) {
    Desktop desk;
    DovecotServer server({{"alice", "pw", 1}});
    Installed app(server.hostPort(), "", "OFF");  // no stored password: the pass asks
    Child program({app.exe}, app.env(desk), app.dir.path().string());
    ASSERT_TRUE(waitUntil([] { return Desktop::trayIcon().has_value(); }, 10s));
    const Rect icon = *Desktop::trayIcon();
    ASSERT_TRUE(waitUntil([] { return Desktop::windowWider(100).has_value(); }, 15s))
        << "no prompt";
    const std::string before = readFile(app.ini);

    Desktop::click(icon.cx(), icon.cy(), 3);
    ASSERT_TRUE(waitUntil([] { return Desktop::trayMenu().has_value(); }, 5s))
        << "the tray does not react while the prompt is open";
    std::this_thread::sleep_for(300ms);
    Desktop::shot(TALLYHAWK_SHOTS, "prompt_menu.png");
    const std::optional<Rect> menu = Desktop::trayMenu();
    Desktop::click(menu->x + 30, menu->y + menu->h - 10, 1);
    if (!program.waitFor(5s)) {
        Desktop::shot(TALLYHAWK_SHOTS,
                      "prompt_exit_failed.png");  // what the screen showed, for the record
        FAIL() << "still running after Exit; menu at " << menu->x << "," << menu->y << " "
               << menu->w << "x" << menu->h;
    }
    EXPECT_EQ(program.code(), 0);
    EXPECT_EQ(readFile(app.ini), before);
}

// The tooltip is drawn by the toolkit, which would take a name that looks like markup for markup,
// and which shows an entity in the escaped text the tray is handed as it stands.
TEST(TrayProgram, TooltipShowsAnAccountNameAsWritten) {
    for (const char* name : {"<b>Work</b>", "R&D"}) {
        SCOPED_TRACE(name);
        Desktop desk;
        DovecotServer server({{"alice", "pw", 3}});
        Installed app(server.hostPort(), "pw", "OFF", name);
        Child program({app.exe}, app.env(desk), app.dir.path().string());
        ASSERT_TRUE(waitUntil([] { return Desktop::trayIcon().has_value(); }, 10s));
        const Rect icon = *Desktop::trayIcon();
        ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 15s));
        const std::optional<Rect> tip = Desktop::hover(icon);
        ASSERT_TRUE(tip.has_value()) << "no tooltip on the icon";
        Desktop::shot(TALLYHAWK_SHOTS, "tooltip_markup.png");
        const std::string seen =
            Desktop::ocr(std::string(TALLYHAWK_SHOTS) + "/tooltip_markup.png", *tip);
        EXPECT_NE(seen.find(std::string(name) + ": 3"), std::string::npos)
            << "the tooltip at " << tip->x << "," << tip->y << " " << tip->w << "x" << tip->h
            << " reads: " << seen;
    }
}

// One program per configuration file: a second start says so and leaves, touching nothing; the
// lock of a killed program goes with it; a copy with a file of its own runs beside it.
TEST(TrayProgram, SecondStartForTheSameFileSaysSoAndLeaves) {
    Desktop desk;
    DovecotServer server({{"alice", "pw", 0}});
    Installed app(server.hostPort(), "pw", "OFF");
    WRITEINI("Options", "Interval", "600", app.ini);  // no pass writes during the test
    const std::string cwd = app.dir.path().string();
    // Where the locks are, shared by the programs here and by nothing else.
    TempDir runtime;
    auto env = app.env(desk);
    env.push_back("XDG_RUNTIME_DIR=" + runtime.path().string());
    std::optional<Child> first(std::in_place, std::vector<std::string>{app.exe}, env, cwd);
    ASSERT_TRUE(waitUntil([] { return Desktop::trayIcon().has_value(); }, 10s));
    // The icon shows before the start-up's own writes: wait until they are done.
    auto stamped = fs::last_write_time(app.ini);
    for (int quiet = 0; quiet < 5; ++quiet) {
        std::this_thread::sleep_for(100ms);
        if (const auto now = fs::last_write_time(app.ini); now != stamped) {
            stamped = now;
            quiet = -1;
        }
    }
    const std::string before = readFile(app.ini);

    Child second({"sh", "-c", "exec ./tallyhawk 2>second.err"}, env, cwd);
    ASSERT_TRUE(waitUntil([] { return Desktop::windowTitled("Attention"); }, 10s))
        << "no message box";
    std::this_thread::sleep_for(300ms);
    Desktop::shot(TALLYHAWK_SHOTS, "already_running.png");
    EXPECT_EQ(Desktop::trayIcons().size(), 1u);
    run("xdotool search --name '^Attention$' windowactivate --sync key Return");
    ASSERT_TRUE(second.waitFor(5s)) << "still running after its message";
    EXPECT_EQ(second.code(), 1);
    EXPECT_EQ(readFile(app.dir.file("second.err")),
              "Tallyhawk is already running with the configuration file " + app.ini + "\n");
    EXPECT_EQ(readFile(app.ini), before);
    EXPECT_EQ(fs::last_write_time(app.ini), stamped) << "the second start wrote the file";

    kill(first->pid(), SIGKILL);
    ASSERT_TRUE(first->waitFor(5s));
    first.reset();
    ASSERT_TRUE(waitUntil([] { return Desktop::trayIcons().empty(); }, 5s));
    Child third({app.exe}, env, cwd);
    EXPECT_TRUE(waitUntil([] { return Desktop::trayIcon().has_value(); }, 10s))
        << "the killed program's lock blocks the next start";

    Installed copy(server.hostPort(), "pw", "OFF");
    auto copyEnv = copy.env(desk);
    copyEnv.push_back("XDG_RUNTIME_DIR=" + runtime.path().string());
    Child beside({copy.exe}, copyEnv, copy.dir.path().string());
    EXPECT_TRUE(waitUntil([] { return Desktop::trayIcons().size() == 2; }, 10s))
        << "a copy with its own file does not run beside the first";
    EXPECT_FALSE(third.waitFor(0ms));
    EXPECT_FALSE(beside.waitFor(0ms));
}

TEST(TrayProgram, SplashShowsThePictureOfTheWorkingDirectoryElseWords) {
    Desktop desk;
    DovecotServer server({{"alice", "pw", 0}});
    Installed app(server.hostPort(), "pw", "ON");
    // A picture next to the program, which does not count, and one in a working directory.
    run("convert -size 120x160 gradient:navy-orange -gravity center -pointsize 28 -fill white "
        "-annotate 0 PIC '" +
        app.dir.file("LOGO.GIF") + "'");
    TempDir work;
    fs::copy_file(app.dir.file("LOGO.GIF"), work.file("LOGO.GIF"));

    const struct {
        std::string cwd;
        const char* shot;
    } cases[] = {{work.path().string(), "splash_picture.png"},
                 {app.dir.path().string() + "/home", "splash_words.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shot);
        Child program({app.exe}, app.env(desk), c.cwd);
        ASSERT_TRUE(waitUntil([] { return Desktop::windowWider(100).has_value(); }, 5s))
            << "no splash";
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(500ms);
        Desktop::shot(TALLYHAWK_SHOTS, c.shot);
        const Rect splash = *Desktop::windowWider(100);
        EXPECT_NEAR(splash.w, 160, 12);
        EXPECT_NEAR(splash.h, 210, 12);
        EXPECT_NEAR(splash.cx(), 400, 8);
        EXPECT_NEAR(splash.cy(), 300, 8);
        ASSERT_TRUE(waitUntil([] { return !Desktop::windowWider(100).has_value(); }, 5s));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
        EXPECT_TRUE(Desktop::trayIcon().has_value());
    }
}

}  // namespace
}  // namespace tallyhawk::test
