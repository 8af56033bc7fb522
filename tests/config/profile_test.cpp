// GETINI / WRITEINI over the profile-file layer: hand-edited files, edge cases, bad input and
// a round trip of random values.
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/config.h"
#include "config/profile.h"
#include "profile_cases.h"
#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

std::size_t entriesIn(const TempDir& t) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(t.path())) {
        ++n;
    }
    return n;
}

TEST(Getini, MissingFileReadsAsDefaultsAndStaysMissing) {
    TempDir t;
    const std::string f = t.file("a.ini");
    EXPECT_EQ(GETINI("S", "k", "def", f), "def");
    EXPECT_FALSE(std::filesystem::exists(f));  // reading creates nothing
}

TEST(Profile, FilesReadThenWritten) {
    for (const ProfileCase& c : profileCases()) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const std::string f = t.file("e.ini");
        writeFile(f, c.file);
        for (const ProfileRead& r : c.reads) {
            EXPECT_EQ(GETINI(r.section, r.key, r.def, f), r.want)
                << "[" << r.section << "] " << r.key << " default \"" << r.def << "\"";
        }
        for (const ProfileWrite& w : c.writes) {
            ASSERT_TRUE(WRITEINI(w.section, w.key, w.value, f)) << w.key;
        }
        EXPECT_EQ(readFile(f), c.after);
        for (const ProfileWrite& w : c.writes) {
            EXPECT_EQ(GETINI(w.section, w.key, "-", f), w.value) << w.key;
        }
    }
}

// File modes, links, users and the temporary names of a POSIX system.
#ifndef _WIN32
mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A file the program makes is owner-only (it holds the scrambled passwords); the mode of a file
// that is there already is its owner's choice, or the 0600 the program gave it.
TEST(Writeini, ANewFileIsOwnerOnlyAnExistingOneKeepsItsMode) {
    TempDir t;
    const std::string f = t.file("n.ini");
    ::umask(022);
    ASSERT_TRUE(WRITEINI("S", "k", "v", f));
    EXPECT_EQ(readFile(f), std::string("[S]") + kPlatformLineEnd + "k=v" + kPlatformLineEnd);
    EXPECT_EQ(modeOf(f), 0600u);
    ASSERT_TRUE(WRITEINI("S", "k", "w", f));
    EXPECT_EQ(modeOf(f), 0600u);
    for (mode_t before : {0644, 0640, 0666, 0755, 0400}) {
        ASSERT_EQ(::chmod(f.c_str(), before), 0);
        ASSERT_TRUE(WRITEINI("S", "k", "w", f) || before == 0400);
        EXPECT_EQ(modeOf(f), before) << std::oct << before;
    }
    EXPECT_EQ(entriesIn(t), 1u);  // no temporary file left behind
}

TEST(Writeini, FollowsSymlinkToTheRealFile) {
    TempDir t;
    const std::string real = t.file("real.ini");
    const std::string link = t.file("link.ini");
    writeFile(real, "[S]\nk=1\n");
    ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    ASSERT_TRUE(WRITEINI("S", "k", "2", link));
    EXPECT_EQ(readFile(real), "[S]\nk=2\n");
    EXPECT_EQ(modeOf(real), 0644u);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}
#endif

TEST(Writeini, RefusesWhatCannotBeOneLine) {
    TempDir t;
    const std::string f = t.file("r.ini");
    const std::string before = "[S]\nk=old\n";
    writeFile(f, before);
    for (const ProfileWrite& c : refusedProfileWrites()) {
        SCOPED_TRACE(c.section + "|" + c.key + "|" + c.value);
        EXPECT_FALSE(WRITEINI(c.section, c.key, c.value, f));
    }
    EXPECT_EQ(readFile(f), before);
    // Nothing from the first zero byte on is stored, so a line break after it is harmless.
    EXPECT_TRUE(WRITEINI("S", "k", std::string("ab\0c\nd", 6), f));
    EXPECT_EQ(GETINI("S", "k", "", f), "ab");
    EXPECT_TRUE(WRITEINI("S", "z", std::string("\0x", 2), f));
    EXPECT_EQ(readFile(f), "[S]\nk=ab\nz=\n");
}

#ifndef _WIN32
TEST(Leftovers, OnlyTheWritersOwnTemporaryFilesGo) {
    TempDir t;
    const std::string real = t.file("t.ini");
    const std::string link = t.file("link.ini");
    writeFile(real, "[S]\nk=1\n");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    const std::pair<std::string, bool> files[] = {
        {".t.ini.tmp-abc123", true},     {".t.ini.tmp-ZZ09az", true},  {".t.ini.tmp-abc12", false},
        {".t.ini.tmp-abc1234", false},   {".t.ini.tmp-abc12!", false}, {"t.ini.tmp-abc123", false},
        {".T.ini.tmp-abc123", false},    {".u.ini.tmp-abc123", false}, {".t.ini.tmp-", false},
        {".link.ini.tmp-abc123", false},
    };
    for (const auto& [name, _] : files) {
        writeFile(t.file(name), "[S]\nPassword=old\n");
    }
    ASSERT_EQ(::mkdir(t.file(".t.ini.tmp-dir123").c_str(), 0700), 0);
    ASSERT_EQ(::symlink(real.c_str(), t.file(".t.ini.tmp-lnk123").c_str()), 0);

    // Through the link: the writer's temporary files lie beside the file the link points to.
    EXPECT_EQ(removeLeftoverTemporaries(link), 2);
    for (const auto& [name, goes] : files) {
        EXPECT_EQ(std::filesystem::exists(t.file(name)), !goes) << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(t.file(".t.ini.tmp-dir123")));
    EXPECT_TRUE(std::filesystem::is_symlink(t.file(".t.ini.tmp-lnk123")));
    EXPECT_EQ(readFile(real), "[S]\nk=1\n");
    EXPECT_EQ(removeLeftoverTemporaries(t.file("missing/t.ini")), 0);
}
#endif

// ---- Bad input

TEST(BadInput, RandomBytesHugeFileAndLongLine) {
    TempDir t;
    std::mt19937 rng(7);
    const std::string f = t.file("junk.ini");
    for (int round = 0; round < 20; ++round) {
        std::string junk(4096, '\0');
        for (char& c : junk) {
            c = static_cast<char>(rng());
        }
        writeFile(f, junk);
        EXPECT_EQ(GETINI("Options", "Interval", "180", f).size() <= 1023, true);
        ASSERT_TRUE(WRITEINI("Options", "Interval", "300", f));
        EXPECT_EQ(GETINI("Options", "Interval", "180", f), "300");
        EXPECT_NE(readFile(f).find(junk.substr(0, 100)), std::string::npos);  // kept
    }

    const std::string big = t.file("big.ini");
    std::string text = "[Options]\nInterval=42\n";
    while (text.size() < 10 * 1024 * 1024) {
        text += "filler=" + std::string(100, 'f') + "\n";
    }
    text += "[Last]\nkey=end\n";
    writeFile(big, text);
    EXPECT_EQ(GETINI("Last", "key", "", big), "end");
    ASSERT_TRUE(WRITEINI("Options", "Interval", "43", big));
    EXPECT_EQ(GETINI("Options", "Interval", "", big), "43");
    EXPECT_EQ(readFile(big).size(), text.size());

    const std::string line = t.file("line.ini");
    writeFile(line, "[S]\nk=" + std::string(1024 * 1024, 'L') + "\nafter=1\n");
    EXPECT_EQ(GETINI("S", "k", "", line), std::string(1023, 'L'));
    EXPECT_EQ(GETINI("S", "after", "", line), "1");
    EXPECT_TRUE(WRITEINI("S", "after", "2", line));
    EXPECT_EQ(readFile(line).size(), 1024 * 1024 + 15);
}

TEST(BadInput, DirectoryWhereTheFileShouldBe) {
    TempDir t;
    const std::string f = t.file("dir.ini");
    ASSERT_TRUE(std::filesystem::create_directory(f));
    EXPECT_EQ(GETINI("S", "k", "def", f), "def");
    EXPECT_FALSE(WRITEINI("S", "k", "v", f));
    EXPECT_TRUE(std::filesystem::is_directory(f));
    EXPECT_EQ(entriesIn(t), 1u);
}

TEST(BadInput, PathUnderAFileCannotBeWritten) {
    TempDir t;
    writeFile(t.file("plain"), "x");
    const std::string f = t.file("plain/sub.ini");  // works as root as well
    EXPECT_EQ(GETINI("S", "k", "def", f), "def");
    EXPECT_FALSE(WRITEINI("S", "k", "v", f));
    EXPECT_EQ(readFile(t.file("plain")), "x");
}

#ifndef _WIN32
TEST(BadInput, ReadOnlyFileAndDirectory) {
    TempDir t;
    const std::string dir = t.file("ro");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string roFile = dir + "/rofile.ini";
    const std::string inRoDir = dir + "/new.ini";
    writeFile(roFile, "[S]\nk=old\n");
    ASSERT_EQ(::chmod(roFile.c_str(), 0444), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(roFile.c_str(), 65534, 65534), 0);
    }
    const std::string writable = dir + "/rw.ini";
    writeFile(writable, "[S]\nk=old\n");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(writable.c_str(), 65534, 65534), 0);
    }
    // Read-only file in a writable directory: not replaced although the rename would work.
    EXPECT_EQ(runUnprivileged(t,
                              [&] {
                                  if (GETINI("S", "k", "", roFile) != "old") {
                                      return 1;
                                  }
                                  return WRITEINI("S", "k", "new", roFile) ? 2 : 0;
                              }),
              0);
    EXPECT_EQ(readFile(roFile), "[S]\nk=old\n");

    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    EXPECT_EQ(runUnprivileged(t,
                              [&] {
                                  if (WRITEINI("S", "k", "v", inRoDir)) {
                                      return 1;
                                  }
                                  // A writable file in a read-only directory cannot be
                                  // replaced atomically either.
                                  return WRITEINI("S", "k", "new", writable) ? 2 : 0;
                              }),
              0);
    EXPECT_FALSE(std::filesystem::exists(inRoDir));
    EXPECT_EQ(readFile(writable), "[S]\nk=old\n");
    ::chmod(dir.c_str(), 0755);
}
#endif

// ---- Round trip

// What GETINI gives back for a value WRITEINI stored.
std::string expectedRead(std::string v) {
    v = v.substr(0, v.find('\0'));
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!v.empty() && blank(v.front())) {
        v.erase(v.begin());
    }
    while (!v.empty() && blank(v.back())) {
        v.pop_back();
    }
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return v.substr(0, 1023);
}

TEST(RoundTrip, RandomValuesThroughWriteiniAndGetini) {
    TempDir t;
    const std::string f = t.file("rt.ini");
    const std::string header = "; keep me\n[Options]\nSound=\n";
    writeFile(f, header);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const std::string alphabet = "\t \"'=;[]#abcXYZ019\r\n\x7f\x80\xff";
    auto randomValue = [&] {
        std::string v;
        std::size_t len = rng() % 8 == 0 ? 1000 + rng() % 100 : rng() % 24;
        for (std::size_t i = 0; i < len; ++i) {
            v += rng() % 3 == 0 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
        }
        return v;
    };
    const std::string sections[] = {"Options", "1/16", "16/16", "Information", "x y"};
    const std::string keys[] = {"Sound", "Password", "MailBox", "a b"};
    std::map<std::pair<int, int>, std::string> model;
    for (int i = 0; i < 300; ++i) {
        int s = static_cast<int>(rng() % 5);
        int k = static_cast<int>(rng() % 4);
        const std::string v = randomValue();
        const std::string stored = v.substr(0, v.find('\0'));
        const bool storable = stored.find_first_of("\r\n") == std::string::npos;
        // Names in a random letter case address the same key.
        std::string sec = sections[s];
        if (rng() % 2) {
            for (char& c : sec) {
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
        ASSERT_EQ(WRITEINI(sec, keys[k], v, f), storable);
        if (storable) {
            model[{s, k}] = expectedRead(v);
        }
        for (const auto& [where, want] : model) {
            const std::string got = GETINI(sections[where.first], keys[where.second], "<def>", f);
            ASSERT_EQ(got, want.empty() ? "<def>" : want);
        }
    }
    EXPECT_EQ(readFile(f).rfind("; keep me\n[Options]\n", 0), 0u);
}

}  // namespace
}  // namespace tallyhawk::test
