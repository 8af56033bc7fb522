// The real executable as a user meets it: a private X server (Xvfb), a window manager and a
// tray host, clicks with xdotool, screenshots with ImageMagick, a real POP3 server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "dovecot_fixture.h"
#include "temp_dir.h"

extern char** environ;

namespace tallyhawk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process we started; killed (if still there) and reaped when the object goes.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& cwd = "", int keepFd = -1) {
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // The given variables replace inherited ones of the same name (the test runner sets
        // QT_QPA_PLATFORM=offscreen for widget tests; the program here needs the X server).
        std::vector<std::string> envStrings = env;
        envStrings.push_back("QT_QPA_PLATFORM=xcb");
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& own : envStrings) {
                replaced = replaced || own.rfind(name, 0) == 0;
            }
            if (!replaced) {
                envStrings.push_back(entry);
            }
        }
        std::vector<char*> envp;
        for (auto& e : envStrings) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        const std::string wd = cwd;
        pid_ = fork();
        if (pid_ == 0) {
            if (!wd.empty() && chdir(wd.c_str()) != 0) {
                _exit(126);
            }
            const int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            if (keepFd < 0) {
                dup2(devnull, 1);
            }
            setpgid(0, 0);
            execvpe(args[0], args.data(), envp.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ > 0 && !code_) {
            kill(pid_, SIGTERM);
            if (!waitFor(3s)) {
                kill(pid_, SIGKILL);
                waitFor(3s);
            }
        }
    }
    pid_t pid() const { return pid_; }
    // True once the process has ended within the time; its exit code is then in code().
    bool waitFor(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!code_) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::optional<int> code() const { return code_; }

  private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
            out.append(buf, n);
        }
        pclose(p);
    }
    return out;
}

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

// A private display with a window manager and a tray host at the top right.
class Desktop {
  public:
    Desktop() {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        // -displayfd: the server picks a free display number and writes it to the pipe.
        xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]),
                                               "-screen", "0", "800x600x24", "-nolisten", "tcp"},
                      std::vector<std::string>{}, "", fds[1]);
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            throw std::runtime_error("Xvfb did not start");
        }
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        wm_.emplace(std::vector<std::string>{"openbox"}, env());
        waitUntil(
            [] {
                return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                       std::string::npos;
            },
            10s);
        tray_.emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right",
                                               "--widthtype", "request", "--height", "24",
                                               "--transparent", "false", "--SetDockType", "true"},
                      env());
        waitUntil([] { return !run("xdotool search --class trayer").empty(); }, 10s);
    }
    std::vector<std::string> env() const { return {"DISPLAY=" + display_}; }

    // Windows of the program by size: its tray icon is small, its menu and windows larger.
    static std::vector<Rect> programWindows() {
        std::vector<Rect> found;
        const std::regex line(
            R"re(": \("tallyhawk" "Tallyhawk"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+))re");
        std::istringstream in(run("xwininfo -root -tree"));
        for (std::string l; std::getline(in, l);) {
            std::smatch m;
            if (std::regex_search(l, m, line)) {
                found.push_back(
                    {std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])});
            }
        }
        return found;
    }
    static std::vector<Rect> trayIcons() {
        std::vector<Rect> icons;
        for (const Rect& r : programWindows()) {
            if (r.w <= 48 && r.h <= 48 && r.w > 1) {
                icons.push_back(r);
            }
        }
        return icons;
    }
    static std::optional<Rect> trayIcon() {
        const auto icons = trayIcons();
        return icons.empty() ? std::nullopt : std::optional<Rect>(icons.front());
    }
    static bool windowTitled(const std::string& title) {
        return !run("xdotool search --name '^" + title + "$' 2>/dev/null").empty();
    }
    // The tray menu hangs below the tray; a tooltip there is as wide but far less tall.
    static std::optional<Rect> trayMenu() {
        for (const Rect& r : programWindows()) {
            if (r.w > 60 && r.h > 60 && r.y < 100) {
                return r;
            }
        }
        return std::nullopt;
    }
    // A tooltip hangs just below the icon and is far less tall than the menu.
    static std::optional<Rect> tooltipBelow(const Rect& icon) {
        for (const Rect& r : programWindows()) {
            if (r.y >= icon.y + icon.h && r.y < icon.y + icon.h + 40 && r.h <= 40 && r.w > 20) {
                return r;
            }
        }
        return std::nullopt;
    }
    // Points at the icon until its tooltip shows. Two steps onto it: a tooltip wakes only on a
    // move, and the toolkit drops a move to the very pixel it saw last.
    static std::optional<Rect> hover(const Rect& icon) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            run("xdotool mousemove 400 300");
            std::this_thread::sleep_for(300ms);
            run("xdotool mousemove " + std::to_string(icon.cx() - 1) + " " +
                std::to_string(icon.cy()));
            std::this_thread::sleep_for(50ms);
            run("xdotool mousemove " + std::to_string(icon.cx()) + " " + std::to_string(icon.cy()));
            if (waitUntil([&] { return tooltipBelow(icon).has_value(); }, 3s)) {
                std::this_thread::sleep_for(300ms);
                return tooltipBelow(icon);
            }
        }
        return std::nullopt;
    }
    // What a screen area reads as: its frame shaved off, enlarged on white for the OCR.
    static std::string ocr(const std::string& shotName, const Rect& r) {
        const std::string file = std::string(TALLYHAWK_SHOTS) + "/" + shotName;
        return run(
            "convert '" + file + "' -crop " + std::to_string(r.w) + "x" + std::to_string(r.h) +
            "+" + std::to_string(r.x) + "+" + std::to_string(r.y) +
            " +repage -shave 2x2 -scale 400% -bordercolor white -border 20 png:- | tesseract stdin "
            "stdout --psm 7 2>/dev/null");
    }
    static std::optional<Rect> windowWider(int w) {
        for (const Rect& r : programWindows()) {
            if (r.w > w) {
                return r;
            }
        }
        return std::nullopt;
    }
    static void click(int x, int y, int button) {
        run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
            std::to_string(button));
    }
    static void shot(const std::string& name) {
        fs::create_directories(TALLYHAWK_SHOTS);
        run(std::string("import -window root ") + TALLYHAWK_SHOTS + "/" + name);
    }

  private:
    std::string display_;
    std::optional<Child> xvfb_, wm_, tray_;
};

int logins(const DovecotServer& server) {
    const std::string log = readFile(server.dir() + "/dovecot.log");
    int n = 0;
    for (std::size_t at = 0; (at = log.find("Login: user=<", at)) != std::string::npos; ++at) {
        ++n;
    }
    return n;
}

// A copy of the program in its own directory with a configuration file next to it.
struct Installed {
    TempDir dir;
    std::string exe = dir.file("tallyhawk");
    std::string ini = dir.file("tallyhawk.ini");

    Installed(const std::string& server, const std::string& password, const char* splash,
              const std::string& name = "Alice") {
        fs::copy_file(TALLYHAWK_EXE, exe);
        ConfigModule c;
        c.CINIFILE = ini;
        SAVECONFIG(c, {name}, {server}, {"alice"}, {password}, {true}, "", 3, false);
        WRITEINI("Options", "Interval", "2", ini);
        WRITEINI("Options", "Splash", splash, ini);
        fs::create_directories(dir.file("home"));
    }
    std::vector<std::string> env(const Desktop& d) const {
        auto e = d.env();
        e.push_back("HOME=" + dir.file("home"));
        e.push_back("XDG_CONFIG_HOME=" + dir.file("home"));
        return e;
    }
};

TEST(TrayProgram, ChecksOnItsOwnOnClickAndExitsFromTheMenu) {
    Desktop desk;
    DovecotServer server({{"alice", "pw", 3}});
    Installed app(server.hostPort(), "pw", "OFF");
    Child program({app.exe}, app.env(desk), app.dir.path().string());

    ASSERT_TRUE(waitUntil([] { return Desktop::trayIcon().has_value(); }, 10s))
        << "no icon in the tray";
    const Rect icon = *Desktop::trayIcon();

    // The first pass comes on its own one interval later and counts the 3 messages as new.
    ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 10s));

    // A left click starts a pass at once: right after a timer pass, long before the next tick.
    bool clicked = false;
    for (int attempt = 0; attempt < 3 && !clicked; ++attempt) {
        const int before = logins(server);
        ASSERT_TRUE(waitUntil([&] { return logins(server) > before; }, 5s));
        std::this_thread::sleep_for(200ms);
        const int afterTick = logins(server);
        Desktop::click(icon.cx(), icon.cy(), 1);
        clicked = waitUntil([&] { return logins(server) > afterTick; }, 1000ms);
    }
    EXPECT_TRUE(clicked) << "no pass after the left click";

    Desktop::click(icon.cx(), icon.cy(), 3);
    ASSERT_TRUE(waitUntil([] { return Desktop::trayMenu().has_value(); }, 5s)) << "no menu";
    std::this_thread::sleep_for(300ms);
    Desktop::shot("tray_menu.png");
    const Rect menu = *Desktop::trayMenu();
    // "E&xit" is the last row.
    Desktop::click(menu.x + 30, menu.y + menu.h - 10, 1);
    ASSERT_TRUE(program.waitFor(5s)) << "still running after Exit";
    EXPECT_EQ(program.code(), 0);
    EXPECT_FALSE(Desktop::trayIcon().has_value()) << "icon left behind";
}

TEST(TrayProgram, ExitFromTheTrayWhilePromptIsOpen) {
    Desktop desk;
    DovecotServer server({{"alice", "pw", 1}});
    Installed app(server.hostPort(), "", "OFF");  // no stored password: the pass asks
    Child program({app.exe}, app.env(desk), app.dir.path().string());
    ASSERT_TRUE(waitUntil([] { return Desktop::trayIcon().has_value(); }, 10s));
    const Rect icon = *Desktop::trayIcon();
    ASSERT_TRUE(waitUntil([] { return Desktop::windowWider(100).has_value(); }, 10s))
        << "no prompt";
    const std::string before = readFile(app.ini);

    Desktop::click(icon.cx(), icon.cy(), 3);
    ASSERT_TRUE(waitUntil([] { return Desktop::trayMenu().has_value(); }, 5s))
        << "the tray does not react while the prompt is open";
    std::this_thread::sleep_for(300ms);
    Desktop::shot("prompt_menu.png");
    const std::optional<Rect> menu = Desktop::trayMenu();
    Desktop::click(menu->x + 30, menu->y + menu->h - 10, 1);
    if (!program.waitFor(5s)) {
        Desktop::shot("prompt_exit_failed.png");  // what the screen showed, for the record
        FAIL() << "still running after Exit; menu at " << menu->x << "," << menu->y << " "
               << menu->w << "x" << menu->h;
    }
    EXPECT_EQ(program.code(), 0);
    EXPECT_EQ(readFile(app.ini), before);
}

// The tooltip is drawn by the toolkit, which would take a name that looks like markup for markup.
TEST(TrayProgram, TooltipShowsAnAccountNameAsWritten) {
    Desktop desk;
    DovecotServer server({{"alice", "pw", 3}});
    Installed app(server.hostPort(), "pw", "OFF", "<b>Work</b>");
    Child program({app.exe}, app.env(desk), app.dir.path().string());
    ASSERT_TRUE(waitUntil([] { return Desktop::trayIcon().has_value(); }, 10s));
    const Rect icon = *Desktop::trayIcon();
    ASSERT_TRUE(waitUntil([&] { return GETINI("1/16", "MailBox", "", app.ini) == "3"; }, 10s));
    const std::optional<Rect> tip = Desktop::hover(icon);
    ASSERT_TRUE(tip.has_value()) << "no tooltip on the icon";
    Desktop::shot("tooltip_markup.png");
    const std::string seen = Desktop::ocr("tooltip_markup.png", *tip);
    EXPECT_NE(seen.find("<b>Work</b>: 3"), std::string::npos)
        << "the tooltip at " << tip->x << "," << tip->y << " " << tip->w << "x" << tip->h
        << " reads: " << seen;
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
    Desktop::shot("already_running.png");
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
        Desktop::shot(c.shot);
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
