// A writer killed with SIGKILL at random moments inside WRITEINI and SAVECONFIG leaves the old
// file or the new one, complete, never a torn one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/config.h"
#include "config/profile.h"
#include "config_text.h"
#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

using Clock = std::chrono::steady_clock;

// The start-up clean-up removes what killed writers left next to the file, and nothing else is
// left there. Returns how many it removed.
int removeLeftovers(const TempDir& t, const std::string& keep) {
    const int n = removeLeftoverTemporaries(keep);
    for (const auto& e : std::filesystem::directory_iterator(t.path())) {
        EXPECT_EQ(e.path().string(), keep) << "left behind";
    }
    return n;
}

// TALLYHAWK_CRASH_ROUNDS asks for a longer run than the default.
int rounds() {
    const char* env = std::getenv("TALLYHAWK_CRASH_ROUNDS");
    return env && std::atoi(env) > 0 ? std::atoi(env) : 250;
}

struct Outcome {
    int first = 0, second = 0, leftovers = 0;
};

// Forks a child that runs step(i) for i = 0, 1, 2, ... forever, kills it after a random delay,
// and checks the file with check() after each kill.
template <typename Step, typename Check>
Outcome killRepeatedly(const TempDir& t, const std::string& file, int rounds, Step step,
                       Check check) {
    // A kill window of about two writes, measured here so it fits this machine.
    const auto start = Clock::now();
    for (int i = 0; i < 6; ++i) {
        step(i);
    }
    const auto cycle = (Clock::now() - start) / 6;
    const auto window = std::chrono::duration_cast<std::chrono::microseconds>(cycle * 2);
    std::mt19937 rng(std::random_device{}());

    Outcome out;
    for (int round = 0; round < rounds; ++round) {
        int ready[2];
        if (::pipe(ready) != 0) {
            ADD_FAILURE() << "pipe";
            return out;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            char c = 'r';
            [[maybe_unused]] ssize_t w = ::write(ready[1], &c, 1);
            for (int i = round;; ++i) {
                step(i);
            }
        }
        ::close(ready[1]);
        char c;
        [[maybe_unused]] ssize_t r = ::read(ready[0], &c, 1);
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (window.count() + 1)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status));
        int which = check(readFile(file));
        if (which == 1) {
            ++out.first;
        } else if (which == 2) {
            ++out.second;
        } else {
            ADD_FAILURE() << "torn or unknown file after round " << round << ":\n"
                          << readFile(file);
            return out;
        }
        out.leftovers += removeLeftovers(t, file);
    }
    return out;
}

TEST(Crash, KilledInsideWriteini) {
    TempDir t;
    const std::string f = t.file("c.ini");
    std::string base = "; hand-written\r\n[Options]\r\nInterval=1\r\n";
    for (int i = 0; i < 3000; ++i) {
        base += "[" + std::to_string(i) + "/16]\r\nAccount=filler " + std::to_string(i) + "\r\n";
    }
    const std::string a = "111111";
    const std::string b = "2222222222";
    std::string textA = base;
    textA.replace(textA.find("Interval=1"), 10, "Interval=" + a);
    std::string textB = base;
    textB.replace(textB.find("Interval=1"), 10, "Interval=" + b);
    writeFile(f, textA);

    Outcome o = killRepeatedly(
        t, f, rounds(), [&](int i) { WRITEINI("Options", "Interval", i % 2 ? a : b, f); },
        [&](const std::string& text) { return text == textA   ? 1
                                              : text == textB ? 2
                                                              : 0; });
    std::printf("WRITEINI kills: old/new %d/%d, temporary files left %d\n", o.first, o.second,
                o.leftovers);
    EXPECT_EQ(o.first + o.second, rounds());
}

TEST(Crash, KilledInsideSaveconfig) {
    TempDir t;
    const std::string f = t.file("c.ini");
    ConfigModule m;
    m.CINIFILE = f;
    const std::vector<std::string> names3 = {"one", "two", "three"}, names2 = {"uno", "dos"};
    const std::vector<std::string> pw3 = {"p1", std::string("\0\r\n", 3), ""}, pw2 = {"x", "y"};
    auto save = [&](int i) {
        if (i % 2) {
            SAVECONFIG(m, names3, {"s1", "s2", "s3"}, {"l1", "l2", "l3"}, pw3, {true, false, true},
                       "/a.wav", 3, true);
        } else {
            SAVECONFIG(m, names2, {"t1", "t2"}, {"m1", "m2"}, pw2, {false, true}, "/b.wav", 7,
                       false);
        }
    };
    save(1);
    const std::string expected3 = withoutStamp(readFile(f));
    save(0);
    const std::string expected2 = withoutStamp(readFile(f));
    ASSERT_NE(expected3, expected2);

    Outcome o = killRepeatedly(t, f, rounds(), save, [&](const std::string& text) {
        if (!std::regex_search(text, std::regex("Date=\\d\\d\\.\\d\\d\\.\\d\\d\nTime="))) {
            return 0;
        }
        const std::string rest = withoutStamp(text);
        return rest == expected3 ? 1 : rest == expected2 ? 2 : 0;
    });
    std::printf("SAVECONFIG kills: 3/2 accounts %d/%d, temporary files left %d\n", o.first,
                o.second, o.leftovers);
    EXPECT_EQ(o.first + o.second, rounds());
    // The file a kill left behind loads completely.
    const AccountList list = LOADACCOUNTS(m);
    EXPECT_TRUE(list.size() == 2 || list.size() == 3);
    if (list.size() == 3) {
        EXPECT_EQ(list[1].password, pw3[1]);
    }
}

}  // namespace
}  // namespace tallyhawk::test
