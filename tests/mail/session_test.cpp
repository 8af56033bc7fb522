// The POP3 exchange byte for byte against a scripted server: what the client makes of each
// reply, and exactly which command lines it sends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_pop3_server.h"
#include "loopback.h"
#include "mail/pop3.h"
#include "net/socket_api.h"
#include "test_sockets.h"

namespace tallyhawk::test {
namespace {

using S = FakePop3Server;

class Pop3Session : public ::testing::Test {
  protected:
    void SetUp() override { SOCKETINIT(); }
};

// A whole visit: greeting, USER, PASS, LIST with the given reply, then QUIT, or a close
// right after the LIST reply.
std::vector<S::Step> visitScript(const std::string& listReply, bool closeAfterList = false) {
    std::vector<S::Step> script = {
        S::send("+OK ready\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
        S::send("+OK\r\n"),       S::readLine(), S::send(listReply)};
    if (closeAfterList) {
        script.push_back(S::close());
    } else {
        script.push_back(S::readLine());
        script.push_back(S::send("+OK bye\r\n"));
    }
    return script;
}

const std::string kVisitCommands = "USER u\r\nPASS p\r\nLIST\r\nQUIT\r\n";

struct ListCase {
    const char* name;
    std::string reply;
    std::vector<ListEntry> entries;
    bool closeAfter = false;  // and the listing is cut off: the visit fails, no QUIT goes out
};
// Test listings name a case by its name, not by its bytes.
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << c.name;
}

class ListReplies : public Pop3Session, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListReplies, GiveEntriesAndTheVisitSendsExactlyItsCommands) {
    S server(visitScript(GetParam().reply, GetParam().closeAfter));
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(server.hostPort()));
    EXPECT_EQ(pop->Login("u", "p"), LoginResult::Ok);
    EXPECT_EQ(pop->List(false), GetParam().entries);
    EXPECT_EQ(pop->failed(), GetParam().closeAfter);
    EXPECT_TRUE(pop->Close());
    EXPECT_EQ(server.received(),
              GetParam().closeAfter ? "USER u\r\nPASS p\r\nLIST\r\n" : kVisitCommands);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ListReplies,
    ::testing::Values(
        ListCase{"CrLf", "+OK 2 messages\r\n1 120\r\n2 340\r\n.\r\n", {{"1", 120}, {"2", 340}}},
        ListCase{"BareLf", "+OK 2 messages\n1 120\n2 340\n.\n", {{"1", 120}, {"2", 340}}},
        ListCase{"Empty", "+OK\r\n.\r\n", {}},
        ListCase{"DotBlankIsAnEntry", "+OK\r\n. \r\n.\r\n", {{".", 0}}},
        ListCase{"TwoDotsIsAnEntry", "+OK\r\n..\r\n.\r\n", {{"", 0}}},
        ListCase{"NoBlank", "+OK\r\n7\r\n.\r\n", {{"", 7}}},
        ListCase{"BlanksAndTrailingText",
                 "+OK\r\n  3   99 octets\r\n4 12x\r\n.\r\n",
                 {{"", 3}, {"4", 12}}},
        ListCase{"SizeNotANumber", "+OK\r\n5 big\r\n.\r\n", {{"5", 0}}},
        ListCase{"CrCrLf", "+OK\r\n1 120\r\r\n.\r\n", {{"1", 120}}},
        ListCase{"CutByClose", "+OK\r\n1 120\r\n2 3", {{"1", 120}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct LineCase {
    const char* name;
    std::string bytes;  // then the server closes
    std::vector<std::string> lines;
};
// Test listings name a case by its name, not by its bytes.
void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceiveLines : public Pop3Session, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReceiveLines, SplitAtLineEndsOnly) {
    S server({S::send(GetParam().bytes), S::close()});
    TSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
    for (const std::string& expected : GetParam().lines) {
        EXPECT_EQ(socket.ReceiveLine(), expected);
    }
    // After the close every read is empty.
    EXPECT_EQ(socket.ReceiveLine(), "");
    EXPECT_EQ(socket.ReceiveLine(), "");
    EXPECT_TRUE(socket.Close());
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ReceiveLines,
    ::testing::Values(LineCase{"CrLfAndBareLf", "a\r\nb\nc\r\n", {"a", "b", "c"}},
                      LineCase{"OnlyTheLastCrGoes", "a\r\r\nb\rc\r\n\r\n", {"a\r", "b\rc", ""}},
                      LineCase{
                          "ZeroBytesAreData", std::string("n\0l\r\n", 5), {std::string("n\0l", 3)}},
                      LineCase{"CutLineComesAsFarAsItCame", "one\r\ntw", {"one", "tw"}},
                      LineCase{"LongLineKeepsItsFirst64KiB",
                               std::string(100'000, 'x') + "\r\nnext\r\n",
                               {std::string(socket_limits::kMaxLineBytes, 'x'), "next"}},
                      LineCase{"LineOfExactly64KiB",
                               std::string(socket_limits::kMaxLineBytes, 'y') + "\r\nz\n",
                               {std::string(socket_limits::kMaxLineBytes, 'y'), "z"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pop3Session, BytesArrivingOneAtATimeMakeTheSameLines) {
    S server({S::drip("ab\r\ncd\ne", 1), S::close()});
    TSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
    EXPECT_EQ(socket.ReceiveLine(), "ab");
    EXPECT_EQ(socket.ReceiveLine(), "cd");
    EXPECT_EQ(socket.ReceiveLine(), "e");
}

struct ReplyCase {
    const char* name;
    std::vector<S::Step> script;
    bool connects;
    LoginResult login;
    ConnectFailure connectFailure;
    std::string reason;
    std::string sent;  // everything the client sent, Close included
};
// Test listings name a case by its name, not by its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class Replies : public Pop3Session, public ::testing::WithParamInterface<ReplyCase> {};

// After a failure nothing is sent but QUIT, and QUIT only while the session is in step.
TEST_P(Replies, DecideTheResultAndWhatIsSentAfter) {
    const ReplyCase& c = GetParam();
    S server(c.script);
    auto pop = TPOP3::New();
    EXPECT_EQ(pop->Connect(server.hostPort()), c.connects);
    EXPECT_EQ(pop->Login("u", "p"), c.login);
    if (c.login != LoginResult::Ok) {
        EXPECT_TRUE(pop->List(false).empty());
        EXPECT_EQ(pop->Uidl([](std::string_view) { ADD_FAILURE() << "an id after a failure"; }),
                  UidlOutcome::Failed);
    }
    EXPECT_EQ(pop->connectFailure(), c.connectFailure);
    // Wine's recv gives 0 after a reset: a close, as far as it can tell.
    if (!(runningUnderWine() && std::string(c.name) == "ResetAfterPass")) {
        EXPECT_EQ(pop->reason(), c.reason);
    }
    pop->Close();
    EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
    EXPECT_EQ(server.received(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Replies,
    ::testing::Values(
        ReplyCase{"Accepted",
                  {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
                   S::send("+OK logged in\r\n"), S::readLine(), S::send("+OK bye\r\n")},
                  true,
                  LoginResult::Ok,
                  ConnectFailure::None,
                  "",
                  "USER u\r\nPASS p\r\nQUIT\r\n"},
        ReplyCase{"WrongPassword",
                  {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
                   S::send("-ERR [AUTH] Authentication failed.\r\n"), S::readLine(),
                   S::send("+OK bye\r\n")},
                  true,
                  LoginResult::Refused,
                  ConnectFailure::None,
                  "login refused: [AUTH] Authentication failed.",
                  "USER u\r\nPASS p\r\nQUIT\r\n"},
        // A refusal without a code asks what the server is (CAPA): this one has no CAPA.
        ReplyCase{
            "UserRefusedSendsNoPassword",
            {S::send("+OK\r\n"), S::readLine(), S::send("-ERR no such user\r\n"), S::readLine(),
             S::send("-ERR unknown command\r\n"), S::readLine(), S::send("+OK bye\r\n")},
            true,
            LoginResult::Refused,
            ConnectFailure::None,
            "login refused: no such user",
            "USER u\r\nCAPA\r\nQUIT\r\n"},
        ReplyCase{"RefusalWithoutText",
                  {S::send("+OK\r\n"), S::readLine(), S::send("-ERR\r\n"), S::readLine(),
                   S::send("-ERR\r\n"), S::readLine(), S::send("+OK\r\n")},
                  true,
                  LoginResult::Refused,
                  ConnectFailure::None,
                  "login refused",
                  "USER u\r\nCAPA\r\nQUIT\r\n"},
        ReplyCase{"ControlsInTheServersTextBecomeBlanks",
                  {S::send("+OK\r\n"), S::readLine(), S::send("-ERR \x1b[31mno\tway\r\n"),
                   S::readLine(), S::send("-ERR\r\n"), S::readLine(), S::send("+OK\r\n")},
                  true,
                  LoginResult::Refused,
                  ConnectFailure::None,
                  "login refused: [31mno way",
                  "USER u\r\nCAPA\r\nQUIT\r\n"},
        // Response codes: only [AUTH], or no code from a server without AUTH-RESP-CODE, says the
        // credentials are wrong; the codes of a login put off keep the password in favour.
        ReplyCase{
            "MailboxInUseIsDeferred",
            {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
             S::send("-ERR [IN-USE] Mailbox in use\r\n"), S::readLine(), S::send("+OK bye\r\n")},
            true,
            LoginResult::Deferred,
            ConnectFailure::None,
            "mailbox in use: Mailbox in use",
            "USER u\r\nPASS p\r\nQUIT\r\n"},
        ReplyCase{"TooSoonIsDeferredAndAsksHowLongToWait",
                  {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
                   S::send("-ERR [login-delay] Logins must be at least 1 minute apart\r\n"),
                   S::readLine(), S::send("+OK\r\nUSER\r\nLOGIN-DELAY 60\r\n.\r\n"), S::readLine(),
                   S::send("+OK bye\r\n")},
                  true,
                  LoginResult::Deferred,
                  ConnectFailure::None,
                  "server asks to wait between logins: Logins must be at least 1 minute apart",
                  "USER u\r\nPASS p\r\nCAPA\r\nQUIT\r\n"},
        ReplyCase{
            "PassingServerTroubleIsDeferred",
            {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
             S::send("-ERR [SYS/TEMP/DISK] try later\r\n"), S::readLine(), S::send("+OK bye\r\n")},
            true,
            LoginResult::Deferred,
            ConnectFailure::None,
            "temporary server trouble: try later",
            "USER u\r\nPASS p\r\nQUIT\r\n"},
        ReplyCase{"AnotherCodeIsNoVerdictOnThePassword",
                  {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
                   S::send("-ERR [SYS/PERM] account disabled\r\n"), S::readLine(),
                   S::send("+OK bye\r\n")},
                  true,
                  LoginResult::Failed,
                  ConnectFailure::None,
                  "login failed: [SYS/PERM] account disabled",
                  "USER u\r\nPASS p\r\nQUIT\r\n"},
        ReplyCase{"NoCodeFromAServerWithAuthCodesIsNoVerdictOnThePassword",
                  {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
                   S::send("-ERR not now\r\n"), S::readLine(),
                   S::send("+OK\r\nUSER\r\nauth-resp-code\r\n.\r\n"), S::readLine(),
                   S::send("+OK bye\r\n")},
                  true,
                  LoginResult::Failed,
                  ConnectFailure::None,
                  "login failed: not now",
                  "USER u\r\nPASS p\r\nCAPA\r\nQUIT\r\n"},
        ReplyCase{
            "NoCodeFromAServerWithoutAuthCodesIsARefusal",
            {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
             S::send("-ERR bad password\r\n"), S::readLine(),
             S::send("+OK\r\nUSER\r\nRESP-CODES\r\n.\r\n"), S::readLine(), S::send("+OK bye\r\n")},
            true,
            LoginResult::Refused,
            ConnectFailure::None,
            "login refused: bad password",
            "USER u\r\nPASS p\r\nCAPA\r\nQUIT\r\n"},
        // A server that takes no login name in the clear: told so, and no password goes out.
        ReplyCase{"UserRefusedInTheClearByAServerThatWantsTls",
                  {S::send("+OK\r\n"), S::readLine(),
                   S::send("-ERR [AUTH] Plaintext authentication disallowed\r\n"), S::readLine(),
                   S::send("+OK\r\nUIDL\r\nSTLS\r\nSASL\r\n.\r\n"), S::readLine(),
                   S::send("+OK bye\r\n")},
                  true,
                  LoginResult::TlsRequired,
                  ConnectFailure::None,
                  "server demands TLS first: use pop3+starttls:// or pop3s://",
                  "USER u\r\nCAPA\r\nQUIT\r\n"},
        ReplyCase{"UserRefusedInTheClearByAServerThatOffersUser",
                  {S::send("+OK\r\n"), S::readLine(), S::send("-ERR [AUTH] unknown user\r\n"),
                   S::readLine(), S::send("+OK\r\nSTLS\r\nUSER\r\n.\r\n"), S::readLine(),
                   S::send("+OK bye\r\n")},
                  true,
                  LoginResult::Refused,
                  ConnectFailure::None,
                  "login refused: [AUTH] unknown user",
                  "USER u\r\nCAPA\r\nQUIT\r\n"},
        // The capabilities are asked for after a refusal only as far as the session is in step.
        ReplyCase{"ClosedInsteadOfTheCapabilities",
                  {S::send("+OK\r\n"), S::readLine(), S::send("-ERR go away\r\n"), S::readLine(),
                   S::close()},
                  true,
                  LoginResult::Refused,
                  ConnectFailure::None,
                  "login refused: go away",
                  "USER u\r\nCAPA\r\n"},
        ReplyCase{"NegativeGreetingSendsNoCredentials",
                  {S::send("-ERR too many connections\r\n"), S::readLine(), S::send("+OK\r\n")},
                  false,
                  LoginResult::Failed,
                  ConnectFailure::Protocol,
                  "server refused the connection: too many connections",
                  "QUIT\r\n"},
        ReplyCase{"NoGreetingAtAll",
                  {S::close()},
                  false,
                  LoginResult::Failed,
                  ConnectFailure::Network,
                  "connection closed",
                  ""},
        ReplyCase{"GreetingThatIsNotPop3",
                  {S::send("\x8f\x03garbage\r\n"), S::silent(2000)},
                  false,
                  LoginResult::Failed,
                  ConnectFailure::Protocol,
                  "not a POP3 answer",
                  ""},
        ReplyCase{"CloseAfterGreeting",
                  {S::send("+OK\r\n"), S::close()},
                  true,
                  LoginResult::Failed,
                  ConnectFailure::None,
                  "connection closed",
                  "USER u\r\n"},
        ReplyCase{"CloseAfterUser",
                  {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::close()},
                  true,
                  LoginResult::Failed,
                  ConnectFailure::None,
                  "connection closed",
                  "USER u\r\nPASS p\r\n"},
        ReplyCase{
            "ResetAfterPass",
            {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(), S::abort()},
            true,
            LoginResult::Failed,
            ConnectFailure::None,
            "connection broken",
            "USER u\r\nPASS p\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pop3Session, CredentialsThatWouldInjectCommandsAreNeverSent) {
    const std::vector<std::pair<std::string, std::string>> unsafe = {
        {"u\r\nDELE 1", "p"}, {"u", "p\nDELE 1"}, {"u", "p\rx"}, {std::string("u\0x", 3), "p"}};
    for (const auto& [user, password] : unsafe) {
        S server({S::send("+OK\r\n"), S::readLine(), S::send("+OK bye\r\n")});
        auto pop = TPOP3::New();
        ASSERT_TRUE(pop->Connect(server.hostPort()));
        EXPECT_EQ(pop->Login(user, password), LoginResult::Refused);
        EXPECT_TRUE(pop->Close());
        EXPECT_EQ(server.received(), "QUIT\r\n");
    }
}

TEST_F(Pop3Session, NegativeListStopsAtOnce) {
    // The server neither ends the listing nor closes: List must not wait for it.
    S server({S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
              S::send("+OK\r\n"), S::readLine(), S::send("-ERR not now\r\n1 120\r\n"),
              S::silent(30'000)});
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(server.hostPort()));
    ASSERT_EQ(pop->Login("u", "p"), LoginResult::Ok);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pop->List(false).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(pop->failed());
    EXPECT_EQ(pop->reason(), "listing refused: not now");
    pop->oSocket.Close();
}

struct UidlCase {
    const char* name;
    std::string reply;  // to UIDL
    UidlOutcome outcome;
    std::vector<std::string> ids;
    std::string reason;
    std::string sent;  // after PASS, Close included
};
// Test listings name a case by its name, not by its bytes.
void PrintTo(const UidlCase& c, std::ostream* os) {
    *os << c.name;
}

class UidlReplies : public Pop3Session, public ::testing::WithParamInterface<UidlCase> {};

TEST_P(UidlReplies, GiveIdsOrSayWhyNot) {
    const UidlCase& c = GetParam();
    // A reply cut off within a line ends with the server's close.
    const bool cut = c.reply.back() != '\n';
    S server({S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
              S::send("+OK\r\n"), S::readLine(), S::send(c.reply), cut ? S::close() : S::readLine(),
              S::send("+OK\r\n")});
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(server.hostPort()));
    ASSERT_EQ(pop->Login("u", "p"), LoginResult::Ok);
    std::vector<std::string> ids;
    EXPECT_EQ(pop->Uidl([&](std::string_view id) { ids.emplace_back(id); }), c.outcome);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(pop->reason(), c.reason);
    pop->Close();
    const std::string sent = server.received();
    EXPECT_EQ(sent.substr(std::string("USER u\r\nPASS p\r\n").size()), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, UidlReplies,
    ::testing::Values(UidlCase{"Listed",
                               "+OK\r\n1 whqtswO00WBw418f9t5JxYwZ\r\n2 QhdPYR:00WBw1Ph7x7\r\n.\r\n",
                               UidlOutcome::Listed,
                               {"whqtswO00WBw418f9t5JxYwZ", "QhdPYR:00WBw1Ph7x7"},
                               "",
                               "UIDL\r\nQUIT\r\n"},
                      UidlCase{"BareLfAndTrailingBlanks",
                               "+OK\n1 abc \n.\n",
                               UidlOutcome::Listed,
                               {"abc"},
                               "",
                               "UIDL\r\nQUIT\r\n"},
                      UidlCase{"NoUidlLeavesTheSessionUsable",
                               "-ERR unknown command\r\n",
                               UidlOutcome::Unsupported,
                               {},
                               "",
                               "UIDL\r\nQUIT\r\n"},
                      UidlCase{"LineWithoutAnId",
                               "+OK\r\n1 abc\r\n2\r\n.\r\n",
                               UidlOutcome::Failed,
                               {"abc"},
                               "listing not understood",
                               "UIDL\r\n"},
                      UidlCase{"CutOffMidway",
                               "+OK\r\n1 abc\r\n2 de",
                               UidlOutcome::Failed,
                               {"abc"},
                               "listing cut off",
                               "UIDL\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pop3Session, UnresolvableHostLeavesNoSocket) {
    auto pop = TPOP3::New();
    EXPECT_FALSE(pop->Connect("no-such-host.invalid"));
    EXPECT_EQ(pop->reason(), "host not found");
    EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
    EXPECT_FALSE(pop->Close());
}

TEST_F(Pop3Session, ClosedPortFailsAndCloseReleasesTheSocket) {
    auto pop = TPOP3::New();
    EXPECT_FALSE(pop->Connect(loopbackHostPort(closedLoopbackPort())));
    EXPECT_EQ(pop->connectFailure(), ConnectFailure::Network);
    EXPECT_EQ(pop->reason(), "connection refused");
    EXPECT_NE(pop->oSocket.m_hSocket, kNoSocket);
    EXPECT_TRUE(pop->Close());
    EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
    EXPECT_FALSE(pop->Close());
}

TEST_F(Pop3Session, SecondCloseSendsNothing) {
    S server({S::send("+OK\r\n"), S::readLine(), S::send("+OK bye\r\n")});
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(server.hostPort()));
    EXPECT_TRUE(pop->Close());
    EXPECT_FALSE(pop->Close());
    EXPECT_EQ(server.received(), "QUIT\r\n");
}

TEST_F(Pop3Session, WithoutSocketNothingIsSentAndNothingSucceeds) {
    auto pop = TPOP3::New();
    EXPECT_EQ(pop->Login("u", "p"), LoginResult::Failed);
    EXPECT_EQ(pop->reason(), "not connected");
    EXPECT_TRUE(pop->List(false).empty());
    EXPECT_FALSE(pop->Close());
}

TEST_F(Pop3Session, WithoutPortConnectsTo110) {
    // 127.0.0.N on the default port; another N when one is taken.
    for (int n = 93; n < 100; ++n) {
        try {
            S server({S::send("+OK\r\n"), S::readLine(), S::send("+OK bye\r\n")},
                     "127.0.0." + std::to_string(n), 110);
            auto pop = TPOP3::New();
            ASSERT_TRUE(pop->Connect("127.0.0." + std::to_string(n)));
            EXPECT_TRUE(pop->Close());
            EXPECT_EQ(server.received(), "QUIT\r\n");
            return;
        } catch (const std::runtime_error&) {
        }
    }
    GTEST_SKIP() << "port 110 not available on loopback";
}

TEST_F(Pop3Session, PortInHostTextIsUsedAndABadOneFails) {
    S server({S::send("+OK\r\n")}, true);
    auto pop = TPOP3::New();
    EXPECT_TRUE(pop->Connect(server.hostPort()));  // "[::1]:PORT"
    EXPECT_TRUE(pop->oSocket.Close());

    for (const char* bad : {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:1x", ":110",
                            "[::1", "[::1]x", ""}) {
        auto other = TPOP3::New();
        EXPECT_FALSE(other->Connect(bad)) << bad;
        EXPECT_EQ(other->oSocket.m_hSocket, kNoSocket) << bad;
    }
}

#if !TALLYHAWK_TLS
TEST_F(Pop3Session, WithoutTlsInTheBuildServersAskingForItAreNeverTried) {
    S server({S::send("+OK ready\r\n"), S::readLine(), S::send("+OK bye\r\n")});
    const std::string port = std::to_string(server.port());
    for (const std::string& text :
         {"pop3s://127.0.0.1:" + port, "POP3+STARTTLS://127.0.0.1:" + port,
          std::string("127.0.0.1:995")}) {
        auto pop = TPOP3::New();
        EXPECT_FALSE(pop->Connect(text)) << text;
        EXPECT_EQ(pop->connectFailure(), ConnectFailure::NoTls) << text;
        EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket) << text;
        EXPECT_FALSE(pop->Close()) << text;
    }
    EXPECT_STREQ(kNoTlsReason, "TLS not available in this build");
    // The one connection the server takes is this plain one: none of the above reached it.
    auto plain = TPOP3::New();
    ASSERT_TRUE(plain->Connect("pop3://127.0.0.1:" + port));
    EXPECT_TRUE(plain->Close());
    EXPECT_EQ(server.received(), "QUIT\r\n");
}
#endif

class FailedStartUp : public Pop3Session {
  protected:
    void TearDown() override { setSocketStartedForTesting(true); }
};

TEST_F(FailedStartUp, ConnectFailsWithoutTouchingTheNetwork) {
    S server({S::send("+OK\r\n")});
    setSocketStartedForTesting(false);
    auto pop = TPOP3::New();
    EXPECT_FALSE(pop->Connect(server.hostPort()));
    EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
    EXPECT_EQ(pop->Login("u", "p"), LoginResult::Failed);
    EXPECT_TRUE(pop->List(false).empty());
    EXPECT_FALSE(pop->Close());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace tallyhawk::test
