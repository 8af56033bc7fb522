// The check pass against a real Dovecot server on loopback.
#include <gtest/gtest.h>
#include <QTimer>
#include <functional>
#include <memory>
#include <vector>

#include "check/check.h"
#include "dovecot_fixture.h"
#include "loopback.h"
#include "recording_tray.h"
#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

struct RecordingWave : WavePlayer {
    std::vector<std::string> played;
    void play(const std::string& file) override { played.push_back(file); }
};

struct ScriptedPrompt : PasswordPrompt {
    std::vector<std::pair<int, std::string>> calls;
    std::string answer = "secret";
    std::function<void()> whileOpen;  // runs as if the user acted while the prompt is open
    std::string CGETPASSWORD(int nLen, const std::string& cTitle) override {
        calls.emplace_back(nLen, cTitle);
        if (whileOpen) {
            whileOpen();
        }
        return answer;
    }
};

std::vector<std::string> blink() {
    std::vector<std::string> frames;
    for (int i = 0; i < 5; ++i) {
        frames.push_back("icon:ICON_2");
        frames.push_back("icon:ICON_4");
    }
    frames.push_back("icon:ICON_2");
    return frames;
}

std::vector<std::string> cat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

class CheckPass : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new DovecotServer({{"empty", "pw0", 0}, {"three", "pw3", 3}, {"seven", "pw7", 7}});
        unreachable = loopbackHostPort(freeLoopbackPort());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        m.CINIFILE = dir.file("tallyhawk.ini");
        m.tray = &tray;
        m.wave = &wave;
        m.prompt = &prompt;
    }

    Account account(const std::string& name, const std::string& user, const std::string& pw) {
        return Account{name, server->hostPort(), user, pw, true};
    }
    void setMailBox(int n, const std::string& value) {
        WRITEINI(accountSection(n), "MailBox", value, m.CINIFILE);
    }
    std::string mailBox(int n) {
        return GETINI(accountSection(n), "MailBox", "(none)", m.CINIFILE);
    }

    static DovecotServer* server;
    static std::string unreachable;
    TempDir dir;
    MainModule m;
    RecordingTray tray;
    RecordingWave wave;
    ScriptedPrompt prompt;
};
DovecotServer* CheckPass::server = nullptr;
std::string CheckPass::unreachable;

TEST_F(CheckPass, NoAccountEnabledChangesNothing) {
    m.aAccounts = {account("A", "three", "pw3"), account("B", "seven", "pw7")};
    for (auto& a : m.aAccounts) {
        a.check = false;
    }
    setMailBox(1, "0");
    const std::string before = readFile(m.CINIFILE);
    STARTCHECK(m);
    EXPECT_TRUE(tray.events.empty());
    EXPECT_EQ(readFile(m.CINIFILE), before);
    EXPECT_FALSE(m.lChecking);
    EXPECT_EQ(m.oPop3, nullptr);
}

TEST_F(CheckPass, NewMailThenNoNewMailOnTheNextPass) {
    m.aAccounts = {account("Home", "three", "pw3")};
    m.cSoundFile = "/tmp/ding.wav";
    setMailBox(1, "0");
    STARTCHECK(m);
    EXPECT_EQ(tray.events,
              cat({{"icon:ICON_1", "tip:Tallyhawk: Login to Home", "tip:Home: 3"}, blink()}));
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(wave.played, std::vector<std::string>{"/tmp/ding.wav"});
    EXPECT_EQ(tray.news, std::vector<std::string>{"Home: 3"});
    EXPECT_FALSE(m.lChecking);

    tray.events.clear();
    STARTCHECK(m);
    EXPECT_EQ(tray.events, (std::vector<std::string>{"icon:ICON_1", "tip:Tallyhawk: Login to Home",
                                                     "tip:Tallyhawk: No new mail"}));
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(wave.played.size(), 1u);
    EXPECT_EQ(tray.news.size(), 1u);  // nothing new, nothing to announce
}

TEST_F(CheckPass, SummaryListsEveryAccountWithNewMail) {
    m.aAccounts = {account("Home", "three", "pw3"), account("Empty", "empty", "pw0"),
                   account("Work", "seven", "pw7")};
    setMailBox(3, "5");
    STARTCHECK(m);
    ASSERT_GE(tray.events.size(), 7u);
    EXPECT_EQ(tray.events[6], "tip:Home: 3, Work: 2");
    EXPECT_EQ(tray.news, std::vector<std::string>{"Home: 3, Work: 2"});
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(mailBox(2), "(none)");  // nothing new there, nothing written
    EXPECT_EQ(mailBox(3), "7");
    EXPECT_TRUE(wave.played.empty());  // no sound file set
}

TEST_F(CheckPass, StoredCountThatIsNotANumberOrTooHigh) {
    struct Case {
        std::string stored;
        std::string tooltip;
        std::string after;
    };
    for (const Case& c :
         {Case{"abc", "tip:Home: 3", "3"}, Case{"", "tip:Home: 3", "3"},
          Case{"2", "tip:Home: 1", "3"}, Case{"10", "tip:Tallyhawk: No new mail", "10"},
          Case{"3", "tip:Tallyhawk: No new mail", "3"}}) {
        tray.events.clear();
        m.aAccounts = {account("Home", "three", "pw3")};
        setMailBox(1, c.stored);
        STARTCHECK(m);
        ASSERT_GE(tray.events.size(), 3u) << c.stored;
        EXPECT_EQ(tray.events[2], c.tooltip) << c.stored;
        EXPECT_EQ(GETINI(accountSection(1), "MailBox", "", m.CINIFILE), c.after) << c.stored;
    }
}

TEST_F(CheckPass, LastAccountUnreachableHidesEarlierNewMail) {
    m.aAccounts = {account("Home", "three", "pw3"), Account{"Dead", unreachable, "u", "p", true}};
    m.cSoundFile = "/tmp/ding.wav";
    STARTCHECK(m);
    EXPECT_EQ(tray.events, (std::vector<std::string>{
                               "icon:ICON_1", "tip:Tallyhawk: Login to Home", "icon:ICON_3",
                               "tip:Tallyhawk: Bad connect to " + unreachable}));
    EXPECT_EQ(mailBox(1), "3");  // written all the same
    EXPECT_TRUE(wave.played.empty());
    EXPECT_FALSE(m.lChecking);
}

TEST_F(CheckPass, ServerIsTrimmedForConnectAndTooltip) {
    m.aAccounts = {Account{"Home", "  \t" + server->hostPort() + " \t", "three", "pw3", true}};
    STARTCHECK(m);
    ASSERT_GE(tray.events.size(), 3u);
    EXPECT_EQ(tray.events[2], "tip:Home: 3");

    tray.events.clear();
    m.aAccounts = {Account{"Dead", "  " + unreachable + "\t ", "u", "p", true}};
    STARTCHECK(m);
    EXPECT_EQ(tray.events, (std::vector<std::string>{
                               "icon:ICON_3", "tip:Tallyhawk: Bad connect to " + unreachable}));
}

TEST_F(CheckPass, WrongPasswordIsABadLoginNotAnEmptyMailbox) {
    m.aAccounts = {account("Home", "three", "wrong")};
    setMailBox(1, "1");
    STARTCHECK(m);
    EXPECT_EQ(tray.events, (std::vector<std::string>{"icon:ICON_1", "icon:ICON_3",
                                                     "tip:Tallyhawk: Bad login to Home"}));
    EXPECT_EQ(mailBox(1), "1");
    EXPECT_FALSE(m.lChecking);
}

TEST_F(CheckPass, EmptyPasswordPromptsOncePerPassAndIsNotRemembered) {
    m.aAccounts = {account("Home", " three ", " \t")};
    prompt.answer = "pw3";
    STARTCHECK(m);
    STARTCHECK(m);
    const std::pair<int, std::string> expected{15, "Enter password for  three "};
    EXPECT_EQ(prompt.calls, (std::vector<std::pair<int, std::string>>{expected, expected}));
    EXPECT_EQ(m.aAccounts[0].password, " \t");
    EXPECT_EQ(tray.events.back(), "tip:Tallyhawk: No new mail");
}

TEST_F(CheckPass, PromptGivenUpLogsInWithAnEmptyPassword) {
    m.aAccounts = {account("Home", "three", "")};
    prompt.answer = std::string(15, ' ');
    STARTCHECK(m);
    EXPECT_EQ(tray.events.back(), "tip:Tallyhawk: Bad login to Home");
}

// ---- Events that run while the pass waits.

TEST_F(CheckPass, TickDuringTheBlinkRunsANestedPassThatFinishesFirst) {
    m.aAccounts = {account("Home", "three", "pw3")};
    std::size_t nestedStart = 0;
    std::size_t nestedEnd = 0;
    QTimer::singleShot(1200, [&] {
        ASSERT_FALSE(m.lChecking);  // the timer action's guard lets it through
        nestedStart = tray.events.size();
        STARTCHECK(m);
        nestedEnd = tray.events.size();
    });
    STARTCHECK(m);
    ASSERT_GT(nestedStart, 3u);
    const std::vector<std::string> nested(tray.events.begin() + nestedStart,
                                          tray.events.begin() + nestedEnd);
    EXPECT_EQ(nested, (std::vector<std::string>{"icon:ICON_1", "tip:Tallyhawk: Login to Home",
                                                "tip:Tallyhawk: No new mail"}));
    // The outer pass shows all eleven frames around the nested one and ends on ICON_2.
    std::vector<std::string> outer(tray.events.begin(), tray.events.begin() + nestedStart);
    outer.insert(outer.end(), tray.events.begin() + nestedEnd, tray.events.end());
    EXPECT_EQ(outer,
              cat({{"icon:ICON_1", "tip:Tallyhawk: Login to Home", "tip:Home: 3"}, blink()}));
}

TEST_F(CheckPass, LeftClickDuringThePromptClosesTheSession) {
    m.aAccounts = {account("Home", "three", "")};
    prompt.answer = "pw3";
    prompt.whileOpen = [&] {
        ASSERT_TRUE(m.lChecking);  // so a click closes the session instead of a second pass
        EXPECT_TRUE(m.oPop3->Close());
    };
    STARTCHECK(m);
    // Login and List find no socket: nothing new, nothing written.
    EXPECT_EQ(tray.events, (std::vector<std::string>{"icon:ICON_1", "tip:Tallyhawk: Login to Home",
                                                     "tip:Tallyhawk: No new mail"}));
    EXPECT_EQ(mailBox(1), "(none)");
}

TEST_F(CheckPass, ToggleDuringThePromptAffectsOnlyAccountsNotYetReached) {
    m.aAccounts = {account("Home", "three", ""), account("Work", "seven", "pw7")};
    prompt.answer = "pw3";
    prompt.whileOpen = [&] {
        toggleAccountCheck(m, 1);  // already being checked: no effect on this visit
        toggleAccountCheck(m, 2);  // not reached yet: skipped
    };
    STARTCHECK(m);
    EXPECT_EQ(tray.events[2], "tip:Home: 3");
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(mailBox(2), "(none)");
}

TEST_F(CheckPass, ListReplacedDuringThePromptIsNotReadPastItsEnd) {
    m.aAccounts = {account("A", "three", "pw3"), account("B", "seven", ""),
                   account("C", "empty", "pw0")};
    prompt.answer = "pw7";
    prompt.whileOpen = [&] { m.aAccounts = {account("Only", "empty", "pw0")}; };
    STARTCHECK(m);
    // The pass stops after B: the new list has no third element.
    EXPECT_EQ(tray.events.back(), "icon:ICON_2");
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(mailBox(2), "7");
    EXPECT_EQ(prompt.calls.size(), 1u);
}

}  // namespace
}  // namespace tallyhawk::test
