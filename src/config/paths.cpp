#include "config/paths.h"

#include <algorithm>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#ifndef _WIN32
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include "common/text.h"
#include "config/config.h"
#include "config/password.h"

namespace tallyhawk {

namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), asciiUpper);
    return s;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), asciiLower);
    return s;
}

// Leading spaces, tabs, CR and LF and trailing spaces off.
std::string trimName(std::string_view s) {
    return std::string(trimTrailingSpaces(trimLeadingSpacesTabsCrLf(s)));
}

#ifndef _WIN32
bool regularFileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
#endif

}  // namespace

#ifndef _WIN32
void makeOwnerOnlyDirs(const std::string& dir) {
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            std::string part = dir.substr(0, pos);
            if (!part.empty() && part.back() != '/') {
                ::mkdir(part.c_str(), 0700);  // an existing one keeps its mode
            }
        }
    }
}
#endif

// ---- Path helpers

std::string CFILEDISC(const std::string& path) {
    std::size_t colon = path.find(':');
    return colon == 1 ? upper(path.substr(0, 2)) : std::string();
}

std::string CFILEPATH(const std::string& path) {
    std::size_t slash = path.rfind('\\');
    if (slash != std::string::npos) {
        return upper(path.substr(0, slash + 1));
    }
    return CFILEDISC(path) + "\\";
}

std::string CFILENOPATH(const std::string& path) {
    std::size_t slash = path.rfind('\\');
    if (slash != std::string::npos && slash + 1 < path.size()) {
        return path.substr(slash + 1);
    }
    std::size_t colon = path.find(':');
    if (colon != std::string::npos) {
        return path.substr(colon + 1);
    }
    return path;
}

std::string CFILENOEXT(const std::string& path) {
    std::string n = trimName(CFILENOPATH(path));
    std::size_t dot = n.find('.');
    return trimName(dot == std::string::npos ? n : n.substr(0, dot));
}

// ---- Locating the file

void locateConfigWindows(ConfigModule& m, const std::string& exePathAsGiven) {
    // Windows takes "/" as a separator as well, and toolkits spell the program's path with it;
    // the path helpers know only "\".
    std::string exePath = exePathAsGiven;
    std::replace(exePath.begin(), exePath.end(), '/', '\\');
    m.CUR_PATH = CFILEPATH(exePath);
    m.CCRYPTKEY = cryptKey();
    m.CINIFILE = m.CUR_PATH + lower(CFILENOEXT(exePath)) + ".ini";
}

std::string userConfigDir() {
#ifdef _WIN32
    return {};
#else
    const char* xdg = ::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        return xdg;
    }
    std::string home;
    if (const char* h = ::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home + "/.config";
#endif
}

std::string defaultConfigHome() {
#ifdef _WIN32
    return {};
#else
    return userConfigDir() + "/tallyhawk/";
#endif
}

void locateConfig(ConfigModule& m, const std::string& exePath, const std::string& configHome) {
#ifdef _WIN32
    (void)configHome;
    locateConfigWindows(m, exePath);
#else
    std::size_t slash = exePath.rfind('/');
    m.CUR_PATH = slash == std::string::npos ? "./" : exePath.substr(0, slash + 1);
    m.CCRYPTKEY = cryptKey();
    const std::string base = slash == std::string::npos ? exePath : exePath.substr(slash + 1);
    const std::string name = lower(CFILENOEXT(base)) + ".ini";
    if (regularFileExists(m.CUR_PATH + name)) {
        m.CINIFILE = m.CUR_PATH + name;
        return;
    }
    std::string home = configHome.empty() ? defaultConfigHome() : configHome;
    if (home.back() != '/') {
        home += '/';
    }
    makeOwnerOnlyDirs(home);
    m.CINIFILE = home + name;
#endif
}

}  // namespace tallyhawk
