// A visit in one flight against a scripted server: byte for byte what goes out, and what the
// answers of a flight count for when the server turns its login down.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_pop3_server.h"
#include "mail/imap.h"
#include "mail/pop3.h"
#include "mail/visit.h"
#include "net/socket_api.h"

namespace tallyhawk::test {
namespace {

using S = FakePop3Server;

const std::string kPipelining = "+OK\r\nPIPELINING\r\nUSER\r\nUIDL\r\n.\r\n";
const std::string kFlight = "USER u\r\nPASS p4ssw0rd\r\nUIDL\r\nQUIT\r\n";

class Flight : public ::testing::Test {
  protected:
    void SetUp() override {
        SOCKETINIT();
        // A client that waited for an answer before its next command would meet a server that
        // waits for that command: half a second, not the program's tens of seconds, tells.
        SocketBounds bounds;
        bounds.receiveMs = 500;
        bounds.operationMs = 1500;
        setSocketBoundsForTesting(bounds);
    }
    void TearDown() override { setSocketBoundsForTesting({}); }

    // One visit as a pass makes it: connect, login, listing, close.
    VisitResult visit(const S& server, const Pop3Capabilities& known = {},
                      const std::string& scheme = "") {
        last = std::make_unique<MailboxVisit>();
        MailboxVisit& v = *last;
        v.remembered(known, {});
        if (v.connect(scheme + server.hostPort()) && v.login("u", "p4ssw0rd")) {
            v.list();
        }
        const VisitResult r = v.result();
        v.close();
        return r;
    }

    std::unique_ptr<MailboxVisit> last;
};

// The server's part: greeting, CAPA's answer when the visit asks, the flight read whole before a
// single answer goes out (a client that waits for USER's answer never gets one), then answers.
std::vector<S::Step> pipelined(const std::string& answers, const std::string& capa = kPipelining) {
    std::vector<S::Step> script = {S::send("+OK ready\r\n")};
    if (!capa.empty()) {
        script.push_back(S::readLine());
        script.push_back(S::send(capa));
    }
    for (int i = 0; i < 4; ++i) {
        script.push_back(S::readLine());
    }
    script.push_back(S::send(answers));
    return script;
}

struct FlightCase {
    const char* name;
    std::string answers;  // to USER, PASS, UIDL and QUIT, in one piece
    VisitResult::Outcome outcome;
    VisitStep step;
    std::size_t messages;
    std::string reason;
    bool refused = false;
    bool deferred = false;
};
void PrintTo(const FlightCase& c, std::ostream* os) {
    *os << c.name;
}

class Flights : public Flight, public ::testing::WithParamInterface<FlightCase> {};

// The first visit asks CAPA, then sends USER, PASS, UIDL and QUIT in one write; whatever the
// answers, nothing else goes out, and a refused login counts none of the listing after it.
TEST_P(Flights, SendTheVisitInOneWriteAndCountOnlyWhatTheLoginLets) {
    const FlightCase& c = GetParam();
    S server(pipelined(c.answers));
    const VisitResult r = visit(server);
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome != VisitResult::Outcome::Ok) {
        EXPECT_EQ(r.step, c.step);
    }
    EXPECT_EQ(r.listing.messages, c.messages);
    EXPECT_EQ(r.listing.ids.size(), c.messages);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.loginRefused, c.refused);
    EXPECT_EQ(r.loginDeferred, c.deferred);
    EXPECT_EQ(server.received(), "CAPA\r\n" + kFlight);
    EXPECT_EQ(last->pop3()->oSocket.m_hSocket, kNoSocket);
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, Flights,
    ::testing::Values(
        FlightCase{"Listed", "+OK\r\n+OK\r\n+OK\r\n1 a\r\n2 b\r\n.\r\n+OK bye\r\n",
                   VisitResult::Outcome::Ok, VisitStep::Listing, 2, ""},
        // A server that lists after refusing the password is not believed.
        FlightCase{"RefusedPassCountsNoListingAfterIt",
                   "+OK\r\n-ERR [AUTH] Authentication failed.\r\n+OK\r\n1 a\r\n.\r\n+OK\r\n",
                   VisitResult::Outcome::Failed, VisitStep::Login, 0,
                   "login refused: [AUTH] Authentication failed.", true},
        FlightCase{"RefusedUser", "-ERR no such user\r\n-ERR\r\n-ERR\r\n+OK\r\n",
                   VisitResult::Outcome::Failed, VisitStep::Login, 0,
                   "login refused: no such user", true},
        FlightCase{"PasswordEchoed", "+OK\r\n-ERR [AUTH] p4ssw0rd is wrong\r\n-ERR\r\n+OK\r\n",
                   VisitResult::Outcome::Failed, VisitStep::Login, 0,
                   "login refused: [AUTH] *** is wrong", true},
        FlightCase{"MailboxInUse", "+OK\r\n-ERR [IN-USE] locked\r\n-ERR\r\n+OK\r\n",
                   VisitResult::Outcome::Failed, VisitStep::Login, 0, "mailbox in use: locked",
                   false, true},
        FlightCase{"TooSoon", "+OK\r\n-ERR [LOGIN-DELAY] wait\r\n-ERR\r\n+OK\r\n",
                   VisitResult::Outcome::Failed, VisitStep::Login, 0,
                   "server asks to wait between logins: wait", false, true},
        FlightCase{"ListingBreaksOff", "+OK\r\n+OK\r\n+OK\r\n1 a\r\n", VisitResult::Outcome::Failed,
                   VisitStep::Listing, 0, "listing cut off"},
        // Its QUIT has gone out: no LIST can follow, and the next visit flies LIST.
        FlightCase{"UidlRefusedAfterAll", "+OK\r\n+OK\r\n-ERR no UIDL here\r\n+OK\r\n",
                   VisitResult::Outcome::Failed, VisitStep::Listing, 0,
                   "listing refused: no UIDL here"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flight, ClosedMidFlightSendsNothingMore) {
    S server({S::send("+OK\r\n"), S::readLine(), S::send(kPipelining), S::readLine(),
              S::send("+OK\r\n"), S::close()});
    const VisitResult r = visit(server);
    EXPECT_EQ(r.outcome, VisitResult::Outcome::Failed);
    EXPECT_EQ(r.step, VisitStep::Login);
    EXPECT_EQ(r.reason, "connection closed");
    EXPECT_EQ(server.received(), "CAPA\r\n" + kFlight);
}

// What the server said at the last visit spares the CAPA: the flight goes right after the
// greeting. Without UIDL among the capabilities the flight lists with LIST; a UIDL refused after
// all leaves it out of what the next visit is given.
TEST_F(Flight, KnownCapabilitiesSpareTheQuestionAndChooseTheListing) {
    {
        S server(pipelined("+OK\r\n+OK\r\n+OK\r\n1 120\r\n.\r\n+OK\r\n", ""));
        const VisitResult r = visit(server, {true, {"PIPELINING", "USER"}});
        EXPECT_EQ(r.outcome, VisitResult::Outcome::Ok);
        EXPECT_EQ(r.listing.messages, 1u);
        EXPECT_FALSE(r.listing.haveIds);
        EXPECT_EQ(server.received(), "USER u\r\nPASS p4ssw0rd\r\nLIST\r\nQUIT\r\n");
    }
    S server(pipelined("+OK\r\n+OK\r\n-ERR no\r\n+OK\r\n", ""));
    const VisitResult r = visit(server, {true, {"PIPELINING", "USER", "UIDL", "TOP"}});
    EXPECT_EQ(r.reason, "listing refused: no");
    EXPECT_EQ(r.capabilities, (Pop3Capabilities{true, {"PIPELINING", "USER", "TOP"}}));
}

struct SequenceCase {
    const char* name;
    std::string capa;  // the answer to CAPA
};
void PrintTo(const SequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class OneAfterTheOther : public Flight, public ::testing::WithParamInterface<SequenceCase> {};

// Without PIPELINING and USER both, one command after the other, as the server expects.
TEST_P(OneAfterTheOther, WhereTheServerDoesNotPipeline) {
    S server({S::send("+OK\r\n"), S::readLine(), S::send(GetParam().capa), S::readLine(),
              S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
              S::send("+OK\r\n1 a\r\n.\r\n"), S::readLine(), S::send("+OK\r\n")});
    const VisitResult r = visit(server);
    EXPECT_EQ(r.outcome, VisitResult::Outcome::Ok);
    EXPECT_EQ(r.listing.messages, 1u);
    EXPECT_EQ(server.received(), "CAPA\r\n" + kFlight);
    // Known from now on: the next visit asks no more.
    EXPECT_TRUE(r.capabilities.known);
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, OneAfterTheOther,
    ::testing::Values(SequenceCase{"NoCapa", "-ERR unknown command\r\n"},
                      SequenceCase{"NoPipelining", "+OK\r\nUSER\r\nUIDL\r\n.\r\n"},
                      SequenceCase{"PipeliningWithoutUser", "+OK\r\nPIPELINING\r\nUIDL\r\n.\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Flight, AServerKnownNotToPipelineGetsTodaysSequenceExactly) {
    S server({S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
              S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n.\r\n"), S::readLine(),
              S::send("+OK\r\n")});
    EXPECT_EQ(visit(server, {true, {}}).outcome, VisitResult::Outcome::Ok);
    EXPECT_EQ(server.received(), kFlight);
}

// Over STLS the capabilities are asked in the clear for STLS alone, and nothing goes with STLS:
// a server that answers STLS with more than its "+OK" is left at once.
TEST_F(Flight, NothingGoesAcrossTheUpgrade) {
#if !TALLYHAWK_TLS
    GTEST_SKIP() << "this build has no TLS";
#endif
    S server({S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\nSTLS\r\nPIPELINING\r\nUSER\r\n.\r\n"),
              S::readLine(), S::send("+OK begin TLS\r\n+OK\r\n"), S::silent(1000)});
    const VisitResult r = visit(server, {true, {"PIPELINING", "USER"}}, "pop3+starttls://");
    EXPECT_EQ(r.outcome, VisitResult::Outcome::Failed);
    EXPECT_EQ(r.step, VisitStep::Connect);
    EXPECT_EQ(server.received(), "CAPA\r\nSTLS\r\n");
}

// IMAP: LOGIN, STATUS and LOGOUT in one write; a refused LOGIN counts none of what its STATUS
// was answered with.
TEST_F(Flight, ImapLoginStatusAndLogoutGoTogether) {
    const std::string login = "A1 LOGIN \"u\" \"p4ssw0rd\"\r\n";
    const std::string status = "A2 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n";
    const std::string statusData = "* STATUS INBOX (MESSAGES 4 UIDNEXT 9 UIDVALIDITY 3 UNSEEN 1)\r\n";
    struct Case {
        const char* what;
        std::string answers;
        VisitResult::Outcome outcome;
        std::size_t messages;
        std::string reason;
    };
    for (const Case& c : {
             Case{"accepted", "A1 OK\r\n" + statusData + "A2 OK\r\n* BYE\r\nA3 OK\r\n",
                  VisitResult::Outcome::Ok, 4, ""},
             Case{"refused", "A1 NO [AUTHENTICATIONFAILED] no\r\n" + statusData +
                                 "A2 OK\r\n* BYE\r\nA3 OK\r\n",
                  VisitResult::Outcome::Failed, 0, "login refused: no"},
         }) {
        S server({S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::readLine(), S::readLine(),
                  S::readLine(), S::send(c.answers)});
        const VisitResult r = visit(server, {}, "imap://");
        EXPECT_EQ(r.outcome, c.outcome) << c.what;
        EXPECT_EQ(r.listing.messages, c.messages) << c.what;
        EXPECT_EQ(r.reason, c.reason) << c.what;
        EXPECT_EQ(server.received(), login + status + "A3 LOGOUT\r\n") << c.what;
    }
}

// With the INBOX's UIDs known (UIDNEXT 7 under UIDVALIDITY 3), what counts new mail goes with
// LOGIN too: EXAMINE, UID SEARCH and LOGOUT, read whole by the server before it answers any. Only
// an accepted LOGIN and an EXAMINE under the same UIDVALIDITY as STATUS's let the search count,
// and only below STATUS's UIDNEXT.
TEST_F(Flight, ImapWithUidsKnownTheCountGoesWithLogin) {
    const std::string sent =
        "A1 LOGIN \"u\" \"p4ssw0rd\"\r\n"
        "A2 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n"
        "A3 EXAMINE INBOX\r\nA4 UID SEARCH UID 7:" +
        std::to_string(7 + imap_limits::kMaxSearchUids - 1) + "\r\nA5 LOGOUT\r\n";
    auto status = [](int messages, int uidNext, int uidValidity) {
        return "A1 OK\r\n* STATUS INBOX (MESSAGES " + std::to_string(messages) + " UIDNEXT " +
               std::to_string(uidNext) + " UIDVALIDITY " + std::to_string(uidValidity) +
               " UNSEEN 1)\r\nA2 OK\r\n";
    };
    auto examined = [](int uidValidity) {
        return "* 6 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(uidValidity) +
               "] ok\r\nA3 OK [READ-ONLY] done\r\n";
    };
    const std::string bye = "* BYE\r\nA5 OK\r\n";
    const std::string refused = "A1 NO [AUTHENTICATIONFAILED] no\r\n";
    using O = VisitResult::Outcome;
    struct Case {
        const char* what;
        std::string answers;
        bool cut;  // the server closes once they are sent
        O outcome;
        std::size_t messages;
        bool counted;
        std::size_t countedNew;
        std::string reason;
        VisitStep step = VisitStep::Listing;
    };
    for (const Case& c : {
             Case{"two arrived", status(6, 9, 3) + examined(3) + "* SEARCH 7 8\r\nA4 OK\r\n" + bye,
                  false, O::Ok, 6, true, 2, ""},
             Case{"nothing arrived", status(4, 7, 3) + examined(3) + "* SEARCH\r\nA4 OK\r\n" + bye,
                  false, O::Ok, 4, false, 0, ""},
             Case{"deleted elsewhere, the new one too",
                  status(2, 9, 3) + examined(3) + "* SEARCH 8\r\nA4 OK\r\n" + bye, false, O::Ok, 2,
                  true, 1, ""},
             Case{"one more arrived after STATUS: left for the next visit",
                  status(6, 9, 3) + examined(3) + "* SEARCH 7 8 9\r\nA4 OK\r\n" + bye, false, O::Ok,
                  6, true, 2, ""},
             Case{"another UIDVALIDITY",
                  status(2, 3, 4) + examined(4) + "* SEARCH\r\nA4 OK\r\n" + bye, false, O::Ok, 2,
                  false, 0, ""},
             Case{"another UIDVALIDITY after STATUS",
                  status(6, 9, 3) + examined(4) + "* SEARCH 7 8\r\nA4 OK\r\n" + bye, false, O::Ok,
                  6, false, 0, ""},
             Case{"refused LOGIN, the rest refused",
                  refused + "A2 BAD not logged in\r\nA3 BAD not logged in\r\nA4 BAD no\r\n" + bye,
                  false, O::Failed, 0, false, 0, "login refused: no", VisitStep::Login},
             Case{"refused LOGIN, the rest answered as if it had not been",
                  refused + status(6, 9, 3).substr(7) + examined(3) + "* SEARCH 7 8\r\nA4 OK\r\n" +
                      bye,
                  false, O::Failed, 0, false, 0, "login refused: no", VisitStep::Login},
             Case{"cut before STATUS's answer", "A1 OK\r\n", true, O::Failed, 0, false, 0,
                  "connection closed"},
             Case{"cut in EXAMINE's answer", status(6, 9, 3) + "* 6 EXISTS\r\n", true, O::Failed, 0,
                  false, 0, "connection closed"},
             Case{"cut in the search's answer", status(6, 9, 3) + examined(3) + "* SEARCH 7", true,
                  O::Failed, 0, false, 0, "connection closed"},
             Case{"answers out of turn", status(6, 9, 3) + "* SEARCH 7 8\r\nA4 OK\r\n", false,
                  O::Failed, 0, false, 0, "answer to a command not sent"},
         }) {
        std::vector<S::Step> script = {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n")};
        for (int i = 0; i < 5; ++i) {
            script.push_back(S::readLine());
        }
        script.push_back(S::send(c.answers));
        if (c.cut) {
            script.push_back(S::close());
        }
        S server(script);
        const UidMark since{3, 7};
        MailboxVisit v;
        v.remembered({}, since);
        if (v.connect("imap://" + server.hostPort()) && v.login("u", "p4ssw0rd")) {
            v.list(since);
        }
        const VisitResult r = v.result();
        v.close();
        EXPECT_EQ(r.outcome, c.outcome) << c.what;
        EXPECT_EQ(r.reason, c.reason) << c.what;
        if (c.outcome != O::Ok) {
            EXPECT_EQ(r.step, c.step) << c.what;
        }
        EXPECT_EQ(r.loginRefused, c.step == VisitStep::Login) << c.what;
        EXPECT_EQ(r.listing.messages, c.messages) << c.what;
        EXPECT_EQ(r.listing.countedSince.known(), c.counted) << c.what;
        EXPECT_EQ(r.listing.countedNew, c.countedNew) << c.what;
        EXPECT_EQ(server.received(), sent) << c.what;
    }
}

// After PREAUTH no login carries the visit: it goes in one write when the listing is asked for.
TEST_F(Flight, ImapAfterPreauthTheVisitGoesInOneWrite) {
    S server({S::send("* PREAUTH [CAPABILITY IMAP4rev1] hi\r\n"), S::readLine(), S::readLine(),
              S::readLine(), S::readLine(),
              S::send("* STATUS INBOX (MESSAGES 6 UIDNEXT 9 UIDVALIDITY 3 UNSEEN 1)\r\nA1 OK\r\n"
                      "* OK [UIDVALIDITY 3] ok\r\nA2 OK\r\n* SEARCH 7 8\r\nA3 OK\r\n"
                      "* BYE\r\nA4 OK\r\n")});
    const UidMark since{3, 7};
    MailboxVisit v;
    v.remembered({}, since);
    ASSERT_TRUE(v.connect("imap://" + server.hostPort()));
    ASSERT_TRUE(v.login("u", "p4ssw0rd"));
    EXPECT_TRUE(v.list(since)) << v.result().reason;
    const VisitResult r = v.result();
    v.close();
    EXPECT_EQ(r.listing.messages, 6u);
    EXPECT_EQ(r.listing.countedNew, 2u);
    EXPECT_EQ(server.received(),
              "A1 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n"
              "A2 EXAMINE INBOX\r\nA3 UID SEARCH UID 7:" +
                  std::to_string(7 + imap_limits::kMaxSearchUids - 1) + "\r\nA4 LOGOUT\r\n");
}

// A LOGIN whose password needs a synchronizing literal waits for the server's "+"; the rest of
// the flight goes with the literal's last piece, with the INBOX's UIDs known or not.
TEST_F(Flight, ImapLiteralWaitsForItsContinuation) {
    const std::string status = "A2 STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n";
    const std::string statusData =
        "* STATUS INBOX (MESSAGES 2 UIDNEXT 3 UIDVALIDITY 1 UNSEEN 0)\r\n";
    for (const UidMark& since : {UidMark{}, UidMark{1, 3}}) {
        std::vector<S::Step> script = {S::send("* OK [CAPABILITY IMAP4rev1] hi\r\n"), S::readLine(),
                                       S::send("+ go\r\n")};
        for (int i = 0; i < (since.known() ? 5 : 3); ++i) {
            script.push_back(S::readLine());
        }
        script.push_back(S::send(
            "A1 OK\r\n" + statusData + "A2 OK\r\n" +
            (since.known()
                 ? "* OK [UIDVALIDITY 1] ok\r\nA3 OK\r\n* SEARCH\r\nA4 OK\r\n* BYE\r\nA5 OK\r\n"
                 : "* BYE\r\nA3 OK\r\n")));
        S server(script);
        MailboxVisit v;
        v.remembered({}, since);
        ASSERT_TRUE(v.connect("imap://" + server.hostPort()));
        ASSERT_TRUE(v.login("u", "p\"w"));
        EXPECT_TRUE(v.list(since));
        EXPECT_EQ(v.result().listing.messages, 2u);
        v.close();
        EXPECT_EQ(server.received(),
                  "A1 LOGIN \"u\" {3}\r\np\"w\r\n" + status +
                      (since.known() ? "A3 EXAMINE INBOX\r\nA4 UID SEARCH UID 3:" +
                                           std::to_string(3 + imap_limits::kMaxSearchUids - 1) +
                                           "\r\nA5 LOGOUT\r\n"
                                     : "A3 LOGOUT\r\n"));
    }
}

}  // namespace
}  // namespace tallyhawk::test
