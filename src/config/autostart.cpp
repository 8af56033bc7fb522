#include "config/autostart.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include "config/atomic_file.h"
#include "config/paths.h"
#endif

namespace tallyhawk {

#ifdef _WIN32

namespace {

constexpr const char* kRunValue = "Tallyhawk";

std::string registryProblem(const char* what, const std::string& key, LONG code) {
    return std::string("The value ") + kRunValue + " of HKEY_CURRENT_USER\\" + key +
           " could not be " + what + " (error " + std::to_string(code) + ").";
}

}  // namespace

std::string autostartLocation() {
    return "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
}

bool autostartEnabled(const std::string& location) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, location.c_str(), 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    const LONG found = RegQueryValueExA(key, kRunValue, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return found == ERROR_SUCCESS;
}

std::string autostartCommand(const std::string& exePath) {
    return "\"" + exePath + "\"";
}

std::string setAutostart(const std::string& location, bool on, const std::string& exePath) {
    if (on == autostartEnabled(location)) {
        return {};
    }
    HKEY key = nullptr;
    if (!on) {
        LONG r = RegOpenKeyExA(HKEY_CURRENT_USER, location.c_str(), 0, KEY_SET_VALUE, &key);
        if (r == ERROR_SUCCESS) {
            r = RegDeleteValueA(key, kRunValue);
            RegCloseKey(key);
        }
        return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND
                   ? std::string()
                   : registryProblem("removed", location, r);
    }
    LONG r = RegCreateKeyExA(HKEY_CURRENT_USER, location.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                             nullptr, &key, nullptr);
    if (r == ERROR_SUCCESS) {
        const std::string command = autostartCommand(exePath);
        r = RegSetValueExA(key, kRunValue, 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(command.c_str()),
                           static_cast<DWORD>(command.size() + 1));
        RegCloseKey(key);
    }
    return r == ERROR_SUCCESS ? std::string() : registryProblem("written", location, r);
}

#else

std::string autostartLocation() {
    return userConfigDir() + "/autostart/tallyhawk.desktop";
}

bool autostartEnabled(const std::string& location) {
    struct stat st {};
    return ::lstat(location.c_str(), &st) == 0;  // a link to an entry elsewhere counts
}

std::string autostartCommand(const std::string& exePath) {
    // Quoted when it holds a character a desktop entry reserves; inside the quotes ", `, $ and
    // \ take a backslash. Then the value's own escapes: "%" is doubled, "\" written "\\".
    const std::string reserved = " \t\"'\\><~|&;$*?#()`";
    std::string arg = exePath;
    if (exePath.find_first_of(reserved) != std::string::npos) {
        arg = "\"";
        for (char c : exePath) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                arg += '\\';
            }
            arg += c;
        }
        arg += '"';
    }
    std::string value;
    for (char c : arg) {
        if (c == '%') {
            value += "%%";
        } else if (c == '\\') {
            value += "\\\\";
        } else {
            value += c;
        }
    }
    return value;
}

std::string setAutostart(const std::string& location, bool on, const std::string& exePath) {
    if (on == autostartEnabled(location)) {
        return {};
    }
    if (!on) {
        if (::unlink(location.c_str()) != 0 && errno != ENOENT) {
            return "The autostart entry " + location +
                   " could not be removed: " + std::strerror(errno) + ".";
        }
        return {};
    }
    if (exePath.find_first_of("\r\n") != std::string::npos) {
        return "The program's path " + exePath + " cannot go into an autostart entry.";
    }
    const std::size_t slash = location.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        makeOwnerOnlyDirs(location.substr(0, slash));
    }
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tallyhawk\n"
        "Comment=Watch POP3 and IMAP mailboxes and signal new mail in the notification area\n"
        "Exec=" +
        autostartCommand(exePath) +
        "\n"
        "Icon=tallyhawk\n"
        "Terminal=false\n";
    if (!writeFileAtomically(location, entry)) {
        return "The autostart entry " + location + " could not be written.";
    }
    return {};
}

#endif

}  // namespace tallyhawk
