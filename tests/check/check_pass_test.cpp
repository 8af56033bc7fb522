// The check pass against a real Dovecot server on loopback.
#include <QtCore/qtestsupport_core.h>
#include <gtest/gtest.h>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "check/check.h"
#include "check/keyring_tokens.h"
#include "config/keyring.h"
#include "dovecot_fixture.h"
#include "fake_pop3_server.h"
#include "loopback.h"
#include "net/socket_api.h"
#include "pass_support.h"
#include "temp_dir.h"

namespace tallyhawk::test {
namespace {

const char* const kRefused = "login refused: [AUTH] Authentication failed.";
const char* const kImapRefused = "login refused: Authentication failed.";

class CheckPass : public PassTest {
  protected:
    static void SetUpTestSuite() {
        server = new DovecotServer({{"empty", "pw0", 0}, {"three", "pw3", 3}, {"seven", "pw7", 7}});
        unreachable = loopbackHostPort(closedLoopbackPort());
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    Account account(const std::string& name, const std::string& user, const std::string& pw) {
        return Account{name, server->hostPort(), user, pw, true};
    }
    Account imapAccount(const std::string& name, const std::string& user, const std::string& pw) {
        return Account{name, server->imapServer(), user, pw, true};
    }

    static DovecotServer* server;
    static std::string unreachable;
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
    runPass(m);
    EXPECT_TRUE(tray.events.empty());
    EXPECT_EQ(readFile(m.CINIFILE), before);
    EXPECT_FALSE(m.lChecking);
    EXPECT_EQ(m.oPop3, nullptr);
}

// One account shows what it always did; the news then stays until it is seen.
TEST_F(CheckPass, OneAccountReportsThenKeepsTheNewsUntilSeen) {
    m.aAccounts = {account("Home", "three", "pw3")};
    m.cSoundFile = "/tmp/ding.wav";
    setMailBox(1, "0");
    runPass(m);
    EXPECT_EQ(tray.events,
              cat({{"tip:Tallyhawk: Checking Home\u2026", "icon:ICON_1", "tip:Home: 3"}, blink()}));
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(wave.played, std::vector<std::string>{"/tmp/ding.wav"});
    EXPECT_EQ(tray.news, std::vector<std::string>{"Home: 3"});
    EXPECT_FALSE(m.lChecking);

    tray.events.clear();
    runPass(m);  // no icon changes: the news stays shown, the pass's progress below it
    EXPECT_EQ(tray.events,
              (std::vector<std::string>{"tip:Home: 3\nChecking Home\u2026", "tip:Home: 3"}));
    EXPECT_EQ(wave.played.size(), 1u);

    tray.events.clear();
    newsSeen(m);
    EXPECT_EQ(tray.events, (std::vector<std::string>{"tip:Tallyhawk: No new mail", "icon:ICON_1"}));
    newsSeen(m);  // nothing left to see
    EXPECT_EQ(tray.events.size(), 2u);

    tray.events.clear();
    runPass(m);
    EXPECT_EQ(tray.events, (std::vector<std::string>{"tip:Tallyhawk: Checking Home\u2026",
                                                     "icon:ICON_1", "tip:Tallyhawk: No new mail"}));
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(wave.played.size(), 1u);
    EXPECT_EQ(tray.news.size(), 1u);  // nothing new, nothing to announce
}

// With "Remember" off the first pass over IMAP compares the number of messages with "MailBox"
// as over POP3.
TEST_F(CheckPass, SummaryListsEveryAccountWithNewMail) {
    m.lRemember = false;
    m.aAccounts = {account("Home", "three", "pw3"), imapAccount("Empty", "empty", "pw0"),
                   imapAccount("Work", "seven", "pw7")};
    setMailBox(3, "5");
    runPass(m);
    ASSERT_GE(tray.events.size(), 7u);
    EXPECT_EQ(tray.events[6], "tip:Home: 3, Work: 2");
    // The popup gives the total first.
    EXPECT_EQ(tray.news, std::vector<std::string>{"5 new: Home 3, Work 2"});
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(mailBox(2), "(none)");  // nothing new there, nothing written
    EXPECT_EQ(mailBox(3), "7");
    EXPECT_TRUE(wave.played.empty());  // no sound file set
}

// The first pass after a load compares with the stored count; unique ids decide after that.
TEST_F(CheckPass, StoredCountDecidesTheFirstPass) {
    struct Case {
        std::string stored;
        std::string tooltip;
        std::string after;
    };
    for (const Case& c :
         {Case{"abc", "Home: 3", "3"}, Case{"", "Home: 3", "3"}, Case{"2", "Home: 1", "3"},
          Case{"10", "Tallyhawk: No new mail", "10"}, Case{"3", "Tallyhawk: No new mail", "3"}}) {
        MainModule fresh;
        RecordingTray seen;
        fresh.CINIFILE = m.CINIFILE;
        fresh.tray = &seen;
        fresh.aAccounts = {account("Home", "three", "pw3")};
        setMailBox(1, c.stored);
        runPass(fresh);
        EXPECT_EQ(tooltipOf(seen), c.tooltip) << c.stored;
        EXPECT_EQ(GETINI(accountSection(1), "MailBox", "", m.CINIFILE), c.after) << c.stored;
    }
}

TEST_F(CheckPass, ServerIsTrimmedForConnectAndTooltip) {
    m.aAccounts = {Account{"Home", "  \t" + server->hostPort() + " \t", "three", "pw3", true}};
    runPass(m);
    ASSERT_GE(tray.events.size(), 3u);
    EXPECT_EQ(tray.events[2], "tip:Home: 3");

    MainModule other;
    RecordingTray shown;
    other.CINIFILE = m.CINIFILE;
    other.tray = &shown;
    other.log = [](const std::string&) {};
    other.aAccounts = {Account{"Dead", "  " + unreachable + "\t ", "u", "p", true}};
    runPass(other);
    EXPECT_EQ(shown.events,
              (std::vector<std::string>{
                  "tip:Tallyhawk: Checking Dead\u2026", "icon:ICON_3",
                  "tip:Tallyhawk: Dead: bad connect to " + unreachable + " (connection refused)"}));
}

// Sixteen accounts on one server that is gone: each failure has a line of its own that starts
// with the account's name, so accounts on one server are told apart; "Tallyhawk: " comes once.
// A tray that shows only 127 characters gets the same text (and cuts it); only a pass of one
// account speaks there as of old.
TEST_F(CheckPass, EveryFailedAccountHasALineOfItsOwnNamedByIt) {
    for (const TooltipRoom room : {TooltipRoom::Whole, TooltipRoom::Cut127}) {
        MainModule pass;
        RecordingTray shown;
        pass.CINIFILE = m.CINIFILE;
        pass.tray = &shown;
        pass.log = [](const std::string&) {};
        pass.tooltipRoom = room;
        std::string lines;
        for (int i = 1; i <= 16; ++i) {
            const std::string name = "Box " + std::to_string(i);
            pass.aAccounts.push_back(Account{name, unreachable, "u", "p", true});
            lines += (i > 1 ? "\n" : "") + name + ": bad connect to " + unreachable +
                     " (connection refused)";
        }
        runPass(pass);
        EXPECT_EQ(tooltipOf(shown), "Tallyhawk: " + lines);
        EXPECT_EQ(iconOf(shown), "ICON_3");
        for (int i = 1; i <= 16; ++i) {
            EXPECT_EQ(shown.states[i], (std::vector<std::string>{"checking\u2026", "no answer"}));
        }
        pass.aAccounts.resize(1);
        runPass(pass);
        EXPECT_EQ(tooltipOf(shown),
                  room == TooltipRoom::Whole
                      ? "Tallyhawk: Box 1: bad connect to " + unreachable + " (connection refused)"
                      : "Tallyhawk: Bad connect to " + unreachable + ": connection refused");
    }
}

TEST_F(CheckPass, WrongPasswordIsABadLoginWithTheServersWords) {
    for (const auto& [text, refused] :
         {std::pair{server->hostPort(), kRefused}, std::pair{server->imapServer(), kImapRefused}}) {
        tray.events.clear();
        logs.clear();
        m.aAccounts = {Account{"Home", text, "three", "wrong-secret", true}};
        setMailBox(1, "1");
        runPass(m);
        const std::string line = std::string("Tallyhawk: Home: bad login (") + refused + ")";
        EXPECT_EQ(tray.events,
                  (std::vector<std::string>{"tip:Tallyhawk: Checking Home\u2026", "icon:ICON_1",
                                            "icon:ICON_3", "tip:" + line}));
        EXPECT_EQ(mailBox(1), "1");
        EXPECT_FALSE(m.lChecking);
        // One line on the log: who, where, what and why; never the password.
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0], "Tallyhawk: Home (" + text + "): login failed: " + refused);
    }
}

// ---- The prompt

TEST_F(CheckPass, PromptAsksWithTheDialogsLimitAndAnAcceptedPasswordIsKeptForTheRun) {
    m.aAccounts = {Account{"Home", " " + server->hostPort() + "\t", " three ", " \t", true}};
    prompt.answers = {"pw3"};
    runPass(m);
    runPass(m);
    EXPECT_EQ(prompt.calls,
              (std::vector<std::pair<int, std::string>>{{255, "Enter password for  three "}}));
    // The prompt names the account and the server it connects to.
    EXPECT_EQ(prompt.asked,
              (std::vector<std::pair<std::string, std::string>>{{"Home", server->hostPort()}}));
    EXPECT_EQ(m.aAccounts[0].password, " \t");  // never stored in the list
    EXPECT_EQ(tooltipOf(tray), "Home: 3");
    EXPECT_EQ(readFile(m.CINIFILE).find("pw3"), std::string::npos);
}

// A keyring for the pass: each item answers as its outcome says, a turn of the event loop
// later; a silent one never answers.
// A keyring that is not there (none) answers so to everything.
struct ScriptedKeyring : Keyring {
    std::map<std::string, KeyringAnswer> items;  // by key; a missing one is not found
    bool silent = false;
    bool none = false;
    std::vector<std::string> reads, writes, removes;
    int probes = 0;
    void later(Answered answered, KeyringAnswer a) {
        if (none) {
            a = {KeyringAnswer::Outcome::NoKeyring, {}, "no secret service"};
        }
        QTimer::singleShot(0, [answered = std::move(answered), a = std::move(a)] { answered(a); });
    }
    void read(const std::string& key, Answered answered) override {
        reads.push_back(key);
        if (silent) {
            return;
        }
        const auto item = items.find(key);
        later(std::move(answered), item != items.end()
                                       ? item->second
                                       : KeyringAnswer{KeyringAnswer::Outcome::NotFound, {}, {}});
    }
    void write(const std::string& key, const SecretText& pw, Answered answered) override {
        writes.push_back(key);
        items[key] = {KeyringAnswer::Outcome::Done, pw, {}};
        later(std::move(answered), {KeyringAnswer::Outcome::Done, {}, {}});
    }
    void remove(const std::string& key, Answered answered) override {
        removes.push_back(key);
        items.erase(key);
        later(std::move(answered), {KeyringAnswer::Outcome::Done, {}, {}});
    }
    void probe(Answered answered) override {
        ++probes;
        later(std::move(answered), {KeyringAnswer::Outcome::Done, {}, {}});
    }
};

// An account whose password is in the keyring: read before the visits, one request for its
// item; where the keyring is locked, has no item or says nothing within its bound, the account
// is prompted for, never sent a blank password, and the report says why.
TEST_F(CheckPass, KeyringPasswordsComeBeforeTheVisitsAndWithoutThemThePromptAsks) {
    using Outcome = KeyringAnswer::Outcome;
    const std::string key = keyringKey(server->hostPort(), "three");
    const struct {
        const char* what;
        std::optional<KeyringAnswer> item;  // none: not found
        bool silent;
        std::string typed;  // at the prompt, if one comes
        std::size_t prompts;
        std::string tooltip;
    } cases[] = {
        {"in the keyring", KeyringAnswer{Outcome::Done, "pw3", {}}, false, "", 0, "Home: 3"},
        {"locked", KeyringAnswer{Outcome::Locked, {}, {}}, false, "", 1,
         "Tallyhawk: Home: no password (keyring locked)"},
        {"not there", std::nullopt, false, "pw3", 1, "Home: 3"},
        {"silent", std::nullopt, true, "", 1,
         "Tallyhawk: Home: no password (no answer from the keyring)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir here;
        MainModule fresh;
        fresh.CINIFILE = here.file("tallyhawk.ini");
        RecordingTray shown;
        ScriptedPrompt asked({c.typed});
        ScriptedKeyring keyring;
        keyring.silent = c.silent;
        if (c.item) {
            keyring.items[key] = *c.item;
        }
        fresh.tray = &shown;
        fresh.prompt = &asked;
        fresh.keyring = &keyring;
        fresh.log = [](const std::string&) {};
        Account a = account("Home", "three", "");
        a.keyringItem = key;
        fresh.aAccounts = {a, account("Other", "three", "")};  // no item: prompted as before
        fresh.aAccounts[1].check = false;
        runPass(fresh);
        EXPECT_EQ(keyring.reads, std::vector<std::string>{key});
        EXPECT_EQ(asked.calls.size(), c.prompts);
        EXPECT_EQ(tooltipOf(shown), c.tooltip);
        EXPECT_TRUE(fresh.check.keyringPasswords.empty());  // nothing kept after the pass
    }
}

// "Remember" at the prompt keeps a typed password that logged in in the keyring; the file then
// says where it is, and the next passes take it from there.
TEST_F(CheckPass, RememberedPasswordGoesToTheKeyringAndTheNextPassTakesItFromThere) {
    ScriptedKeyring keyring;
    m.keyring = &keyring;
    ASSERT_TRUE(SAVECONFIG(m, {account("Home", "three", "")}, "", 3, false));
    prompt.answers = {"pw3"};
    prompt.tick = true;
    runPass(m);
    const std::string key = keyringKey(server->hostPort(), "three");
    EXPECT_EQ(prompt.offered, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m.aAccounts[0].keyringItem.empty(); }, 5000));
    EXPECT_EQ(keyring.writes, std::vector<std::string>{key});
    EXPECT_EQ(GETINI("1/16", "PasswordIn", "", m.CINIFILE), "keyring");
    EXPECT_EQ(GETINI("1/16", "Password", "", m.CINIFILE), "");
    m.check.typedPasswords.clear();  // as after a restart
    runPass(m);
    EXPECT_EQ(prompt.calls.size(), 1u);
    EXPECT_EQ(keyring.reads, std::vector<std::string>{key});
    EXPECT_EQ(tooltipOf(tray), "Home: 3");

    // With the option off no prompt offers it.
    m.lKeyring = false;
    m.aAccounts[0].keyringItem.clear();
    runPass(m);
    EXPECT_EQ(prompt.calls.size(), 2u);
    EXPECT_EQ(prompt.offered, 1);
}

// "Remember" is offered only once a keyring has said it is there: without one a tick could not
// be kept.
TEST_F(CheckPass, RememberIsOfferedOnlyWhenAKeyringAnswers) {
    for (const bool none : {false, true}) {
        SCOPED_TRACE(none ? "no keyring" : "a keyring");
        TempDir here;
        MainModule fresh;
        fresh.CINIFILE = here.file("tallyhawk.ini");
        RecordingTray shown;
        ScriptedPrompt asked({"pw3"});
        asked.tick = true;
        ScriptedKeyring keyring;
        keyring.none = none;
        fresh.tray = &shown;
        fresh.prompt = &asked;
        fresh.keyring = &keyring;
        fresh.log = [](const std::string&) {};
        fresh.aAccounts = {account("Home", "three", "")};
        runPass(fresh);
        EXPECT_EQ(asked.calls.size(), 1u);
        EXPECT_EQ(asked.offered, none ? 0 : 1);
        EXPECT_EQ(fresh.keyringAnswers, std::optional<bool>(!none));
        EXPECT_EQ(tooltipOf(shown), "Home: 3");
    }
}

// With every password in the file nobody can be prompted, so the keyring is not asked whether
// it is there: its client (and the threads it keeps) is never started for nothing.
TEST_F(CheckPass, NoPromptPossibleMeansNoKeyringAsked) {
    TempDir here;
    MainModule fresh;
    fresh.CINIFILE = here.file("tallyhawk.ini");
    RecordingTray shown;
    ScriptedPrompt asked(std::vector<std::string>{});
    ScriptedKeyring keyring;
    fresh.tray = &shown;
    fresh.prompt = &asked;
    fresh.keyring = &keyring;
    fresh.log = [](const std::string&) {};
    fresh.aAccounts = {account("Home", "three", "pw3")};
    runPass(fresh);
    EXPECT_EQ(tooltipOf(shown), "Home: 3");
    runPass(fresh);
    EXPECT_EQ(keyring.probes, 0);
    EXPECT_TRUE(keyring.reads.empty());
    EXPECT_TRUE(asked.calls.empty());
}

// Tokens as a pass makes them for a refresh token from the keyring; they never give an access
// token. `changed` is what they would tell of a new or refused refresh token.
struct HeldTokens : BearerTokens {
    SecretText refresh;
    std::function<void(const SecretText&)> changed;
    Got accessToken(bool, const std::function<bool()>&, SecretText&, std::string& why) override {
        why = "sign-in needed";
        return Got::SignInNeeded;
    }
};

// The refresh token of an account that signs in is read from its own item before a pass, once
// per run; a new one from the token endpoint replaces it there, a refused one takes the item
// away, and tokens a newer sign-in replaced touch it no more. The item goes with the account's
// sign-in.
TEST_F(CheckPass, ARefreshTokenComesFromTheKeyringOnceAndFollowsItsTokens) {
    ScriptedKeyring keyring;
    m.keyring = &keyring;
    std::vector<std::shared_ptr<HeldTokens>> made;
    m.makeTokens = [&](const Account& a, const SecretText& refresh,
                       std::function<void(const SecretText&)> changed) {
        EXPECT_EQ(a.name, "Work");
        auto t = std::make_shared<HeldTokens>();
        t->refresh = refresh;
        t->changed = std::move(changed);
        made.push_back(t);
        return t;
    };
    Account work{"Work", unreachable, "alice", "", true};
    work.auth = "oauth2-google";
    const std::string item = refreshTokenKey("google", unreachable, "alice");
    EXPECT_EQ(item, "oauth2-google refresh token: alice@" + unreachable);
    EXPECT_NE(item, keyringKey(unreachable, "alice"));  // not the password's
    keyring.items[item] = {KeyringAnswer::Outcome::Done, "rt1", {}};
    m.aAccounts = {work};
    auto held = [&] { return keyring.items.count(item) ? keyring.items[item].password.str() : ""; };

    runPass(m);
    EXPECT_EQ(keyring.reads, std::vector<std::string>{item});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->refresh.str(), "rt1");
    EXPECT_EQ(m.check.signIns.at({unreachable, "alice"}), made[0]);
    EXPECT_TRUE(prompt.calls.empty());
    runPass(m);  // held for the run: not read again
    EXPECT_EQ(keyring.reads.size(), 1u);

    made[0]->changed("rt2");
    EXPECT_TRUE(QTest::qWaitFor([&] { return held() == "rt2"; }, 5000));
    made[0]->changed(SecretText());  // refused
    EXPECT_TRUE(QTest::qWaitFor([&] { return !keyring.items.count(item); }, 5000));
    made[0]->changed("rt3");  // the item is gone for these tokens
    QTest::qWait(50);
    EXPECT_EQ(held(), "");

    // A newer sign-in's tokens own the item; the old ones leave it alone.
    ASSERT_TRUE(keepSignIn(
        m, work, "rt4",
        [&](std::function<void(const SecretText&)> changed) {
            return m.makeTokens(work, "rt4", std::move(changed));
        },
        [](const KeyringAnswer&) {}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return held() == "rt4"; }, 5000));
    ASSERT_EQ(made.size(), 2u);
    made[0]->changed(SecretText());
    made[0]->changed("rt5");
    QTest::qWait(50);
    EXPECT_EQ(held(), "rt4");
    made[1]->changed("rt6");
    EXPECT_TRUE(QTest::qWaitFor([&] { return held() == "rt6"; }, 5000));

    // Back to its password: the item goes, and so do the tokens at the reload.
    ASSERT_TRUE(SAVECONFIG(m, {Account{"Work", unreachable, "alice", "", true}}, "", 3, false));
    EXPECT_TRUE(m.check.signIns.empty());
    removeUnusedSignIns(m, {item});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !keyring.items.count(item); }, 5000));
    made[1]->changed("rt7");
    QTest::qWait(50);
    EXPECT_EQ(held(), "");
}

// A sign-in that the keyring may hold but did not give says why; one it does not hold is just
// needed.
TEST_F(CheckPass, ASignInTheKeyringDidNotGiveSaysWhy) {
    const struct {
        const char* what;
        std::optional<KeyringAnswer> item;
        std::string tooltip;
    } cases[] = {
        {"locked", KeyringAnswer{KeyringAnswer::Outcome::Locked, {}, {}},
         "Tallyhawk: Work: sign-in needed (keyring locked)"},
        {"not there", std::nullopt, "Tallyhawk: Work: sign-in needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir here;
        MainModule fresh;
        fresh.CINIFILE = here.file("tallyhawk.ini");
        RecordingTray shown;
        ScriptedKeyring keyring;
        fresh.tray = &shown;
        fresh.keyring = &keyring;
        fresh.log = [](const std::string&) {};
        fresh.makeTokens = [](const Account&, const SecretText&,
                              std::function<void(const SecretText&)>) {
            return std::make_shared<HeldTokens>();
        };
        Account work = account("Work", "three", "");
        work.auth = "oauth2-google";
        if (c.item) {
            keyring.items[signInItem(work)] = *c.item;
        }
        fresh.aAccounts = {work};
        runPass(fresh);
        EXPECT_EQ(keyring.reads, std::vector<std::string>{signInItem(work)});
        EXPECT_EQ(tooltipOf(shown), c.tooltip);
        EXPECT_TRUE(fresh.check.signIns.empty());  // asked again at the next pass
    }
}

// With the option off a sign-in lasts for the run: nothing read, written or removed.
TEST_F(CheckPass, WithTheKeyringOffASignInIsNeitherReadNorKept) {
    ScriptedKeyring keyring;
    m.keyring = &keyring;
    m.lKeyring = false;
    int made = 0;
    m.makeTokens = [&](const Account&, const SecretText&, std::function<void(const SecretText&)>) {
        ++made;
        return std::make_shared<HeldTokens>();
    };
    Account work{"Work", unreachable, "alice", "", true};
    work.auth = "oauth2-google";
    m.aAccounts = {work};
    runPass(m);
    EXPECT_TRUE(keyring.reads.empty());
    EXPECT_FALSE(keepSignIn(
        m, work, "rt1", [](auto) { return std::make_shared<HeldTokens>(); },
        [](const KeyringAnswer&) {}));
    EXPECT_EQ(m.check.signIns.size(), 1u);  // for the run
    QTest::qWait(50);
    EXPECT_TRUE(keyring.writes.empty());
    EXPECT_EQ(made, 0);
}

// A save keeps a typed password for every account that still logs in with the same server and
// login, whatever else changed; any other change of the two asks again.
TEST_F(CheckPass, SaveKeepsATypedPasswordWhileServerAndLoginStay) {
    const std::string hp = server->hostPort();
    struct Save {
        std::vector<std::string> names, servers, logins, passwords;
    };
    const Save work{{"Work"}, {hp}, {"seven"}, {"pw7"}};
    const struct Case {
        const char* what;
        std::vector<Save> saves;  // each followed by a pass
        std::size_t prompts;      // in all, the first pass's included
        std::string second;       // typed at the second prompt, if one comes
    } cases[] = {
        {"saved unchanged", {{{"Home"}, {hp}, {"three"}, {""}}}, 1, ""},
        {"renamed and moved down, other blanks",
         {{{"Work", "House"}, {hp, " " + hp}, {"seven", "three "}, {"pw7", ""}}},
         1,
         ""},
        {"another login", {{{"Home"}, {hp}, {"seven"}, {""}}}, 2, "pw7"},
        {"another server text", {{{"Home"}, {"pop3://" + hp}, {"three"}, {""}}}, 2, "pw3"},
        {"deleted, then added again",
         {work, {{"Work", "Home"}, {hp, hp}, {"seven", "three"}, {"pw7", ""}}},
         2,
         "pw3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MainModule fresh;
        RecordingTray shown;
        ScriptedPrompt asked({"pw3", c.second});
        fresh.CINIFILE = m.CINIFILE;
        fresh.tray = &shown;
        fresh.prompt = &asked;
        fresh.log = m.log;
        ASSERT_TRUE(SAVECONFIG(fresh, {"Home"}, {hp}, {"three"}, {""}, {true}, "", 3, false));
        runPass(fresh);
        ASSERT_EQ(asked.calls.size(), 1u);
        for (const Save& save : c.saves) {
            ASSERT_TRUE(SAVECONFIG(fresh, save.names, save.servers, save.logins, save.passwords, {},
                                   "", 3, false));
            runPass(fresh);
        }
        EXPECT_EQ(asked.calls.size(), c.prompts);
        // Every login went through, the kept password's too.
        EXPECT_EQ(tooltipOf(shown).find("Tallyhawk: "), std::string::npos) << tooltipOf(shown);
    }
}

TEST_F(CheckPass, RefusedTypedPasswordIsAskedForAgain) {
    m.aAccounts = {account("Home", "three", "")};
    prompt.answers = {"wrong-secret", "pw3"};
    runPass(m);
    EXPECT_EQ(tooltipOf(tray), std::string("Tallyhawk: Home: bad login (") + kRefused + ")");
    runPass(m);
    EXPECT_EQ(tooltipOf(tray), "Home: 3");
    runPass(m);
    EXPECT_EQ(prompt.calls.size(), 2u);
    for (const std::string& line : logs) {
        EXPECT_EQ(line.find("wrong-secret"), std::string::npos) << line;
    }
}

// ---- Events that run while the pass waits.

// The blink is no part of the pass: a tick during it starts a pass at once, which runs beside
// the blink and finds nothing newer, so the blink goes on to its end and nothing is announced
// twice.
TEST_F(CheckPass, TickDuringTheBlinkRunsAPassBesideIt) {
    m.aAccounts = {account("Home", "three", "pw3")};
    m.cSoundFile = "/tmp/ding.wav";
    bool blinkingThen = false;
    bool checkingThen = true;
    QTimer::singleShot(1200, [&] {
        checkingThen = m.lChecking;  // the timer action's guard lets it through
        blinkingThen = blinking(m);
        STARTCHECK(m);
    });
    const int before = server->logins();
    runPass(m);
    ASSERT_TRUE(waitForPass(m));  // the second one too
    EXPECT_FALSE(checkingThen);
    EXPECT_TRUE(blinkingThen);
    EXPECT_EQ(server->logins(), before + 2);
    // The news not seen yet stays shown throughout, the second pass's progress below it.
    EXPECT_EQ(eventsOf(tray, "tip:"),
              (std::vector<std::string>{"Tallyhawk: Checking Home\u2026", "Home: 3",
                                        "Home: 3\nChecking Home\u2026", "Home: 3"}));
    // The blink shows all its frames (the second pass may put "ICON_2" back over an "ICON_4"
    // once) and ends on "ICON_2".
    const std::vector<std::string> icons = eventsOf(tray, "icon:");
    EXPECT_EQ(std::count(icons.begin(), icons.end(), "ICON_4"), 5);
    EXPECT_GE(std::count(icons.begin(), icons.end(), "ICON_2"), 6);
    EXPECT_EQ(iconOf(tray), "ICON_2");
    EXPECT_EQ(wave.played.size(), 1u);
    EXPECT_EQ(tray.news.size(), 1u);
}

// STARTCHECK while a pass is under way (a tick, "Start Check") starts none.
TEST_F(CheckPass, StartCheckDuringAPassStartsNone) {
    m.aAccounts = {account("Home", "three", "pw3")};
    const int before = server->logins();
    STARTCHECK(m);
    ASSERT_TRUE(m.lChecking);  // it waits for the server
    STARTCHECK(m);
    ASSERT_TRUE(waitForPass(m));
    EXPECT_EQ(server->logins(), before + 1);
    EXPECT_EQ(tray.news, std::vector<std::string>{"Home: 3"});
    EXPECT_EQ(mailBox(1), "3");
}

// A module that ends while its pass waits (the program's way out) takes the pass with it: the
// visits are cancelled, their threads joined, and their late wake-ups find no one.
TEST_F(CheckPass, APassEndsWithItsModule) {
    FakePop3Server silent({FakePop3Server::silent(20'000)});
    RecordingTray shown;
    {
        MainModule fresh;
        fresh.CINIFILE = m.CINIFILE;
        fresh.tray = &shown;
        fresh.log = [](const std::string&) {};
        fresh.aAccounts = {Account{"Silent", silent.hostPort(), "u", "p", true},
                           account("Home", "three", "pw3")};
        STARTCHECK(fresh);
        ASSERT_TRUE(fresh.lChecking);
        QEventLoop loop;
        QTimer::singleShot(300, &loop, &QEventLoop::quit);
        loop.exec();  // Home's visit ends meanwhile, before its turn
        ASSERT_TRUE(fresh.lChecking);
    }
    const std::size_t shownBefore = shown.events.size();
    QEventLoop loop;
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(shown.events.size(), shownBefore) << "something was shown after the end";
    EXPECT_EQ(mailBox(2), "(none)");
}

// News that reaches the report from outside a pass (a push connection's listing) is reported
// as a pass's is, once; a pass after it finds nothing more.
TEST_F(CheckPass, NewsFromOutsideAPassIsReportedOnce) {
    m.aAccounts = {account("Home", "three", "pw3"), account("Work", "seven", "pw7")};
    m.cSoundFile = "/tmp/ding.wav";
    setMailBox(1, "0");
    VisitResult listed;
    listed.listing.messages = 3;
    reportListing(m, 1, listed);
    EXPECT_EQ(tray.news, std::vector<std::string>{"Home: 3"});
    EXPECT_EQ(tooltipOf(tray), "Home: 3");
    EXPECT_TRUE(blinking(m));
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(tray.states[1], std::vector<std::string>{"3 new"});
    ASSERT_TRUE(waitForPass(m));
    EXPECT_EQ(tray.events, cat({{"tip:Home: 3"}, blink()}));

    reportListing(m, 1, listed);  // the same again: nothing new
    VisitResult failed;
    failed.outcome = VisitResult::Outcome::Failed;
    reportListing(m, 2, failed);  // not a listing: not the report's
    reportListing(m, 3, listed);  // no such account
    EXPECT_EQ(tray.news.size(), 1u);
    EXPECT_EQ(wave.played.size(), 1u);

    // Home's news stays shown as it is; the pass adds only Work's.
    runPass(m);
    EXPECT_EQ(tray.news, (std::vector<std::string>{"Home: 3", "10 new: Home 3, Work 7"}));
    EXPECT_EQ(tooltipOf(tray), "Home: 3, Work: 7");
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(mailBox(2), "7");
}

TEST_F(CheckPass, NewsSeenDuringTheBlinkEndsIt) {
    m.aAccounts = {account("Home", "three", "pw3")};
    // Seen at the blink's first second frame, however long the visit took.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (std::find(tray.events.begin(), tray.events.end(), "icon:ICON_4") != tray.events.end()) {
            watch.stop();
            newsSeen(m);
        }
    });
    watch.start(20);
    runPass(m);
    ASSERT_GE(tray.events.size(), 5u);
    EXPECT_LT(tray.events.size(), 3u + 11u);
    const std::vector<std::string> tail(tray.events.end() - 2, tray.events.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"tip:Tallyhawk: No new mail", "icon:ICON_1"}));
}

TEST_F(CheckPass, NewsSeenWhileThePassWaitsKeepsTheNewsNotYetReported) {
    // A click while a later account is still being waited for: the news this pass has found so
    // far has not been shown yet, so it cannot have been seen.
    SocketBounds bounds;
    bounds.receiveMs = 1000;
    setSocketBoundsForTesting(bounds);
    FakePop3Server silent({FakePop3Server::silent(5000)});
    m.aAccounts = {account("Three", "three", "pw3"),
                   Account{"Silent", silent.hostPort(), "u", "p", true}};
    m.cSoundFile = "chime.wav";
    bool waiting = false;
    QTimer::singleShot(300, [&] {
        waiting = m.lChecking;
        newsSeen(m);
    });
    runPass(m);
    setSocketBoundsForTesting({});
    EXPECT_TRUE(waiting);
    EXPECT_EQ(tooltipOf(tray),
              "Three: 3\nSilent: bad connect to " + silent.hostPort() + " (no answer in 1 s)");
    EXPECT_EQ(iconOf(tray), "ICON_5");
    EXPECT_EQ(wave.played, (std::vector<std::string>{"chime.wav"}));
    EXPECT_EQ(mailBox(1), "3");
}

TEST_F(CheckPass, NewsStaysShownWhileALaterPassWaitsUntilItIsSeen) {
    SocketBounds bounds;
    bounds.receiveMs = 1000;
    setSocketBoundsForTesting(bounds);
    FakePop3Server silent({FakePop3Server::silent(5000), FakePop3Server::silent(5000)});
    m.aAccounts = {account("Three", "three", "pw3"),
                   Account{"Silent", silent.hostPort(), "u", "p", true}};
    runPass(m);
    const std::string failed =
        "Silent: bad connect to " + silent.hostPort() + " (no answer in 1 s)";
    ASSERT_EQ(tooltipOf(tray), "Three: 3\n" + failed);

    std::vector<std::string> waiting;
    std::vector<std::string> seen;
    QTimer::singleShot(300, [&] {
        waiting = {iconOf(tray), tooltipOf(tray)};
        newsSeen(m);
        seen = {iconOf(tray), tooltipOf(tray)};
    });
    runPass(m);
    setSocketBoundsForTesting({});
    // At 300 ms the pass waits for the silent server, not for the account it has done.
    EXPECT_EQ(waiting, (std::vector<std::string>{"ICON_5", "Three: 3\nChecking Silent\u2026"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"ICON_1", "Tallyhawk: Checking Silent\u2026"}));
    EXPECT_EQ(iconOf(tray), "ICON_3");
    EXPECT_EQ(tooltipOf(tray), "Tallyhawk: " + failed);
}

TEST_F(CheckPass, LeftClickDuringThePromptCancelsThatAccountsCheck) {
    for (const Account& home : {account("Home", "three", ""), imapAccount("Home", "three", "")}) {
        MainModule fresh;
        RecordingTray shown;
        fresh.CINIFILE = m.CINIFILE;
        fresh.tray = &shown;
        fresh.prompt = &prompt;
        fresh.log = m.log;
        fresh.aAccounts = {home};
        prompt.answers = {"pw3"};
        prompt.whileOpen = [&] {
            ASSERT_TRUE(fresh.lChecking);  // so a click closes the session, not a second pass
            EXPECT_TRUE(fresh.oPop3->Close());
        };
        runPass(fresh);
        // Not checked, so not "No new mail"; not a failure either.
        EXPECT_EQ(shown.events,
                  (std::vector<std::string>{"tip:Tallyhawk: Checking Home\u2026", "icon:ICON_1",
                                            "tip:Tallyhawk: Home: check cancelled"}))
            << home.server;
        EXPECT_EQ(mailBox(1), "(none)");
        EXPECT_TRUE(logs.empty());
    }
}

TEST_F(CheckPass, ToggleDuringThePromptAffectsOnlyAccountsNotYetReached) {
    m.aAccounts = {account("Home", "three", ""), account("Work", "seven", "pw7")};
    prompt.answers = {"pw3"};
    prompt.whileOpen = [&] {
        toggleAccountCheck(m, 1);  // already being checked: no effect on this visit
        toggleAccountCheck(m, 2);  // not reached yet: skipped
    };
    runPass(m);
    EXPECT_EQ(tray.events[2], "tip:Home: 3");
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(mailBox(2), "(none)");
}

TEST_F(CheckPass, ListReplacedDuringThePromptIsNotReadPastItsEnd) {
    m.aAccounts = {account("A", "three", "pw3"), account("B", "seven", ""),
                   account("C", "empty", "pw0")};
    prompt.answers = {"pw7"};
    prompt.whileOpen = [&] { m.aAccounts = {account("Only", "empty", "pw0")}; };
    runPass(m);
    // The pass stops after B: the new list has no third element.
    EXPECT_EQ(tray.events.back(), "icon:ICON_2");
    EXPECT_EQ(mailBox(1), "3");
    EXPECT_EQ(mailBox(2), "7");
    EXPECT_EQ(prompt.calls.size(), 1u);
}

// ---- Events while the pass waits for a server: the visits run side by side.

// While the pass waits for a silent first account, a toggle or a save takes effect for the
// accounts it has yet to take; the account in turn is checked as it began.
TEST_F(CheckPass, ToggleOrSaveWhileWaitingAffectsOnlyAccountsNotYetTaken) {
    struct Case {
        const char* what;
        bool sevenOn;  // account 3's check flag at the start
        std::function<void(MainModule&, const std::string& silent)> act;
        std::string news;                    // the tooltip's first line
        std::vector<std::string> mailBoxes;  // after the pass
    };
    const std::vector<Case> cases = {
        {"toggled off before its turn",
         true,
         [](MainModule& m, const std::string&) { toggleAccountCheck(m, 2); },
         "Seven: 7",
         {"(none)", "(none)", "7"}},
        {"toggled on before its turn",
         false,
         [](MainModule& m, const std::string&) { toggleAccountCheck(m, 3); },
         "Three: 3, Seven: 7",
         {"(none)", "3", "7"}},
        {"the account in turn toggled off",
         false,
         [](MainModule& m, const std::string&) { toggleAccountCheck(m, 1); },
         "Three: 3",
         {"(none)", "3", "(none)"}},
        // Account 2 is another mailbox now and account 3 is gone: neither gets the result of
        // a visit made for the old list.
        {"a save with another list",
         true,
         [](MainModule& m, const std::string& silent) {
             ASSERT_TRUE(SAVECONFIG(m, {"Silent", "Seven"}, {silent, server->hostPort()},
                                    {"u", "seven"}, {"p", "pw7"}, {true, true}, "", 3, false));
         },
         "Seven: 7",
         {"0", "7", "(none)"}},
    };
    SocketBounds bounds;
    bounds.receiveMs = 1000;
    setSocketBoundsForTesting(bounds);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePop3Server silent({FakePop3Server::silent(5000)});
        MainModule pass;
        RecordingTray shown;
        pass.CINIFILE = dir.file(std::string("during-") + c.what + ".ini");
        pass.tray = &shown;
        pass.log = [](const std::string&) {};
        pass.aAccounts = {Account{"Silent", silent.hostPort(), "u", "p", true},
                          account("Three", "three", "pw3"), account("Seven", "seven", "pw7")};
        pass.aAccounts[2].check = c.sevenOn;
        bool waiting = false;
        QTimer::singleShot(300, [&] {
            waiting = pass.lChecking;
            c.act(pass, silent.hostPort());
        });
        runPass(pass);
        EXPECT_TRUE(waiting);
        EXPECT_EQ(tooltipOf(shown),
                  c.news + "\nSilent: bad connect to " + silent.hostPort() + " (no answer in 1 s)");
        for (int n = 1; n <= 3; ++n) {
            EXPECT_EQ(GETINI(accountSection(n), "MailBox", "(none)", pass.CINIFILE),
                      c.mailBoxes[n - 1])
                << n;
        }
        EXPECT_FALSE(pass.lChecking);
    }
    setSocketBoundsForTesting({});
}

// ---- Two passes with something happening between them, each case on a server of its own.

struct Mailbox {
    std::string name;  // the account's; its user is the name in lower case, password "pw"
    int messages;
};

struct BetweenCase {
    const char* what;
    std::vector<Mailbox> before;
    std::function<void(DovecotServer&, MainModule&)> between;
    bool seen;  // the user clicked the icon between the passes
    // After the second pass; "{server}" stands for the server's address.
    std::string tooltip;
    std::string icon;
    bool sound;  // the second pass played it
    std::vector<std::string> mailBoxes;
    // Where IMAP tells another story than POP3.
    struct Outcome {
        std::string tooltip;
        std::string icon;
        bool sound;
        std::vector<std::string> mailBoxes;
    };
    std::optional<Outcome> overImap = std::nullopt;
};
// Test listings name a case by its description.
void PrintTo(const BetweenCase& c, std::ostream* os) {
    *os << c.what;
}

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

auto deliver(const char* user, int n) {
    return [=](DovecotServer& s, MainModule&) { s.addMessages(user, n); };
}
auto removeThenDeliver(const char* user, int removed, int delivered) {
    return [=](DovecotServer& s, MainModule&) {
        s.deleteMessages(user, removed);
        s.addMessages(user, delivered);
    };
}
auto wrongPassword(int n) {
    return [=](DovecotServer&, MainModule& m) { m.aAccounts[n - 1].password = "wrong"; };
}
auto both(std::function<void(DovecotServer&, MainModule&)> a,
          std::function<void(DovecotServer&, MainModule&)> b) {
    return [=](DovecotServer& s, MainModule& m) {
        a(s, m);
        b(s, m);
    };
}
void nothing(DovecotServer&, MainModule&) {}
void stopServer(DovecotServer& s, MainModule&) {
    s.stop();
}

auto deleteNewest(const char* user, int n) {
    return [=](DovecotServer& s, MainModule&) { s.deleteNewest(user, n); };
}
auto resetUids(const char* user) {
    return [=](DovecotServer& s, MainModule&) { s.resetUids(user); };
}

// Each case over POP3 and over IMAP, on the same server.
class BetweenPasses : public PassTest,
                      public ::testing::WithParamInterface<std::tuple<BetweenCase, bool>> {};

TEST_P(BetweenPasses, SecondPassTellsTheTruth) {
    const auto& [param, imap] = GetParam();
    BetweenCase c = param;
    if (imap && c.overImap) {
        c.tooltip = c.overImap->tooltip;
        c.icon = c.overImap->icon;
        c.sound = c.overImap->sound;
        c.mailBoxes = c.overImap->mailBoxes;
    }
    std::vector<DovecotServer::User> users;
    for (const Mailbox& box : c.before) {
        users.push_back({lower(box.name), "pw", box.messages});
    }
    DovecotServer server(users);
    const std::string text = imap ? server.imapServer() : server.hostPort();
    for (const Mailbox& box : c.before) {
        m.aAccounts.push_back({box.name, text, lower(box.name), "pw", true});
    }
    m.cSoundFile = "/tmp/ding.wav";
    runPass(m);
    c.between(server, m);
    if (c.seen) {
        newsSeen(m);
    }
    const std::size_t played = wave.played.size();
    runPass(m);

    std::string tooltip = c.tooltip;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{server}", text},
          std::pair<std::string, std::string>{"{refused}", imap ? kImapRefused : kRefused}}) {
        for (std::size_t at; (at = tooltip.find(key)) != std::string::npos;) {
            tooltip.replace(at, key.size(), value);
        }
    }
    EXPECT_EQ(tooltipOf(tray), tooltip);
    EXPECT_EQ(iconOf(tray), c.icon);
    EXPECT_EQ(wave.played.size() > played, c.sound);
    for (std::size_t i = 0; i < c.mailBoxes.size(); ++i) {
        EXPECT_EQ(mailBox(static_cast<int>(i + 1)), c.mailBoxes[i]) << c.before[i].name;
    }
}

const std::string kBadBob = "Bob: bad login ({refused})";

INSTANTIATE_TEST_SUITE_P(
    Dovecot, BetweenPasses,
    ::testing::Combine(
        ::testing::Values(
            BetweenCase{"mail read and deleted elsewhere, then two arrive",
                        {{"Alice", 3}},
                        removeThenDeliver("alice", 3, 2),
                        true,
                        "Alice: 2",
                        "ICON_2",
                        true,
                        {"2"}},
            BetweenCase{"three deleted and one arrived",
                        {{"Alice", 3}},
                        removeThenDeliver("alice", 3, 1),
                        true,
                        "Alice: 1",
                        "ICON_2",
                        true,
                        {"1"}},
            BetweenCase{"one deleted and one arrived: as many as before",
                        {{"Alice", 3}},
                        removeThenDeliver("alice", 1, 1),
                        true,
                        "Alice: 1",
                        "ICON_2",
                        true,
                        {"3"}},
            BetweenCase{"nothing new and not seen: the news stays, quietly",
                        {{"Alice", 3}},
                        nothing,
                        false,
                        "Alice: 3",
                        "ICON_2",
                        false,
                        {"3"}},
            BetweenCase{"nothing new and seen",
                        {{"Alice", 3}},
                        nothing,
                        true,
                        "Tallyhawk: No new mail",
                        "ICON_1",
                        false,
                        {"3"}},
            BetweenCase{"more while the news was not seen: counts add up",
                        {{"Alice", 3}, {"Bob", 1}},
                        deliver("alice", 2),
                        false,
                        "Alice: 5, Bob: 1",
                        "ICON_2",
                        true,
                        {"5", "1"}},
            BetweenCase{"new mail, then the last account refuses the login",
                        {{"Alice", 0}, {"Bob", 2}},
                        both(deliver("alice", 4), wrongPassword(2)),
                        true,
                        "Alice: 4\n" + kBadBob,
                        "ICON_5",
                        true,
                        {"4", "2"}},
            BetweenCase{"a refused login is not hidden by a later account",
                        {{"Bob", 2}, {"Alice", 1}},
                        wrongPassword(1),
                        true,
                        "Tallyhawk: " + kBadBob,
                        "ICON_3",
                        false,
                        {"2", "1"}},
            BetweenCase{"server stopped",
                        {{"Alice", 3}},
                        stopServer,
                        true,
                        "Tallyhawk: Alice: bad connect to {server} (connection refused)",
                        "ICON_3",
                        false,
                        {"3"}},
            BetweenCase{"server stopped before the news was seen",
                        {{"Alice", 3}},
                        stopServer,
                        false,
                        "Alice: 3\nAlice: bad connect to {server} (connection refused)",
                        "ICON_5",
                        false,
                        {"3"}},
            BetweenCase{"every failed account has its line",
                        {{"Alice", 1}, {"Bob", 1}, {"Carol", 1}},
                        both(wrongPassword(1), both(wrongPassword(3), deliver("bob", 1))),
                        true,
                        "Bob: 1\nAlice: bad login ({refused})\nCarol: bad login ({refused})",
                        "ICON_5",
                        true,
                        {"1", "2", "1"}},
            // What arrived counts, not how far the UIDs moved on.
            BetweenCase{"two arrived and the newer was deleted elsewhere",
                        {{"Alice", 3}},
                        both(deliver("alice", 2), deleteNewest("alice", 1)),
                        true,
                        "Alice: 1",
                        "ICON_2",
                        true,
                        {"4"}},
            // New unique ids over POP3; over IMAP a new UIDVALIDITY, which some servers hand out
            // at every change of the folder: what lies beyond the count seen last is new.
            BetweenCase{"mailbox restored from a backup",
                        {{"Alice", 3}},
                        resetUids("alice"),
                        true,
                        "Alice: 3",
                        "ICON_2",
                        true,
                        {"3"},
                        BetweenCase::Outcome{"Tallyhawk: No new mail", "ICON_1", false, {"3"}}},
            BetweenCase{"mailbox renumbered and one arrived",
                        {{"Alice", 3}},
                        both(resetUids("alice"), deliver("alice", 1)),
                        true,
                        "Alice: 4",
                        "ICON_2",
                        true,
                        {"4"},
                        BetweenCase::Outcome{"Alice: 1", "ICON_2", true, {"4"}}}),
        ::testing::Bool()),
    [](const auto& info) {
        std::string name;
        for (const char* p = std::get<0>(info.param).what; *p; ++p) {
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        }
        return name + (std::get<1>(info.param) ? "_imap" : "_pop3");
    });

// A "MailBox" that cannot be written never makes the same mail news again.
TEST_F(PassTest, FileThatCannotBeWrittenIsSaidOnceAndNewsIsNotRepeated) {
    DovecotServer server({{"alice", "pw", 3}});
    m.aAccounts = {{"Alice", server.hostPort(), "alice", "pw", true}};
    m.cSoundFile = "/tmp/ding.wav";
    setMailBox(1, "0");
    const Unwritable readOnly(m.CINIFILE);
    if (!readOnly.made()) {
        GTEST_SKIP() << "cannot make a file unwritable here";
    }
    runPass(m);
    EXPECT_EQ(tooltipOf(tray), "Alice: 3\nCould not save to " + m.CINIFILE);
    EXPECT_EQ(iconOf(tray), "ICON_5");
    EXPECT_EQ(wave.played.size(), 1u);
    EXPECT_EQ(mailBox(1), "0");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "Tallyhawk: Alice: could not save \"MailBox\" to " + m.CINIFILE);

    runPass(m);
    EXPECT_EQ(tooltipOf(tray), "Alice: 3");
    EXPECT_EQ(iconOf(tray), "ICON_2");
    EXPECT_EQ(wave.played.size(), 1u);
    newsSeen(m);
    runPass(m);
    EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
    EXPECT_EQ(wave.played.size(), 1u);
    EXPECT_EQ(logs.size(), 1u);
}

}  // namespace
}  // namespace tallyhawk::test
