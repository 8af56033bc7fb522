// The real program as the end-to-end tests install it, and what its server saw.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "desktop.h"
#include "dovecot_fixture.h"
#include "temp_dir.h"

namespace tallyhawk::test {

// A copy of the program in its own directory with a configuration file next to it: one account
// (Alice unless named otherwise), checked every 10 seconds, the shortest interval there is.
struct Installed {
    TempDir dir;
    std::string exe = dir.file("tallyhawk");
    std::string ini = dir.file("tallyhawk.ini");

    // Desktop notifications are off unless asked for: they would add windows of their own.
    Installed(const std::string& server, const std::string& password, const char* splash,
              const std::string& name = "Alice", const char* notify = "OFF") {
        std::filesystem::copy_file(TALLYHAWK_EXE, exe);
        ConfigModule c;
        c.CINIFILE = ini;
        SAVECONFIG(c, {name}, {server}, {"alice"}, {password}, {true}, "", 3, false);
        WRITEINI("Options", "Interval", "10", ini);
        WRITEINI("Options", "Splash", splash, ini);
        WRITEINI("Options", "Notify", notify, ini);
        std::filesystem::create_directories(dir.file("home"));
    }
    std::vector<std::string> env(const Desktop& d) const {
        auto e = d.env();
        e.push_back("HOME=" + dir.file("home"));
        e.push_back("XDG_CONFIG_HOME=" + dir.file("home"));
        return e;
    }
};

// The files process pid has mapped, as /proc lists them.
inline std::string mappedFiles(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::ostringstream all;
    all << maps.rdbuf();
    return all.str();
}

}  // namespace tallyhawk::test
