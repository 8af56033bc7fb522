#include "config/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#ifndef _WIN32
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>
#endif

#include "common/text.h"
#include "config/profile.h"

#ifndef TALLYHAWK_CRYPT_KEY
#error "TALLYHAWK_CRYPT_KEY must be set by the build"
#endif

namespace tallyhawk {

namespace {

constexpr const char* kProgram = "Tallyhawk version 1.2.5";
constexpr const char* kAuthor = "The Tallyhawk developers";
constexpr const char* kContact = "tallyhawk@example.org";
constexpr const char* kSampleLogin = "user@example.com";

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

const char* onOff(bool v) {
    return v ? "ON" : "OFF";
}

// Number text of an option that is normally whole; a fraction read from the file is kept.
std::string numberTextOf(double v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e18) {
        return numberText(static_cast<long long>(v));
    }
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
}

struct Stamp {
    std::string date;  // DD.MM.YY
    std::string time;  // HH:MM:SS
};

Stamp now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char date[16];
    char time[16];
    std::strftime(date, sizeof date, "%d.%m.%y", &tm);
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    return {date, time};
}

using KeyWriter = std::function<bool(const std::string&, const std::string&, const std::string&)>;

struct Options {
    std::string sound;
    double interval;
    bool splash;
};

// An account's section, its keys in the order a fresh file holds them; "MailBox" starts at "0".
void writeAccountKeys(const std::string& section, const Account& a, const std::string& cryptKey,
                      const KeyWriter& put) {
    put(section, "Account", a.name);
    put(section, "Server", a.server);
    put(section, "Login", a.login);
    put(section, "Password", passwordToStored(a.password, cryptKey));
    put(section, "Check", onOff(a.check));
    put(section, "MailBox", "0");
}

// An account as its section holds it; a missing or empty key reads as its default.
Account readAccountKeys(const ProfileDocument& doc, const std::string& section,
                        const std::string& cryptKey) {
    auto get = [&](const char* key, const char* def,
                   std::size_t maxBytes = kProfileBufferSize - 1) {
        std::string v = doc.value(section, key, maxBytes);
        return v.empty() ? std::string(def) : v;
    };
    Account a;
    a.name = get("Account", "");
    a.server = get("Server", "");
    a.login = get("Login", "");
    a.password = passwordFromStored(get("Password", "", kStoredPasswordBufferSize - 1), cryptKey);
    a.check = get("Check", "ON") == "ON";
    return a;
}

// The keys of DEFAULTS, in the order a fresh file holds them.
void writeDefaultKeys(const ConfigModule& m, const Options& o, bool firstRun,
                      const KeyWriter& put) {
    const Stamp stamp = now();
    put("Information", "Program", kProgram);
    put("Information", "Author", kAuthor);
    put("Information", "Contact", kContact);
    put("Information", "Date", stamp.date);
    put("Information", "Time", stamp.time);
    put("Options", "Sound", o.sound);
    put("Options", "Interval", numberTextOf(o.interval));
    put("Options", "Splash", onOff(o.splash));
    if (firstRun) {
        const Account sample{"AccountName", "POP3Server", kSampleLogin, "DemoWord", true};
        writeAccountKeys(accountSection(1), sample, m.CCRYPTKEY, put);
    }
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

#ifndef _WIN32
bool regularFileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
#endif

// What the file can hold unchanged as a value (see passwordToStored).
bool fileHoldsUnchanged(const std::string& s) {
    if (s.empty()) {
        return true;
    }
    if (s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        return false;
    }
    if (isSpaceOrTab(s.front()) || isSpaceOrTab(s.back())) {
        return false;
    }
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
        return false;
    }
    return !std::string_view(s).starts_with(kPasswordEscape);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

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

// ---- Scrambling

std::string CHARXOR(const std::string& text, const std::string& key) {
    if (text.empty() || key.empty()) {
        return text;
    }
    std::string r = text;
    for (std::size_t i = 0; i < r.size(); ++i) {
        r[i] = static_cast<char>(static_cast<unsigned char>(r[i]) ^
                                 static_cast<unsigned char>(key[i % key.size()]));
    }
    return r;
}

std::string passwordToStored(const std::string& clear, const std::string& key) {
    std::string scrambled = CHARXOR(clear, key);
    if (fileHoldsUnchanged(scrambled)) {
        return scrambled;
    }
    static const char* digits = "0123456789abcdef";
    std::string out = kPasswordEscape;
    for (unsigned char c : scrambled) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string passwordFromStored(const std::string& stored, const std::string& key) {
    std::string_view v(stored);
    const std::string_view marker(kPasswordEscape);
    if (v.starts_with(marker) && (v.size() - marker.size()) % 2 == 0) {
        std::string bytes;
        bool ok = true;
        for (std::size_t i = marker.size(); i < v.size() && ok; i += 2) {
            int hi = hexDigit(v[i]);
            int lo = hexDigit(v[i + 1]);
            ok = hi >= 0 && lo >= 0;
            bytes += static_cast<char>(hi * 16 + lo);
        }
        if (ok) {
            return CHARXOR(bytes, key);
        }
    }
    return CHARXOR(stored, key);  // a hand-written value that merely looks escaped reads as is
}

// ---- Value encodings

double numberFromText(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isSpaceTabCrLf(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    std::string digits;
    bool point = false;
    bool any = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
            any = true;
        } else if (c == '.' && !point) {
            digits += c;
            point = true;
        } else {
            break;
        }
    }
    if (!any) {
        return 0;
    }
    if (digits.front() == '.') {
        digits.insert(digits.begin(), '0');
    }
    if (digits.back() == '.') {
        digits.pop_back();
    }
    double v = 0;
    auto r =
        std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::fixed);
    if (r.ec == std::errc::result_out_of_range) {
        v = HUGE_VAL;
    }
    return negative ? -v : v;
}

std::string numberText(long long n) {
    return std::to_string(n);
}

// ---- The two primitives

std::string GETINI(const std::string& section, const std::string& key, const std::string& def,
                   const std::string& file) {
    return GETPRIVATEPROFILESTRING(section, key, def, file);
}

bool WRITEINI(const std::string& section, const std::string& key, const std::string& value,
              const std::string& file) {
    return WRITEPRIVATEPROFILESTRING(section, key, value, file);
}

// ---- Module

std::string accountSection(int n) {
    return numberText(n) + "/16";
}

std::string cryptKey() {
    const std::string text = TALLYHAWK_CRYPT_KEY;
    return text + text;
}

ConfigModule::ConfigModule() : CCRYPTKEY(cryptKey()) {}

ConfigModule::~ConfigModule() = default;

void ConfigModule::RIGHTMENU() {
    aAccounts = LOADACCOUNTS(*this);
}

void locateConfigWindows(ConfigModule& m, const std::string& exePathAsGiven) {
    // Windows takes "/" as a separator as well, and toolkits spell the program's path with it;
    // the path helpers know only "\".
    std::string exePath = exePathAsGiven;
    std::replace(exePath.begin(), exePath.end(), '/', '\\');
    m.CUR_PATH = CFILEPATH(exePath);
    m.CCRYPTKEY = cryptKey();
    m.CINIFILE = m.CUR_PATH + lower(CFILENOEXT(exePath)) + ".ini";
}

#ifndef _WIN32
namespace {

// Creates the directory and any missing parents, each owner-only.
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

}  // namespace
#endif

std::string defaultConfigHome() {
#ifdef _WIN32
    return {};
#else
    const char* xdg = ::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        return std::string(xdg) + "/tallyhawk/";
    }
    std::string home;
    if (const char* h = ::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    }
    return home + "/.config/tallyhawk/";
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

bool DEFAULTS(ConfigModule& m, bool firstRun) {
    return updateProfile(m.CINIFILE, [&](ProfileDocument& doc) {
        writeDefaultKeys(m, {m.cSoundFile, m.nInterval, m.lSplash}, firstRun,
                         [&](const std::string& s, const std::string& k, const std::string& v) {
                             return doc.set(s, k, v);
                         });
        return true;
    });
}

std::string startConfig(ConfigModule& m) {
    // Writes killed midway leave whole copies of the file, passwords and all.
    removeLeftoverTemporaries(m.CINIFILE);
    ProfileDocument current;
    std::string problem;
    if (!loadProfile(m.CINIFILE, current, &problem)) {
        return problem;  // the defaults stay; nothing is written over what we could not read
    }
    if (!fileExists(m.CINIFILE)) {
        DEFAULTS(m, true);
    } else {
        const Stamp stamp = now();
        updateProfile(m.CINIFILE, [&](ProfileDocument& doc) {
            return doc.set("Information", "Date", stamp.date) &&
                   doc.set("Information", "Time", stamp.time);
        });
    }
    m.cSoundFile = GETINI("Options", "Sound", m.cSoundFile, m.CINIFILE);
    m.nInterval =
        numberFromText(GETINI("Options", "Interval", numberTextOf(m.nInterval), m.CINIFILE));
    m.lSplash = GETINI("Options", "Splash", "ON", m.CINIFILE) == "ON";
    m.lNotify = GETINI("Options", "Notify", "ON", m.CINIFILE) == "ON";
    return {};
}

bool SAVECONFIG(ConfigModule& m, const AccountList& accounts, const std::string& soundFile,
                int minutes, bool splash, bool notify) {
    const Options options{soundFile, static_cast<double>(static_cast<long long>(minutes) * 60),
                          splash};

    // The whole new file at once, in the old file's line ends: a crash never leaves it half
    // written or missing. A file that is there but cannot be read is never replaced.
    ProfileDocument old;
    if (!loadProfile(m.CINIFILE, old)) {
        return false;
    }
    ProfileDocument doc(old.lineEnd());
    bool storable = true;  // a value that cannot be one line fails the whole save
    auto put = [&](const std::string& s, const std::string& k, const std::string& v) {
        storable = doc.set(s, k, v) && storable;
        return storable;
    };
    writeDefaultKeys(m, options, false, put);
    // After the keys older files have, so those keep their place; older builds ignore it.
    put("Options", "Notify", onOff(notify));
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        writeAccountKeys(accountSection(static_cast<int>(i + 1)), accounts[i], m.CCRYPTKEY, put);
    }
    // Nothing changes in the running program unless the file now holds the new settings.
    if (!storable || !writeFileAtomically(m.CINIFILE, doc.text())) {
        return false;
    }
    m.cSoundFile = options.sound;
    m.lSplash = options.splash;
    m.lNotify = notify;
    m.nInterval = options.interval;
    m.restartCheckTimer();
    m.RIGHTMENU();
    return true;
}

bool SAVECONFIG(ConfigModule& m, const std::vector<std::string>& names,
                const std::vector<std::string>& servers, const std::vector<std::string>& logins,
                const std::vector<std::string>& passwords, const std::vector<bool>& checks,
                const std::string& soundFile, int minutes, bool splash, bool notify) {
    auto at = [](const std::vector<std::string>& list, std::size_t i) {
        return i < list.size() ? list[i] : std::string();
    };
    AccountList accounts;
    for (std::size_t i = 0; i < names.size(); ++i) {
        accounts.push_back({names[i], at(servers, i), at(logins, i), at(passwords, i),
                            i < checks.size() ? checks[i] : true});
    }
    return SAVECONFIG(m, accounts, soundFile, minutes, splash, notify);
}

AccountList LOADACCOUNTS(const ConfigModule& m) {
    AccountList list;
    // One read of the file and one atomic rewrite for all the "MailBox" resets, with the same
    // result as reading every value and writing every reset on its own.
    updateProfile(m.CINIFILE, [&](ProfileDocument& doc) {
        for (int n = 1; n <= kMaxAccounts; ++n) {
            const std::string s = accountSection(n);
            Account a = readAccountKeys(doc, s, m.CCRYPTKEY);
            if (isAllSpacesTabsCrLf(a.name)) {
                break;
            }
            list.push_back(std::move(a));
            doc.set(s, "MailBox", "0");
        }
        return !list.empty();  // nothing loaded, nothing written
    });
    return list;
}

bool toggleAccountCheck(ConfigModule& m, int n) {
    if (n < 1 || n > static_cast<int>(m.aAccounts.size())) {
        return false;
    }
    Account& a = m.aAccounts[static_cast<std::size_t>(n - 1)];
    a.check = !a.check;
    WRITEINI(accountSection(n), "Check", onOff(a.check), m.CINIFILE);
    return a.check;
}

}  // namespace tallyhawk
