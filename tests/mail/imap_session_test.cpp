// The IMAP exchange byte for byte against a scripted server: what the client makes of each
// answer, what it sends, and how it fails.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_pop3_server.h"
#include "mail/imap.h"
#include "net/socket_api.h"

namespace tallyhawk::test {
namespace {

using S = FakePop3Server;  // it plays any line protocol

const std::string kGreeting = "* OK [CAPABILITY IMAP4rev1] ready\r\n";
const std::string kStatusCommand = "STATUS INBOX (MESSAGES UIDNEXT UIDVALIDITY UNSEEN)\r\n";
const std::string kInbox = "* STATUS INBOX (MESSAGES 3 UIDNEXT 7 UIDVALIDITY 42 UNSEEN 1)\r\n";

// The rest of a visit after the greeting: LOGIN as tag 1, STATUS answered by statusData,
// LOGOUT.
std::vector<S::Step> afterGreeting(const std::string& statusData = kInbox) {
    return {S::readLine(), S::send("A1 OK logged in\r\n"),
            S::readLine(), S::send(statusData + "A2 OK done\r\n"),
            S::readLine(), S::send("* BYE see you\r\nA3 OK bye\r\n")};
}

std::vector<S::Step> visit(const std::string& greeting, const std::string& statusData = kInbox) {
    std::vector<S::Step> script = {S::send(greeting)};
    for (const S::Step& step : afterGreeting(statusData)) {
        script.push_back(step);
    }
    return script;
}

const std::string kVisitWire = "A1 LOGIN \"u\" \"p\"\r\nA2 " + kStatusCommand + "A3 LOGOUT\r\n";

constexpr ImapStatus kCounted{true, 3, 7, 42, 1};
constexpr ImapStatus kNoCount{};

struct Visit {
    const char* name;
    std::vector<S::Step> script;
    std::string wire;  // everything the client sent, Close included
    ImapStatus status = kCounted;
    std::string reason = {};  // why the visit failed; "" when it did not
    LoginResult login = LoginResult::Ok;
    ConnectFailure failure = ConnectFailure::None;
    std::string scheme = "imap";
    std::string password = "p";
    std::string user = "u";
};
// Test listings name a case by its name, not by its bytes.
void PrintTo(const Visit& v, std::ostream* os) {
    *os << v.name;
}

class ImapBounds : public ::testing::Test {
  protected:
    void SetUp() override {
        SOCKETINIT();
        SocketBounds bounds;
        bounds.receiveMs = 2000;
        setSocketBoundsForTesting(bounds);
    }
    void TearDown() override { setSocketBoundsForTesting({}); }
};

class ImapSession : public ImapBounds, public ::testing::WithParamInterface<Visit> {};

TEST_P(ImapSession, VisitEndsAsTheServerSays) {
    const Visit& v = GetParam();
#if !TALLYHAWK_TLS
    if (v.scheme != "imap") {
        GTEST_SKIP() << "this build has no TLS";
    }
#endif
    S server(v.script);
    auto imap = TIMAP::New();
    const bool connected = imap->Connect(v.scheme + "://" + server.hostPort());
    EXPECT_EQ(connected, v.failure == ConnectFailure::None);
    EXPECT_EQ(imap->connectFailure(), v.failure);
    ImapStatus status;
    if (connected) {
        const LoginResult login = imap->Login(v.user, v.password);
        EXPECT_EQ(login, v.login);
        if (login == LoginResult::Ok) {
            status = imap->Status();
        }
    }
    EXPECT_EQ(status.ok, v.status.ok);
    if (v.status.ok) {
        EXPECT_EQ(status.messages, v.status.messages);
        EXPECT_EQ(status.uidNext, v.status.uidNext);
        EXPECT_EQ(status.uidValidity, v.status.uidValidity);
        EXPECT_EQ(status.unseen, v.status.unseen);
    }
    imap->Close();
    EXPECT_EQ(imap->reason(), v.reason);
    EXPECT_EQ(imap->oSocket.m_hSocket, kNoSocket);
    EXPECT_EQ(server.received(), v.wire);
}

const std::string kLoginLiteral = "A1 LOGIN \"u\" {6}\r\n";  // a password that needs a literal
const std::string kAwkward = "pa\"s\\s";                     // a quote and a backslash

INSTANTIATE_TEST_SUITE_P(
    Answers, ImapSession,
    ::testing::Values(
        Visit{"WholeVisit", visit(kGreeting), kVisitWire},
        Visit{"GreetingWithoutCapabilitiesAsksForThem",
              {S::send("* OK ready\r\n"), S::readLine(),
               S::send("* CAPABILITY IMAP4rev1 IDLE\r\nA1 OK\r\n"), S::readLine(),
               S::send("A2 OK\r\n"), S::readLine(), S::send(kInbox + "A3 OK\r\n"), S::readLine(),
               S::send("* BYE\r\nA4 OK\r\n")},
              "A1 CAPABILITY\r\nA2 LOGIN \"u\" \"p\"\r\nA3 " + kStatusCommand + "A4 LOGOUT\r\n"},
        Visit{"MailboxNameAsALiteral",
              visit(kGreeting,
                    "* STATUS {5}\r\nINBOX (MESSAGES 3 UIDNEXT 7 UIDVALIDITY 42 UNSEEN 1)\r\n"),
              kVisitWire},
        Visit{"QuotedInboxInAnyCaseAnyOrderAndMoreAttributes",
              visit(kGreeting,
                    "* STATUS \"inbox\" (UNSEEN 1 HIGHESTMODSEQ 99999999999 UIDVALIDITY 42 "
                    "MESSAGES 3 UIDNEXT 7)\r\n"),
              kVisitWire},
        // A literal whose bytes look like the tagged answer must be read by its count.
        Visit{"UntaggedDataWithLiteralsIsSkippedByCount",
              visit(kGreeting,
                    "* 1 FETCH (BODY[] {14}\r\nA2 OK forged\r\n)\r\n* OK {3}\r\n{9}\r\n" + kInbox),
              kVisitWire},
        Visit{"OtherMailboxesAreNotTheInbox",
              visit(kGreeting,
                    "* STATUS Archive (MESSAGES 9 UIDNEXT 10 UIDVALIDITY 5 UNSEEN 9)\r\n" + kInbox),
              kVisitWire},
        Visit{"NumbersUpToTheLargest",
              visit(kGreeting,
                    "* STATUS INBOX (MESSAGES 0 UIDNEXT 4294967295 UIDVALIDITY 1 UNSEEN 0)\r\n"),
              kVisitWire, ImapStatus{true, 0, 4294967295u, 1, 0}},
        Visit{"QuoteAndBackslashGoAsALiteralAfterTheContinuation",
              {S::send(kGreeting), S::readLine(), S::send("+ go ahead\r\n"), S::readLine(),
               S::send("A1 OK\r\n"), S::readLine(), S::send(kInbox + "A2 OK\r\n"), S::readLine(),
               S::send("A3 OK\r\n")},
              kLoginLiteral + kAwkward + "\r\nA2 " + kStatusCommand + "A3 LOGOUT\r\n",
              kCounted,
              "",
              LoginResult::Ok,
              ConnectFailure::None,
              "imap",
              kAwkward},
        Visit{"EightBitBytesGoAsALiteral",
              {S::send(kGreeting), S::readLine(), S::send("+\r\n"), S::readLine(),
               S::send("A1 OK\r\n"), S::readLine(), S::send(kInbox + "A2 OK\r\n"), S::readLine(),
               S::send("A3 OK\r\n")},
              "A1 LOGIN \"u\" {10}\r\np\xc3\xa4ssw\xc3\xb6rd\r\nA2 " + kStatusCommand +
                  "A3 LOGOUT\r\n",
              kCounted,
              "",
              LoginResult::Ok,
              ConnectFailure::None,
              "imap",
              "p\xc3\xa4ssw\xc3\xb6rd"},
        Visit{"BothTextsAsLiteralsWaitTwice",
              {S::send(kGreeting), S::readLine(), S::send("+ 1\r\n"), S::readLine(),
               S::send("+ 2\r\n"), S::readLine(), S::send("A1 OK\r\n"), S::readLine(),
               S::send(kInbox + "A2 OK\r\n"), S::readLine(), S::send("A3 OK\r\n")},
              "A1 LOGIN {3}\r\n\"u\" {6}\r\n" + kAwkward + "\r\nA2 " + kStatusCommand +
                  "A3 LOGOUT\r\n",
              kCounted,
              "",
              LoginResult::Ok,
              ConnectFailure::None,
              "imap",
              kAwkward,
              "\"u\""},
        Visit{"LiteralPlusSendsTheCommandAtOnce",
              visit("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready\r\n"),
              "A1 LOGIN \"u\" {6+}\r\n" + kAwkward + "\r\nA2 " + kStatusCommand + "A3 LOGOUT\r\n",
              kCounted, "", LoginResult::Ok, ConnectFailure::None, "imap", kAwkward},
        Visit{"LiteralMinusSendsShortLiteralsAtOnce",
              visit("* OK [CAPABILITY IMAP4rev1 LITERAL-] ready\r\n"),
              "A1 LOGIN \"u\" {6+}\r\n" + kAwkward + "\r\nA2 " + kStatusCommand + "A3 LOGOUT\r\n",
              kCounted, "", LoginResult::Ok, ConnectFailure::None, "imap", kAwkward},
        Visit{"ALiteralTurnedDownIsARefusedLogin",
              {S::send(kGreeting), S::readLine(), S::send("A1 NO too long\r\n"), S::readLine(),
               S::send("A2 OK\r\n")},
              kLoginLiteral + "A2 LOGOUT\r\n",
              kNoCount,
              "login refused: too long",
              LoginResult::Refused,
              ConnectFailure::None,
              "imap",
              kAwkward},
        Visit{"LoginNo",
              {S::send(kGreeting), S::readLine(),
               S::send("A1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"), S::readLine(),
               S::send("A2 OK\r\n")},
              "A1 LOGIN \"u\" \"p\"\r\nA2 LOGOUT\r\n",
              kNoCount,
              "login refused: Authentication failed.",
              LoginResult::Refused},
        Visit{"LoginBadWithOnlyACode",
              {S::send(kGreeting), S::readLine(), S::send("A1 BAD [PARSE]\r\n"), S::readLine(),
               S::send("A2 OK\r\n")},
              "A1 LOGIN \"u\" \"p\"\r\nA2 LOGOUT\r\n",
              kNoCount,
              "login refused: PARSE",
              LoginResult::Refused},
        Visit{"ServerWordsLoseTheirControlBytes",
              {S::send(kGreeting), S::readLine(), S::send("A1 NO bad\x1b[31m\tpass\r\n"),
               S::readLine(), S::send("A2 OK\r\n")},
              "A1 LOGIN \"u\" \"p\"\r\nA2 LOGOUT\r\n",
              kNoCount,
              "login refused: bad [31m pass",
              LoginResult::Refused},
        Visit{"StatusNo",
              {S::send(kGreeting), S::readLine(), S::send("A1 OK\r\n"), S::readLine(),
               S::send("A2 NO [NONEXISTENT] no such mailbox\r\n"), S::readLine(),
               S::send("A3 OK\r\n")},
              kVisitWire,
              kNoCount,
              "STATUS refused: no such mailbox"},
        Visit{"StatusBad",
              {S::send(kGreeting), S::readLine(), S::send("A1 OK\r\n"), S::readLine(),
               S::send("A2 BAD what\r\n"), S::readLine(), S::send("A3 OK\r\n")},
              kVisitWire,
              kNoCount,
              "STATUS refused: what"},
        Visit{"NoStatusAnswer", visit(kGreeting, ""), kVisitWire, kNoCount,
              "no STATUS answer for the INBOX"},
        Visit{"StatusWithoutUnseen",
              visit(kGreeting, "* STATUS INBOX (MESSAGES 3 UIDNEXT 7 UIDVALIDITY 42)\r\n"),
              "A1 LOGIN \"u\" \"p\"\r\nA2 " + kStatusCommand, kNoCount, "incomplete STATUS answer"},
        Visit{"StatusNumberTooLarge",
              visit(kGreeting,
                    "* STATUS INBOX (MESSAGES 4294967296 UIDNEXT 7 UIDVALIDITY 42 UNSEEN 1)\r\n"),
              "A1 LOGIN \"u\" \"p\"\r\nA2 " + kStatusCommand, kNoCount, "malformed STATUS answer"},
        Visit{"StatusNotANumber",
              visit(kGreeting,
                    "* STATUS INBOX (MESSAGES three UIDNEXT 7 UIDVALIDITY 42 UNSEEN 1)\r\n"),
              "A1 LOGIN \"u\" \"p\"\r\nA2 " + kStatusCommand, kNoCount, "malformed STATUS answer"},
        Visit{"ByeInsteadOfAnAnswer",
              {S::send(kGreeting), S::readLine(), S::send("A1 OK\r\n"), S::readLine(),
               S::send("* BYE shutting down\r\n"), S::close()},
              "A1 LOGIN \"u\" \"p\"\r\nA2 " + kStatusCommand,
              kNoCount,
              "server closed the connection: shutting down"},
        Visit{"AnswerToAnotherTag",
              {S::send(kGreeting), S::readLine(), S::send("A7 OK\r\n")},
              "A1 LOGIN \"u\" \"p\"\r\n",
              kNoCount,
              "answer to a command not sent",
              LoginResult::Failed},
        Visit{"ContinuationNobodyAskedFor",
              {S::send(kGreeting), S::readLine(), S::send("+ more?\r\n")},
              "A1 LOGIN \"u\" \"p\"\r\n",
              kNoCount,
              "unexpected continuation",
              LoginResult::Failed},
        Visit{"TaggedWordThatIsNoStatus",
              {S::send(kGreeting), S::readLine(), S::send("A1 MAYBE\r\n")},
              "A1 LOGIN \"u\" \"p\"\r\n",
              kNoCount,
              "not an IMAP answer",
              LoginResult::Failed},
        Visit{"ZeroByteInThePasswordIsNeverSent", visit(kGreeting), "A1 LOGOUT\r\n", kNoCount,
              "login name or password holds a zero byte", LoginResult::Refused,
              ConnectFailure::None, "imap", std::string("p\0q", 3)},
        Visit{"PreauthSkipsTheLogin",
              {S::send("* PREAUTH [CAPABILITY IMAP4rev1] welcome back\r\n"), S::readLine(),
               S::send(kInbox + "A1 OK\r\n"), S::readLine(), S::send("A2 OK\r\n")},
              "A1 " + kStatusCommand + "A2 LOGOUT\r\n"},
        Visit{"LoginDisabledOnAPlainConnection",
              visit("* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] ready\r\n"), "", kNoCount,
              "server demands TLS first", LoginResult::Ok, ConnectFailure::TlsRequired},
        Visit{"LoginDisabledFoundByAskingCapabilities",
              {S::send("* OK ready\r\n"), S::readLine(),
               S::send("* CAPABILITY IMAP4rev1 LOGINDISABLED\r\nA1 OK\r\n")},
              "A1 CAPABILITY\r\n",
              kNoCount,
              "server demands TLS first",
              LoginResult::Ok,
              ConnectFailure::TlsRequired},
        Visit{"CapabilityBad",
              {S::send("* OK ready\r\n"), S::readLine(), S::send("A1 BAD no\r\n")},
              "A1 CAPABILITY\r\n",
              kNoCount,
              "no capabilities: no",
              LoginResult::Ok,
              ConnectFailure::Protocol},
        Visit{"GreetingBye",
              {S::send("* BYE too busy\r\n"), S::close()},
              "",
              kNoCount,
              "server refused the connection: too busy",
              LoginResult::Ok,
              ConnectFailure::Network},
        Visit{"GreetingNo",
              {S::send("* NO not now\r\n")},
              "",
              kNoCount,
              "not an IMAP greeting",
              LoginResult::Ok,
              ConnectFailure::Protocol},
        Visit{"Pop3Greeting",
              {S::send("+OK POP3 ready\r\n")},
              "",
              kNoCount,
              "not an IMAP greeting",
              LoginResult::Ok,
              ConnectFailure::Protocol},
        Visit{"TaggedGreeting",
              {S::send("A1 OK hello\r\n")},
              "",
              kNoCount,
              "not an IMAP greeting",
              LoginResult::Ok,
              ConnectFailure::Protocol},
        Visit{"LogoutBadStillCloses",
              {S::send(kGreeting), S::readLine(), S::send("A1 OK\r\n"), S::readLine(),
               S::send(kInbox + "A2 OK\r\n"), S::readLine(), S::send("A3 BAD\r\n")},
              kVisitWire},
        // Under imap+starttls nothing but CAPABILITY and STARTTLS goes out in the clear.
        Visit{"StartTlsNotOffered", visit(kGreeting), "", kNoCount, "server offers no STARTTLS",
              LoginResult::Ok, ConnectFailure::NoStartTls, "imap+starttls"},
        Visit{"StartTlsLookedForInTheCapabilities",
              {S::send("* OK hi\r\n"), S::readLine(),
               S::send("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\nA1 OK\r\n")},
              "A1 CAPABILITY\r\n",
              kNoCount,
              "server offers no STARTTLS",
              LoginResult::Ok,
              ConnectFailure::NoStartTls,
              "imap+starttls"},
        Visit{"StartTlsRefused",
              {S::send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), S::readLine(),
               S::send("A1 NO not today\r\n")},
              "A1 STARTTLS\r\n",
              kNoCount,
              "STARTTLS refused: not today",
              LoginResult::Ok,
              ConnectFailure::NoStartTls,
              "imap+starttls"},
        Visit{"ClearBytesAfterStartTlsAreRefused",
              {S::send("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n"), S::readLine(),
               S::send("A1 OK begin\r\n* OK injected\r\n")},
              "A1 STARTTLS\r\n",
              kNoCount,
              "clear text before the TLS handshake",
              LoginResult::Ok,
              ConnectFailure::Tls,
              "imap+starttls"},
        Visit{"PreauthUnderStartTls",
              {S::send("* PREAUTH [CAPABILITY IMAP4rev1 STARTTLS] hi\r\n")},
              "",
              kNoCount,
              "server skips STARTTLS (PREAUTH)",
              LoginResult::Ok,
              ConnectFailure::NoStartTls,
              "imap+starttls"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Counting what arrived: EXAMINE INBOX and UID SEARCH after STATUS (UIDNEXT 7 under
// UIDVALIDITY 42).

const std::string kExamined =
    "* FLAGS (\\Seen)\r\n* 3 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 42] UIDs valid\r\n"
    "* OK [UIDNEXT 7] Predicted next UID\r\nA3 OK [READ-ONLY] Examine completed\r\n";
const std::string kExamine = "A3 EXAMINE INBOX\r\n";

struct Count {
    const char* name;
    std::vector<S::Step> steps;  // after STATUS
    std::string wire;            // what the client sent after STATUS
    TIMAP::UidCount outcome;
    std::uint32_t count = 0;
    std::string reason = {};
    std::uint32_t first = 4;  // counted from this UID up to before next
    std::uint32_t next = 7;   // STATUS's UIDNEXT
};
void PrintTo(const Count& c, std::ostream* os) {
    *os << c.name;
}

class ImapCount : public ImapBounds, public ::testing::WithParamInterface<Count> {};

TEST_P(ImapCount, CountsOnlyWhatWasAskedOrSaysWhyNot) {
    const Count& c = GetParam();
    std::vector<S::Step> script = {S::send(kGreeting), S::readLine(), S::send("A1 OK\r\n"),
                                   S::readLine(), S::send(kInbox + "A2 OK\r\n")};
    script.insert(script.end(), c.steps.begin(), c.steps.end());
    S server(script);
    auto imap = TIMAP::New();
    ASSERT_TRUE(imap->Connect("imap://" + server.hostPort()));
    ASSERT_EQ(imap->Login("u", "p"), LoginResult::Ok);
    ASSERT_TRUE(imap->Status().ok);
    std::uint32_t count = 99;
    EXPECT_EQ(imap->CountUids(42, c.first, c.next, count), c.outcome);
    EXPECT_EQ(count, c.count);
    imap->Close();
    EXPECT_EQ(imap->reason(), c.reason);
    const std::string before = "A1 LOGIN \"u\" \"p\"\r\nA2 " + kStatusCommand;
    EXPECT_EQ(server.received(), before + c.wire);
}

using C = TIMAP::UidCount;

INSTANTIATE_TEST_SUITE_P(
    Answers, ImapCount,
    ::testing::Values(
        Count{"UidsOfTheRange",
              {S::readLine(), S::send(kExamined), S::readLine(),
               S::send("* SEARCH 4 6\r\nA4 OK Search completed\r\n"), S::readLine(),
               S::send("A5 OK\r\n")},
              kExamine + "A4 UID SEARCH UID 4:6\r\nA5 LOGOUT\r\n",
              C::Counted,
              2},
        // A server may answer with more than it was asked; only the range counts, each UID once.
        Count{"OthersAndRepeatsCountNot",
              {S::readLine(), S::send(kExamined), S::readLine(),
               S::send("* SEARCH 3 6 9 6 \r\nA4 OK\r\n"), S::readLine(), S::send("A5 OK\r\n")},
              kExamine + "A4 UID SEARCH UID 4:6\r\nA5 LOGOUT\r\n",
              C::Counted,
              1},
        Count{"NothingLeftOfWhatArrived",
              {S::readLine(), S::send(kExamined), S::readLine(), S::send("* SEARCH\r\nA4 OK\r\n"),
               S::readLine(), S::send("A5 OK\r\n")},
              kExamine + "A4 UID SEARCH UID 4:6\r\nA5 LOGOUT\r\n",
              C::Counted,
              0},
        Count{"AnswerInPiecesAmongOtherNews",
              {S::readLine(), S::send(kExamined), S::readLine(),
               S::send("* SEARCH 4\r\n* 4 EXISTS\r\n* OK [ALERT] hello\r\n* search 5\r\nA4 OK\r\n"),
               S::readLine(), S::send("A5 OK\r\n")},
              kExamine + "A4 UID SEARCH UID 4:6\r\nA5 LOGOUT\r\n",
              C::Counted,
              2},
        Count{"ExamineNo",
              {S::readLine(), S::send("A3 NO [NONEXISTENT] no INBOX\r\n"), S::readLine(),
               S::send("A4 OK\r\n")},
              kExamine + "A4 LOGOUT\r\n",
              C::NotCounted},
        Count{"ExamineBad",
              {S::readLine(), S::send("A3 BAD unknown command\r\n"), S::readLine(),
               S::send("A4 OK\r\n")},
              kExamine + "A4 LOGOUT\r\n",
              C::NotCounted},
        Count{"ExamineUnderAnotherUidValidity",
              {S::readLine(), S::send("* OK [UIDVALIDITY 43] new\r\nA3 OK\r\n"), S::readLine(),
               S::send("A4 OK\r\n")},
              kExamine + "A4 LOGOUT\r\n",
              C::NotCounted},
        Count{"ExamineWithoutUidValidity",
              {S::readLine(), S::send("* 3 EXISTS\r\n* OK [UIDVALIDITY x] hm\r\nA3 OK\r\n"),
               S::readLine(), S::send("A4 OK\r\n")},
              kExamine + "A4 LOGOUT\r\n",
              C::NotCounted},
        Count{"SearchNo",
              {S::readLine(), S::send(kExamined), S::readLine(), S::send("A4 NO busy\r\n"),
               S::readLine(), S::send("A5 OK\r\n")},
              kExamine + "A4 UID SEARCH UID 4:6\r\nA5 LOGOUT\r\n",
              C::NotCounted},
        Count{"SearchBad",
              {S::readLine(), S::send(kExamined), S::readLine(), S::send("A4 BAD what\r\n"),
               S::readLine(), S::send("A5 OK\r\n")},
              kExamine + "A4 UID SEARCH UID 4:6\r\nA5 LOGOUT\r\n",
              C::NotCounted},
        Count{"SearchAnswerNotANumber",
              {S::readLine(), S::send(kExamined), S::readLine(), S::send("* SEARCH 4 five\r\n")},
              kExamine + "A4 UID SEARCH UID 4:6\r\n",
              C::Failed,
              0,
              "malformed SEARCH answer"},
        Count{"SearchAnswerZero",
              {S::readLine(), S::send(kExamined), S::readLine(), S::send("* SEARCH 0\r\n")},
              kExamine + "A4 UID SEARCH UID 4:6\r\n",
              C::Failed,
              0,
              "malformed SEARCH answer"},
        Count{
            "SearchAnswerPast32Bits",
            {S::readLine(), S::send(kExamined), S::readLine(), S::send("* SEARCH 4294967296\r\n")},
            kExamine + "A4 UID SEARCH UID 4:6\r\n",
            C::Failed,
            0,
            "malformed SEARCH answer"},
        Count{"SearchAnswerLongerThanTheRange",
              {S::readLine(), S::send(kExamined), S::readLine(),
               S::send("* SEARCH 4 5 6\r\n* SEARCH 4\r\n")},
              kExamine + "A4 UID SEARCH UID 4:6\r\n",
              C::Failed,
              0,
              "SEARCH answer too large"},
        Count{"ClosedDuringExamine",
              {S::readLine(), S::send("* 3 EXISTS\r\n"), S::close()},
              kExamine,
              C::Failed,
              0,
              "connection closed"},
        Count{"ClosedDuringSearch",
              {S::readLine(), S::send(kExamined), S::readLine(), S::send("* SEARCH 4"), S::close()},
              kExamine + "A4 UID SEARCH UID 4:6\r\n",
              C::Failed,
              0,
              "connection closed"},
        Count{"TheWidestRangeAsked",
              {S::readLine(), S::send(kExamined), S::readLine(),
               S::send("* SEARCH 6 5904 9999\r\nA4 OK\r\n"), S::readLine(), S::send("A5 OK\r\n")},
              kExamine + "A4 UID SEARCH UID " +
                  std::to_string(10'000 - imap_limits::kMaxSearchUids) + ":9999\r\nA5 LOGOUT\r\n",
              C::Counted,
              2,
              "",
              10'000 - imap_limits::kMaxSearchUids,
              10'000},
        Count{"ARangeTooWideIsNotAsked",
              {S::readLine(), S::send("A3 OK\r\n")},
              "A3 LOGOUT\r\n",
              C::NotCounted,
              0,
              "",
              9'999 - imap_limits::kMaxSearchUids,
              10'000},
        Count{"NothingToAskAbout",
              {S::readLine(), S::send("A3 OK\r\n")},
              "A3 LOGOUT\r\n",
              C::NotCounted,
              0,
              "",
              7}),
    [](const auto& info) { return std::string(info.param.name); });

#if !TALLYHAWK_TLS
TEST(ImapWithoutTls, ServersAskingForTlsAreNeverTried) {
    SOCKETINIT();
    S server(visit(kGreeting));
    const std::string port = std::to_string(server.port());
    for (const std::string& text :
         {"imaps://127.0.0.1:" + port, "IMAP+STARTTLS://127.0.0.1:" + port,
          std::string("imap://127.0.0.1:993")}) {
        auto imap = TIMAP::New();
        EXPECT_FALSE(imap->Connect(text)) << text;
        EXPECT_EQ(imap->connectFailure(), ConnectFailure::NoTls) << text;
        EXPECT_EQ(imap->reason(), kNoTlsReason) << text;
        EXPECT_EQ(imap->oSocket.m_hSocket, kNoSocket) << text;
    }
    // The one connection the server takes is this plain one: none of the above reached it.
    auto plain = TIMAP::New();
    ASSERT_TRUE(plain->Connect("imap://127.0.0.1:" + port));
    plain->Close();
}
#endif

}  // namespace
}  // namespace tallyhawk::test
