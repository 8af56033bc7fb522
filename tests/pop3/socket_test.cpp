// The socket layer on its own: time-outs, a peer that has gone.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_pop3_server.h"
#include "pop3/pop3.h"
#include "pop3/socket_api.h"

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

}  // namespace
}  // namespace tallyhawk::test
