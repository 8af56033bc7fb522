// The entry that starts the program at log-in: an XDG autostart file, or on Windows a value of
// the current user's Run key.
#include "config/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

#ifdef _WIN32

// A key of its own below HKEY_CURRENT_USER instead of the real Run key.
class AutostartTest : public ::testing::Test {
  protected:
    std::string key = "Software\\Tallyhawk tests\\Run " + std::to_string(GetCurrentProcessId());
    void TearDown() override { RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str()); }

    std::string value() {
        char buf[1024] = {};
        DWORD size = sizeof buf - 1;
        DWORD type = 0;
        if (RegGetValueA(HKEY_CURRENT_USER, key.c_str(), "Tallyhawk", RRF_RT_ANY, &type, buf,
                         &size) != ERROR_SUCCESS) {
            return "(none)";
        }
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        return buf;
    }
};

TEST_F(AutostartTest, RunValueIsWrittenAndRemoved) {
    EXPECT_EQ(autostartLocation(), "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    const std::string exe = "C:\\Program Files\\Tallyhawk\\tallyhawk.exe";
    EXPECT_FALSE(autostartEnabled(key));
    EXPECT_EQ(setAutostart(key, false, exe), "");  // nothing there: nothing to do
    EXPECT_EQ(setAutostart(key, true, exe), "");
    EXPECT_TRUE(autostartEnabled(key));
    EXPECT_EQ(value(), "\"" + exe + "\"");
    EXPECT_EQ(setAutostart(key, true, "C:\\other.exe"), "");  // there already: kept
    EXPECT_EQ(value(), "\"" + exe + "\"");
    EXPECT_EQ(setAutostart(key, false, exe), "");
    EXPECT_FALSE(autostartEnabled(key));
    EXPECT_EQ(value(), "(none)");
}

#else

// XDG_CONFIG_HOME set to a temp dir for the test; the previous value back afterwards.
class AutostartTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string entry = dir.file("autostart/tallyhawk.desktop");
    std::string oldXdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
    bool hadXdg = std::getenv("XDG_CONFIG_HOME") != nullptr;
    void SetUp() override { ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1); }
    void TearDown() override {
        hadXdg ? ::setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    }
};

TEST_F(AutostartTest, LocationFollowsXdgConfigHomeWhenItIsAbsolute) {
    EXPECT_EQ(autostartLocation(), entry);
    TempDir home;
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    for (const char* ignored : {"", "relative/dir"}) {
        ::setenv("XDG_CONFIG_HOME", ignored, 1);
        EXPECT_EQ(autostartLocation(), home.file(".config/autostart/tallyhawk.desktop"))
            << '"' << ignored << '"';
    }
    ::setenv("HOME", oldHome.c_str(), 1);
}

TEST_F(AutostartTest, EntryIsAValidDesktopEntryThatStartsTheProgram) {
    const std::string exe = "/opt/tally hawk/bin/tallyhawk";
    EXPECT_FALSE(autostartEnabled(entry));
    EXPECT_EQ(setAutostart(entry, true, exe), "");  // the autostart folder made on the way
    ASSERT_TRUE(autostartEnabled(entry));
    EXPECT_EQ(std::filesystem::status(dir.path() / "autostart").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    const std::string text = readFile(entry);
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/tally hawk/bin/tallyhawk\"\n"), std::string::npos) << text;
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("desktop-file-validate '" + entry + "'").c_str()), 0);
    }
    EXPECT_EQ(setAutostart(entry, false, exe), "");
    EXPECT_FALSE(autostartEnabled(entry));
    EXPECT_EQ(setAutostart(entry, false, exe), "");  // gone already: nothing to do
}

TEST_F(AutostartTest, ExecValueQuotesAndEscapesWhatAnEntryReserves) {
    const std::pair<const char*, const char*> rows[] = {
        {"/usr/bin/tallyhawk", "/usr/bin/tallyhawk"},
        {"/home/a b/tallyhawk", "\"/home/a b/tallyhawk\""},
        {"/opt/100%/tallyhawk", "/opt/100%%/tallyhawk"},
        {"/x/$a\\b\"c`d", "\"/x/\\\\$a\\\\\\\\b\\\\\"c\\\\`d\""},
        {"/x/it's", "\"/x/it's\""},
    };
    for (const auto& [path, exec] : rows) {
        EXPECT_EQ(autostartCommand(path), exec) << path;
    }
}

TEST_F(AutostartTest, AnEntryThereAlreadyIsKeptAndAnyKindCountsAsThere) {
    const std::string installed = dir.file("tallyhawk.desktop");
    writeFile(installed, "[Desktop Entry]\nType=Application\nName=Mine\nExec=tallyhawk\n");
    std::filesystem::create_directories(dir.path() / "autostart");
    std::filesystem::create_symlink(installed, entry);
    EXPECT_TRUE(autostartEnabled(entry));
    EXPECT_EQ(setAutostart(entry, true, "/usr/bin/tallyhawk"), "");
    EXPECT_TRUE(std::filesystem::is_symlink(entry));  // left as it is
    EXPECT_EQ(setAutostart(entry, false, "/usr/bin/tallyhawk"), "");
    EXPECT_FALSE(autostartEnabled(entry));
    EXPECT_NE(readFile(installed).find("Name=Mine"), std::string::npos);  // the target stays
}

TEST_F(AutostartTest, WhatCannotBeDoneIsSaidWithThePath) {
    writeFile(dir.file("autostart"), "a file where the folder would be");
    EXPECT_EQ(setAutostart(entry, true, "/usr/bin/tallyhawk"),
              "The autostart entry " + entry + " could not be written.");
    EXPECT_EQ(setAutostart(entry, true, "/usr/bin/tally\nhawk"),
              "The program's path /usr/bin/tally\nhawk cannot go into an autostart entry.");
    // A folder in the entry's place cannot be removed as a file.
    std::filesystem::remove(dir.file("autostart"));
    std::filesystem::create_directories(entry);
    EXPECT_EQ(setAutostart(entry, false, "/usr/bin/tallyhawk"),
              "The autostart entry " + entry + " could not be removed: Is a directory.");
}

#endif

}  // namespace
}  // namespace tallyhawk::test
