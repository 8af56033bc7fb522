// What was seen survives a restart and a save ("Remember"), against a real Dovecot over POP3 and
// IMAP; and with "Remember" off, every load starts afresh as it always did.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "check/check.h"
#include "check/state_file.h"
#include "check_fakes.h"
#include "pass_wait.h"
#include "dovecot_fixture.h"
#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

const char* const kSound = "/tmp/ding.wav";

// One run of the program on the file: start-up as the tray program makes it, then passes.
struct Program {
    explicit Program(const std::string& ini) {
        m.CINIFILE = ini;
        m.tray = &tray;
        m.wave = &wave;
        m.log = [this](const std::string& line) { logs.push_back(line); };
        startConfig(m);
        m.RIGHTMENU();
        restoreRemembered(m);
    }
    void pass() { runPass(m); }
    bool blinked() const {
        return std::find(tray.events.begin(), tray.events.end(), "icon:ICON_4") !=
               tray.events.end();
    }

    MainModule m;
    RecordingTray tray;
    RecordingWave wave;
    std::vector<std::string> logs;
};

std::uint64_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Each test over POP3 (false) and over IMAP (true), with a server of its own.
class Remember : public ::testing::TestWithParam<bool> {
  public:
    Remember() : server({{"alice", "pw", 3}, {"bob", "pw", 2}, {"carol", "pw", 1}}) {}

    std::string text(const DovecotServer& s) const {
        return GetParam() ? s.imapServer() : s.hostPort();
    }
    Account account(const std::string& name, const std::string& user) const {
        return {name, text(server), user, "pw", true};
    }
    // Writes the file as a save of the settings does.
    void configure(const AccountList& accounts, bool remember = true) {
        ConfigModule c;
        c.CINIFILE = ini;
        ASSERT_TRUE(SAVECONFIG(c, accounts, kSound, 3, false, false, remember, remember));
    }
    bool save(Program& run, const AccountList& accounts, bool remember = true) {
        return SAVECONFIG(run.m, accounts, kSound, 3, false, false, remember, remember);
    }

    TempDir dir;
    std::string ini = dir.file("tallyhawk.ini");
    std::string state = dir.file("tallyhawk.state");
    DovecotServer server;
};

TEST_P(Remember, RestartWithNothingDeliveredSaysNoNewMailQuietly) {
    configure({account("Alice", "alice")});
    {
        Program first(ini);
        EXPECT_EQ(first.logs,
                  std::vector<std::string>{"Tallyhawk: nothing seen is remembered yet (no " +
                                           state + "); every mailbox starts afresh"});
        first.pass();
        EXPECT_EQ(tooltipOf(first.tray), "Alice: 3");
        newsSeen(first.m);
    }
    // Owner-only, and no password in it.
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(state).find("pw"), std::string::npos);
    const std::uint64_t written = inodeOf(state);

    Program second(ini);
    EXPECT_TRUE(second.tray.events.empty()) << "no news to show again";
    second.pass();
    EXPECT_EQ(tooltipOf(second.tray), "Tallyhawk: No new mail");
    EXPECT_EQ(iconOf(second.tray), "ICON_1");
    EXPECT_TRUE(second.wave.played.empty());
    EXPECT_TRUE(second.tray.news.empty());
    EXPECT_FALSE(second.blinked());
    EXPECT_TRUE(second.logs.empty());
    EXPECT_EQ(inodeOf(state), written) << "rewritten with nothing changed";
}

TEST_P(Remember, OneDeliveredBeforeTheRestartIsReportedAsOne) {
    configure({account("Alice", "alice")});
    {
        Program first(ini);
        first.pass();
        newsSeen(first.m);
    }
    server.addMessages("alice", 1);
    Program second(ini);
    second.pass();
    EXPECT_EQ(tooltipOf(second.tray), "Alice: 1");
    EXPECT_EQ(second.tray.news, std::vector<std::string>{"Alice: 1"});
    EXPECT_EQ(second.wave.played, std::vector<std::string>{kSound});
    EXPECT_TRUE(second.blinked());
}

// Announced and never clicked: shown again at the start, with nothing played or blinked unless
// something newer came; then the counts add up.
TEST_P(Remember, NewsNotSeenBeforeTheExitIsShownAfterTheStart) {
    configure({account("Alice", "alice"), account("Bob", "bob")});
    {
        Program first(ini);
        first.pass();
        EXPECT_EQ(tooltipOf(first.tray), "Alice: 3, Bob: 2");
    }
    {
        Program second(ini);
        EXPECT_EQ(second.tray.events,
                  (std::vector<std::string>{"tip:Alice: 3, Bob: 2", "icon:ICON_2"}));
        second.pass();
        EXPECT_EQ(tooltipOf(second.tray), "Alice: 3, Bob: 2");
        EXPECT_EQ(iconOf(second.tray), "ICON_2");
        EXPECT_TRUE(second.wave.played.empty());
        EXPECT_TRUE(second.tray.news.empty());
        EXPECT_FALSE(second.blinked());
    }
    server.addMessages("bob", 1);
    Program third(ini);
    EXPECT_EQ(tooltipOf(third.tray), "Alice: 3, Bob: 2");
    third.pass();
    EXPECT_EQ(tooltipOf(third.tray), "Alice: 3, Bob: 3");
    EXPECT_EQ(third.wave.played, std::vector<std::string>{kSound});
    newsSeen(third.m);
    Program fourth(ini);
    EXPECT_TRUE(fourth.tray.events.empty());
}

// What was seen follows the mailbox by server and login, whatever the save did to the list.
TEST_P(Remember, SaveThatEditsRenamesReordersOrAddsReannouncesNothing) {
    struct Case {
        const char* what;
        std::function<AccountList(const Remember&)> list;
        std::string tooltip;
    };
    const std::vector<Case> cases = {
        {"another account edited",
         [](const Remember& t) {
             AccountList l = {t.account("Alice", "alice"), t.account("Bob", "bob")};
             l[1].name = "Robert";
             l[1].check = false;
             return l;
         },
         "Tallyhawk: No new mail"},
        {"this one renamed",
         [](const Remember& t) {
             return AccountList{t.account("Home", "alice"), t.account("Bob", "bob")};
         },
         "Tallyhawk: No new mail"},
        {"reordered",
         [](const Remember& t) {
             return AccountList{t.account("Bob", "bob"), t.account("Alice", "alice")};
         },
         "Tallyhawk: No new mail"},
        {"one deleted, one added",
         [](const Remember& t) {
             return AccountList{t.account("Carol", "carol"), t.account("Alice", "alice")};
         },
         "Carol: 1"},
        // The same mailbox under another server name is another record.
        {"the server changed",
         [](const Remember& t) {
             AccountList l = {t.account("Alice", "alice"), t.account("Bob", "bob")};
             std::string& s = l[0].server;
             s.replace(s.find("127.0.0.1"), 9, "localhost");
             return l;
         },
         "Alice: 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        configure({account("Alice", "alice"), account("Bob", "bob")});
        std::filesystem::remove(state);
        Program run(ini);
        run.pass();
        newsSeen(run.m);
        ASSERT_TRUE(save(run, c.list(*this)));
        run.pass();
        EXPECT_EQ(tooltipOf(run.tray), c.tooltip);
        newsSeen(run.m);
        // And so after a restart.
        Program again(ini);
        again.pass();
        EXPECT_EQ(tooltipOf(again.tray), "Tallyhawk: No new mail");
    }
}

TEST_P(Remember, SameMailboxUnderTwoAccountsIsNotNewAgainAfterARestart) {
    configure({account("Alice", "alice"), account("Alias", "alice")});
    {
        Program first(ini);
        first.pass();
        EXPECT_EQ(tooltipOf(first.tray), "Alice: 3, Alias: 3");
        newsSeen(first.m);
    }
    Program second(ini);
    second.pass();
    EXPECT_EQ(tooltipOf(second.tray), "Tallyhawk: No new mail");
}

// A news not seen yet follows its account through a save, under the account's new name.
TEST_P(Remember, NewsNotSeenFollowsItsAccountThroughASave) {
    configure({account("Alice", "alice"), account("Bob", "bob")});
    Program run(ini);
    run.pass();
    ASSERT_TRUE(save(run, {account("Bobby", "bob"), account("Alice", "alice")}));
    EXPECT_EQ(tooltipOf(run.tray), "Alice: 3, Bob: 2");  // shown until the next report
    run.pass();
    EXPECT_EQ(tooltipOf(run.tray), "Bobby: 2, Alice: 3");
    EXPECT_EQ(run.wave.played.size(), 1u);
}

// A damaged or unreadable file is an empty memory and one line; the configuration stays.
TEST_P(Remember, DamagedOrUnreadableStateFileStartsAfresh) {
    configure({account("Alice", "alice")});
    {
        Program first(ini);
        first.pass();
        newsSeen(first.m);
    }
    std::string bytes = readFile(state);
    bytes[bytes.size() / 2] ^= 0x20;
    writeFile(state, bytes);
    const std::string config = readFile(ini);
    {
        Program damaged(ini);
        ASSERT_EQ(damaged.logs.size(), 1u);
        EXPECT_EQ(damaged.logs[0], "Tallyhawk: what was seen, in " + state +
                                       ", is damaged (checksum does not match); every mailbox "
                                       "starts afresh");
        damaged.pass();
        EXPECT_EQ(tooltipOf(damaged.tray), "Alice: 3");
        newsSeen(damaged.m);
    }
    std::vector<RememberedMailbox> records;
    std::string why;
    EXPECT_TRUE(decodeState(readFile(state), records, why)) << "replaced by a whole one: " << why;
    EXPECT_EQ(records.size(), 1u);

    std::filesystem::remove(state);
    std::filesystem::create_directory(state);
    {
        Program unreadable(ini);
        ASSERT_EQ(unreadable.logs.size(), 1u);
        EXPECT_EQ(unreadable.logs[0], "Tallyhawk: cannot read what was seen from " + state +
                                          ": Is a directory; every mailbox starts afresh");
        unreadable.pass();
        EXPECT_EQ(tooltipOf(unreadable.tray), "Alice: 3");
        newsSeen(unreadable.m);
        EXPECT_EQ(unreadable.logs.size(), 1u);  // nothing tried over it
    }
    EXPECT_TRUE(std::filesystem::is_directory(state));
    auto withoutStamp = [](std::string s) {
        for (const char* key : {"Date=", "Time="}) {
            const std::size_t at = s.find(key);
            s.erase(at, s.find('\n', at) - at);
        }
        return s;
    };
    EXPECT_EQ(withoutStamp(readFile(ini)), withoutStamp(config));
}

// Both options off: every load forgets, as the counts in the file are reset, and no state file
// is read or written; one that a run with "Remember" on wrote goes when it is turned off.
TEST_P(Remember, OffEveryLoadAnnouncesAllAgainAndNoStateFileIsKept) {
    configure({account("Alice", "alice")}, false);
    writeFile(state, "not read");
    {
        Program run(ini);
        EXPECT_FALSE(run.m.lRemember);
        EXPECT_FALSE(run.m.lCheckAtStart);
        EXPECT_TRUE(run.logs.empty());
        run.pass();
        EXPECT_EQ(tooltipOf(run.tray), "Alice: 3");
        newsSeen(run.m);
        run.pass();
        EXPECT_EQ(tooltipOf(run.tray), "Tallyhawk: No new mail");
        ASSERT_TRUE(save(run, {account("Home", "alice")}, false));
        run.pass();
        EXPECT_EQ(tooltipOf(run.tray), "Home: 3");
    }
    {
        Program run(ini);
        run.pass();
        EXPECT_EQ(tooltipOf(run.tray), "Home: 3");
    }
    EXPECT_EQ(readFile(state), "not read");

    // Turned on in a save: what this run saw is kept from then on; turned off: it goes.
    std::filesystem::remove(state);
    Program run(ini);
    run.pass();
    ASSERT_TRUE(save(run, {account("Home", "alice")}, true));
    EXPECT_TRUE(std::filesystem::exists(state));
    run.pass();
    EXPECT_EQ(tooltipOf(run.tray), "Home: 3") << "the news not seen yet stays shown";
    newsSeen(run.m);
    run.pass();
    EXPECT_EQ(tooltipOf(run.tray), "Tallyhawk: No new mail");
    ASSERT_TRUE(save(run, {account("Home", "alice")}, false));
    EXPECT_FALSE(std::filesystem::exists(state));
}

INSTANTIATE_TEST_SUITE_P(Dovecot, Remember, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Imap" : "Pop3"; });

// An IMAP INBOX never seen: its unread mail is the news, not all it keeps.
TEST(RememberImap, FirstVisitReportsTheUnreadMessages) {
    DovecotServer server({{"alice", "pw", 50}});
    server.markSeen("alice", 47);
    TempDir dir;
    const std::string ini = dir.file("tallyhawk.ini");
    ConfigModule c;
    c.CINIFILE = ini;
    ASSERT_TRUE(
        SAVECONFIG(c, {Account{"Work", server.imapServer(), "alice", "pw", true}}, "", 3, false));
    Program run(ini);
    run.pass();
    EXPECT_EQ(tooltipOf(run.tray), "Work: 3");
    EXPECT_EQ(GETINI("1/16", "MailBox", "", ini), "50");
    newsSeen(run.m);
    server.addMessages("alice", 1);
    run.pass();
    EXPECT_EQ(tooltipOf(run.tray), "Work: 1");
}

}  // namespace
}  // namespace tallyhawk::test
