// What the tray says in words: report lines, the tooltip they make, the progress line, the
// popup's text and each account's state in the menu. Runs in the Windows build too, where the
// notification area's short texts are the rule.
#include "check/tray_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tallyhawk::test {
namespace {

const std::string kRefused = "login refused: Authentication failed.";

VisitResult failed(ConnectFailure connect, bool loginRefused, const std::string& reason) {
    VisitResult r;
    r.outcome = VisitResult::Outcome::Failed;
    r.connectFailure = connect;
    r.loginRefused = loginRefused;
    r.reason = reason;
    return r;
}

// A failure at a later step than the connect.
VisitResult failedAt(VisitStep step, ConnectFailure connect, const std::string& reason) {
    VisitResult r = failed(connect, false, reason);
    r.step = step;
    return r;
}

// An account signed in with a provider whose tokens no longer do.
VisitResult signInNeeded() {
    VisitResult r = failed(ConnectFailure::None, true, "sign-in needed: token refused");
    r.step = VisitStep::Login;
    r.signInNeeded = true;
    return r;
}
// One whose refresh token the keyring did not give: nothing asked of the server.
VisitResult keyringLocked() {
    VisitResult r = failedAt(VisitStep::Login, ConnectFailure::None, "keyring locked");
    r.signInNeeded = true;
    return r;
}

VisitResult ended(VisitResult::Outcome outcome) {
    VisitResult r;
    r.outcome = outcome;
    return r;
}

TEST(TrayText, EachFailureLineNamesItsAccountOrInShortTextsAsOfOld) {
    const struct {
        VisitResult r;
        std::string name, server;
        std::string line, shortLine;
    } cases[] = {
        {failed(ConnectFailure::None, true, kRefused), "Broken", "localhost:110",
         "Broken: bad login (" + kRefused + ")", "Tallyhawk: Bad login to Broken: " + kRefused},
        {failed(ConnectFailure::Network, false, "connection refused"), "Dead", "localhost:57999",
         "Dead: bad connect to localhost:57999 (connection refused)",
         "Tallyhawk: Bad connect to localhost:57999: connection refused"},
        {failed(ConnectFailure::Certificate, false, "certificate has expired"), "Work",
         "imaps://mail.example.org",
         "Work: bad certificate from imaps://mail.example.org (certificate has expired)",
         "Tallyhawk: Bad certificate from imaps://mail.example.org: certificate has expired"},
        // The connection stood: the server's answer failed the visit.
        {failedAt(VisitStep::Listing, ConnectFailure::None, "listing cut off"), "Home",
         "localhost:110", "Home: bad answer from localhost:110 (listing cut off)",
         "Tallyhawk: Bad answer from localhost:110: listing cut off"},
        {failedAt(VisitStep::Login, ConnectFailure::None, "mailbox in use"), "Home",
         "localhost:110", "Home: bad answer from localhost:110 (mailbox in use)",
         "Tallyhawk: Bad answer from localhost:110: mailbox in use"},
        // A server that takes no login name in the clear: a connect that wants TLS.
        {failedAt(VisitStep::Login, ConnectFailure::TlsRequired, "server demands TLS first"),
         "Home", "localhost:110", "Home: bad connect to localhost:110 (server demands TLS first)",
         "Tallyhawk: Bad connect to localhost:110: server demands TLS first"},
        {ended(VisitResult::Outcome::NoPassword), "Home", "x", "Home: no password",
         "Tallyhawk: No password for Home"},
        {signInNeeded(), "Mail", "imaps://outlook.office365.com", "Mail: sign-in needed",
         "Tallyhawk: Sign-in needed for Mail"},
        {keyringLocked(), "Mail", "imaps://outlook.office365.com",
         "Mail: sign-in needed (keyring locked)", "Tallyhawk: Sign-in needed for Mail (keyring locked)"},
        {ended(VisitResult::Outcome::Cancelled), "Home", "x", "Home: check cancelled",
         "Tallyhawk: Check of Home cancelled"},
        // A server's words with a line break stay on the account's one line.
        {failed(ConnectFailure::Network, false, "go\r\naway"), "Odd", "odd:1",
         "Odd: bad connect to odd:1 (go  away)", "Tallyhawk: Bad connect to odd:1: go  away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ReportLine line = visitLine(c.name, c.server, c.r);
        EXPECT_EQ(line.failure(), c.r.outcome != VisitResult::Outcome::Cancelled);
        EXPECT_EQ(lineText(line, false), c.line);
        EXPECT_EQ(lineText(line, true), c.shortLine);
    }
    const ReportLine sample{ReportLine::Kind::NotSetUp, "AccountName", "", "", ""};
    EXPECT_FALSE(sample.failure());
    EXPECT_EQ(lineText(sample, false), "AccountName: not set up yet");
    EXPECT_EQ(lineText(sample, true), "Tallyhawk: AccountName not set up yet");
    const ReportLine paced{ReportLine::Kind::Paced, "Home", "localhost:110", "15:42:10", "900 s"};
    EXPECT_FALSE(paced.failure());
    EXPECT_EQ(lineText(paced, false),
              "Home: next checked after 15:42:10 (server asks to wait 900 s between logins)");
    EXPECT_EQ(lineText(paced, true),
              "Tallyhawk: Home next checked after 15:42:10: server asks to wait 900 s between "
              "logins");
    const ReportLine save{ReportLine::Kind::SaveFailed, "/home/u/tallyhawk.ini", "", "", ""};
    EXPECT_EQ(lineText(save, false), "Could not save to /home/u/tallyhawk.ini");
    EXPECT_EQ(lineText(save, true), "Tallyhawk: Could not save to /home/u/tallyhawk.ini");
}

TEST(TrayText, TooltipSaysTallyhawkOnceAtTheTopAndKeepsEveryLine) {
    const std::vector<std::string> lines = {"Broken: bad login (" + kRefused + ")",
                                            "Dead: bad connect to localhost:57999 (no answer)"};
    EXPECT_EQ(tooltipText("", lines, false),
              "Tallyhawk: Broken: bad login (" + kRefused +
                  ")\nDead: bad connect to localhost:57999 (no answer)");
    // The news on top stays as it is.
    EXPECT_EQ(tooltipText("Home: 2, Work: 3", lines, false),
              "Home: 2, Work: 3\nBroken: bad login (" + kRefused +
                  ")\nDead: bad connect to localhost:57999 (no answer)");
    EXPECT_EQ(tooltipText("Home: 2", {}, false), "Home: 2");
    EXPECT_EQ(tooltipText("", {checkingLine("Dead", 12)}, false),
              "Tallyhawk: Checking Dead" + std::string(kEllipsis) + " 12 s");
    // The short texts carry their own prefix, as of old.
    EXPECT_EQ(tooltipText("Home: 2", {"Tallyhawk: Login to Home"}, true),
              "Home: 2\nTallyhawk: Login to Home");
    EXPECT_EQ(tooltipText("", {"Tallyhawk: Bad login to Home: x"}, true),
              "Tallyhawk: Bad login to Home: x");

    // Sixteen failed accounts: one line each below the top, none lost.
    std::vector<std::string> sixteen;
    for (int i = 1; i <= 16; ++i) {
        VisitResult r = failed(ConnectFailure::Network, false, "connection refused");
        sixteen.push_back(lineText(visitLine("Account " + std::to_string(i), "mail:1", r), false));
    }
    const std::string tip = tooltipText("", sixteen, false);
    EXPECT_EQ(std::count(tip.begin(), tip.end(), '\n'), 15);
    for (int i = 1; i <= 16; ++i) {
        EXPECT_NE(tip.find("Account " + std::to_string(i) + ": bad connect to mail:1"),
                  std::string::npos)
            << i;
    }
    EXPECT_EQ(tip.rfind("Tallyhawk: "), 0u);
}

TEST(TrayText, ProgressLineNamesTheAccountAndTheWholeSeconds) {
    const std::string e = kEllipsis;
    EXPECT_EQ(checkingLine("Dead", 0), "Checking Dead" + e);
    EXPECT_EQ(checkingLine("Dead", 1), "Checking Dead" + e + " 1 s");
    EXPECT_EQ(checkingLine("Dead", 12), "Checking Dead" + e + " 12 s");
    EXPECT_EQ(loginLine("Home"), "Tallyhawk: Login to Home");
}

TEST(TrayText, ShortTextsOnlyForOnePassOfOneAccountWhereTheTrayCutsAt127) {
#ifdef _WIN32
    EXPECT_EQ(kTooltipRoom, TooltipRoom::Cut127);
    EXPECT_EQ(std::string(kEllipsis), "...");
#else
    EXPECT_EQ(kTooltipRoom, TooltipRoom::Whole);
#endif
    EXPECT_TRUE(shortTexts(TooltipRoom::Cut127, 1));
    EXPECT_FALSE(shortTexts(TooltipRoom::Cut127, 2));
    EXPECT_FALSE(shortTexts(TooltipRoom::Whole, 1));
}

TEST(TrayText, PopupGivesTheTotalFirstForSeveralAccounts) {
    EXPECT_EQ(popupText({{1, {"Home", 2}}}), "Home: 2");
    EXPECT_EQ(popupText({{1, {"Home", 2}}, {3, {"Work", 5}}}), "7 new: Home 2, Work 5");
    EXPECT_EQ(newsSummary({{1, {"Home", 2}}, {3, {"Work", 5}}}), "Home: 2, Work: 5");
}

TEST(TrayText, MenuStateInAFewWords) {
    VisitResult ok;
    const struct {
        VisitResult r;
        long long fresh;
        const char* state;
    } cases[] = {
        {ok, 3, "3 new"},
        {ok, 0, "no new mail"},
        {failed(ConnectFailure::None, true, kRefused), 0, "login refused"},
        {signInNeeded(), 0, "sign-in needed"},
        {failed(ConnectFailure::Network, false, "no answer in 30 s"), 0, "no answer"},
        {failed(ConnectFailure::Network, false, "connection refused"), 0, "no answer"},
        {failed(ConnectFailure::Certificate, false, "x"), 0, "certificate not trusted"},
        {failed(ConnectFailure::NoStartTls, false, "x"), 0, "TLS failed"},
        {failed(ConnectFailure::Address, false, "x"), 0, "bad server name"},
        {failed(ConnectFailure::None, false, "listing cut off"), 0, "bad answer"},
        {ended(VisitResult::Outcome::NoPassword), 0, "no password"},
        {ended(VisitResult::Outcome::Cancelled), 0, "cancelled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stateText(c.r, c.fresh), c.state);
    }
}

}  // namespace
}  // namespace tallyhawk::test
