// The command line of the real executable: help and version answered before anything starts,
// anything else refused.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>

#include "common/version.h"
#include "desktop.h"
#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

struct Outcome {
    int code;
    std::string out, err;
};

// Runs the program with args and no display, in a home of its own, which it must leave empty.
Outcome runWith(const std::string& args, const std::string& platform = "") {
    TempDir dir;
    const std::string home = dir.file("home");
    std::filesystem::create_directories(home);
    const std::string command = "cd '" + dir.path().string() +
                                "' && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                                (platform.empty() ? "" : "QT_QPA_PLATFORM=" + platform + " ") +
                                "HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                                "' '" TALLYHAWK_EXE "' " + args + " >out 2>err; echo $?";
    Outcome o{std::stoi(run(command)), readFile(dir.file("out")), readFile(dir.file("err"))};
    EXPECT_TRUE(std::filesystem::is_empty(home)) << args << ": it started";
    return o;
}

TEST(CommandLine, HelpAndVersionAnswerOnStandardOutputAndExit) {
    for (const char* args : {"--help", "-h", "-platform offscreen --help", "--help --bogus"}) {
        SCOPED_TRACE(args);
        const Outcome o = runWith(args);
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.out.rfind("Usage: tallyhawk [--help | --version]\n", 0), 0u) << o.out;
        EXPECT_NE(o.out.find("--version"), std::string::npos);
        EXPECT_NE(o.out.find("IMAP"), std::string::npos);
        EXPECT_EQ(o.err, "");
    }
    const Outcome v = runWith("--version");
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "Tallyhawk version " TALLYHAWK_VERSION "\n");
    EXPECT_EQ(v.err, "");
}

TEST(CommandLine, AnUnknownOptionIsNamedAndExitsWithTwo) {
    for (const char* args : {"--bogus", "-v", "mailbox", "-platform offscreen --verbose"}) {
        SCOPED_TRACE(args);
        const Outcome o = runWith(args, "offscreen");
        EXPECT_EQ(o.code, 2);
        EXPECT_EQ(o.out, "");
        const std::string shown = std::string(args).substr(std::string(args).rfind(' ') + 1);
        EXPECT_NE(o.err.find("Tallyhawk: unknown option \"" + shown + "\""), std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("tallyhawk --help"), std::string::npos);
    }
}

}  // namespace
}  // namespace tallyhawk::test
