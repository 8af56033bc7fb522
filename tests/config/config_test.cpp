// Start-up, DEFAULTS, SAVECONFIG, the account list and the check-flag toggle, on real files.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "common/version.h"
#include "config/config.h"
#include "config/password.h"
#include "config/profile.h"
#include "config_text.h"
#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

// Records what SAVECONFIG drives through the two seams.
class Module : public ConfigModule {
  public:
    explicit Module(const std::string& file) { CINIFILE = file; }
    void restartCheckTimer() override { timerPeriods.push_back(nInterval * 1000); }
    void RIGHTMENU() override {
        ++menus;
        ConfigModule::RIGHTMENU();
    }
    std::vector<double> timerPeriods;
    int menus = 0;
};

// A file written anew has the platform's line ends; the texts below are written with LF.
std::string withLf(const std::string& text) {
    static const std::regex platformEnd(kPlatformLineEnd);
    return std::regex_replace(text, platformEnd, "\n");
}

std::string accountText(int n, const std::string& name, const std::string& stored,
                        const std::string& check = "ON") {
    return "[" + accountSection(n) + "]\nAccount=" + name + "\nServer=s" + std::to_string(n) +
           "\nLogin=l" + std::to_string(n) + "\nPassword=" + stored + "\nCheck=" + check +
           "\nMailBox=7\n";
}

TEST(StartConfig, FirstRunWritesDefaultsAndSampleAccount) {
    TempDir t;
    Module m(t.file("tallyhawk.ini"));
    startConfig(m);
    const std::string text = withLf(readFile(m.CINIFILE));
    EXPECT_EQ(withoutStamp(text),
              "[Information]\nProgram=Tallyhawk version " TALLYHAWK_VERSION
              "\nAuthor=The Tallyhawk developers\n"
              "Contact=tallyhawk@example.org\n[Options]\nSound=\nInterval=180\nSplash=ON\n"
              "[1/16]\nAccount=AccountName\nServer=POP3Server\nLogin=user@example.com\n"
              "Password=" +
                  passwordToStored("DemoWord", m.CCRYPTKEY) + "\nCheck=ON\nMailBox=0\n");
    EXPECT_TRUE(std::regex_search(text, std::regex("\nDate=\\d\\d\\.\\d\\d\\.\\d\\d\nTime="
                                                   "([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d\n")));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(m.CINIFILE.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    EXPECT_EQ(m.cSoundFile, "");
    EXPECT_EQ(m.nInterval, 180);
    EXPECT_TRUE(m.lSplash);

    m.RIGHTMENU();
    ASSERT_EQ(m.aAccounts.size(), 1u);
    EXPECT_EQ(m.aAccounts[0],
              (Account{"AccountName", "POP3Server", "user@example.com", "DemoWord", true}));
}

TEST(StartConfig, LaterStartStampsAndReadsOptions) {
    TempDir t;
    Module m(t.file("tallyhawk.ini"));
    const std::string body =
        "[Options]\nSound=/x/ding.wav\nInterval=2.5\nSplash=on\n; note\n[1/16]\nAccount=A\n"
        "MailBox=12\n";
    writeFile(m.CINIFILE, "[Information]\nDate=01.01.99\nTime=00:00:00\nAuthor=me\n" + body);
    startConfig(m);
    const std::string text = withLf(readFile(m.CINIFILE));
    EXPECT_EQ(withoutStamp(text), "[Information]\nAuthor=me\n" + body);
    EXPECT_EQ(text.find("01.01.99"), std::string::npos);
    EXPECT_EQ(m.cSoundFile, "/x/ding.wav");
    EXPECT_DOUBLE_EQ(m.nInterval, 180);  // no whole number of seconds: the default
    EXPECT_FALSE(m.lSplash);
}

// The program's start: the stamp and the accounts' resets go into the file in the same write as
// the separate steps would give, and the RIGHTMENU that follows takes the accounts (and the
// sections left out) read then instead of reading the file again; the one after that reads.
TEST(StartConfig, WithAccountsReadsOnceAndWritesOnce) {
    TempDir t;
    Module m(t.file("tallyhawk.ini"));
    const std::string body = "[Options]\nInterval=60\n" + accountText(1, "A", "") +
                             accountText(2, "B", "") + "[4/16]\nAccount=Far\n";
    writeFile(m.CINIFILE, "[Information]\nDate=01.01.99\nTime=00:00:00\n" + body);
    Module separate(t.file("separate.ini"));
    writeFile(separate.CINIFILE, readFile(m.CINIFILE));
    startConfig(separate);
    separate.RIGHTMENU();

    ASSERT_EQ(startConfig(m, true), "");
    EXPECT_EQ(withoutStamp(withLf(readFile(m.CINIFILE))),
              withoutStamp(withLf(readFile(separate.CINIFILE))));
    EXPECT_NE(readFile(m.CINIFILE).find("MailBox=0"), std::string::npos);
    EXPECT_EQ(m.nInterval, 60);
    std::filesystem::remove(m.CINIFILE);
    m.RIGHTMENU();
    EXPECT_EQ(m.aAccounts, separate.aAccounts);
    ASSERT_EQ(m.aAccounts.size(), 2u);
    EXPECT_EQ(m.unloaded, separate.unloaded);
    EXPECT_EQ(m.unloaded.size(), 1u);
    m.RIGHTMENU();
    EXPECT_TRUE(m.aAccounts.empty());
}

// Temporary names, file types and modes of a POSIX system.
#ifndef _WIN32
TEST(StartConfig, RemovesLeftoverTemporaryFiles) {
    TempDir t;
    Module m(t.file("tallyhawk.ini"));
    writeFile(m.CINIFILE, "[Options]\nInterval=60\n");
    const std::string leftover = t.file(".tallyhawk.ini.tmp-Ab12Cd");
    const std::string foreign = t.file(".tallyhawk.ini.bak");
    writeFile(leftover, "[1/16]\nPassword=old secret\n");
    writeFile(foreign, "mine");
    startConfig(m);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(readFile(foreign), "mine");
}

// What a directory holds: names with their types, sizes and modes.
std::vector<std::string> listing(const TempDir& t) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(t.path())) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " +
                      std::to_string(S_ISREG(st.st_mode) ? st.st_size : 0));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Something at the file's path that cannot be read as a file: start-up says why and goes on
// with the defaults, writing nothing; a later save does not replace it either.
TEST(StartConfig, UnreadableFileIsReportedAndLeftAlone) {
    struct Case {
        std::string name;
        std::function<std::string(const TempDir&)> make;  // returns the file's path
        std::string why;
        bool unprivileged = false;  // root reads a file of any mode
    };
    const Case cases[] = {
        {"a directory",
         [](const TempDir& t) {
             ::mkdir(t.file("t.ini").c_str(), 0700);
             return t.file("t.ini");
         },
         "Is a directory"},
        {"a FIFO",  // would block a reader that waits for a writer
         [](const TempDir& t) {
             ::mkfifo(t.file("t.ini").c_str(), 0600);
             return t.file("t.ini");
         },
         "Not a regular file"},
        {"a path under a file",
         [](const TempDir& t) {
             writeFile(t.file("plain"), "x");
             return t.file("plain/t.ini");
         },
         "Not a directory"},
        {"a file we may not read",
         [](const TempDir& t) {
             writeFile(t.file("t.ini"), "[Options]\nInterval=60\n[1/16]\nAccount=A\n");
             ::chmod(t.file("t.ini").c_str(), 0);
             return t.file("t.ini");
         },
         "Permission denied", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const std::string f = c.make(t);
        const std::vector<std::string> before = listing(t);
        auto body = [&] {
            Module m(f);
            const std::string why = startConfig(m);
            if (why != c.why) {
                std::fprintf(stderr, "startConfig said \"%s\"\n", why.c_str());
                return 1;
            }
            if (m.nInterval != 180 || !m.lSplash || !m.cSoundFile.empty()) {
                return 2;
            }
            m.RIGHTMENU();
            if (!m.aAccounts.empty()) {
                return 3;
            }
            return SAVECONFIG(m, {"A"}, {"s"}, {"l"}, {"p"}, {true}, "", 3, true) ? 4 : 0;
        };
        EXPECT_EQ(c.unprivileged ? runUnprivileged(t, body) : body(), 0);
        EXPECT_EQ(listing(t), before);
    }
}
#endif

TEST(StartConfig, OptionsReadTheirDefaultWhenEmptyAndOnlyAnExactOnAsOn) {
    struct Case {
        std::string options;
        double interval;
        bool splash;
        bool notify;
        bool remember;
        bool checkAtStart;
        bool keyring = checkAtStart;  // "Keyring" and "Push" as "CheckAtStart" in each line
        bool push = checkAtStart;
    };
    const Case cases[] = {
        {"", 180, true, true, true, true},
        {"Interval=\nSplash=\nNotify=\nRemember=\nCheckAtStart=\nKeyring=\nPush=\n", 180, true,
         true, true, true},
        {"Interval=abc\nSplash=OFF\nNotify=OFF\nRemember=OFF\nCheckAtStart=OFF\nKeyring=OFF\n"
         "Push=OFF\n",
         180, false, false, false, false},
        {"Interval=12x\nSplash=On\nNotify=on\nRemember=on\nCheckAtStart=On\nKeyring=on\nPush=on\n",
         180, false, false, false, false},
        {"Interval=-5\nSplash=ON\nNotify=ON\nRemember=ON\nCheckAtStart=ON\nKeyring=ON\nPush=ON\n",
         10, true, true, true, true},
        {"Interval= 600 \nSplash= ON \nNotify= OFF \nRemember= OFF \nCheckAtStart= ON \nKeyring= "
         "ON \n",
         600, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        TempDir t;
        Module m(t.file("t.ini"));
        writeFile(m.CINIFILE, "[Options]\n" + c.options);
        startConfig(m);
        EXPECT_DOUBLE_EQ(m.nInterval, c.interval);
        EXPECT_EQ(m.lSplash, c.splash);
        EXPECT_EQ(m.lNotify, c.notify);
        EXPECT_EQ(m.lRemember, c.remember);
        EXPECT_EQ(m.lCheckAtStart, c.checkAtStart);
        EXPECT_EQ(m.lKeyring, c.keyring);
        EXPECT_EQ(m.lPush, c.push);
    }
}

// An "Interval" that is no whole number of seconds, or a short one, would have every server
// polled every second or so: enough to get an account locked or an address banned.
TEST(StartConfig, IntervalIsAWholeNumberOfSecondsAndAtLeastTen) {
    const struct {
        const char* text;
        double seconds;
        const char* said;  // after "Interval" is "<text>", ; "" for nothing said
    } cases[] = {
        {"600", 600, ""},
        {"10", 10, ""},
        {"+30", 30, ""},
        {"'45'", 45, ""},  // a quoted value reads without its quotes
        {"abc", 180, "not a whole number of seconds: checking every 180 seconds"},
        {"nan", 180, "not a whole number of seconds: checking every 180 seconds"},
        {"0.001", 180, "not a whole number of seconds: checking every 180 seconds"},
        {"2.5", 180, "not a whole number of seconds: checking every 180 seconds"},
        {"1e9", 180, "not a whole number of seconds: checking every 180 seconds"},
        {"12x", 180, "not a whole number of seconds: checking every 180 seconds"},
        {"-", 180, "not a whole number of seconds: checking every 180 seconds"},
        {"99999999999999999999", 180, "not a whole number of seconds: checking every 180 seconds"},
        {"0", 10, "below 10 seconds: checking every 10 seconds"},
        {"9", 10, "below 10 seconds: checking every 10 seconds"},
        {"-1", 10, "below 10 seconds: checking every 10 seconds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir t;
        Module m(t.file("t.ini"));
        writeFile(m.CINIFILE, std::string("[Options]\nInterval=") + c.text + "\n");
        ::testing::internal::CaptureStderr();
        startConfig(m);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_DOUBLE_EQ(m.nInterval, c.seconds);
        std::string value = c.text;
        if (value.front() == '\'') {
            value = value.substr(1, value.size() - 2);
        }
        EXPECT_EQ(said, *c.said ? "Tallyhawk: \"Interval\" is \"" + value + "\", " + c.said + "\n"
                                : std::string());
        EXPECT_EQ(GETINI("Options", "Interval", "", m.CINIFILE), value) << "the file is left as is";
    }
}

TEST(Defaults, KeepsTheRestOfTheFileAndWritesFractionsAsTheyAre) {
    TempDir t;
    Module m(t.file("t.ini"));
    writeFile(m.CINIFILE, "; mine\r\n[1/16]\r\nAccount=A\r\n");
    m.nInterval = 2.5;
    m.lSplash = false;
    m.cSoundFile = "s.wav";
    ASSERT_TRUE(DEFAULTS(m, false));
    const std::string text = readFile(m.CINIFILE);
    EXPECT_EQ(text.rfind("; mine\r\n[1/16]\r\nAccount=A\r\n[Information]\r\n", 0), 0u);
    EXPECT_NE(text.find("[Options]\r\nSound=s.wav\r\nInterval=2.5\r\nSplash=OFF\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("AccountName"), std::string::npos);
}

TEST(Saveconfig, WritesTheSettingsAndKeepsTheRest) {
    TempDir t;
    Module m(t.file("t.ini"));
    const std::string key = m.CCRYPTKEY;
    writeFile(m.CINIFILE, "; old comment\n[Options]\nInterval=60\nExtra=1\n" +
                              accountText(1, "A", "x") + accountText(2, "B", "y") +
                              accountText(3, "C", "z"));
#ifndef _WIN32
    ASSERT_EQ(::chmod(m.CINIFILE.c_str(), 0640), 0);
#endif
    ASSERT_TRUE(SAVECONFIG(m, {"One", " Two "}, {"pop.one", "pop.two"}, {"u1", "u2"},
                           {CHARXOR("plainX", key), ""}, {true, false}, "/s/new.wav", 5, false,
                           false, false, true));
    // Accounts given as lists were loaded from no section: the old account sections go.
    EXPECT_EQ(withoutStamp(readFile(m.CINIFILE)),
              "; old comment\n[Options]\nInterval=300\nExtra=1\nSound=/s/new.wav\nSplash=OFF\n"
              "Notify=OFF\nRemember=OFF\nCheckAtStart=ON\nKeyring=ON\nPush=ON\n[Information]\n"
              "Program=Tallyhawk version " TALLYHAWK_VERSION
              "\nAuthor=The Tallyhawk developers\n"
              "Contact=tallyhawk@example.org\n[1/16]\nAccount=One\nServer=pop.one\nLogin=u1\n"
              "Password=plainX\nCheck=ON\nMailBox=0\n[2/16]\nAccount= Two \nServer=pop.two\n"
              "Login=u2\nPassword=\nCheck=OFF\nMailBox=0\n");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(m.CINIFILE.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the mode its owner gave it
#endif
    EXPECT_EQ(m.cSoundFile, "/s/new.wav");
    EXPECT_FALSE(m.lSplash);
    EXPECT_FALSE(m.lNotify);
    EXPECT_FALSE(m.lRemember);
    EXPECT_TRUE(m.lCheckAtStart);
    EXPECT_EQ(m.nInterval, 300);
    EXPECT_EQ(m.timerPeriods, std::vector<double>{300000});
    EXPECT_EQ(m.menus, 1);
    ASSERT_EQ(m.aAccounts.size(), 2u);
    EXPECT_EQ(m.aAccounts[0], (Account{"One", "pop.one", "u1", CHARXOR("plainX", key), true}));
    EXPECT_EQ(m.aAccounts[1], (Account{"Two", "pop.two", "u2", "", false}));
}

// The mail program the popup opens is set in the file alone; a save keeps it.
TEST(Saveconfig, KeepsTheMailClient) {
    TempDir t;
    Module m(t.file("t.ini"));
    writeFile(m.CINIFILE,
              "[Options]\nMailClient=mail --inbox \"My Box\"\n" + accountText(1, "A", "x"));
    ASSERT_TRUE(SAVECONFIG(m, {"One"}, {"pop.one"}, {"u1"}, {""}, {true}, "", 5, false, false));
    EXPECT_EQ(GETINI("Options", "MailClient", "(none)", m.CINIFILE), "mail --inbox \"My Box\"");
    writeFile(m.CINIFILE, accountText(1, "A", "x"));
    ASSERT_TRUE(SAVECONFIG(m, {"One"}, {"pop.one"}, {"u1"}, {""}, {true}, "", 5, false, false));
    EXPECT_EQ(GETINI("Options", "MailClient", "(none)", m.CINIFILE), "(none)");
}

// A save that cannot write the whole file changes nothing: not the file, not the running program.
TEST(Saveconfig, AllOrNothing) {
    struct Case {
        std::string name;
        std::vector<std::string> names, servers, logins;
        std::string sound;
        bool limitWrites = false;  // the write itself fails, also for root
    };
    const std::vector<std::string> two = {"One", "Two"};
    const Case cases[] = {
        {"pasted line break after a server",
         two,
         {"pop.one", "pop.home.example\n"},
         {"u", "v"},
         ""},
        {"line break in a new account's name", {"One", "New\r\nAccount"}, {"s", ""}, {"u", ""}, ""},
        {"CR in a login", two, {"s", "t"}, {"u\r", "v"}, ""},
        {"line break in the sound file", two, {"s", "t"}, {"u", "v"}, "/snd/a\n.wav"},
        {"the file cannot be written", two, {"s", "t"}, {"u", "v"}, "/snd/new.wav", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        Module m(t.file("t.ini"));
        ASSERT_TRUE(
            SAVECONFIG(m, {"Old"}, {"pop.old"}, {"o"}, {"pw"}, {false}, "/snd/old.wav", 2, true));
        const std::string before = readFile(m.CINIFILE);
        const AccountList accounts = m.aAccounts;
        m.timerPeriods.clear();
        m.menus = 0;
        bool saved;
        {
#ifdef _WIN32
            // No file size limit for a process here; a read-only file cannot be written either.
            if (c.limitWrites) {
                ASSERT_TRUE(SetFileAttributesA(m.CINIFILE.c_str(), FILE_ATTRIBUTE_READONLY));
            }
#else
            std::optional<FileSizeLimit> limit;
            if (c.limitWrites) {
                limit.emplace(16);
            }
#endif
            saved = SAVECONFIG(m, c.names, c.servers, c.logins, {"p1", "p2"}, {true, true}, c.sound,
                               7, false, false);
        }
        EXPECT_FALSE(saved);
        EXPECT_EQ(readFile(m.CINIFILE), before);
        EXPECT_EQ(m.cSoundFile, "/snd/old.wav");
        EXPECT_EQ(m.nInterval, 120);
        EXPECT_TRUE(m.lSplash);
        EXPECT_TRUE(m.lNotify);
        EXPECT_TRUE(m.timerPeriods.empty());
        EXPECT_EQ(m.menus, 0);
        EXPECT_EQ(m.aAccounts, accounts);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 1);
    }

    TempDir t;
    Module m(t.file("dir.ini"));
    ASSERT_TRUE(std::filesystem::create_directory(m.CINIFILE));
    EXPECT_FALSE(SAVECONFIG(m, {"A"}, {"s"}, {"l"}, {"p"}, {true}, "w", 2, false));
    EXPECT_EQ(m.nInterval, 180);
    EXPECT_TRUE(m.lSplash);
    EXPECT_EQ(m.cSoundFile, "");
    EXPECT_TRUE(m.timerPeriods.empty());
    EXPECT_EQ(m.menus, 0);
    EXPECT_TRUE(std::filesystem::is_directory(m.CINIFILE));
}

TEST(Saveconfig, KeepsTheFilesLineEnds) {
    auto save = [](Module& m) {
        return SAVECONFIG(m, {"One", "Two"}, {"s1", "s2"}, {"l1", "l2"}, {"p", ""}, {true, false},
                          "/snd/a.wav", 4, true);
    };
    TempDir ref;
    Module plain(ref.file("t.ini"));
    writeFile(plain.CINIFILE, "; mine\n[Options]\nInterval=60\n");
    ASSERT_TRUE(save(plain));
    const std::string want = withoutStamp(readFile(plain.CINIFILE));
    for (const std::string end : {"\r\n", "\r", "\r\r\n"}) {
        SCOPED_TRACE(::testing::PrintToString(end));
        TempDir t;
        Module m(t.file("t.ini"));
        writeFile(m.CINIFILE, "; mine" + end + "[Options]" + end + "Interval=60" + end);
        ASSERT_TRUE(save(m));
        std::string text = readFile(m.CINIFILE);
        std::string lf;  // every line end the style's own: each one made LF gives the LF file
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t e = text.find(end, pos);
            ASSERT_NE(e, std::string::npos) << text.substr(pos);
            const std::string line = text.substr(pos, e - pos);
            ASSERT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
            lf += line + "\n";
            pos = e + end.size();
        }
        EXPECT_EQ(withoutStamp(lf), want);
    }
}

// A save keeps what it does not own: comments, a section it does not use, keys it does not know,
// also in the section of an account that moves up. Sections of removed accounts go, and so do
// account sections no load took, each named on standard error when loaded.
TEST(Saveconfig, KeepsEveryLineItDoesNotOwn) {
    TempDir t;
    Module m(t.file("t.ini"));
    writeFile(m.CINIFILE,
              "; my accounts\n[Information]\nProgram=old\nNote=mine\n[Options]\n; how often\n"
              "Interval=60\nTheme=dark\n[1/16]\nAccount=A\nServer=s1\nCertPin=ab\nColor=red\n"
              "[2/16]\nAccount=B\n; B is gone\nColor=green\n[3/16]\nAccount=C\n; C stays\n"
              "CertPin=cd\nColor=blue\n"
              "\n[Extra]\nx=1\n[1/16]\nAccount=second copy\n[5/16]\nAccount=E\n[17/16]\n"
              "Account=Q\n[05/16]\nAccount=not an account section\n");
    ::testing::internal::CaptureStderr();
    m.RIGHTMENU();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(m.aAccounts.size(), 3u);
    const std::vector<UnloadedSection> unloaded = {
        {"1/16", "a second section of that name, never read"},
        {"5/16", "the list ends at [4/16], which is missing"},
        {"17/16", "only 16 accounts are read"},
    };
    EXPECT_EQ(m.unloaded, unloaded);
    EXPECT_EQ(unloadedAccountSections(m), unloaded);
    std::string told;
    for (const UnloadedSection& u : unloaded) {
        told += "Tallyhawk: section [" + u.section + "] of " + m.CINIFILE +
                " is not loaded: " + u.why + "; a save drops it\n";
    }
    EXPECT_EQ(said, told);

    // As the dialog hands them: B removed, C renamed, D added.
    AccountList accounts = m.aAccounts;
    accounts.erase(accounts.begin() + 1);
    accounts[0].certPin.clear();  // its certificate no longer trusted
    accounts[1].name = "C2";
    accounts.push_back({"D", "s4", "l4", "", true});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(SAVECONFIG(m, accounts, "", 5, true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "the reload leaves nothing out";
    EXPECT_EQ(
        withLf(withoutStamp(readFile(m.CINIFILE))),
        "; my accounts\n[Information]\nProgram=Tallyhawk version " TALLYHAWK_VERSION
        "\nNote=mine\n"
        "Author=The Tallyhawk developers\nContact=tallyhawk@example.org\n[Options]\n"
        "; how often\nInterval=300\nTheme=dark\nSound=\nSplash=ON\nNotify=ON\nRemember=ON\n"
        "CheckAtStart=ON\nKeyring=ON\nPush=ON\n[1/16]\n"
        "Account=A\nServer=s1\nColor=red\nMailBox=0\nLogin=\nPassword=\nCheck=ON\n[2/16]\n"
        "Account=C2\n; C stays\nCertPin=cd\nColor=blue\nMailBox=0\nServer=\nLogin=\n"
        "Password=\nCheck=ON\n\n[Extra]\nx=1\n[05/16]\nAccount=not an account section\n[3/16]\n"
        "Account=D\nServer=s4\nLogin=l4\nPassword=\nCheck=ON\nMailBox=0\n");
    std::vector<std::string> names;
    for (const Account& a : m.aAccounts) {
        names.push_back(a.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"A", "C2", "D"}));
    EXPECT_TRUE(m.unloaded.empty());
}

TEST(Loadaccounts, NamesWhyASectionIsLeftOut) {
    const struct {
        std::string file;
        std::vector<UnloadedSection> unloaded;
    } cases[] = {
        {"[1/16]\nAccount=a\n[2/16]\nAccount=b\n", {}},
        {"[1/16]\nAccount=a\n[2/16]\nServer=s\n[3/16]\nAccount=c\n",
         {{"2/16", "it has no account name, which ends the list"},
          {"3/16", "the list ends at [2/16], which has no account name"}}},
        {"[2/16]\nAccount=b\n", {{"2/16", "the list ends at [1/16], which is missing"}}},
        {"[ 3/16 ]\nAccount=c\n[16/32]\n[x/16]\n[/16]\n[0/16]\n",
         {{"3/16", "the list ends at [1/16], which is missing"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir t;
        Module m(t.file("t.ini"));
        writeFile(m.CINIFILE, c.file);
        EXPECT_EQ(unloadedAccountSections(m), c.unloaded);
    }
}

TEST(Loadaccounts, ListEndsAtTheFirstNamelessSectionOrAfterSixteen) {
    struct Case {
        std::string name;
        std::string file;
        std::vector<std::string> names;
    };
    std::string seventeen;
    for (int n = 1; n <= 17; ++n) {
        seventeen += "[" + accountSection(n) + "]\nAccount=N" + std::to_string(n) + "\n";
    }
    std::vector<std::string> sixteen;
    for (int n = 1; n <= 16; ++n) {
        sixteen.push_back("N" + std::to_string(n));
    }
    const Case cases[] = {
        {"three in order",
         "[1/16]\nAccount=a\n[3/16]\nAccount=c\n[2/16]\nAccount=b\n",
         {"a", "b", "c"}},
        {"gap ends the list",
         "[1/16]\nAccount=a\n[2/16]\nAccount=b\n[4/16]\nAccount=d\n",
         {"a", "b"}},
        {"no first name", "[1/16]\nServer=s\n[2/16]\nAccount=b\n", {}},
        {"blank name", "[1/16]\nAccount=a\n[2/16]\nAccount=\" \t \"\n[3/16]\nAccount=c\n", {"a"}},
        {"seventeen", seventeen, sixteen},
        {"no file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        Module m(t.file("t.ini"));
        if (!c.file.empty()) {
            writeFile(m.CINIFILE, c.file);
        }
        const AccountList list = LOADACCOUNTS(m);
        std::vector<std::string> names;
        for (const Account& a : list) {
            names.push_back(a.name);
        }
        EXPECT_EQ(names, c.names);
        for (std::size_t n = 1; n <= 17; ++n) {
            const std::string box =
                GETINI(accountSection(static_cast<int>(n)), "MailBox", "-", m.CINIFILE);
            EXPECT_EQ(box, n <= names.size() ? "0" : "-") << n;
        }
        if (names.empty()) {
            EXPECT_EQ(readFile(m.CINIFILE), c.file);  // nothing written
        }
        EXPECT_EQ(LOADACCOUNTS(m), list);  // two loads in a row agree
    }
}

TEST(Loadaccounts, FieldsAndCheckValues) {
    TempDir t;
    Module m(t.file("t.ini"));
    const std::pair<std::string, bool> checks[] = {{"Check=OFF\n", false}, {"Check=on\n", false},
                                                   {"Check=On\n", false},  {"Check=ON\n", true},
                                                   {"Check=\n", true},     {"", true}};
    std::string text;
    int n = 0;
    for (const auto& [line, _] : checks) {
        ++n;
        text += "[" + accountSection(n) + "]\nAccount=A" + std::to_string(n) + "\n" + line;
    }
    writeFile(m.CINIFILE, text);
    const AccountList list = LOADACCOUNTS(m);
    ASSERT_EQ(list.size(), 6u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].check, checks[i].second) << checks[i].first;
        EXPECT_EQ(list[i].server, "");
        EXPECT_EQ(list[i].password, "");
    }
}

// A password in the keyring: an empty "Password" and "PasswordIn=keyring"; the item is named
// for the server and login. A password in the file wins over the key.
TEST(Loadaccounts, PasswordInTheKeyringAndBackInTheFile) {
    const std::string scrambled = passwordToStored("pw", cryptKey());
    const struct {
        std::string keys;
        std::string item;
        std::string password;
    } cases[] = {
        {"Server= pop.a \nLogin=alice\nPassword=\nPasswordIn=keyring\n", "alice@pop.a", ""},
        {"Server=pop.a\nLogin=alice\nPasswordIn=keyring\n", "alice@pop.a", ""},
        {"Server=pop.a\nLogin=alice\nPassword=" + scrambled + "\nPasswordIn=keyring\n", "", "pw"},
        {"Server=pop.a\nLogin=alice\nPasswordIn=Keyring\n", "", ""},
        {"Server=pop.a\nLogin=alice\nPassword=" + scrambled + "\n", "", "pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        TempDir t;
        Module m(t.file("t.ini"));
        writeFile(m.CINIFILE, "[1/16]\nAccount=A\n" + c.keys);
        const AccountList list = LOADACCOUNTS(m);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].keyringItem, c.item);
        EXPECT_EQ(list[0].password, c.password);

        // Saved again as loaded; then with the password back in the file.
        ASSERT_TRUE(SAVECONFIG(m, list, "", 3, false));
        const ProfileDocument doc = ProfileDocument::parse(readFile(m.CINIFILE));
        EXPECT_EQ(doc.value("1/16", "PasswordIn"), c.item.empty() ? "" : "keyring");
        EXPECT_EQ(doc.value("1/16", "Password"), c.password.empty() ? "" : scrambled);
        AccountList back = list;
        back[0].keyringItem.clear();
        back[0].password = "pw";
        ASSERT_TRUE(SAVECONFIG(m, back, "", 3, false));
        EXPECT_EQ(ProfileDocument::parse(readFile(m.CINIFILE)).value("1/16", "PasswordIn"), "");
        EXPECT_EQ(m.aAccounts[0].password, "pw");
    }
}

TEST(Toggle, FlipsOneFlagInMemoryAndFile) {
    TempDir t;
    Module m(t.file("t.ini"));
    const std::string text =
        accountText(1, "A", "p") + accountText(2, "B", "q") + accountText(3, "C", "r", "OFF");
    writeFile(m.CINIFILE, text);
    m.aAccounts = LOADACCOUNTS(m);
    const std::string loaded = readFile(m.CINIFILE);
    const AccountList before = m.aAccounts;

    EXPECT_FALSE(toggleAccountCheck(m, 2));
    EXPECT_FALSE(m.aAccounts[1].check);
    EXPECT_TRUE(m.aAccounts[0].check);
    EXPECT_FALSE(m.aAccounts[2].check);
    std::string want = loaded;
    want.replace(want.find("Check=ON", want.find("[2/16]")), 8, "Check=OFF");
    EXPECT_EQ(readFile(m.CINIFILE), want);

    EXPECT_TRUE(toggleAccountCheck(m, 2));
    EXPECT_EQ(m.aAccounts, before);
    EXPECT_EQ(readFile(m.CINIFILE), loaded);

    for (int bad : {0, 4, -1}) {
        EXPECT_FALSE(toggleAccountCheck(m, bad));
    }
    EXPECT_EQ(m.aAccounts, before);
    EXPECT_EQ(readFile(m.CINIFILE), loaded);
}

// ---- Passwords

TEST(Passwords, StoredPlainUnlessTheFileCannotHoldThem) {
    const std::string key = cryptKey();
    struct Case {
        std::string scrambled;
        bool plain;
    };
    const Case cases[] = {
        {"abc", true},      {"a b", true},     {"", true},
        {"\"abc", true},    {"'ab\"", true},   {std::string("a\0b", 3), false},
        {"a\rb", false},    {"a\n", false},    {" ab", false},
        {"ab\t", false},    {"\"ab\"", false}, {"''", false},
        {"{hex}41", false}, {"{hex}", false},  {"{he", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scrambled);
        const std::string clear = CHARXOR(c.scrambled, key);
        const std::string stored = passwordToStored(clear, key);
        EXPECT_EQ(stored == c.scrambled, c.plain);
        EXPECT_TRUE(isStorableValue(stored));
        EXPECT_EQ(passwordFromStored(stored, key), clear);
    }
    // A hand-written value that only looks escaped reads as itself.
    EXPECT_EQ(passwordFromStored("{hex}zz", key), CHARXOR("{hex}zz", key));
}

// The longest passwords the dialog takes, 255 characters of up to four bytes each, with one
// character that makes the escaped form needed, survive a save and the next start.
TEST(Passwords, LongestPasswordsSurviveSaveAndNextStart) {
    const std::string key = cryptKey();
    // n copies of unit, one character (at character position at) replaced by the byte that
    // scrambles to `to`.
    auto password = [&](const std::string& unit, int n, int at, char to) {
        std::string p;
        for (int i = 0; i < n; ++i) {
            p +=
                i == at ? std::string(1, static_cast<char>(to ^ key[p.size() % key.size()])) : unit;
        }
        return p;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"4-byte characters, a zero", password("\xF0\x9F\x98\x80", 255, 0, '\0')},
        {"3-byte characters, a trailing blank", password("\xE2\x82\xAC", 255, 254, ' ')},
        {"2-byte characters, a CR", password("\xC3\xA9", 255, 100, '\r')},
        {"ASCII, all zeros", CHARXOR(std::string(255, '\0'), key)},
    };
    for (const auto& [name, p] : cases) {
        SCOPED_TRACE(name);
        TempDir t;
        Module m(t.file("t.ini"));
        ASSERT_TRUE(SAVECONFIG(m, {"A", "B"}, {"s", "s"}, {"l", "l"}, {p, "short"}, {true, true},
                               "", 3, true));
        Module next(m.CINIFILE);
        startConfig(next);
        next.RIGHTMENU();
        ASSERT_EQ(next.aAccounts.size(), 2u);
        EXPECT_EQ(next.aAccounts[0].password, p);
        EXPECT_EQ(next.aAccounts[1].password, "short");
    }
}

TEST(Passwords, RandomBytesSurviveSaveAndLoad) {
    TempDir t;
    Module m(t.file("t.ini"));
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string key = m.CCRYPTKEY;
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> names, servers, logins, passwords;
        std::vector<bool> checks;
        for (int n = 0; n < kMaxAccounts; ++n) {
            std::string p;
            std::size_t len = n == 0 ? 255 : rng() % 256;
            for (std::size_t i = 0; i < len; ++i) {
                // Often a key byte (scrambles to zero) or a byte that scrambles to CR, LF, a
                // blank or a quote; otherwise any byte.
                const char special[] = {'\0', '\r', '\n', ' ', '\t', '"', '\'', '{'};
                char c = rng() % 4 == 0 ? static_cast<char>(special[rng() % 8] ^ key[i % 10])
                                        : static_cast<char>(rng());
                p += c;
            }
            names.push_back("acct" + std::to_string(n));
            servers.push_back("s");
            logins.push_back("l");
            passwords.push_back(p);
            checks.push_back(rng() % 2 == 0);
        }
        ASSERT_TRUE(SAVECONFIG(m, names, servers, logins, passwords, checks, "", 3, true));
        ASSERT_EQ(m.aAccounts.size(), 16u);
        const AccountList loaded = LOADACCOUNTS(m);
        for (int n = 0; n < kMaxAccounts; ++n) {
            ASSERT_EQ(m.aAccounts[n].password, passwords[n]) << "account " << n + 1;
            ASSERT_EQ(loaded[n].password, passwords[n]);
            ASSERT_EQ(loaded[n].check, checks[n]);
        }
    }
}

// How an account logs in is its "Auth": only there for one that signs in with a provider, gone
// again when it goes back to its password; the sign-in's tokens never reach the file.
TEST(Saveconfig, AuthOnlyForAnAccountThatSignsIn) {
    TempDir t;
    Module m(t.file("t.ini"));
    writeFile(m.CINIFILE, "[1/16]\nAccount=A\nServer=imaps://s1\nAuth=oauth2-google\n"
                          "[2/16]\nAccount=B\nServer=s2\n");
    m.RIGHTMENU();
    ASSERT_EQ(m.aAccounts.size(), 2u);
    EXPECT_EQ(m.aAccounts[0].auth, "oauth2-google");
    EXPECT_EQ(oauthProviderKey(m.aAccounts[0]), "google");
    EXPECT_EQ(m.aAccounts[1].auth, "");
    EXPECT_EQ(oauthProviderKey(m.aAccounts[1]), "");
    AccountList accounts = m.aAccounts;
    accounts[0].auth.clear();
    accounts[1].auth = "oauth2-microsoft";
    ASSERT_TRUE(SAVECONFIG(m, accounts, "", 3, true));
    const std::string file = withLf(readFile(m.CINIFILE));
    EXPECT_EQ(file.find("Auth=oauth2-google"), std::string::npos) << file;
    EXPECT_GT(file.find("Auth=oauth2-microsoft\n"), file.find("[2/16]\n")) << file;
    EXPECT_NE(file.find("Auth=oauth2-microsoft\n"), std::string::npos) << file;
    EXPECT_EQ(m.aAccounts[1].auth, "oauth2-microsoft");
    for (const char* other : {"oauth2-", "password", "OAUTH2-google"}) {
        Account a;
        a.auth = other;
        EXPECT_EQ(oauthProviderKey(a), "") << other;
    }
}

}  // namespace
}  // namespace tallyhawk::test
