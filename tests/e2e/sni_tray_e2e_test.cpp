// The real program on a desktop whose tray speaks only the StatusNotifierItem protocol (a
// watcher and host of our own on a private session bus, no X11 tray), and on one with no tray
// at all.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

const fs::path kSource = fs::path(__FILE__).parent_path().parent_path().parent_path();

// The envelope's fill of each tray image: what pixel (3, 11) of the 16 x 16 icon shows.
std::map<std::string, std::string> fills() {
    std::map<std::string, std::string> names;
    for (const char* icon : {"ICON_1", "ICON_2", "ICON_3", "ICON_4"}) {
        std::ifstream in(kSource / "resources" / (std::string(icon) + ".svg"));
        std::stringstream svg;
        svg << in.rdbuf();
        std::smatch m;
        const std::string text = svg.str();
        if (std::regex_search(text, m, std::regex(R"re(<rect [^>]*fill="(#[0-9a-f]{6})")re"))) {
            names[m[1]] = icon;
        }
    }
    return names;
}

// What the host has seen of the item, line by line.
struct HostLog {
    std::string file;
    std::vector<std::string> lines(const std::string& kind) const {
        std::vector<std::string> out;
        std::istringstream in(readFile(file));
        for (std::string l; std::getline(in, l);) {
            if (l.rfind(kind + " ", 0) == 0) {
                out.push_back(l.substr(kind.size() + 1));
            }
        }
        return out;
    }
    // After the service name: the icon's name, the tooltip's text.
    std::vector<std::string> shown(const std::string& kind) const {
        static const auto names = fills();
        std::vector<std::string> out;
        for (const std::string& l : lines(kind)) {
            const std::string value = l.substr(l.find(' ') + 1);
            const auto it = names.find(value);
            out.push_back(kind == "icon" && it != names.end() ? it->second : value);
        }
        return out;
    }
};

std::string call(const std::string& service, const std::string& method) {
    return run("dbus-send --session --print-reply --dest=" + service +
               " /StatusNotifierItem org.kde.StatusNotifierItem." + method +
               " int32:700 int32:10 2>&1");
}

TEST(StatusNotifierTray, ItemFollowsThePassAndItsCallsActAsClicks) {
    Desktop desk(Desktop::Tray::None);
    TempDir logs;
    HostLog host{logs.file("host.log")};
    Child watcher({"/usr/bin/python3", (kSource / "tests/support/sni_host.py").string()},
                  desk.env(), "", -1, host.file);
    ASSERT_TRUE(
        waitUntil([&] { return readFile(host.file).find("ready\n") != std::string::npos; }, 10s))
        << readFile(host.file);
    DovecotServer server({{"alice", "pw", 3}});
    Installed app(server.hostPort(), "pw", "OFF");
    WRITEINI("Options", "Interval", "600", app.ini);  // passes come from the calls only
    WRITEINI("Options", "CheckAtStart", "OFF", app.ini);
    Child program({app.exe}, app.env(desk), app.dir.path().string(), -1, logs.file("err.log"));

    ASSERT_TRUE(waitUntil([&] { return !host.lines("tooltip").empty(); }, 10s))
        << "the item did not register: " << readFile(host.file);
    ASSERT_EQ(host.lines("item").size(), 1u);
    const std::string item = host.lines("item")[0];
    const std::string service = item.substr(0, item.find(' '));
    EXPECT_EQ(item, service + " /StatusNotifierItem");
    EXPECT_EQ(host.shown("icon").front(), "ICON_1");
    EXPECT_EQ(host.shown("tooltip").front(),
              "Tallyhawk: Left Click - Start/Stop, Right Click - Menu");
    EXPECT_EQ(readFile(logs.file("err.log")).find("no notification area"), std::string::npos);

    // Activate is the left click: a pass, and its answer does not wait for the pass's blink.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(call(service, "Activate").find("Error"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 10s));
    EXPECT_EQ(server.logins(), 1);
    // The new-mail image blinks with its second frame and stays; the summary stays too.
    std::size_t seen = 0;
    auto quiet = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto icons = host.shown("icon");
            if (icons.size() != seen) {
                seen = icons.size();
                quiet = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quiet > 1500ms && icons.back() == "ICON_2";
        },
        20s))
        << readFile(host.file);
    std::vector<std::string> changes;  // the images shown, each run of one counted once
    for (const std::string& icon : host.shown("icon")) {
        if (changes.empty() || changes.back() != icon) {
            changes.push_back(icon);
        }
    }
    ASSERT_GE(changes.size(), 4u) << readFile(host.file);
    EXPECT_EQ(changes[0], "ICON_1");
    EXPECT_EQ(changes[1], "ICON_2");
    EXPECT_EQ(changes[2], "ICON_4");
    EXPECT_EQ(changes.back(), "ICON_2");
    EXPECT_LE(std::count(changes.begin(), changes.end(), "ICON_4"), 5);
    EXPECT_EQ(host.shown("tooltip").back(), "Alice: 3");

    // ContextMenu is the right click: the menu at the pointer; its last row ends the program.
    run("xdotool mousemove 600 20");
    EXPECT_EQ(call(service, "ContextMenu").find("Error"), std::string::npos);
    ASSERT_TRUE(waitUntil([] { return Desktop::trayMenu().has_value(); }, 5s)) << "no menu";
    std::this_thread::sleep_for(300ms);
    Desktop::shot(TALLYHAWK_SHOTS, "sni_menu.png");
    const Rect menu = *Desktop::trayMenu();
    EXPECT_NEAR(menu.x, 600, 2);
    EXPECT_NEAR(menu.y, 20, 2);
    Desktop::click(menu.x + 30, menu.y + menu.h - 10, 1);
    ASSERT_TRUE(program.waitFor(5s)) << "still running after Exit";
    EXPECT_EQ(program.code(), 0);
    EXPECT_TRUE(waitUntil([&] { return !host.lines("gone").empty(); }, 5s)) << "item left behind";
}

TEST(StatusNotifierTray, WithNoTrayAtAllTheProgramSaysSoAndGoesOn) {
    Desktop desk(Desktop::Tray::None);
    DovecotServer server({{"alice", "pw", 3}});
    Installed app(server.hostPort(), "pw", "OFF");
    TempDir logs;
    Child program({app.exe}, app.env(desk), app.dir.path().string(), -1, logs.file("err.log"));
    ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 15s))
        << "no pass";
    EXPECT_FALSE(program.waitFor(100ms));
    EXPECT_NE(readFile(logs.file("err.log"))
                  .find("Tallyhawk: no notification area found; the icon shows once one appears\n"),
              std::string::npos)
        << readFile(logs.file("err.log"));
}

}  // namespace
}  // namespace tallyhawk::test
