// The check pass against a scripted server, for what no real server does: broken sessions,
// servers without unique ids, and exactly what goes over the wire.
#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "check/check.h"
#include "check/state_file.h"
#include "fake_pop3_server.h"
#include "loopback.h"
#include "mail/imap_data.h"
#include "net/name_lookup.h"
#include "net/socket_api.h"
#include "pass_support.h"

namespace tallyhawk::test {
namespace {

using S = FakePop3Server;

const std::string kPassword = "s3cr3t-pw";
// A first visit asks what the server is (CAPA); these servers have no CAPA, so one command
// follows the other.
const std::string kCapa = "CAPA\r\n";
const std::string kUserPass = "USER u\r\nPASS " + kPassword + "\r\n";
const std::string kLogin = kCapa + kUserPass;

// The greeting and, when the visit asks (the first of the server), the -ERR to CAPA; then the
// rest of the script.
std::vector<S::Step> greeted(std::vector<S::Step> rest, bool asked = true,
                             const std::string& greeting = "+OK\r\n") {
    std::vector<S::Step> script = {S::send(greeting)};
    if (asked) {
        script.push_back(S::readLine());
        script.push_back(S::send("-ERR unknown command\r\n"));
    }
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

// Greeting, USER and PASS accepted, then the rest of the script.
std::vector<S::Step> loggedIn(std::vector<S::Step> rest, bool asked = true) {
    std::vector<S::Step> script = {S::readLine(), S::send("+OK\r\n"), S::readLine(),
                                   S::send("+OK\r\n")};
    script.insert(script.end(), rest.begin(), rest.end());
    return greeted(script, asked, "+OK ready\r\n");
}

// A server without UIDL that lists `messages` messages.
std::vector<S::Step> withoutUidl(int messages) {
    std::string list = "+OK\r\n";
    for (int i = 1; i <= messages; ++i) {
        list += std::to_string(i) + " 120\r\n";
    }
    return loggedIn({S::readLine(), S::send("-ERR unknown command\r\n"), S::readLine(),
                     S::send(list + ".\r\n"), S::readLine(), S::send("+OK bye\r\n")});
}

// A server with UIDL that lists these ids; asked: whether the visit asks CAPA first.
std::vector<S::Step> withUidl(const std::vector<std::string>& ids, bool asked = true) {
    std::string list = "+OK\r\n";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        list += std::to_string(i + 1) + " " + ids[i] + "\r\n";
    }
    return loggedIn(
        {S::readLine(), S::send(list + ".\r\n"), S::readLine(), S::send("+OK bye\r\n")}, asked);
}

// IMAP: greeting, LOGIN accepted, STATUS with these numbers; then the rest of the script.
std::vector<S::Step> imapStatus(int messages, int uidNext, int uidValidity,
                                std::vector<S::Step> rest, int unseen = 0) {
    std::vector<S::Step> script = {
        S::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::readLine(), S::send("A1 OK\r\n"),
        S::readLine(),
        S::send("* STATUS INBOX (MESSAGES " + std::to_string(messages) + " UIDNEXT " +
                std::to_string(uidNext) + " UIDVALIDITY " + std::to_string(uidValidity) +
                " UNSEEN " + std::to_string(unseen) + ")\r\nA2 OK\r\n")};
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

// The answer to LOGOUT, sent as command number tag.
std::vector<S::Step> logout(int tag) {
    return {S::readLine(), S::send("* BYE\r\nA" + std::to_string(tag) + " OK\r\n")};
}

std::vector<S::Step> cat(std::vector<S::Step> a, const std::vector<S::Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The rest of a visit with the INBOX's UIDs known: EXAMINE answered under uidValidity, UID
// SEARCH answered with search, LOGOUT.
std::vector<S::Step> counted(int uidValidity, const std::string& search) {
    return cat({S::readLine(),
                S::send("* OK [UIDVALIDITY " + std::to_string(uidValidity) + "] ok\r\nA3 OK\r\n"),
                S::readLine(), S::send(search)},
               logout(5));
}
// What such a visit sends after STATUS, counting from the UID from.
std::string countSent(std::uint32_t from) {
    return "A3 EXAMINE INBOX\r\nA4 UID SEARCH UID " + std::to_string(from) + ":" +
           std::to_string(from + imap_limits::kMaxSearchUids - 1) + "\r\nA5 LOGOUT\r\n";
}

const std::string kImapLogin = "A1 LOGIN \"u\" \"" + kPassword + "\"\r\n";
const std::string kImapStatus = "A2 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n";

class WirePass : public PassTest {
  protected:
    void SetUp() override {
        // Seconds, not the program's tens of seconds, for the silent and dripping servers.
        SocketBounds bounds;
        bounds.receiveMs = 500;
        bounds.operationMs = 1500;
        setSocketBoundsForTesting(bounds);
        // One account's line as a tray of 127 characters shows it: "Tallyhawk: " and the
        // reason as the server gave it, which is what these cases are about.
        m.tooltipRoom = TooltipRoom::Cut127;
    }
    void TearDown() override { setSocketBoundsForTesting({}); }

    // One pass with one account on this server; scheme "imap://" for IMAP.
    void passOn(const S& server, const std::string& password = kPassword,
                const std::string& scheme = "") {
        m.aAccounts = {Account{"Home", scheme + server.hostPort(), "u", password, true}};
        runPass(m);
    }
};

struct BrokenCase {
    const char* name;
    std::vector<S::Step> script;
    // The tooltip, "{server}" for the server's text; "Tallyhawk: Bad connect to {server}: " goes
    // before a line that does not begin with "Tallyhawk:".
    std::string line;
    std::string sent;  // everything the client sent
    std::string scheme = "";
};
// Test listings name a case by its name, not by its bytes.
void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class BrokenSessions : public WirePass, public ::testing::WithParamInterface<BrokenCase> {};

// Each is a failed visit with its reason: nothing counted, "MailBox" untouched, nothing sent
// after the failure but QUIT, one log line without the password.
TEST_P(BrokenSessions, FailTheVisitWithTheirReason) {
    const BrokenCase& c = GetParam();
    setMailBox(1, "1");
    S server(c.script);
    passOn(server, kPassword, c.scheme);
    const std::string text = c.scheme + server.hostPort();
    std::string line = c.line.rfind("Tallyhawk:", 0) == 0
                           ? c.line
                           : "Tallyhawk: Bad connect to {server}: " + c.line;
    if (const auto at = line.find("{server}"); at != std::string::npos) {
        line.replace(at, 8, text);
    }
    EXPECT_EQ(tooltipOf(tray), line);
    EXPECT_EQ(iconOf(tray), "ICON_3");
    EXPECT_EQ(mailBox(1), "1");
    EXPECT_TRUE(wave.played.empty());
    EXPECT_EQ(server.received(), c.sent);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("Tallyhawk: Home (" + text + "): ", 0), 0u) << logs[0];
    EXPECT_EQ(logs[0].find(kPassword), std::string::npos) << logs[0];
    EXPECT_EQ(tooltipOf(tray).find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, BrokenSessions,
    ::testing::Values(
        BrokenCase{"NoGreeting", {S::silent(3000)}, "no answer in 500 ms", ""},
        BrokenCase{"NegativeGreeting",
                   {S::send("-ERR too busy\r\n"), S::readLine(), S::send("+OK\r\n")},
                   "server refused the connection: too busy",
                   "QUIT\r\n"},
        BrokenCase{"RandomBytes",
                   {S::send(std::string("\x16\x03\x01\0\x9f\xfe\r\n", 8)), S::silent(3000)},
                   "not a POP3 answer",
                   ""},
        BrokenCase{"DripOfAByteAtATime",
                   {S::drip("+OK ready\r\n", 300)},
                   "no complete answer in 1500 ms",
                   ""},
        BrokenCase{"ClosedAfterGreeting",
                   {S::send("+OK\r\n"), S::close()},
                   "Tallyhawk: Bad answer from {server}: connection closed",
                   kCapa},
        BrokenCase{"ClosedAfterUser",
                   greeted({S::readLine(), S::send("+OK\r\n"), S::close()}),
                   "Tallyhawk: Bad answer from {server}: connection closed",
                   kLogin},
        BrokenCase{"ClosedAfterPass", loggedIn({S::close()}),
                   "Tallyhawk: Bad answer from {server}: connection closed", kLogin + "UIDL\r\n"},
        BrokenCase{"ResetAfterGreeting",
                   {S::send("+OK\r\n"), S::readLine(), S::abort()},
                   "Tallyhawk: Bad answer from {server}: connection broken",
                   kCapa},
        BrokenCase{"UserRefused",
                   greeted({S::readLine(), S::send("-ERR no such user\r\n"), S::readLine(),
                            S::send("+OK\r\n")}),
                   "Tallyhawk: Bad login to Home: login refused: no such user",
                   kCapa + "USER u\r\nQUIT\r\n"},
        BrokenCase{
            "Pop3ServerThatTakesNoUserInTheClear",
            {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\nSTLS\r\nSASL PLAIN\r\n.\r\n"),
             S::readLine(), S::send("-ERR [AUTH] Plaintext authentication disallowed\r\n"),
             S::readLine(), S::send("+OK\r\n")},
            "server demands TLS first: use pop3+starttls:// or pop3s://",
            kCapa + "USER u\r\nQUIT\r\n"},
        BrokenCase{"PasswordEchoedByTheServer",
                   greeted({S::readLine(), S::send("+OK\r\n"), S::readLine(),
                            S::send("-ERR [AUTH] wrong password " + kPassword + "\r\n"),
                            S::readLine(), S::send("+OK\r\n")}),
                   "Tallyhawk: Bad login to Home: login refused: [AUTH] wrong password ***",
                   kLogin + "QUIT\r\n"},
        BrokenCase{"UidlCutMidway",
                   loggedIn({S::readLine(), S::send("+OK\r\n1 a\r\n2 b"), S::close()}),
                   "Tallyhawk: Bad answer from {server}: listing cut off", kLogin + "UIDL\r\n"},
        BrokenCase{"UidlSilentMidway",
                   loggedIn({S::readLine(), S::send("+OK\r\n1 a\r\n"), S::silent(3000)}),
                   "Tallyhawk: Bad answer from {server}: listing cut off", kLogin + "UIDL\r\n"},
        BrokenCase{"LineCutByTheLengthCap",
                   loggedIn({S::readLine(),
                             S::send("+OK\r\n1 " + std::string(70'000, 'x') + "\r\n.\r\n")}),
                   "Tallyhawk: Bad answer from {server}: answer line too long",
                   kLogin + "UIDL\r\n"},
        BrokenCase{
            "RandomBytesForIds", loggedIn({S::readLine(), S::send("+OK\r\n\x8f\x01 zz\r\n.\r\n")}),
            "Tallyhawk: Bad answer from {server}: listing not understood", kLogin + "UIDL\r\n"},
        BrokenCase{"NoUidlAndListRefused",
                   loggedIn({S::readLine(), S::send("-ERR no\r\n"), S::readLine(),
                             S::send("-ERR [IN-USE] mailbox locked\r\n"), S::readLine(),
                             S::send("+OK\r\n")}),
                   "Tallyhawk: Bad answer from {server}: listing refused: [IN-USE] mailbox locked",
                   kLogin + "UIDL\r\nLIST\r\nQUIT\r\n"},
        BrokenCase{"NoUidlAndListCutMidway",
                   loggedIn({S::readLine(), S::send("-ERR no\r\n"), S::readLine(),
                             S::send("+OK 3 messages\r\n1 120\r\n2 1"), S::close()}),
                   "Tallyhawk: Bad answer from {server}: listing cut off",
                   kLogin + "UIDL\r\nLIST\r\n"},
        BrokenCase{
            "NoUidlAndRandomBytesListed",
            loggedIn({S::readLine(), S::send("-ERR no\r\n"), S::readLine(),
                      S::send("+OK\r\n\x01\xfe junk\r\n.\r\n"), S::readLine(), S::send("+OK\r\n")}),
            "Tallyhawk: Bad answer from {server}: listing not understood",
            kLogin + "UIDL\r\nLIST\r\nQUIT\r\n"},
        BrokenCase{"ImapLoginRefused",
                   {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::readLine(),
                    S::send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"),
                    S::readLine(), S::send("A2 BAD not logged in\r\n"), S::readLine(),
                    S::send("* BYE\r\nA3 OK\r\n")},
                   "Tallyhawk: Bad login to Home: login refused: Authentication failed.",
                   kImapLogin + kImapStatus + "A3 LOGOUT\r\n",
                   "imap://"},
        BrokenCase{"ImapPasswordEchoedByTheServer",
                   {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::readLine(),
                    S::send("A1 BAD no " + kPassword + " here\r\n"), S::readLine(),
                    S::send("A2 BAD\r\n"), S::readLine(), S::send("* BYE\r\nA3 OK\r\n")},
                   "Tallyhawk: Bad login to Home: login refused: no *** here",
                   kImapLogin + kImapStatus + "A3 LOGOUT\r\n",
                   "imap://"},
        BrokenCase{"ImapStatusRefused",
                   {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::readLine(),
                    S::send("A1 OK\r\n"), S::readLine(), S::send("A2 NO [SERVERBUG] try later\r\n"),
                    S::readLine(), S::send("A3 OK\r\n")},
                   "Tallyhawk: Bad answer from {server}: STATUS refused: try later",
                   kImapLogin + kImapStatus + "A3 LOGOUT\r\n",
                   "imap://"},
        BrokenCase{"ImapClosedAfterLogin",
                   {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::readLine(),
                    S::send("A1 OK\r\n"), S::close()},
                   "Tallyhawk: Bad answer from {server}: connection closed",
                   kImapLogin + kImapStatus + "A3 LOGOUT\r\n",
                   "imap://"},
        BrokenCase{"Pop3ServerAsImap",
                   {S::send("+OK POP3 ready\r\n"), S::silent(3000)},
                   "not an IMAP greeting",
                   "",
                   "imap://"},
        BrokenCase{
            "ImapServerThatTakesNoPasswordInTheClear",
            {S::send("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi\r\n"), S::silent(3000)},
            "server demands TLS first",
            "",
            "imap://"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WirePass, OneListingPerVisitAndUniqueIdsTellWhatIsNew) {
    {
        S server(withUidl({"a", "b", "c"}));
        passOn(server);
        EXPECT_EQ(server.received(), kLogin + "UIDL\r\nQUIT\r\n");
    }
    EXPECT_EQ(tooltipOf(tray), "Home: 3");
    EXPECT_EQ(mailBox(1), "3");
    newsSeen(m);
    // One read and deleted, one arrived: as many as before, and one of them new.
    {
        S server(withUidl({"b", "c", "d"}));
        passOn(server);
    }
    EXPECT_EQ(tooltipOf(tray), "Home: 1");
    EXPECT_EQ(mailBox(1), "3");
    newsSeen(m);
    // The same again: nothing new, nothing written.
    setMailBox(1, "x");
    {
        S server(withUidl({"b", "c", "d"}));
        passOn(server);
    }
    EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
    EXPECT_EQ(mailBox(1), "x");
}

// Over IMAP what arrived is counted by UID from the UIDNEXT seen last; once that is known, the
// count (EXAMINE, UID SEARCH) goes with LOGIN, and is taken only when UIDNEXT has moved on; where
// the server will not count, UIDNEXT's move stands in for it. (With "Remember" off, so that the
// first visit compares with "MailBox".)
TEST_F(WirePass, ImapCountsByUidFromWhereTheLastVisitLeftOff) {
    m.lRemember = false;
    struct Step {
        const char* what;
        std::vector<S::Step> script;
        std::string sent;  // after LOGIN and STATUS
        std::string tooltip;
        std::string mailBox;
    };
    const std::vector<Step> steps = {
        {"the first visit compares with \"MailBox\"", imapStatus(3, 4, 42, logout(3)),
         "A3 LOGOUT\r\n", "Home: 3", "3"},
        {"nothing arrived: counted all the same, and not taken",
         imapStatus(3, 4, 42, counted(42, "* SEARCH\r\nA4 OK\r\n")), countSent(4),
         "Tallyhawk: No new mail", "3"},
        {"two arrived, one of them deleted already, one more after STATUS",
         imapStatus(4, 6, 42, counted(42, "* SEARCH 5 6\r\nA4 OK\r\n")), countSent(4), "Home: 1",
         "4"},
        {"the one after STATUS, and one more: EXAMINE refused, as many as UIDNEXT moved",
         imapStatus(5, 8, 42,
                    cat({S::readLine(), S::send("A3 NO not now\r\n"), S::readLine(),
                         S::send("A4 BAD no mailbox selected\r\n")},
                        logout(5))),
         countSent(6), "Home: 2", "5"},
        {"SEARCH refused: never more than the messages",
         imapStatus(1, 20, 42, counted(42, "A4 BAD no\r\n")), countSent(8), "Home: 1", "1"},
        {"another UIDVALIDITY: what it holds beyond the last count, nothing counted",
         imapStatus(2, 3, 43, counted(43, "* SEARCH 20 21\r\nA4 OK\r\n"), 2), countSent(20),
         "Home: 1", "2"},
        {"the count breaks off: a failed visit",
         imapStatus(3, 5, 43,
                    {S::readLine(), S::send("* OK [UIDVALIDITY 43] ok\r\nA3 OK\r\n"), S::readLine(),
                     S::send("* SEARCH 3"), S::close()}),
         countSent(3), "Tallyhawk: Bad answer from imap://{server}: connection closed", "2"},
        {"whose numbers were not taken",
         imapStatus(3, 5, 43, counted(43, "* SEARCH 3 4\r\nA4 OK\r\n")), countSent(3), "Home: 2",
         "3"},
    };
    setMailBox(1, "0");
    for (const Step& step : steps) {
        S server(step.script);
        passOn(server, kPassword, "imap://");
        EXPECT_EQ(server.received(), kImapLogin + kImapStatus + step.sent) << step.what;
        std::string tooltip = step.tooltip;
        if (auto at = tooltip.find("{server}"); at != std::string::npos) {
            tooltip.replace(at, 8, server.hostPort());
        }
        EXPECT_EQ(tooltipOf(tray), tooltip) << step.what;
        EXPECT_EQ(mailBox(1), step.mailBox) << step.what;
        newsSeen(m);
    }
}

// An INBOX the server has not numbered yet (STATUS with UIDVALIDITY 0 and no messages, as Dovecot
// answers while another session builds the mailbox's index) is no empty mailbox: the visit goes
// once more, and fails with the reason when the second answer is no better.
TEST_F(WirePass, ImapInboxNotNumberedYetIsVisitedOnceMore) {
    const std::vector<S::Step> notNumbered = imapStatus(0, 1, 0, logout(3));
    const std::string sent = kImapLogin + kImapStatus + "A3 LOGOUT\r\n";
    struct Case {
        const char* what;
        std::vector<S::Step> second;
        std::string tooltip;
        std::string mailBox;
    };
    for (const Case& c : {Case{"numbered on the second try", imapStatus(3, 4, 42, logout(3), 3),
                               "Home: 3", "3"},
                          Case{"not on the second either", notNumbered,
                               "Tallyhawk: Bad answer from imap://{server}: INBOX not numbered yet "
                               "(UIDVALIDITY 0)",
                               "0"}}) {
        SCOPED_TRACE(c.what);
        m.check.mailboxes.forget();
        setMailBox(1, "0");
        S server(notNumbered);
        server.thenServe(c.second);
        passOn(server, kPassword, "imap://");
        EXPECT_EQ(server.received(), sent + sent);
        EXPECT_EQ(server.connections(), 2);
        std::string tooltip = c.tooltip;
        if (auto at = tooltip.find("{server}"); at != std::string::npos) {
            tooltip.replace(at, 8, server.hostPort());
        }
        EXPECT_EQ(tooltipOf(tray), tooltip);
        EXPECT_EQ(mailBox(1), c.mailBox);
        newsSeen(m);
    }
}

// Some servers hand out a new UIDVALIDITY whenever the folder changes: then only what the INBOX
// holds beyond the messages seen last is new, never more than its unread ones, and the log says
// that the server renumbered it.
TEST_F(WirePass, ImapRenumberedMailboxCountsOnlyWhatItHoldsBeyondTheLastCount) {
    struct Step {
        const char* what;
        int messages, uidNext, uidValidity, unseen;
        std::string tooltip;
        std::string mailBox;
    };
    const std::vector<Step> steps = {
        {"the first visit: the unread mail", 5, 6, 7, 2, "Home: 2", "5"},
        {"one arrived, all renumbered", 6, 7, 8, 3, "Home: 1", "6"},
        {"one deleted, all renumbered", 5, 6, 9, 3, "Tallyhawk: No new mail", "6"},
        {"three arrived, one of them unread", 8, 9, 10, 1, "Home: 1", "8"},
        {"the same numbering again: by UID", 9, 10, 10, 1, "Home: 1", "9"},
    };
    setMailBox(1, "0");
    std::vector<std::string> renumbered;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        logs.clear();
        // The first visit knows no UIDs; the others ask for the count, taken by the last alone.
        S server(imapStatus(step.messages, step.uidNext, step.uidValidity,
                            &step == &steps.front()
                                ? logout(3)
                                : counted(step.uidValidity, "* SEARCH 9\r\nA4 OK\r\n"),
                            step.unseen));
        passOn(server, kPassword, "imap://");
        EXPECT_EQ(tooltipOf(tray), step.tooltip);
        EXPECT_EQ(mailBox(1), step.mailBox);
        renumbered.insert(renumbered.end(), logs.begin(), logs.end());
        newsSeen(m);
    }
    const std::string who = "Tallyhawk: Home (imap://";
    ASSERT_EQ(renumbered.size(), 3u);
    for (const auto& [line, from, to] :
         {std::tuple{renumbered[0], "7", "8"}, std::tuple{renumbered[1], "8", "9"},
          std::tuple{renumbered[2], "9", "10"}}) {
        EXPECT_EQ(line.rfind(who, 0), 0u) << line;
        EXPECT_NE(line.find("): the server renumbered its mailbox (UIDVALIDITY " +
                            std::string(from) + ", now " + to + ")"),
                  std::string::npos)
            << line;
    }
}

// Without unique ids the count decides, and it follows the count down.
TEST_F(WirePass, WithoutUidlTheCountRuleFollowsDeletions) {
    struct Step {
        std::vector<S::Step> script;
        std::string tooltip;  // "{server}" stands for the server's address
        std::string mailBox;
    };
    const std::vector<Step> steps = {
        {withoutUidl(3), "Home: 3", "3"},
        {withoutUidl(1), "Tallyhawk: No new mail", "1"},  // two deleted: the lower number kept
        {withoutUidl(2), "Home: 1", "2"},                 // so the next arrival is seen
        {loggedIn({S::readLine(), S::send("-ERR no\r\n"), S::readLine(),
                   S::send("+OK\r\n1 120\r\n"), S::close()}),
         "Tallyhawk: Bad answer from {server}: listing cut off", "2"},
        {withoutUidl(3), "Home: 1", "3"},
    };
    setMailBox(1, "0");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        S server(steps[i].script);
        passOn(server);
        std::string tooltip = steps[i].tooltip;
        if (auto at = tooltip.find("{server}"); at != std::string::npos) {
            tooltip.replace(at, 8, server.hostPort());
        }
        EXPECT_EQ(tooltipOf(tray), tooltip) << "pass " << i + 1;
        EXPECT_EQ(mailBox(1), steps[i].mailBox) << "pass " << i + 1;
        newsSeen(m);
    }
}

TEST_F(WirePass, ServerTextThatNamesNoServerIsABadConnect) {
    for (const char* text : {"", "imap://", "IMAPS://:993", "pop3://host:0", "[::1"}) {
        m.aAccounts = {Account{"Home", text, "u", "p", true}};
        runPass(m);
        EXPECT_EQ(tooltipOf(tray),
                  std::string("Tallyhawk: Bad connect to ") + text + ": not a server address");
        EXPECT_EQ(iconOf(tray), "ICON_3");
    }
}

// The first run's sample names no server: it is told apart, and nothing is looked up for it.
TEST_F(WirePass, SampleAccountIsNotSetUpYetAndNeverLookedUp) {
    std::vector<std::string> looked;
    setNameResolverForTesting([&](const std::string& host, int) {
        looked.push_back(host);
        return std::vector<std::pair<std::string, int>>{};
    });
    S server(withoutUidl(2));
    for (const char* sample : {"POP3Server", " POP3Server\t"}) {
        m.aAccounts = {Account{"AccountName", sample, "user@example.com", "DemoWord", true}};
        runPass(m);
        EXPECT_EQ(tooltipOf(tray), "Tallyhawk: AccountName not set up yet");
        EXPECT_EQ(iconOf(tray), "ICON_1");  // nothing failed
    }
    // Beside a real account: its news first, then the line.
    m.aAccounts.push_back(Account{"Home", server.hostPort(), "u", kPassword, true});
    runPass(m);
    EXPECT_EQ(tooltipOf(tray), "Home: 2\nAccountName: not set up yet");
    setNameResolverForTesting({});
    EXPECT_TRUE(looked.empty());
    EXPECT_TRUE(logs.empty());
}

TEST_F(WirePass, CancelledPromptSendsNothingButQuit) {
    struct Case {
        std::string given;
        std::string scheme;
        std::vector<S::Step> script;
        std::string sent;
    };
    const std::vector<S::Step> pop3 = {S::send("+OK ready\r\n"), S::readLine(),
                                       S::send("+OK bye\r\n")};
    const std::vector<S::Step> imap = {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::readLine(),
                                       S::send("A1 OK\r\n")};
    for (const Case& c :
         {Case{std::string(255, ' '), "", pop3, "QUIT\r\n"}, Case{"", "", pop3, "QUIT\r\n"},
          Case{"", "imap://", imap, "A1 LOGOUT\r\n"}}) {
        ScriptedPrompt asked;
        asked.answers = {c.given};
        m.prompt = &asked;
        S server(c.script);
        passOn(server, "", c.scheme);
        EXPECT_EQ(server.received(), c.sent);
        EXPECT_EQ(asked.calls,
                  (std::vector<std::pair<int, std::string>>{{255, "Enter password for u"}}));
        EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No password for Home");
        EXPECT_EQ(iconOf(tray), "ICON_3");
    }
}

TEST_F(WirePass, FailuresAreListedBelowTheNewsInAccountOrder) {
    S dead({S::send("-ERR go away\r\n"), S::readLine(), S::send("+OK\r\n")});
    S good(withUidl({"a", "b"}));
    S refusing(greeted({S::readLine(), S::send("-ERR who?\r\n"), S::readLine(), S::send("+OK\r\n")}));
    m.aAccounts = {Account{"Dead", dead.hostPort(), "u", "p", true},
                   Account{"Good", good.hostPort(), "u", "p", true},
                   Account{"Who", refusing.hostPort(), "u", "p", true}};
    runPass(m);
    EXPECT_EQ(tooltipOf(tray), "Good: 2\nDead: bad connect to " + dead.hostPort() +
                                   " (server refused the connection: go away)\nWho: bad login "
                                   "(login refused: who?)");
    // The news with the mark of a failed account.
    EXPECT_EQ(iconOf(tray), "ICON_5");
    EXPECT_EQ(logs.size(), 2u);
}

// Whether text holds 4 bytes in a row of secret (control bytes read as the blanks they are
// shown as).
bool holdsPieceOf(const std::string& text, std::string secret) {
    for (char& c : secret) {
        c = static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
    for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
        if (text.find(secret.substr(i, 4)) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Whatever the server echoes, before or after the login and however long its words, no piece
// of the password, nor of a login that is not the account's name, reaches the tooltip or the
// log.
TEST_F(WirePass, NoPieceOfThePasswordOrOfAHiddenLoginIsShownOrLogged) {
    const std::string x90(90, 'x');
    const std::string secret = "Sup3rSecretPassw0rd";
    struct Case {
        const char* what;
        std::string login, password, scheme;
        std::vector<S::Step> script;
        std::string line;  // "{server}" for the server's text
    };
    auto passRefused = [](const std::string& words) {
        return greeted({S::readLine(), S::send("+OK\r\n"), S::readLine(),
                        S::send("-ERR [AUTH] " + words + "\r\n"), S::readLine(),
                        S::send("+OK\r\n")});
    };
    const std::vector<Case> cases = {
        {"the echo crosses the cut", "u", secret, "", passRefused(x90 + " " + secret + " is wrong"),
         "Tallyhawk: Bad login to Home: login refused: [AUTH] " + x90 + " **"},
        {"a tab inside the password", "u", "My\tPassw0rd", "", passRefused("My\tPassw0rd wrong"),
         "Tallyhawk: Bad login to Home: login refused: [AUTH] *** wrong"},
        {"a part of it", "u", secret, "", passRefused("no Sup3rSecr"),
         "Tallyhawk: Bad login to Home: login refused: [AUTH] no ***"},
        {"the login", "alice.smith", secret, "", passRefused("no alice.smith here"),
         "Tallyhawk: Bad login to Home: login refused: [AUTH] no *** here"},
        {"after the login", "u", secret, "",
         loggedIn({S::readLine(), S::send("-ERR no\r\n"), S::readLine(),
                   S::send("-ERR " + x90 + secret + "\r\n"), S::readLine(), S::send("+OK\r\n")}),
         "Tallyhawk: Bad answer from {server}: listing refused: " + x90 + "***"},
        {"over IMAP",
         "u",
         secret,
         "imap://",
         {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::readLine(),
          S::send("A1 NO [AUTHENTICATIONFAILED] " + x90 + "\t" + secret + "\r\n"), S::readLine(),
          S::send("A2 BAD\r\n"), S::readLine(), S::send("* BYE\r\nA3 OK\r\n")},
         "Tallyhawk: Bad login to Home: login refused: " + x90 + " ***"},
    };
    for (const Case& c : cases) {
        logs.clear();
        S server(c.script);
        m.aAccounts = {Account{"Home", c.scheme + server.hostPort(), c.login, c.password, true}};
        runPass(m);
        std::string line = c.line;
        if (const auto at = line.find("{server}"); at != std::string::npos) {
            line.replace(at, 8, c.scheme + server.hostPort());
        }
        EXPECT_EQ(tooltipOf(tray), line) << c.what;
        ASSERT_EQ(logs.size(), 1u) << c.what;
        for (const std::string& hidden : {c.password, c.login}) {
            if (hidden.size() >= 4) {
                EXPECT_FALSE(holdsPieceOf(tooltipOf(tray), hidden)) << c.what;
                EXPECT_FALSE(holdsPieceOf(logs[0], hidden)) << c.what << ": " << logs[0];
            }
        }
    }
    // A login that is the account's name is shown anyway: it stays in the server's words.
    S server(passRefused("no alice.smith here"));
    m.aAccounts = {Account{"alice.smith", server.hostPort(), "alice.smith", secret, true}};
    runPass(m);
    EXPECT_EQ(tooltipOf(tray),
              "Tallyhawk: Bad login to alice.smith: login refused: [AUTH] no alice.smith here");
}

// Mailbox in use, too soon, a passing fault: the visit fails for now, and the typed password
// is not asked for again.
TEST_F(WirePass, ALoginPutOffByTheServerIsNoWrongPassword) {
    struct Case {
        std::string answer;
        std::string line;  // after "Bad answer from {server}: "
    };
    for (const Case& c :
         {Case{"-ERR [IN-USE] Mailbox in use", "mailbox in use: Mailbox in use"},
          Case{"-ERR [SYS/TEMP] Try again later", "temporary server trouble: Try again later"}}) {
        ScriptedPrompt typed;
        typed.answers = {kPassword, "asked again"};
        m.prompt = &typed;
        m.check = {};
        setMailBox(1, "1");                   // the one message is not news: no blink to wait for
        const int port = freeLoopbackPort();  // the same server both times
        {
            S server(greeted({S::readLine(), S::send("+OK\r\n"), S::readLine(),
                              S::send(c.answer + "\r\n"), S::readLine(), S::send("+OK\r\n")}),
                     "127.0.0.1", port);
            passOn(server, "");
            EXPECT_EQ(server.received(), kLogin + "QUIT\r\n");
            EXPECT_EQ(tooltipOf(tray),
                      "Tallyhawk: Bad answer from " + server.hostPort() + ": " + c.line);
            EXPECT_EQ(iconOf(tray), "ICON_3");
        }
        // The server is known now: without PIPELINING one command after the other, as ever.
        S server(withUidl({"a"}, false), "127.0.0.1", port);
        passOn(server, "");
        EXPECT_EQ(server.received(), kUserPass + "UIDL\r\nQUIT\r\n");
        EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
        EXPECT_EQ(typed.calls.size(), 1u) << c.answer;
    }
}

// A server that announces LOGIN-DELAY is visited no more often than it asks; a pass that comes
// sooner says when the account will be checked, and sends nothing.
TEST_F(WirePass, AServerThatAsksForTimeBetweenLoginsIsVisitedNoMoreOften) {
    const int port = freeLoopbackPort();
    const std::string text = "127.0.0.1:" + std::to_string(port);
    m.aAccounts = {Account{"Home", text, "u", kPassword, true}};
    setMailBox(1, "1");
    const auto first = std::chrono::steady_clock::now();
    {
        S server({S::send("+OK\r\n"), S::readLine(),
                  S::send("+OK\r\nUSER\r\nLOGIN-DELAY 2\r\n.\r\n"), S::readLine(),
                  S::send("+OK\r\n"), S::readLine(),
                  S::send("-ERR [LOGIN-DELAY] Logins must be at least 2 seconds apart\r\n"),
                  S::readLine(), S::send("+OK\r\n")},
                 "127.0.0.1", port);
        runPass(m);
        EXPECT_EQ(server.received(), kLogin + "QUIT\r\n");
        EXPECT_EQ(tooltipOf(tray), "Tallyhawk: Bad answer from " + text +
                                       ": server asks to wait between logins: Logins must be "
                                       "at least 2 seconds apart");
    }
    {
        S server(withUidl({"a"}), "127.0.0.1", port);
        runPass(m);
        const std::string tooltip = tooltipOf(tray);
        const std::string start = "Tallyhawk: Home next checked after ";
        const std::string end = ": server asks to wait 2 s between logins";
        ASSERT_EQ(tooltip.size(), start.size() + 8 + end.size()) << tooltip;
        EXPECT_EQ(tooltip.substr(0, start.size()), start);
        EXPECT_EQ(tooltip.substr(start.size() + 8), end);
        EXPECT_NE(iconOf(tray), "ICON_3");  // nothing failed
        EXPECT_EQ(server.connections(), 0);
        EXPECT_EQ(logs.size(), 1u);  // the failure of the first pass alone
    }
    std::this_thread::sleep_until(first + std::chrono::milliseconds(2100));
    S server(withUidl({"a"}, false), "127.0.0.1", port);
    runPass(m);
    EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
    EXPECT_EQ(server.connections(), 1);
}

// A server that announces PIPELINING is asked once what it is; each later pass sends the visit
// in one write (the server here reads all four commands before it answers one), also after a
// restart, from the state file. The result is taken at the end of the listing: the second
// pass's server never answers QUIT, and the pass ends all the same, its visit's goodbye left to
// end on its own.
TEST_F(WirePass, APipeliningServerIsAskedOnceThenEachVisitFlies) {
    const int port = freeLoopbackPort();
    auto flight = [](bool asked, const std::string& listing, bool answersQuit) {
        std::vector<S::Step> script = {S::send("+OK ready\r\n")};
        if (asked) {
            script.push_back(S::readLine());
            script.push_back(S::send("+OK\r\nUSER\r\nUIDL\r\nPIPELINING\r\n.\r\n"));
        }
        for (int i = 0; i < 4; ++i) {
            script.push_back(S::readLine());
        }
        script.push_back(S::send("+OK\r\n+OK\r\n+OK\r\n" + listing + ".\r\n"));
        script.push_back(answersQuit ? S::send("+OK bye\r\n") : S::silent(10'000));
        return script;
    };
    SocketBounds bounds;  // a goodbye that waits long enough to be seen under way
    bounds.receiveMs = 5000;
    bounds.operationMs = 10'000;
    setSocketBoundsForTesting(bounds);
    setMailBox(1, "1");  // nothing new: no blink to wait for
    m.aAccounts = {Account{"Home", "127.0.0.1:" + std::to_string(port), "u", kPassword, true}};
    restoreRemembered(m);
    const std::string sent = kUserPass + "UIDL\r\nQUIT\r\n";
    {
        S server(flight(true, "1 a\r\n", true), "127.0.0.1", port);
        runPass(m);
        EXPECT_EQ(server.received(), kCapa + sent);
    }
    EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
    {
        S server(flight(false, "1 a\r\n", false), "127.0.0.1", port);
        runPass(m);
        EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
        EXPECT_FALSE(server.waitDone(0));  // the goodbye is still under way
        endGoodbyes();
        EXPECT_EQ(server.received(), sent);
    }
    MainModule restarted;
    restarted.CINIFILE = m.CINIFILE;
    restarted.tray = &tray;
    restarted.log = m.log;
    restarted.aAccounts = m.aAccounts;
    restoreRemembered(restarted);
    S server(flight(false, "1 a\r\n", true), "127.0.0.1", port);
    runPass(restarted);
    EXPECT_EQ(tooltipOf(tray), "Tallyhawk: No new mail");
    EXPECT_EQ(server.received(), sent);
}

// ---- Side by side: the report of a pass whose visits run at once is the one a pass visiting
// one account after the other makes of the same server answers.

struct Behaviour {
    const char* name;                  // the account's
    std::vector<S::Step> script;       // none: nothing listens
    std::string password = kPassword;  // empty: typed into the prompt
    std::string scheme = "";           // before the address: "imap://" for IMAP
};

// All one pass left: what the tray, the log, the wave player, the prompt and the file got (each
// server's address written as "{n}"), and what each server received.
struct PassRecord {
    std::vector<std::string> events, news, logs, played, mailBoxes, wire;
    std::vector<std::pair<int, std::string>> prompts;
    bool operator==(const PassRecord&) const = default;
};

void PrintTo(const PassRecord& r, std::ostream* os) {
    for (const auto* part : {&r.events, &r.news, &r.logs, &r.played, &r.mailBoxes, &r.wire}) {
        *os << "\n  [";
        for (const std::string& line : *part) {
            *os << ::testing::PrintToString(line) << " ";
        }
        *os << "]";
    }
    *os << "\n  " << r.prompts.size() << " prompts";
}

// One pass over the accounts with at most atOnce visits under way; connectionsSoon gets how
// many servers had a connection 300 ms into it.
PassRecord passWith(const std::vector<Behaviour>& table, std::size_t atOnce, const std::string& ini,
                    int& connectionsSoon) {
    std::vector<std::unique_ptr<S>> servers;
    std::vector<std::string> addresses;
    MainModule m;
    RecordingTray tray;
    RecordingWave wave;
    ScriptedPrompt prompt;
    prompt.answers = {kPassword};
    PassRecord r;
    m.CINIFILE = ini;
    m.tray = &tray;
    m.wave = &wave;
    m.prompt = &prompt;
    m.log = [&](const std::string& line) { r.logs.push_back(line); };
    m.cSoundFile = "ding.wav";
    m.visitsAtOnce = atOnce;
    for (const Behaviour& b : table) {
        servers.push_back(b.script.empty() ? nullptr : std::make_unique<S>(b.script));
        addresses.push_back(servers.back() ? servers.back()->hostPort()
                                           : loopbackHostPort(closedLoopbackPort()));
        m.aAccounts.push_back({b.name, b.scheme + addresses.back(), "u", b.password, true});
    }
    QTimer::singleShot(300, [&] {
        connectionsSoon = 0;
        for (const auto& server : servers) {
            connectionsSoon += server ? server->connections() : 0;
        }
    });
    runPass(m);

    r.events = tray.events;
    r.news = tray.news;
    r.played = wave.played;
    r.prompts = prompt.calls;
    for (std::size_t n = 1; n <= table.size(); ++n) {
        r.mailBoxes.push_back(
            GETINI(accountSection(static_cast<int>(n)), "MailBox", "(none)", ini));
        r.wire.push_back(servers[n - 1] ? servers[n - 1]->received() : "(nothing listens)");
    }
    // Longest first, so that no address is taken for the start of a longer one.
    std::vector<std::size_t> order(addresses.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return addresses[a].size() > addresses[b].size();
    });
    for (std::vector<std::string>* part : {&r.events, &r.news, &r.logs}) {
        for (std::string& line : *part) {
            for (std::size_t i : order) {
                for (std::size_t at; (at = line.find(addresses[i])) != std::string::npos;) {
                    line.replace(at, addresses[i].size(), "{" + std::to_string(i + 1) + "}");
                }
            }
        }
    }
    return r;
}

TEST_F(WirePass, SideBySideReportsWhatOneVisitAfterTheOtherReports) {
    SocketBounds bounds;
    bounds.receiveMs = 1000;
    bounds.operationMs = 3000;
    setSocketBoundsForTesting(bounds);
    const std::vector<Behaviour> table = {
        {"Slow",
         {S::silent(600), S::send("+OK ready\r\n"), S::readLine(), S::send("-ERR\r\n"),
          S::readLine(), S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
          S::send("+OK\r\n1 a\r\n2 b\r\n3 c\r\n.\r\n"), S::readLine(), S::send("+OK\r\n")}},
        {"Refused",
         greeted({S::readLine(), S::send("+OK\r\n"), S::readLine(),
                  S::send("-ERR wrong password\r\n"), S::readLine(), S::send("+OK\r\n")})},
        {"Silent", {S::silent(3000)}},
        {"NoUidl", withoutUidl(2)},
        {"Typed", withUidl({"x"}), ""},
        {"Closed", {S::send("+OK\r\n"), S::close()}},
        {"Nobody", {}},
        {"Busy", {S::send("-ERR too busy\r\n"), S::readLine(), S::send("+OK\r\n")}},
        {"CutOff", loggedIn({S::readLine(), S::send("+OK\r\n1 a\r\n2 b"), S::close()})},
        {"Empty", withUidl({})},
        {"Imap", imapStatus(5, 6, 1, logout(3), 4), kPassword, "imap://"},
        {"ImapRefused",
         {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::readLine(),
          S::send("A1 NO [AUTHENTICATIONFAILED] no\r\n"), S::readLine(), S::send("A2 BAD\r\n"),
          S::readLine(), S::send("* BYE\r\nA3 OK\r\n")},
         kPassword,
         "imap://"},
    };
    int soonOneByOne = -1;
    int soonSideBySide = -1;
    const PassRecord oneByOne = passWith(table, 1, dir.file("one-by-one.ini"), soonOneByOne);
    const PassRecord sideBySide =
        passWith(table, kMaxAccounts, dir.file("side.ini"), soonSideBySide);
    EXPECT_EQ(sideBySide, oneByOne);
    EXPECT_EQ(oneByOne.news, std::vector<std::string>{"10 new: Slow 3, NoUidl 2, Typed 1, Imap 4"});
    EXPECT_EQ(oneByOne.logs.size(), 7u);
    // While the first server is still silent, one pass has reached only it, the other all.
    EXPECT_EQ(soonOneByOne, 1);
    EXPECT_EQ(soonSideBySide, 11);
}

}  // namespace
}  // namespace tallyhawk::test
