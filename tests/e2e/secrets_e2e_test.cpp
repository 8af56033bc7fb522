// The real program's memory after a pass, as a core dump or another program of the same user
// would see it: no core is written, no program of the same user may read it, and the clear
// password is in it once (the account list's own copy), not in the copies a visit made.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/profile.h"
#include "installed.h"

namespace tallyhawk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 65534;  // the program runs as this user, and so does the reader

void giveTo(const fs::path& dir, uid_t user) {
    ::lchown(dir.c_str(), user, user);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        ::lchown(e.path().c_str(), user, user);
    }
}

// How often needle occurs in the readable memory of process pid (read as root).
int occurrencesInMemory(pid_t pid, const std::string& needle) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0) << "cannot read the program's memory";
    std::ifstream maps(proc + "/maps");
    int found = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        if (perms[0] != 'r' || line.find("[vvar]") != std::string::npos) {
            continue;
        }
        const std::size_t dash = range.find('-');
        const off_t from = static_cast<off_t>(std::stoull(range.substr(0, dash), nullptr, 16));
        const off_t to = static_cast<off_t>(std::stoull(range.substr(dash + 1), nullptr, 16));
        // In pieces of 1 MiB; the tail of one piece goes before the next, so a copy that
        // straddles two pieces is found once.
        const std::size_t keep = needle.size() - 1;
        std::vector<char> piece(keep + (std::size_t{1} << 20));
        std::size_t held = 0;
        for (off_t at = from; at < to;) {
            const std::size_t want =
                std::min(piece.size() - held, static_cast<std::size_t>(to - at));
            const ssize_t n = ::pread(mem, piece.data() + held, want, at);
            if (n <= 0) {
                break;
            }
            at += n;
            const std::string_view bytes(piece.data(), held + static_cast<std::size_t>(n));
            for (std::size_t hit = bytes.find(needle); hit != std::string_view::npos;
                 hit = bytes.find(needle, hit + 1)) {
                ++found;
            }
            held = std::min(keep, bytes.size());
            std::copy(bytes.end() - static_cast<std::ptrdiff_t>(held), bytes.end(), piece.begin());
        }
    }
    ::close(mem);
    return found;
}

// Whether a process of the program's own user may open its memory (a debugger's first step).
bool sameUserMayRead(pid_t pid) {
    const pid_t reader = ::fork();
    if (reader == 0) {
        if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) {
            ::_exit(2);
        }
        const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
        ::_exit(::open(mem.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string coreLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.starts_with("Max core file size")) {
            std::istringstream in(line.substr(18));
            std::string soft, hard;
            in >> soft >> hard;
            return soft + " " + hard;
        }
    }
    return "?";
}

TEST(Secrets, APassLeavesNoPasswordCopiesAndNoOneElseMayReadTheMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed blocks unreused and maps terabytes of shadow memory";
#endif
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running the program as another user needs root";
    }
    // Cores allowed here, so that the program's own limit shows.
    rlimit core{RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);

    std::mt19937 rng(std::random_device{}());
    std::string password = "Pw-";
    while (password.size() < 40) {
        password += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[rng() % 62];
    }
    // Freed memory keeps most of a copy, though the allocator writes over its first bytes.
    const std::string tail = password.substr(password.size() - 24);
    DovecotServer server({{"alice", password, 3}});

    const struct {
        const char* allow;  // TALLYHAWK_ALLOW_CORE
        bool protectedMemory;
        std::string server;
        const char* push;
        int copies;  // the account list's, and with push the IDLE connection's and its session's
    } cases[] = {{"", true, server.hostPort(), "ON", 1},
                 {"1", false, server.hostPort(), "ON", 1},
                 {"", true, server.imapServer(), "OFF", 1},
                 {"", true, server.imapServer(), "ON", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("TALLYHAWK_ALLOW_CORE=") + c.allow + " " + c.server +
                     " Push=" + c.push);
        Installed app(c.server, password, "OFF");
        WRITEINI("Options", "Push", c.push, app.ini);
        TempDir runtime;
        giveTo(app.dir.path(), kUser);
        giveTo(runtime.path(), kUser);
        const std::vector<std::string> env = {
            "QT_QPA_PLATFORM=offscreen", "HOME=" + app.dir.file("home"),
            "XDG_CONFIG_HOME=" + app.dir.file("home"), "XDG_RUNTIME_DIR=" + runtime.path().string(),
            std::string("TALLYHAWK_ALLOW_CORE=") + c.allow};
        Child program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", app.exe}, env,
                      app.dir.path().string(), -1, runtime.file("err.log"));
        // Read as bytes: the file is the other user's now, which the profile functions refuse.
        auto box = [&] {
            return ProfileDocument::parse(readFile(app.ini)).value("1/16", "MailBox");
        };
        ASSERT_TRUE(waitUntil([&] { return box() == "3"; }, 20s))
            << "no pass: " << readFile(runtime.file("err.log"));
        std::this_thread::sleep_for(300ms);  // the pass's report and blink are under way

        EXPECT_EQ(coreLimit(program.pid()), c.protectedMemory ? "0 0" : "unlimited unlimited");
        EXPECT_EQ(sameUserMayRead(program.pid()), !c.protectedMemory);
        EXPECT_LE(occurrencesInMemory(program.pid(), tail), c.copies) << "copies that must be";
    }
}

}  // namespace
}  // namespace tallyhawk::test
