#include "desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tallyhawk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path supportDir() {
    return fs::path(__FILE__).parent_path();
}

// Reads one line the child writes to the pipe (a display number, a bus address).
std::string lineFrom(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    close(fd);
    return line;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& cwd, int keepFd, const std::string& outFile) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The test runner sets QT_QPA_PLATFORM=offscreen for widget tests; what runs here needs
    // the X server.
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
        if (!outFile.empty()) {
            const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(out, 1);
            dup2(out, 2);
        } else if (keepFd < 0) {
            dup2(devnull, 1);
        }
        setpgid(0, 0);
        execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
}

Child::~Child() {
    if (pid_ > 0 && !code_) {
        kill(pid_, SIGTERM);
        if (!waitFor(3s)) {
            kill(pid_, SIGKILL);
            waitFor(3s);
        }
    }
}

bool Child::waitFor(std::chrono::milliseconds limit) {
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

SessionBus::SessionBus() {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe");
    }
    daemon_.emplace(
        std::vector<std::string>{"dbus-daemon", "--nofork",
                                 "--config-file=" + (supportDir() / "session-bus.conf").string(),
                                 "--print-address=" + std::to_string(fds[1])},
        std::vector<std::string>{}, "", fds[1]);
    close(fds[1]);
    address_ = lineFrom(fds[0]);
    if (address_.empty()) {
        throw std::runtime_error("dbus-daemon did not start");
    }
}

Desktop::Desktop(Tray tray) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe");
    }
    // -displayfd: the server picks a free display number and writes it to the pipe.
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                           "0", "800x600x24", "-nolisten", "tcp"},
                  std::vector<std::string>{}, "", fds[1]);
    close(fds[1]);
    const std::string number = lineFrom(fds[0]);
    if (number.empty()) {
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    wm_.emplace(std::vector<std::string>{"openbox"}, env());
    waitUntil(
        [] {
            return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                   std::string::npos;
        },
        10s);
    if (tray == Tray::XEmbed) {
        tray_.emplace(std::vector<std::string>{"trayer", "--edge", "top", "--align", "right",
                                               "--widthtype", "request", "--height", "24",
                                               "--transparent", "false", "--SetDockType", "true"},
                      env());
        waitUntil([] { return !run("xdotool search --class trayer").empty(); }, 10s);
    }
}

std::vector<std::string> Desktop::env() const {
    return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()};
}

std::vector<Rect> Desktop::programWindows() {
    std::vector<Rect> found;
    const std::regex line(
        R"re(": \("tallyhawk" "Tallyhawk"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+))re");
    std::istringstream in(run("xwininfo -root -tree"));
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_search(l, m, line)) {
            found.push_back({std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[1]), std::stoi(m[2])});
        }
    }
    return found;
}

std::vector<Rect> Desktop::trayIcons() {
    std::vector<Rect> icons;
    for (const Rect& r : programWindows()) {
        if (r.w <= 48 && r.h <= 48 && r.w > 1) {
            icons.push_back(r);
        }
    }
    return icons;
}

std::optional<Rect> Desktop::trayIcon() {
    const auto icons = trayIcons();
    return icons.empty() ? std::nullopt : std::optional<Rect>(icons.front());
}

bool Desktop::windowTitled(const std::string& title) {
    return !run("xdotool search --name '^" + title + "$' 2>/dev/null").empty();
}

std::optional<Rect> Desktop::trayMenu() {
    for (const Rect& r : programWindows()) {
        if (r.w > 60 && r.h > 60 && r.y < 100) {
            return r;
        }
    }
    return std::nullopt;
}

std::optional<Rect> Desktop::tooltipBelow(const Rect& icon) {
    for (const Rect& r : programWindows()) {
        if (r.y >= icon.y + icon.h && r.y < icon.y + icon.h + 40 && r.h <= 40 && r.w > 20) {
            return r;
        }
    }
    return std::nullopt;
}

std::optional<Rect> Desktop::hover(const Rect& icon) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        run("xdotool mousemove 400 300");
        std::this_thread::sleep_for(300ms);
        run("xdotool mousemove " + std::to_string(icon.cx() - 1) + " " + std::to_string(icon.cy()));
        std::this_thread::sleep_for(50ms);
        run("xdotool mousemove " + std::to_string(icon.cx()) + " " + std::to_string(icon.cy()));
        if (waitUntil([&] { return tooltipBelow(icon).has_value(); }, 3s)) {
            std::this_thread::sleep_for(300ms);
            return tooltipBelow(icon);
        }
    }
    return std::nullopt;
}

std::string Desktop::ocr(const std::string& file, const Rect& r) {
    return run("convert '" + file + "' -crop " + std::to_string(r.w) + "x" + std::to_string(r.h) +
               "+" + std::to_string(r.x) + "+" + std::to_string(r.y) +
               " +repage -shave 2x2 -scale 400% -bordercolor white -border 20 png:- | tesseract "
               "stdin stdout --psm 7 2>/dev/null");
}

std::optional<Rect> Desktop::windowWider(int w) {
    for (const Rect& r : programWindows()) {
        if (r.w > w) {
            return r;
        }
    }
    return std::nullopt;
}

void Desktop::click(int x, int y, int button) {
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
        std::to_string(button));
}

void Desktop::shot(const std::string& dir, const std::string& name) {
    fs::create_directories(dir);
    run("import -window root '" + dir + "/" + name + "'");
}

NotificationDaemon::NotificationDaemon(const Desktop& desktop) {
    dunst_.emplace(
        std::vector<std::string>{"dunst", "-config", (supportDir() / "dunstrc").string()},
        desktop.env(), "", -1, dir_.file("dunst.log"));
    if (!waitUntil([this] { return displayed() == 0; }, 10s)) {
        throw std::runtime_error("dunst did not start: " + readFile(dir_.file("dunst.log")));
    }
}

int NotificationDaemon::displayed() const {
    const std::string out = run("dunstctl count displayed 2>/dev/null");
    return out.empty() || !isdigit(static_cast<unsigned char>(out[0])) ? -1 : std::stoi(out);
}

std::optional<Rect> NotificationDaemon::popup() const {
    const std::string id = run("xdotool search --onlyvisible --class Dunst 2>/dev/null | head -n1");
    if (id.empty()) {
        return std::nullopt;
    }
    const std::string geometry = run("xdotool getwindowgeometry --shell " + id);
    Rect r;
    std::smatch m;
    const std::regex field(R"((X|Y|WIDTH|HEIGHT)=(-?\d+))");
    for (auto it = std::sregex_iterator(geometry.begin(), geometry.end(), field);
         it != std::sregex_iterator(); ++it) {
        const int v = std::stoi((*it)[2]);
        const std::string k = (*it)[1];
        (k == "X" ? r.x : k == "Y" ? r.y : k == "WIDTH" ? r.w : r.h) = v;
    }
    return r;
}

BusMonitor::BusMonitor(const SessionBus& bus, const std::vector<std::string>& matches) {
    std::vector<std::string> argv = {"dbus-monitor", "--address", bus.address()};
    argv.insert(argv.end(), matches.begin(), matches.end());
    const std::string log = dir_.file("monitor.log");
    monitor_.emplace(argv, std::vector<std::string>{}, "", -1, log);
    // Listening once it has said hello to the bus.
    waitUntil([&] { return readFile(log).find("NameAcquired") != std::string::npos; }, 5s);
}

std::vector<BusMonitor::Message> BusMonitor::messages(const std::string& member) const {
    std::vector<Message> out;
    std::istringstream in(readFile(dir_.file("monitor.log")));
    const std::regex header(R"(^(method call|method return|signal|error) .*)");
    const std::regex named(R"(member=(\w+))");
    std::optional<Message> current;
    auto flush = [&] {
        if (current && current->member == member) {
            out.push_back(*current);
        }
        current.reset();
    };
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, header)) {
            flush();
            current = Message{m[1], "", {}, l + "\n"};
            if (std::regex_search(l, m, named)) {
                current->member = m[1];
            }
            continue;
        }
        if (!current) {
            continue;
        }
        current->text += l + "\n";
        // Top-level values are indented by three blanks; what they contain, by more.
        if (l.size() > 3 && l.compare(0, 3, "   ") == 0 && l[3] != ' ' && l[3] != ']' &&
            l[3] != ')') {
            current->args.push_back(l.substr(3));
        }
    }
    flush();
    return out;
}

}  // namespace tallyhawk::test
