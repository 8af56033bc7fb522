// A private desktop for tests that meet the program as a user does: an X server (Xvfb) with a
// window manager and, if asked, an X11 tray host; a session bus of its own; a notification
// daemon; a bus monitor. Every process is started here, killed and reaped at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace tallyhawk::test {

// A child process we started; killed (if still there) and reaped when the object goes.
class Child {
  public:
    // The given variables replace inherited ones of the same name. Standard output goes to
    // /dev/null, or with standard error to outFile; keepFd stays open in the child.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& cwd = "", int keepFd = -1, const std::string& outFile = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // True once the process has ended within the time; its exit code is then in code().
    bool waitFor(std::chrono::milliseconds limit);
    std::optional<int> code() const { return code_; }

  private:
    pid_t pid_ = -1;
    std::optional<int> code_;
};

bool waitUntil(const std::function<bool()>& ok, std::chrono::milliseconds limit);
// Runs a shell command and returns what it printed.
std::string run(const std::string& command);

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

// A session bus of our own (dbus-daemon): nothing on it starts on demand.
class SessionBus {
  public:
    SessionBus();
    const std::string& address() const { return address_; }

  private:
    std::optional<Child> daemon_;
    std::string address_;
};

// A display with a window manager, a session bus and, with Tray::XEmbed, an X11 tray host at the
// top right. DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process point at them.
class Desktop {
  public:
    enum class Tray { XEmbed, None };
    explicit Desktop(Tray tray = Tray::XEmbed);

    // What a program started on this desktop is given.
    std::vector<std::string> env() const;
    const SessionBus& bus() const { return bus_; }

    // Windows of the program by size: its tray icon is small, its menu and windows larger.
    static std::vector<Rect> programWindows();
    static std::vector<Rect> trayIcons();
    static std::optional<Rect> trayIcon();
    static bool windowTitled(const std::string& title);
    // The tray menu hangs below the tray; a tooltip there is as wide but far less tall.
    static std::optional<Rect> trayMenu();
    // A tooltip hangs just below the icon and is far less tall than the menu.
    static std::optional<Rect> tooltipBelow(const Rect& icon);
    // Points at the icon until its tooltip shows. Two steps onto it: a tooltip wakes only on a
    // move, and the toolkit drops a move to the very pixel it saw last.
    static std::optional<Rect> hover(const Rect& icon);
    // What an area of a screenshot file reads as: its frame shaved off, enlarged on white for
    // the OCR.
    static std::string ocr(const std::string& file, const Rect& r);
    static std::optional<Rect> windowWider(int w);
    static void click(int x, int y, int button);
    // A screenshot of the whole screen into dir/name (a PNG).
    static void shot(const std::string& dir, const std::string& name);

  private:
    std::string display_;
    std::optional<Child> xvfb_, wm_, tray_;
    SessionBus bus_;
};

// dunst on the desktop, set up by dunstrc beside this file: popups stay until clicked, and a
// left click runs a popup's default action.
class NotificationDaemon {
  public:
    explicit NotificationDaemon(const Desktop& desktop);
    int displayed() const;  // popups on the screen
    std::optional<Rect> popup() const;

  private:
    TempDir dir_;
    std::optional<Child> dunst_;
};

// dbus-monitor on a bus: the messages that match, in order.
class BusMonitor {
  public:
    BusMonitor(const SessionBus& bus, const std::vector<std::string>& matches);
    struct Message {
        std::string kind;               // "method call", "signal", ...
        std::string member;             // "Notify"
        std::vector<std::string> args;  // top-level values as printed: "string \"Tallyhawk\""
        std::string text;               // the whole message as printed
    };
    std::vector<Message> messages(const std::string& member) const;

  private:
    TempDir dir_;
    std::optional<Child> monitor_;
};

}  // namespace tallyhawk::test
