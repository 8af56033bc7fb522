// The socket layer on its own: time-outs, a peer that has gone, how a read ended.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_pop3_server.h"
#include "net/socket_api.h"
#include "net/socket_connect.h"
#include "net/tsocket.h"

namespace tallyhawk::test {
namespace {

using S = FakePop3Server;
using Clock = std::chrono::steady_clock;

class SocketLayer : public ::testing::Test {
  protected:
    void SetUp() override { SOCKETINIT(); }
};

TEST_F(SocketLayer, InitIsIdempotent) {
    SOCKETINIT();
    SOCKETINIT();
    EXPECT_TRUE(socketStarted());
}

TEST_F(SocketLayer, NewSocketHoldsTheBoundsNotMinusOne) {
    TSocket socket;
    EXPECT_EQ(socket.m_hSocket, kNoSocket);
    EXPECT_EQ(socket.nSendTimeout, socket_limits::kSendMs);
    EXPECT_EQ(socket.nReceiveTimeout, socket_limits::kReceiveMs);
}

TEST_F(SocketLayer, SendToAPeerThatHasGoneFailsWithoutSigpipe) {
    // SIGPIPE keeps its default action here: raising it would end the test process.
    // The server resets only after a first line, so the connect itself always completes.
    S server({S::readLine(), S::abort()});
    SocketHandle h = kNoSocket;
    ASSERT_TRUE(SOCKETCONNECT(h, "127.0.0.1", server.port()));
    ASSERT_TRUE(SOCKETSEND(h, "HELLO\r\n", 1000));
    server.waitDone();
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i) {
        failed = !SOCKETSEND(h, std::string(1000, 'x'), 1000);
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(SOCKETCLOSE(h));
    EXPECT_EQ(h, kNoSocket);
}

TEST_F(SocketLayer, ReceiveFromASilentPeerEndsAtItsTimeOut) {
    S server({S::silent(10'000)});
    SocketHandle h = kNoSocket;
    ASSERT_TRUE(SOCKETCONNECT(h, "127.0.0.1", server.port()));
    std::string buffer(16, '\0');
    auto start = Clock::now();
    EXPECT_EQ(SOCKETRECEIVE(h, buffer, 300), -1);
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(3));
    SOCKETCLOSE(h);
}

TEST_F(SocketLayer, ReceiveReportsTheCloseAsZero) {
    S server({S::send("ab"), S::close()});
    SocketHandle h = kNoSocket;
    ASSERT_TRUE(SOCKETCONNECT(h, "localhost", server.port()));
    std::string buffer(16, '\0');
    std::string got;
    int n;
    while ((n = SOCKETRECEIVE(h, buffer, 5000)) > 0) {
        got.append(buffer, 0, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, "ab");
    SOCKETCLOSE(h);
}

TEST_F(SocketLayer, FunctionsRefuseAMissingSocket) {
    SocketHandle h = kNoSocket;
    std::string buffer(4, '\0');
    EXPECT_FALSE(SOCKETSEND(h, "x", 100));
    EXPECT_EQ(SOCKETRECEIVE(h, buffer, 100), 0);
    EXPECT_FALSE(SOCKETCLOSE(h));
    EXPECT_FALSE(SOCKETCONNECT(h, std::string("127.0.0.1\0evil", 14), 110));
    EXPECT_EQ(h, kNoSocket);
}

// How TSocket's reads end, one case a way.
TEST_F(SocketLayer, ReadsSayHowTheyEnded) {
    struct Read {
        enum How { Line, LineStop, Bytes } how;
        std::string text;
        ReadEnd end;
        std::size_t count = 0;  // Bytes only
    };
    struct Case {
        const char* name;
        std::vector<S::Step> script;
        std::vector<Read> reads;
    };
    const std::string cap(socket_limits::kMaxLineBytes, 'x');
    const std::vector<Case> cases = {
        {"line, then the close",
         {S::send("a\r\n"), S::close()},
         {{Read::Line, "a", ReadEnd::Complete}, {Read::Line, "", ReadEnd::Closed}}},
        {"line cut by the close",
         {S::send("par"), S::close()},
         {{Read::Line, "par", ReadEnd::Closed}}},
        {"silent peer", {S::silent(3000)}, {{Read::Line, "", ReadEnd::TimedOut}}},
        // (a reset may throw away what was not read yet, so nothing is sent before it)
        {"reset", {S::silent(100), S::abort()}, {{Read::Line, "", ReadEnd::Broken}}},
        {"long line skipped to the next",
         {S::send(cap + "yy\r\nnext\r\n"), S::close()},
         {{Read::Line, cap, ReadEnd::TooLong}, {Read::Line, "next", ReadEnd::Complete}}},
        {"endless line stopped at the cap",
         {S::repeat(std::string(4096, 'x'))},
         {{Read::LineStop, cap, ReadEnd::TooLong}}},
        {"bytes by count, across the line ends",
         {S::send("3\r\nab\ncd"), S::send("ef\r\nrest\r\n"), S::close()},
         {{Read::Line, "3", ReadEnd::Complete},
          {Read::Bytes, "ab\ncdef", ReadEnd::Complete, 7},
          {Read::Line, "", ReadEnd::Complete},
          {Read::Line, "rest", ReadEnd::Complete}}},
        {"bytes cut by the close",
         {S::send("abc"), S::close()},
         {{Read::Bytes, "abc", ReadEnd::Closed, 10}}},
    };
    SocketBounds bounds;
    bounds.receiveMs = 300;
    setSocketBoundsForTesting(bounds);
    for (const Case& c : cases) {
        if (runningUnderWine() && std::string(c.name) == "reset") {
            continue;  // Wine's recv gives 0 after a reset: a close, as far as it can tell
        }
        S server(c.script);
        TSocket socket;
        ASSERT_TRUE(socket.Connect("127.0.0.1", server.port())) << c.name;
        for (const Read& r : c.reads) {
            std::string text;
            if (r.how == Read::Bytes) {
                EXPECT_EQ(socket.ReceiveBytes(r.count, text), r.end == ReadEnd::Complete) << c.name;
            } else {
                text = socket.ReceiveLine(r.how == Read::Line ? LongLines::Skip : LongLines::Stop);
            }
            EXPECT_EQ(text, r.text) << c.name;
            EXPECT_EQ(socket.m_readEnd, r.end) << c.name;
        }
    }
    setSocketBoundsForTesting({});
}

TEST_F(SocketLayer, AReadPastTheOperationDeadlineIsTooSlow) {
    SocketBounds bounds;
    bounds.receiveMs = 2000;
    bounds.operationMs = 600;
    setSocketBoundsForTesting(bounds);
    S server({S::drip("abcdefgh", 200)});
    TSocket socket;
    ASSERT_TRUE(socket.Connect("127.0.0.1", server.port()));
    {
        OperationDeadline deadline(socket);
        const auto start = Clock::now();
        EXPECT_EQ(socket.ReceiveLine().substr(0, 1), "a");
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
    }
    EXPECT_EQ(socket.m_readEnd, ReadEnd::TooSlow);
    setSocketBoundsForTesting({});
}

}  // namespace
}  // namespace tallyhawk::test
