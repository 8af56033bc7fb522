#include "secret_service.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace tallyhawk::test {

using namespace std::chrono_literals;

namespace {

std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

}  // namespace

SecretService::SecretService(const std::string& busAddress, bool unlocked) : bus_(busAddress) {
    std::filesystem::create_directories(dir_.file("data"));
    std::filesystem::create_directories(dir_.file("runtime"));
    std::filesystem::permissions(dir_.file("runtime"), std::filesystem::perms::owner_all);
    { std::ofstream(dir_.file("password")) << "test keyring password"; }
    // The password on standard input unlocks (and first makes) the login keyring.
    daemon_.emplace(std::vector<std::string>{"sh", "-c",
                                             "exec gnome-keyring-daemon --foreground --unlock "
                                             "--components=secrets < \"$0\"",
                                             dir_.file("password")},
                    std::vector<std::string>{
                        "DBUS_SESSION_BUS_ADDRESS=" + bus_, "XDG_DATA_HOME=" + dir_.file("data"),
                        "XDG_RUNTIME_DIR=" + dir_.file("runtime"), "HOME=" + dir_.path().string()},
                    "", -1, dir_.file("daemon.log"));
    const bool up = waitUntil(
        [&] {
            return run("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus_) +
                       " dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                       "/org/freedesktop/DBus "
                       "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
                       "2>/dev/null")
                       .find("true") != std::string::npos;
        },
        10s);
    if (!up) {
        throw std::runtime_error("gnome-keyring-daemon did not start: " +
                                 readFile(dir_.file("daemon.log")));
    }
    // The login keyring is made on first use; a store makes it, a clear leaves it empty.
    store("fixture", "x");
    tool("clear server Tallyhawk user fixture");
    if (!unlocked) {
        lock();
    }
}

std::string SecretService::tool(const std::string& args) const {
    return run("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus_) + " timeout 10 secret-tool " + args +
               " 2>/dev/null");
}

std::optional<std::string> SecretService::lookup(const std::string& key) const {
    const std::string out = run("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus_) +
                                " timeout 10 secret-tool lookup server Tallyhawk user " +
                                shellQuoted(key) + " 2>/dev/null; echo \" $?\"");
    const std::size_t cut = out.rfind(' ');
    if (out.substr(cut + 1, 1) != "0") {
        return std::nullopt;
    }
    return out.substr(0, cut);
}

bool SecretService::store(const std::string& key, const std::string& password) const {
    return run("printf %s " + shellQuoted(password) +
               " | DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus_) +
               " timeout 10 secret-tool store --label=" + shellQuoted("Tallyhawk " + key) +
               " server Tallyhawk user " + shellQuoted(key) +
               " type plaintext 2>/dev/null; echo $?")
        .starts_with("0");
}

void SecretService::lock() const {
    run("DBUS_SESSION_BUS_ADDRESS=" + shellQuoted(bus_) +
        " dbus-send --session --print-reply --dest=org.freedesktop.secrets "
        "/org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.Lock "
        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null 2>&1");
}

}  // namespace tallyhawk::test
