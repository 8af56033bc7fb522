// Where the configuration file may be: a place another user may change is refused, for reading
// and writing alike, and the program goes on with its defaults, writing nothing anywhere.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/atomic_file.h"
#include "config/config.h"
#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

// Places with chosen owners, modes and links are built as root in a fresh temporary directory, and
// each is judged twice: by the reason unsafePlaceOf gives and by what the configuration calls then
// do with the file. A refused place must look the same in a listing taken before those calls and
// after them. An accepted one must take a write and give the value back.
constexpr uid_t kOther = 65534;  // another user, and a group the user is not in

// Everything in the directory: names, types, modes, owners and contents, links not followed.
std::vector<std::string> listing(const TempDir& t) {
    std::vector<std::string> out;
    // By default the iterator does not descend into linked directories, so a link appears as one
    // entry.
    for (const auto& e : std::filesystem::recursive_directory_iterator(t.path())) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " +
                      std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                      (S_ISREG(st.st_mode) ? readFile(e.path().string()) : std::string()));
    }
    // Directory order is unspecified, so without sorting two equal trees could compare as
    // different.
    std::sort(out.begin(), out.end());
    return out;
}

// Missing parents are created too, but mode and owner are set on the last directory only. A parent
// that needs its own mode must be made by an earlier call.
std::string dir(const TempDir& t, const std::string& name, mode_t mode, uid_t uid = 0,
                gid_t gid = 0) {
    const std::string d = t.file(name);
    std::filesystem::create_directories(d);
    ::chmod(d.c_str(), mode);  // also the bits the umask takes off
    ::chown(d.c_str(), uid, gid);
    return d;
}

// The target is stored as given, so a relative one is resolved from the link's own directory.
// lchown changes the link itself, where chown would follow it and change the target.
std::string link(const std::string& target, const std::string& at, uid_t owner = 0) {
    ::symlink(target.c_str(), at.c_str());
    ::lchown(at.c_str(), owner, owner);
    return at;
}

TEST(Place, AnotherUsersReachRefusesTheFile) {
    // Without root the chown calls fail and the places would stay the caller's own, so the cases
    // would no longer test what their names say.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving files to another user needs root";
    }
    struct Case {
        std::string name;
        // Makes the place and returns the configuration file's path.
        std::function<std::string(const TempDir&)> make;
        // What is wrong with it, "@" standing for the temporary directory; "" for a safe place.
        std::string why;
    };
    // Many cases never create t.ini, so the directories alone decide. Mode 0770 is refused with
    // group kOther but accepted with group 0, so a group's write bit counts by which group it is.
    const Case cases[] = {
        {"its directory writable by all",
         [](const TempDir& t) { return dir(t, "cfg", 0777) + "/t.ini"; },
         "@/cfg may be written by other users"},
        {"its directory writable by others",
         [](const TempDir& t) { return dir(t, "cfg", 0702) + "/t.ini"; },
         "@/cfg may be written by other users"},
        {"its directory sticky and writable by all",  // others may still put a file there
         [](const TempDir& t) { return dir(t, "cfg", 01777) + "/t.ini"; },
         "@/cfg may be written by other users"},
        {"its directory writable by a group of others",
         [](const TempDir& t) { return dir(t, "cfg", 0770, 0, kOther) + "/t.ini"; },
         "@/cfg may be written by other users"},
        {"its directory writable by the user's own group",
         [](const TempDir& t) { return dir(t, "cfg", 0770) + "/t.ini"; }, ""},
        {"its directory another user's",
         [](const TempDir& t) { return dir(t, "cfg", 0700, kOther, kOther) + "/t.ini"; },
         "@/cfg belongs to another user"},
        {"a directory above writable by all",
         [](const TempDir& t) {
             // Made first with its own mode; the next call would otherwise create it with default
             // permissions.
             dir(t, "pub", 0777);
             return dir(t, "pub/cfg", 0700) + "/t.ini";
         },
         "@/pub may be written by other users"},
        {"a sticky directory above writable by all",
         [](const TempDir& t) {
             // In a sticky directory others cannot rename or remove an entry they do not own, so
             // cfg stays in place. That is enough for a directory above, but not for the one
             // holding the file.
             dir(t, "pub", 01777);
             return dir(t, "pub/cfg", 0700) + "/t.ini";
         },
         ""},
        {"the file another user's",
         [](const TempDir& t) {
             const std::string f = dir(t, "cfg", 0700) + "/t.ini";
             writeFile(f, "[Options]\nInterval=60\n");
             ::chown(f.c_str(), kOther, kOther);
             return f;
         },
         "@/cfg/t.ini belongs to another user"},
        {"the file a link of another user",
         [](const TempDir& t) {
             // The target is root's own file, so only the link's owner can cause the refusal.
             return link(t.file("victim"), dir(t, "cfg", 0700) + "/t.ini", kOther);
         },
         "@/cfg/t.ini is a link that belongs to another user"},
        {"the file a link to another user's file",
         [](const TempDir& t) {
             ::chown(t.file("victim").c_str(), kOther, kOther);
             // The reverse of the case before: the link is root's, and the reason names the
             // target.
             return link(t.file("victim"), dir(t, "cfg", 0700) + "/t.ini");
         },
         "@/victim belongs to another user"},
        {"the file a link into a directory writable by all",
         [](const TempDir& t) {
             writeFile(dir(t, "pub", 0777) + "/mine.ini", "[Options]\nInterval=60\n");
             // Resolved from cfg, this leads to @/pub/mine.ini. File and link are both root's, so
             // the target's directory is what gets refused.
             return link("../pub/mine.ini", dir(t, "cfg", 0700) + "/t.ini");
         },
         "@/pub may be written by other users"},
        {"a directory on the way a link of another user",
         [](const TempDir& t) {
             // The link stands in the middle of the path, not at its end, and cfg behind it would
             // be accepted by itself.
             return link(dir(t, "cfg", 0700), t.file("via"), kOther) + "/t.ini";
         },
         "@/via is a link that belongs to another user"},
        {"the file the user's own link to the user's own file",
         [](const TempDir& t) {
             // Mode 0755 lets others read but not write, which is accepted.
             writeFile(dir(t, "real", 0755) + "/r.ini", "[Options]\nInterval=60\n");
             return link(t.file("real/r.ini"), dir(t, "cfg", 0700) + "/t.ini");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        // Present in each case, so the listing also shows a write that went through a link to it.
        writeFile(t.file("victim"), "[Options]\nInterval=60\n; the victim's own\n");
        ::chmod(t.file("victim").c_str(), 0644);
        const std::string file = c.make(t);
        std::string why = c.why;
        if (const std::size_t at = why.find('@'); at != std::string::npos) {
            // The directory's name differs per case, so it is filled in only here; each reason
            // holds at most one "@".
            why.replace(at, 1, t.path().string());
        }
        EXPECT_EQ(unsafePlaceOf(file), why);
        const std::vector<std::string> before = listing(t);

        ConfigModule m;
        m.CINIFILE = file;
        EXPECT_EQ(startConfig(m), why);
        if (!why.empty()) {
            // 180 is the default and the prepared files say 60, so a file that was read would show
            // here.
            EXPECT_EQ(m.nInterval, 180) << "the file was read";
            m.RIGHTMENU();
            EXPECT_TRUE(m.aAccounts.empty());
            EXPECT_EQ(GETINI("Options", "Interval", "-", file), "-");
            EXPECT_FALSE(WRITEINI("Options", "Interval", "5", file));
            EXPECT_FALSE(SAVECONFIG(m, {"A"}, {"s"}, {"l"}, {"p"}, {true}, "", 3, true));
            // The comparison covers modes and owners as well as contents, and a stray temporary
            // file would add an entry.
            EXPECT_EQ(listing(t), before) << "something was written";
        } else {
            // 120 is neither the default nor the 60 in the prepared file, so reading it back
            // proves the write arrived, also through the user's own link.
            EXPECT_TRUE(WRITEINI("Options", "Interval", "120", file));
            EXPECT_EQ(GETINI("Options", "Interval", "-", file), "120");
        }
    }
}

}  // namespace
}  // namespace tallyhawk::test
