// The POP3 exchange byte for byte against a scripted server: what the client makes of each
// reply, and exactly which command lines it sends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_pop3_server.h"
#include "loopback.h"
#include "pop3/pop3.h"
#include "pop3/socket_api.h"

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
    bool closeAfter = false;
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
    EXPECT_TRUE(pop->Login("u", "p"));
    EXPECT_EQ(pop->List(false), GetParam().entries);
    EXPECT_TRUE(pop->Close());
    EXPECT_EQ(server.received(), kVisitCommands);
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
        ListCase{"CutByClose", "+OK\r\n1 120\r\n2 3", {{"1", 120}, {"2", 3}}, true}),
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

struct LoginCase {
    const char* name;
    std::vector<S::Step> script;
    bool login;
    std::string sent;  // everything the client sent, Close included
};
// Test listings name a case by its name, not by its bytes.
void PrintTo(const LoginCase& c, std::ostream* os) {
    *os << c.name;
}

class LoginReplies : public Pop3Session, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginReplies, DecideTheResult) {
    S server(GetParam().script);
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(server.hostPort()));
    EXPECT_EQ(pop->Login("u", "p"), GetParam().login);
    EXPECT_TRUE(pop->Close());
    EXPECT_EQ(server.received(), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, LoginReplies,
    ::testing::Values(
        LoginCase{"Accepted",
                  {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
                   S::send("+OK logged in\r\n"), S::readLine(), S::send("+OK bye\r\n")},
                  true,
                  "USER u\r\nPASS p\r\nQUIT\r\n"},
        LoginCase{
            "WrongPassword",
            {S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
             S::send("-ERR authentication failed\r\n"), S::readLine(), S::send("+OK bye\r\n")},
            false,
            "USER u\r\nPASS p\r\nQUIT\r\n"},
        LoginCase{"UserRefusedSendsNoPassword",
                  {S::send("+OK\r\n"), S::readLine(), S::send("-ERR no such user\r\n"),
                   S::readLine(), S::send("+OK bye\r\n")},
                  false,
                  "USER u\r\nQUIT\r\n"},
        LoginCase{"CloseAfterGreeting",
                  {S::send("+OK\r\n"), S::close()},
                  true,
                  "USER u\r\nPASS p\r\nQUIT\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pop3Session, CredentialsThatWouldInjectCommandsAreNeverSent) {
    const std::vector<std::pair<std::string, std::string>> unsafe = {
        {"u\r\nDELE 1", "p"}, {"u", "p\nDELE 1"}, {"u", "p\rx"}, {std::string("u\0x", 3), "p"}};
    for (const auto& [user, password] : unsafe) {
        S server({S::send("+OK\r\n"), S::readLine(), S::send("+OK bye\r\n")});
        auto pop = TPOP3::New();
        ASSERT_TRUE(pop->Connect(server.hostPort()));
        EXPECT_FALSE(pop->Login(user, password));
        EXPECT_TRUE(pop->Close());
        EXPECT_EQ(server.received(), "QUIT\r\n");
    }
}

TEST_F(Pop3Session, CloseAfterGreetingGivesEmptyListAndCloses) {
    S server({S::send("+OK\r\n"), S::close()});
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(server.hostPort()));
    EXPECT_TRUE(pop->Login("u", "p"));
    EXPECT_TRUE(pop->List(false).empty());
    EXPECT_TRUE(pop->Close());
    EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
}

TEST_F(Pop3Session, NegativeListStopsAtOnce) {
    // The server neither ends the listing nor closes: List must not wait for it.
    S server({S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
              S::send("+OK\r\n"), S::readLine(), S::send("-ERR not now\r\n1 120\r\n"),
              S::silent(30'000)});
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(server.hostPort()));
    ASSERT_TRUE(pop->Login("u", "p"));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(pop->List(false).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    pop->oSocket.Close();
}

TEST_F(Pop3Session, UnresolvableHostLeavesNoSocket) {
    auto pop = TPOP3::New();
    EXPECT_FALSE(pop->Connect("no-such-host.invalid"));
    EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
    EXPECT_FALSE(pop->Close());
}

TEST_F(Pop3Session, ClosedPortFailsAndCloseReleasesTheSocket) {
    auto pop = TPOP3::New();
    EXPECT_FALSE(pop->Connect(loopbackHostPort(freeLoopbackPort())));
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

TEST_F(Pop3Session, WithoutSocketNothingIsSent) {
    auto pop = TPOP3::New();
    EXPECT_TRUE(pop->Login("u", "p"));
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
    EXPECT_TRUE(pop->Login("u", "p"));
    EXPECT_TRUE(pop->List(false).empty());
    EXPECT_FALSE(pop->Close());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace tallyhawk::test
