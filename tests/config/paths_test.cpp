// Path helpers, scrambling, number text and locating the file.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/password.h"
#include "config/paths.h"
#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

// Pure string helpers are checked first with tables, then the scrambling key and number text, and
// last the rule that turns an executable's path into the configuration file's path. The struct
// holds one input and the result expected from four splitters, so one row pins down all four views
// of the same path. The locating tests fill a fresh ConfigModule and read back CUR_PATH and
// CINIFILE. The Windows rule on plain strings runs on either side of the _WIN32 switch, while the
// tests using the real file system or environment are compiled for one side only.
struct PathCase {
    std::string input, disc, path, noPath, noExt;
};

TEST(PathHelpers, SplitWindowsPathsIntoDriveDirectoryNameAndBaseName) {
    // The directory column is upper-cased and ends in a backslash even for empty input, while the
    // name keeps its case. The base name stops at the first dot, so "my.mail.exe" gives "my" and
    // ".profile" gives "". With nothing after the last separator, as in "C:\DATA\", the name is
    // the whole text without its drive. In "ab:c\d" the colon is the third character, so no drive
    // is found.
    const PathCase cases[] = {
        {"c:\\apps\\mail\\watch.exe", "C:", "C:\\APPS\\MAIL\\", "watch.exe", "watch"},
        {"C:\\Program Files\\Mail\\Watch.Exe", "C:", "C:\\PROGRAM FILES\\MAIL\\", "Watch.Exe",
         "Watch"},
        {"c:watch.exe", "C:", "C:\\", "watch.exe", "watch"},
        {"watch.exe", "", "\\", "watch.exe", "watch"},
        {"C:\\DATA\\", "C:", "C:\\DATA\\", "\\DATA\\", "\\DATA\\"},
        {"\\\\host\\share\\my.mail.exe", "", "\\\\HOST\\SHARE\\", "my.mail.exe", "my"},
        {".profile", "", "\\", ".profile", ""},
        {"", "", "\\", "", ""},
        // Only ASCII letters change case; blanks around the base name go.
        {"c:\\\xe4pfel\\ \t x y .exe ", "C:", "C:\\\xe4PFEL\\", " \t x y .exe ", "x y"},
        {"ab:c\\d", "", "AB:C\\", "d", "d"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(CFILEDISC(c.input), c.disc);
        EXPECT_EQ(CFILEPATH(c.input), c.path);
        EXPECT_EQ(CFILENOPATH(c.input), c.noPath);
        EXPECT_EQ(CFILENOEXT(c.input), c.noExt);
    }
}

TEST(Charxor, InverseEmptyAndKeyRepeat) {
    // Ten different letters against twenty bytes run the key exactly twice, so a wrong key index
    // changes the result.
    const std::string key = "ABCDEFGHIJ";
    std::string text(20, 'x');
    // Zero XOR 'D' is 'D', so byte 3 shows that an embedded zero is processed and does not end the
    // text.
    text[3] = '\0';
    const std::string r = CHARXOR(text, key);
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(r[10], static_cast<char>('x' ^ 'A'));  // byte 10 meets key byte 0
    EXPECT_EQ(r[3], 'D');
    EXPECT_EQ(CHARXOR(r, key), text);
    EXPECT_EQ(CHARXOR("", key), "");
    // An empty key has no byte to pair with, and taking an index modulo its length would divide by
    // zero, so the text comes back unchanged.
    EXPECT_EQ(CHARXOR("abc", ""), "abc");
    // A password byte equal to the key byte scrambles to zero; the length stays.
    EXPECT_EQ(CHARXOR("ABC", key), std::string(3, '\0'));
}

TEST(CryptKey, FiveCharactersTwice) {
    const std::string k = cryptKey();
    // The size must hold before the next line, because substr(5) throws on a string shorter than
    // five.
    ASSERT_EQ(k.size(), 10u);
    EXPECT_EQ(k.substr(0, 5), k.substr(5));
    // A module has the key as soon as it is constructed, before any locate call.
    EXPECT_EQ(ConfigModule().CCRYPTKEY, k);
}

TEST(NumberText, ReadsTheLeadingNumberAndWritesWholeNumbers) {
    // Reading skips leading blanks and stops at the first character that cannot continue the
    // number: "1.2.3" gives 1.2 and "1e3" gives 1, since exponents are not read. A sign must touch
    // its digits, so "- 4" gives 0, and "0300" is decimal, not octal.
    const std::pair<std::string, double> cases[] = {
        {"180", 180}, {"2.5", 2.5}, {"12x", 12},    {"abc", 0},  {"", 0},   {" \t\r\n7", 7},
        {"-5", -5},   {"+3", 3},    {"1.2.3", 1.2}, {".5", 0.5}, {"5.", 5}, {"-", 0},
        {"1e3", 1},   {"- 4", 0},   {"0300", 300},  {"3 4", 3},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        // 1.2 has no exact binary form, so the comparison allows a few units in the last place.
        EXPECT_DOUBLE_EQ(numberFromText(text), want);
    }
    EXPECT_EQ(numberText(180), "180");
    EXPECT_EQ(numberText(-5), "-5");
    EXPECT_EQ(numberText(0), "0");
    EXPECT_EQ(accountSection(1), "1/16");
    EXPECT_EQ(accountSection(16), "16/16");
}

TEST(LocateConfig, WindowsRule) {
    // The toolkit spells the executable's path with "/"; Windows takes either separator.
    const struct {
        // The directory is upper-cased and the file name lower-cased, and "/" becomes "\" wherever
        // it stands. Only dots in the file name count: "v1.2\My.Mail.exe" keeps "V1.2" and gives
        // "my.ini".
        std::string exe, curPath, iniFile;
    } cases[] = {
        {"C:\\Apps\\MailWatch.EXE", "C:\\APPS\\", "C:\\APPS\\mailwatch.ini"},
        {"C:\\Program Files\\Mail\\Watch.Exe", "C:\\PROGRAM FILES\\MAIL\\",
         "C:\\PROGRAM FILES\\MAIL\\watch.ini"},
        {"C:\\Users\\j.smith\\Apps\\tallyhawk.exe", "C:\\USERS\\J.SMITH\\APPS\\",
         "C:\\USERS\\J.SMITH\\APPS\\tallyhawk.ini"},
        {"C:/Users/j.smith/Apps/tallyhawk.exe", "C:\\USERS\\J.SMITH\\APPS\\",
         "C:\\USERS\\J.SMITH\\APPS\\tallyhawk.ini"},
        {"C:/Users\\j.smith/v1.2\\My.Mail.exe", "C:\\USERS\\J.SMITH\\V1.2\\",
         "C:\\USERS\\J.SMITH\\V1.2\\my.ini"},
        {"//host/share.d/tallyhawk.exe", "\\\\HOST\\SHARE.D\\", "\\\\HOST\\SHARE.D\\tallyhawk.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        ConfigModule m;
        locateConfigWindows(m, c.exe);
        EXPECT_EQ(m.CUR_PATH, c.curPath);
        EXPECT_EQ(m.CINIFILE, c.iniFile);
        EXPECT_EQ(m.CCRYPTKEY, cryptKey());
    }
}

#ifdef _WIN32
// The rule on the path Windows itself gives for this test program, and on the same path as a
// toolkit spells it: the file is created next to the program.
TEST(LocateConfig, WindowsFileLiesBesideTheRunningProgram) {
    char buf[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    ASSERT_GT(n, 0u);
    // A path too long for the buffer is cut and the buffer's size returned, so a smaller value
    // proves the path is whole.
    ASSERT_LT(n, sizeof buf);
    const std::string exe(buf, n);
    const std::string dir = exe.substr(0, exe.rfind('\\') + 1);
    std::string upperDir = dir;
    // Only a to z are changed, as in the path helpers' table; a locale-aware conversion could also
    // alter other bytes.
    std::transform(upperDir.begin(), upperDir.end(), upperDir.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    std::string slashed = exe;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    for (const std::string& path : {exe, slashed}) {
        SCOPED_TRACE(path);
        ConfigModule m;
        locateConfig(m, path);
        EXPECT_EQ(m.CUR_PATH, upperDir);
        // The expected name holds only while the test program is called config_paths_test, so
        // renaming the target means changing it here and below.
        EXPECT_EQ(m.CINIFILE, upperDir + "config_paths_test.ini");
    }

    ConfigModule m;
    locateConfig(m, slashed);
    const std::string beside = dir + "config_paths_test.ini";
    // A file left by an earlier run would let the existence check pass without startConfig
    // creating anything. Removing an absent file is not an error.
    std::filesystem::remove(beside);
    startConfig(m);
    EXPECT_TRUE(std::filesystem::is_regular_file(beside));  // the same file, whatever the case
    EXPECT_EQ(GETINI("Options", "Interval", "", beside), "180");
    std::filesystem::remove(beside);
}
#else
TEST(LocateConfig, LinuxUsesConfigHomeUnlessFileBesideExecutable) {
    TempDir t;
    const std::string bin = t.file("Bin Dir") + "/";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    // None of these three directory levels exists yet, so finding the last one afterwards shows
    // that locateConfig also creates missing parents.
    const std::string home = t.file("cfg/nested/tallyhawk");

    ConfigModule m;
    locateConfig(m, bin + "My.Mail.Exe", home);
    EXPECT_EQ(m.CUR_PATH, bin);  // case kept
    EXPECT_EQ(m.CINIFILE, home + "/my.ini");
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the permissions, which must give access to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    writeFile(bin + "my.ini", "");  // portable use: a file next to the program wins
    // The home directory still exists from the first call, so the file beside the program, though
    // empty, is what changes the outcome.
    ConfigModule p;
    locateConfig(p, bin + "My.Mail.Exe", home);
    EXPECT_EQ(p.CINIFILE, bin + "my.ini");
}

TEST(LocateConfig, DefaultHomeFollowsXdg) {
    const char* old = ::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards
    // the pointer serves only to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/some/where", 1);
    EXPECT_EQ(defaultConfigHome(), "/some/where/tallyhawk/");
    ::unsetenv("XDG_CONFIG_HOME");
    // The part in front depends on who runs the test, so only the ending is compared.
    EXPECT_TRUE(defaultConfigHome().ends_with("/.config/tallyhawk/"));
    if (old) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    }
}
#endif

}  // namespace
}  // namespace tallyhawk::test
