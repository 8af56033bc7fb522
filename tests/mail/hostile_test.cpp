// Servers that try to hold the client: each visit must end within its bound, with bounded
// memory. The bounds are lowered for this process through the test-only hook so that the
// cases take seconds; the program itself always runs with the constants of socket_limits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_sockets.h"  // before measure.h, whose windows.h would bring the old Winsock

#include "black_hole.h"
#include "fake_pop3_server.h"
#include "mail/pop3.h"
#include "measure.h"
#include "net/socket_api.h"
#include "net/socket_connect.h"

namespace tallyhawk::test {
namespace {

using S = FakePop3Server;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSlack{1000};  // scheduling noise on a loaded machine

class Pop3Hostile : public ::testing::Test {
  protected:
    void SetUp() override { SOCKETINIT(); }
    void TearDown() override { setSocketBoundsForTesting(SocketBounds{}); }

    void useBounds(int connectMs, int ioMs, int operationMs,
                   int visitMs = socket_limits::kVisitMs) {
        bounds_ = {connectMs, ioMs, ioMs, operationMs};
        bounds_.visitMs = visitMs;
        setSocketBoundsForTesting(bounds_);
    }
    milliseconds operation() const { return milliseconds(bounds_.operationMs); }

    // One whole visit; every operation must end within the operation bound. Keeps the
    // failure's reason.
    void boundedVisit(const std::string& host) {
        auto pop = TPOP3::New();
        EXPECT_LE(timed([&] { pop->Connect(host); }), operation() + kSlack);
        EXPECT_LE(timed([&] { pop->Login("u", "p"); }), operation() + kSlack);
        EXPECT_LE(timed([&] { entries_ = pop->List(false); }), operation() + kSlack);
        EXPECT_LE(timed([&] { pop->Close(); }), operation() + kSlack);
        EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket);
        reason_ = pop->reason();
    }

    SocketBounds bounds_;
    std::vector<ListEntry> entries_;
    std::string reason_;
};

TEST_F(Pop3Hostile, ServerDrippingAByteEveryTwoSecondsIsCutOffByTheOperationBound) {
    // Each byte comes within the receive bound, so only the operation bound can end it.
    useBounds(2000, 2300, 2600);
    S server({S::drip(std::string(1000, 'x'), 2000)});
    auto pop = TPOP3::New();
    milliseconds took = timed([&] { EXPECT_FALSE(pop->Connect(server.hostPort())); });
    EXPECT_GE(took, operation() - milliseconds(100));
    EXPECT_LE(took, operation() + kSlack);
    EXPECT_EQ(pop->reason(), "no complete answer in 2600 ms");
    // Out of step with the server: Close sends nothing and does not wait.
    EXPECT_LE(timed([&] { EXPECT_TRUE(pop->Close()); }), milliseconds(100) + kSlack);
    EXPECT_EQ(server.received(), "");
}

TEST_F(Pop3Hostile, SilentServerVisitEndsWithinItsBounds) {
    useBounds(1000, 500, 1000);
    S server({S::silent(60'000)});
    boundedVisit(server.hostPort());
    EXPECT_TRUE(entries_.empty());
    EXPECT_EQ(reason_, "no answer in 500 ms");
    EXPECT_EQ(server.received(), "");
}

TEST_F(Pop3Hostile, TenMegabyteLineFailsTheVisitWithBoundedMemory) {
    useBounds(2000, 2000, 10'000);
    const std::string chunk(64 * 1024, 'x');
    S server({S::send("+OK "), S::repeat(chunk, 160), S::send("\r\n"), S::readLine(),
              S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
              S::send("+OK\r\n1 120\r\n2 340\r\n.\r\n"), S::readLine(), S::send("+OK\r\n")});
    const long before = peakRssKb();
    boundedVisit(server.hostPort());
    EXPECT_TRUE(entries_.empty());
    EXPECT_EQ(reason_, "answer line too long");
    EXPECT_LT(peakRssKb() - before, 4 * 1024 * kMemorySlack);
    EXPECT_EQ(server.received(), "");
}

TEST_F(Pop3Hostile, NeverEndingListStopsAtTheBoundWithCappedEntries) {
    useBounds(2000, 2000, 2000);
    S server({S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
              S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"), S::repeat("1 120\r\n")});
    boundedVisit(server.hostPort());
    EXPECT_FALSE(entries_.empty());
    EXPECT_LE(entries_.size(), pop3_limits::kMaxListEntries);
    EXPECT_EQ(reason_, "listing cut off");
}

TEST_F(Pop3Hostile, ServerThatNeverCompletesTheConnectIsCutOffByTheConnectBound) {
    useBounds(800, 2000, 5000);
    BlackHole hole;
    auto pop = TPOP3::New();
    milliseconds took = timed([&] { EXPECT_FALSE(pop->Connect(hole.hostPort())); });
    EXPECT_GE(took, milliseconds(700));
    EXPECT_LE(took, milliseconds(800) + kSlack);
    EXPECT_EQ(pop->oSocket.m_connectEnd, ConnectOutcome::TimedOut);
    EXPECT_EQ(pop->reason(), "no answer in 800 ms");
    // The socket handed back never carries anything out.
    EXPECT_TRUE(pop->Close());
}

TEST_F(Pop3Hostile, ServerClosingAtEachStepInTurnNeverHoldsTheClient) {
    // Replies would wait for these bounds; a close must end every read at once instead.
    useBounds(5000, 5000, 5000);
    const std::vector<S::Step> visit = {S::send("+OK ready\r\n"),
                                        S::readLine(),
                                        S::send("+OK\r\n"),
                                        S::readLine(),
                                        S::send("+OK\r\n"),
                                        S::readLine(),
                                        S::send("+OK 2\r\n1 120\r\n"),
                                        S::send("2 340\r\n.\r\n"),
                                        S::readLine(),
                                        S::send("+OK bye\r\n")};
    for (bool hard : {false, true}) {
        for (std::size_t cut = 0; cut <= visit.size(); ++cut) {
            std::vector<S::Step> script(visit.begin(), visit.begin() + cut);
            script.push_back(hard ? S::abort() : S::close());
            S server(script);
            auto pop = TPOP3::New();
            milliseconds took = timed([&] {
                const bool connected = pop->Connect(server.hostPort());
                // Connected once the greeting came. A reset may overtake the greeting, and
                // even the connect's completion; then the visit fails at its connect.
                if (cut > 0 && !hard) {
                    ASSERT_TRUE(connected) << "cut " << cut;
                }
                pop->Login("u", "p");
                entries_ = pop->List(false);
                EXPECT_TRUE(pop->Close());
            });
            EXPECT_LT(took, milliseconds(2000)) << "cut " << cut << (hard ? " hard" : "");
            EXPECT_LE(entries_.size(), 2u);
            // A session cut before its listing ended has failed. A reset may discard what the
            // client has not read yet; a close may not.
            if (cut < 8) {
                EXPECT_TRUE(pop->failed()) << "cut " << cut;
            } else if (!hard) {
                EXPECT_FALSE(pop->failed()) << "cut " << cut;
                EXPECT_EQ(entries_.size(), 2u) << "cut " << cut;
            }
        }
    }
}

// Servers that keep each wait and each operation within its own bound (or nearly): only the
// visit's bound ends them, and the whole visit ends with it, QUIT included.
TEST_F(Pop3Hostile, AWholeVisitEndsWithinTheVisitBound) {
    useBounds(5000, 2000, 60'000, 1500);
    const milliseconds visit(bounds_.visitMs);
    struct Case {
        const char* what;
        std::vector<S::Step> script;
        std::string scheme;
    };
    std::vector<Case> cases = {
        // USER and PASS take a third of the visit each; the listing would take more than it all.
        {"every reply dripped a byte at a time",
         {S::send("+OK ready\r\n"), S::readLine(), S::drip("+OK\r\n", 100), S::readLine(),
          S::drip("+OK\r\n", 100), S::readLine(), S::drip("+OK 2\r\n1 120\r\n2 340\r\n.\r\n", 100)},
         ""},
    };
#if TALLYHAWK_TLS
    // A TLS record header announcing 64 bytes, and the bytes one by one.
    const std::string record = std::string("\x16\x03\x03\x00\x40", 5) + std::string(64, 'x');
    cases.push_back(
        {"a TLS handshake dripped a byte at a time", {S::drip(record, 50)}, "pop3s://"});
#endif
    for (const Case& c : cases) {
        S server(c.script);
        auto pop = TPOP3::New();
        const milliseconds took = timed([&] {
            pop->Connect(c.scheme + server.hostPort());
            pop->Login("u", "p");
            pop->List(false);
            pop->Close();
        });
        EXPECT_GE(took, visit - milliseconds(100)) << c.what;
        EXPECT_LE(took, visit + kSlack) << c.what;
        EXPECT_EQ(pop->oSocket.m_hSocket, kNoSocket) << c.what;
        EXPECT_LE(pop->oSocket.m_visitLeftMs, 0) << c.what;
        if (c.scheme.empty()) {
            EXPECT_EQ(pop->oSocket.m_readEnd, ReadEnd::VisitOver) << c.what;
        }
        EXPECT_EQ(server.received().find("QUIT"), std::string::npos) << c.what;
    }
}

// A reply line that will not end is given up at the line cap, long before any bound.
TEST_F(Pop3Hostile, AGreetingThatFloodsWithoutALineEndEndsTheVisitAtTheCap) {
    useBounds(5000, 2000, 60'000, 1500);
    S server({S::repeat(std::string(4096, 'x'))});
    auto pop = TPOP3::New();
    const milliseconds took = timed([&] {
        EXPECT_FALSE(pop->Connect(server.hostPort()));
        pop->Close();
    });
    EXPECT_LT(took, milliseconds(500));
    EXPECT_EQ(pop->oSocket.m_readEnd, ReadEnd::TooLong);
    EXPECT_EQ(pop->reason(), "answer line too long");
    EXPECT_EQ(server.received(), "");
}

// The visit's time is what its waits for the server take: a pause between the calls (the user
// typing a password) spends none of it.
TEST_F(Pop3Hostile, APauseBetweenTheCallsOfAVisitSpendsNoneOfItsTime) {
    useBounds(2000, 2000, 2000, 600);
    S server({S::send("+OK ready\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
              S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n1 120\r\n.\r\n"), S::readLine(),
              S::send("+OK bye\r\n")});
    auto pop = TPOP3::New();
    ASSERT_TRUE(pop->Connect(server.hostPort()));
    std::this_thread::sleep_for(milliseconds(900));
    EXPECT_EQ(pop->Login("u", "p"), LoginResult::Ok);
    EXPECT_EQ(pop->List(false), (std::vector<ListEntry>{{"1", 120}}));
    EXPECT_TRUE(pop->Close());
    EXPECT_EQ(server.received(), "USER u\r\nPASS p\r\nLIST\r\nQUIT\r\n");
}

}  // namespace
}  // namespace tallyhawk::test
