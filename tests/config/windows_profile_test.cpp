// Our profile layer against the profile functions of Windows on the same files: what each
// reads, whether each writes, and what each reads from the file the other one wrote.
#define NOMINMAX
#include <windows.h>

#include <filesystem>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/profile.h"
#include "profile_cases.h"
#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

// What the program's wrapper makes of GetPrivateProfileStringA: a buffer of 1024 bytes, and
// the default exactly as passed when the call gives nothing.
std::string windowsRead(const std::string& section, const std::string& key, const std::string& def,
                        const std::string& file) {
    std::string buffer(kProfileBufferSize, '\0');
    const DWORD n =
        GetPrivateProfileStringA(section.c_str(), key.c_str(), def.c_str(), buffer.data(),
                                 static_cast<DWORD>(buffer.size()), file.c_str());
    return n > 0 ? buffer.substr(0, n) : def;
}

bool windowsWrite(const std::string& section, const std::string& key, const std::string& value,
                  const std::string& file) {
    const bool ok =
        WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), file.c_str()) != 0;
    WritePrivateProfileStringA(nullptr, nullptr, nullptr, file.c_str());  // flushes its cache
    return ok;
}

// Where Windows reads otherwise, and why we do not follow it.
struct Difference {
    std::string section, key, def;
    std::string windows;  // what the Windows functions give
};
const Difference kDifferences[] = {
    // A default of nothing but blanks comes back as passed, as the wrapper gives a default the
    // call turns into nothing; Wine keeps one blank of it.
    {"S", "missing", "   ", " "},
    // Lines above the first section header are a note of the file's own: they belong to no
    // section, and the program never asks for a section without a name.
    {"", "orphan", "-", "before any section"},
};

std::string expectedFromWindows(const ProfileRead& r, const std::string& ours) {
    for (const Difference& d : kDifferences) {
        if (d.section == r.section && d.key == r.key && d.def == r.def) {
            return d.windows;
        }
    }
    return ours;
}

TEST(WindowsProfile, ReadsWhatWindowsReads) {
    TempDir t;
    int n = 0;
    for (const ProfileCase& c : profileCases()) {
        SCOPED_TRACE(c.name);
        const std::string f = t.file("r" + std::to_string(n++) + ".ini");  // no cached file
        writeFile(f, c.file);
        for (const ProfileRead& r : c.reads) {
            SCOPED_TRACE("[" + r.section + "] " + r.key + " default \"" + r.def + "\"");
            const std::string ours = GETINI(r.section, r.key, r.def, f);
            EXPECT_EQ(ours, r.want);
            EXPECT_EQ(windowsRead(r.section, r.key, r.def, f), expectedFromWindows(r, ours));
        }
    }
    EXPECT_EQ(windowsRead("S", "k", "def", t.file("missing.ini")), "def");
    EXPECT_EQ(GETINI("S", "k", "def", t.file("missing.ini")), "def");
}

// The same writes through both into two copies of the file: every key involved reads the same
// from either copy, through either reader. (The bytes differ: Windows rewrites the whole file
// in its own layout, we change only the line that changes.)
TEST(WindowsProfile, EachReadsWhatTheOtherWrote) {
    TempDir t;
    int n = 0;
    for (const ProfileCase& c : profileCases()) {
        SCOPED_TRACE(c.name);
        if (c.writes.empty()) {
            continue;
        }
        const std::string ours = t.file("o" + std::to_string(n) + ".ini");
        const std::string theirs = t.file("w" + std::to_string(n++) + ".ini");
        writeFile(ours, c.file);
        writeFile(theirs, c.file);
        std::set<std::tuple<std::string, std::string>> keys;
        for (const ProfileRead& r : c.reads) {
            keys.insert({r.section, r.key});
        }
        for (const ProfileWrite& w : c.writes) {
            EXPECT_TRUE(WRITEINI(w.section, w.key, w.value, ours)) << w.key;
            EXPECT_TRUE(windowsWrite(w.section, w.key, w.value, theirs)) << w.key;
            keys.insert({w.section, w.key});
        }
        for (const auto& [section, key] : keys) {
            SCOPED_TRACE("[" + section + "] " + key);
            const std::string want = GETINI(section, key, "-", ours);
            const std::string windows = expectedFromWindows({section, key, "-", ""}, want);
            EXPECT_EQ(windowsRead(section, key, "-", ours), windows);
            EXPECT_EQ(GETINI(section, key, "-", theirs), want);
            EXPECT_EQ(windowsRead(section, key, "-", theirs), windows);
        }
    }
}

// (Windows' own functions cannot be asked here: Wine run as root writes a read-only file too.)
TEST(WindowsProfile, ReadOnlyFileIsLeftAsItIs) {
    TempDir t;
    const std::string f = t.file("ro.ini");
    writeFile(f, "[S]\r\nk=old\r\n");
    ASSERT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(WRITEINI("S", "k", "new", f));
    EXPECT_EQ(readFile(f), "[S]\r\nk=old\r\n");
    // No temporary file left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 1);
    SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsProfile, NewFileIsTheSameBytes) {
    TempDir t;
    ASSERT_TRUE(WRITEINI("Options", "Interval", "180", t.file("ours.ini")));
    ASSERT_TRUE(WRITEINI("1/16", "Account", "Home", t.file("ours.ini")));
    ASSERT_TRUE(windowsWrite("Options", "Interval", "180", t.file("theirs.ini")));
    ASSERT_TRUE(windowsWrite("1/16", "Account", "Home", t.file("theirs.ini")));
    EXPECT_EQ(readFile(t.file("ours.ini")), readFile(t.file("theirs.ini")));
}

}  // namespace
}  // namespace tallyhawk::test
