#include "config/config.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

#include "common/secret.h"
#include "common/text.h"
#include "common/version.h"
#include "config/atomic_file.h"
#include "config/password.h"
#include "config/profile.h"

namespace tallyhawk {

namespace {

constexpr const char* kProgram = "Tallyhawk version " TALLYHAWK_VERSION;
constexpr const char* kAuthor = "The Tallyhawk developers";
constexpr const char* kContact = "tallyhawk@example.org";
constexpr const char* kSampleLogin = "user@example.com";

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

struct Options {
    std::string sound;
    double interval;
    bool splash;
};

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
        const Account sample{"AccountName", kSampleServer, kSampleLogin, "DemoWord", true};
        writeAccountKeys(accountSection(1), sample, m.CCRYPTKEY, put);
    }
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// How many accounts a load takes from the file: the named sections from "1/16" on, up to 16.
int loadableAccounts(const ProfileDocument& doc) {
    int n = 0;
    while (n < kMaxAccounts && !isAllSpacesTabsCrLf(doc.value(accountSection(n + 1), "Account"))) {
        ++n;
    }
    return n;
}

std::vector<UnloadedSection> unloadedIn(const ProfileDocument& doc) {
    const int loaded = loadableAccounts(doc);
    const std::string end = accountSection(loaded + 1);
    std::vector<UnloadedSection> out;
    std::set<int> seen;
    bool endThere = false;  // the section that ends the list is in the file, without a name
    for (const std::string& name : doc.sectionNames()) {
        endThere = endThere || accountNumberOf(name) == loaded + 1;
    }
    for (const std::string& name : doc.sectionNames()) {
        const int n = accountNumberOf(name);
        if (n == 0) {
            continue;
        }
        std::string why;
        if (!seen.insert(n).second) {
            why = "a second section of that name, never read";
        } else if (n <= loaded) {
            continue;
        } else if (n > kMaxAccounts) {
            why = "only " + numberText(kMaxAccounts) + " accounts are read";
        } else if (n == loaded + 1) {
            why = "it has no account name, which ends the list";
        } else {
            why = "the list ends at [" + end + "], which " +
                  (endThere ? "has no account name" : "is missing");
        }
        out.push_back({accountSection(n), std::move(why)});
    }
    return out;
}

// LOADACCOUNTS on a document in memory: the accounts, and their "MailBox" resets in doc.
AccountList loadAccountsIn(ProfileDocument& doc, const std::string& cryptKey) {
    AccountList list;
    for (int n = 1; n <= kMaxAccounts; ++n) {
        const std::string s = accountSection(n);
        Account a = readAccountKeys(doc, s, cryptKey);
        if (isAllSpacesTabsCrLf(a.name)) {
            break;
        }
        a.section = n;
        list.push_back(std::move(a));
        doc.set(s, "MailBox", "0");
    }
    return list;
}

}  // namespace

ConfigModule::ConfigModule() : CCRYPTKEY(cryptKey()) {}

ConfigModule::~ConfigModule() = default;

void ConfigModule::RIGHTMENU() {
    Loaded loaded;
    if (loadedAtStart) {
        loaded = std::move(*loadedAtStart);
        loadedAtStart.reset();
    } else {
        loaded.accounts = LOADACCOUNTS(*this);
        loaded.unloaded = unloadedAccountSections(*this);
    }
    for (Account& a : aAccounts) {
        wipe(a.password);  // the old list's passwords go with it
    }
    aAccounts = std::move(loaded.accounts);
    unloaded = std::move(loaded.unloaded);
    for (const UnloadedSection& u : unloaded) {
        std::fprintf(stderr, "Tallyhawk: section [%s] of %s is not loaded: %s; a save drops it\n",
                     u.section.c_str(), CINIFILE.c_str(), u.why.c_str());
    }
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

std::string startConfig(ConfigModule& m, bool withAccounts) {
    // Writes killed midway leave whole copies of the file, passwords and all.
    removeLeftoverTemporaries(m.CINIFILE);
    m.loadedAtStart.reset();
    ProfileDocument doc;
    std::string problem;
    if (!loadProfile(m.CINIFILE, doc, &problem)) {
        return problem;  // the defaults stay; nothing is written over what we could not read
    }
    // Every step works on the one copy read here, which is written back once at the end: the
    // same file as writing the defaults or the stamp (and the resets) each on its own would give.
    const bool firstRun = !fileExists(m.CINIFILE);
    if (firstRun) {
        writeDefaultKeys(m, {m.cSoundFile, m.nInterval, m.lSplash}, true,
                         [&](const std::string& s, const std::string& k, const std::string& v) {
                             return doc.set(s, k, v);
                         });
    } else {
        const Stamp stamp = now();
        doc.set("Information", "Date", stamp.date);
        doc.set("Information", "Time", stamp.time);
    }
    const auto option = [&](const char* key, const std::string& def) {
        return profileString(doc, "Options", key, def);
    };
    m.cSoundFile = option("Sound", m.cSoundFile);
    std::string note;
    m.nInterval =
        static_cast<double>(intervalFromText(option("Interval", numberTextOf(m.nInterval)), &note));
    if (!note.empty()) {
        std::fprintf(stderr, "Tallyhawk: %s\n", note.c_str());
    }
    m.lSplash = option("Splash", "ON") == "ON";
    m.lNotify = option("Notify", "ON") == "ON";
    m.lRemember = option("Remember", "ON") == "ON";
    m.lCheckAtStart = option("CheckAtStart", "ON") == "ON";
    m.lKeyring = option("Keyring", "ON") == "ON";
    m.lPush = option("Push", "ON") == "ON";
    if (withAccounts) {
        ConfigModule::Loaded loaded;
        loaded.accounts = loadAccountsIn(doc, m.CCRYPTKEY);
        loaded.unloaded = unloadedIn(doc);
        m.loadedAtStart = std::move(loaded);
    }
    writeFileAtomically(m.CINIFILE, doc.text());
    return {};
}

bool SAVECONFIG(ConfigModule& m, const AccountList& accounts, const std::string& soundFile,
                int minutes, bool splash, bool notify, bool remember, bool checkAtStart,
                bool keyring, bool push) {
    return saveConfigSeconds(m, accounts, soundFile,
                             static_cast<double>(static_cast<long long>(minutes) * 60), splash,
                             notify, remember, checkAtStart, keyring, push);
}

bool saveConfigSeconds(ConfigModule& m, const AccountList& accounts, const std::string& soundFile,
                       double seconds, bool splash, bool notify, bool remember, bool checkAtStart,
                       bool keyring, bool push) {
    const Options options{soundFile, seconds, splash};

    // The whole new file at once: a crash never leaves it half written or missing. A file that
    // is there but cannot be read is never replaced.
    ProfileDocument doc;
    if (!loadProfile(m.CINIFILE, doc)) {
        return false;
    }
    // Account sections: the section an account was loaded from goes on under the account's new
    // number, with every line in it; any other account section goes.
    std::map<int, int> numberFrom;  // loaded from section n -> saved as account k
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        if (accounts[i].section > 0) {
            numberFrom.emplace(accounts[i].section, static_cast<int>(i + 1));
        }
    }
    std::set<int> seen;
    doc.editSections([&](std::size_t, const std::string& name) -> std::optional<std::string> {
        const int n = accountNumberOf(name);
        if (n == 0) {
            return name;
        }
        const auto to = numberFrom.find(n);
        if (!seen.insert(n).second || to == numberFrom.end()) {
            return std::nullopt;  // a later copy is never read: it must not come to be read
        }
        return accountSection(to->second);
    });
    bool storable = true;  // a value that cannot be one line fails the whole save
    auto put = [&](const std::string& s, const std::string& k, const std::string& v) {
        storable = doc.set(s, k, v) && storable;
        return storable;
    };
    writeDefaultKeys(m, options, false, put);
    // After the keys older files have, so those keep their place; older builds ignore it.
    put("Options", "Notify", onOff(notify));
    put("Options", "Remember", onOff(remember));
    put("Options", "CheckAtStart", onOff(checkAtStart));
    put("Options", "Keyring", onOff(keyring));
    put("Options", "Push", onOff(push));
    // "MailClient" and every other key set in the file alone stay where they are.
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        const std::string section = accountSection(static_cast<int>(i + 1));
        writeAccountKeys(section, accounts[i], m.CCRYPTKEY, put);
        for (const std::string& key : accountKeysLeftOut(accounts[i])) {
            doc.remove(section, key);
        }
    }
    // Nothing changes in the running program unless the file now holds the new settings.
    if (!storable || !writeFileAtomically(m.CINIFILE, doc.text())) {
        return false;
    }
    m.cSoundFile = options.sound;
    m.lSplash = options.splash;
    m.lNotify = notify;
    m.lRemember = remember;
    m.lCheckAtStart = checkAtStart;
    m.lKeyring = keyring;
    m.lPush = push;
    m.nInterval = options.interval;
    m.restartCheckTimer();
    m.RIGHTMENU();
    m.afterSave();
    return true;
}

bool SAVECONFIG(ConfigModule& m, const std::vector<std::string>& names,
                const std::vector<std::string>& servers, const std::vector<std::string>& logins,
                const std::vector<std::string>& passwords, const std::vector<bool>& checks,
                const std::string& soundFile, int minutes, bool splash, bool notify, bool remember,
                bool checkAtStart, bool push) {
    auto at = [](const std::vector<std::string>& list, std::size_t i) {
        return i < list.size() ? list[i] : std::string();
    };
    AccountList accounts;
    for (std::size_t i = 0; i < names.size(); ++i) {
        accounts.push_back({names[i], at(servers, i), at(logins, i), at(passwords, i),
                            i < checks.size() ? checks[i] : true});
    }
    return SAVECONFIG(m, accounts, soundFile, minutes, splash, notify, remember, checkAtStart, true,
                      push);
}

AccountList LOADACCOUNTS(const ConfigModule& m) {
    AccountList list;
    // One read of the file and one atomic rewrite for all the "MailBox" resets, with the same
    // result as reading every value and writing every reset on its own. None when every reset
    // is there already, as right after a save.
    updateProfile(m.CINIFILE, [&](ProfileDocument& doc) {
        const std::string before = doc.text();
        list = loadAccountsIn(doc, m.CCRYPTKEY);
        return !list.empty() && doc.text() != before;
    });
    return list;
}

std::map<int, std::string> readMailBoxes(const ConfigModule& m) {
    std::map<int, std::string> counts;
    ProfileDocument doc;
    const bool read = loadProfile(m.CINIFILE, doc);
    for (int n = 1; n <= kMaxAccounts; ++n) {
        const std::string value = read ? doc.value(accountSection(n), "MailBox") : std::string();
        counts[n] = value.empty() ? "0" : value;
    }
    return counts;
}

bool writeMailBoxes(const ConfigModule& m, const std::map<int, long long>& counts) {
    if (counts.empty()) {
        return true;
    }
    return updateProfile(m.CINIFILE, [&](ProfileDocument& doc) {
        for (const auto& [n, count] : counts) {
            doc.set(accountSection(n), "MailBox", numberText(count));
        }
        return true;
    });
}

std::vector<UnloadedSection> unloadedAccountSections(const ConfigModule& m) {
    ProfileDocument doc;
    if (!loadProfile(m.CINIFILE, doc)) {
        return {};
    }
    return unloadedIn(doc);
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
