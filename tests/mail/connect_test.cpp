// Connecting: the name look-up and its bound, the addresses of a name tried side by side, and
// what a connect that failed says about why. The addresses a name resolves to come from a
// test resolver, so that each case can pick which of them answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "black_hole.h"
#include "fake_pop3_server.h"
#include "loopback.h"
#include "mail/pop3.h"
#include "net/name_lookup.h"
#include "net/socket_api.h"
#include "net/socket_connect.h"
#include "net/tsocket.h"

namespace tallyhawk::test {
namespace {

using S = FakePop3Server;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Addresses = std::vector<std::pair<std::string, int>>;

constexpr milliseconds kSlack{700};  // scheduling noise on a loaded machine

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class Connect : public ::testing::Test {
  protected:
    void SetUp() override { SOCKETINIT(); }
    void TearDown() override {
        setNameResolverForTesting({});
        setSocketBoundsForTesting({});
    }

    // Every name resolves to these addresses, in this order.
    static void resolveTo(Addresses addresses) {
        setNameResolverForTesting([addresses](const std::string&, int) { return addresses; });
    }
};

// The attempt delay and the per-address bound are set far apart, so that the time a connect
// takes tells which attempts ran side by side.
TEST_F(Connect, TriesTheAddressesOfANameSideBySide) {
    SocketBounds bounds;
    bounds.attemptDelayMs = 800;
    bounds.connectPerAddressMs = 2500;
    setSocketBoundsForTesting(bounds);
    const milliseconds delay(bounds.attemptDelayMs);
    const milliseconds perAddress(bounds.connectPerAddressMs);

    BlackHole hole4;
    BlackHole hole6(true);
    const int closed = closedLoopbackPort();
    struct Case {
        const char* what;
        std::vector<std::string> addresses;  // "hole4", "hole6", "closed", "good"
        ConnectOutcome outcome;
        milliseconds atLeast;
        milliseconds below;
    };
    const std::vector<Case> cases = {
        {"the good address first", {"good", "hole4"}, ConnectOutcome::Connected, {}, delay},
        {"a silent first address is overtaken after the delay",
         {"hole4", "good"},
         ConnectOutcome::Connected,
         delay - milliseconds(50),
         delay + kSlack},
        {"a refused first address lets the next start at once",
         {"closed", "good"},
         ConnectOutcome::Connected,
         {},
         delay},
        // The families alternate: the IPv4 address is tried second, not third.
        {"families alternate",
         {"hole6", "hole6", "hole6", "good"},
         ConnectOutcome::Connected,
         delay - milliseconds(50),
         delay + kSlack},
        // One after another these would take three times the per-address bound.
        {"all silent: the last one's bound after its start",
         {"hole4", "hole4", "hole4"},
         ConnectOutcome::TimedOut,
         2 * delay + perAddress - milliseconds(50),
         2 * delay + perAddress + kSlack},
        {"all refused", {"closed", "closed"}, ConnectOutcome::Refused, {}, delay},
    };
    for (const Case& c : cases) {
        S server({S::send("+OK ready\r\n"), S::close()});
        Addresses addresses;
        for (const std::string& a : c.addresses) {
            if (a == "hole4") {
                addresses.emplace_back(hole4.address(), hole4.port());
            } else if (a == "hole6") {
                addresses.emplace_back(hole6.address(), hole6.port());
            } else if (a == "closed") {
                addresses.emplace_back("127.0.0.1", closed);
            } else {
                addresses.emplace_back("127.0.0.1", server.port());
            }
        }
        resolveTo(addresses);
        TSocket socket;
        const auto start = Clock::now();
        const bool connected = socket.Connect("mail.example.test", 110);
        const milliseconds took = since(start);
        EXPECT_EQ(socket.m_connectEnd, c.outcome) << c.what;
        EXPECT_EQ(connected, c.outcome == ConnectOutcome::Connected) << c.what;
        EXPECT_GE(took, c.atLeast) << c.what;
        EXPECT_LT(took, c.below) << c.what;
        if (connected) {
            EXPECT_EQ(socket.ReceiveLine(), "+OK ready") << c.what;
        } else {
            // The socket handed back never tried to connect: it carries nothing out.
            EXPECT_NE(socket.m_hSocket, kNoSocket) << c.what;
            EXPECT_FALSE(socket.SendString("QUIT\r\n")) << c.what;
        }
    }
}

TEST_F(Connect, TheDeadlineEndsAllAttempts) {
    SocketBounds bounds;
    bounds.attemptDelayMs = 200;
    bounds.connectPerAddressMs = 10'000;
    setSocketBoundsForTesting(bounds);
    BlackHole hole;
    resolveTo({{hole.address(), hole.port()}, {hole.address(), hole.port()}});
    SocketHandle h = kNoSocket;
    const auto start = Clock::now();
    EXPECT_EQ(connectSocket(h, "mail.example.test", 110, monotonicMs() + 700),
              ConnectOutcome::TimedOut);
    EXPECT_GE(since(start), milliseconds(650));
    EXPECT_LT(since(start), milliseconds(700) + kSlack);
    SOCKETCLOSE(h);
}

TEST_F(Connect, ANameWithoutAddressesIsNoSuchHost) {
    resolveTo({});
    SocketHandle h = kNoSocket;
    EXPECT_EQ(connectSocket(h, "mail.example.test", 110), ConnectOutcome::NoSuchHost);
    EXPECT_EQ(h, kNoSocket);
}

// Connects through one NameLookups look a name up once, whatever their ports and letter case,
// and each reaches its own port.
TEST_F(Connect, ConnectsSharingLookUpsAskTheResolverOncePerName) {
    std::mutex mutex;
    std::vector<std::string> asked;
    setNameResolverForTesting([&](const std::string& host, int port) {
        std::lock_guard lock(mutex);
        asked.push_back(host);
        return Addresses{{"127.0.0.1", port}};
    });
    NameLookups lookups;
    for (const char* host : {"mail.example.test", "MAIL.example.test", "mail.example.test"}) {
        S server({S::send("+OK " + std::string(host) + "\r\n"), S::close()});
        TSocket socket;
        socket.setNameLookups(std::shared_ptr<NameLookups>(&lookups, [](NameLookups*) {}));
        ASSERT_TRUE(socket.Connect(host, server.port())) << host;
        EXPECT_EQ(socket.ReceiveLine(), "+OK " + std::string(host));
    }
    SocketHandle h = kNoSocket;
    EXPECT_EQ(connectSocket(h, "other.example.test", freeLoopbackPort(), 0, nullptr, &lookups),
              ConnectOutcome::Refused);
    SOCKETCLOSE(h);
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::vector<std::string>{"mail.example.test", "other.example.test"}));
}

// The system's resolver for the one name every system knows; literals never reach a resolver.
TEST_F(Connect, TheSystemResolverAndLiteralsConnect) {
    setNameResolverForTesting([](const std::string&, int) -> Addresses {
        ADD_FAILURE() << "a literal went to the resolver";
        return {};
    });
    for (bool ipv6 : {false, true}) {
        S server({S::send("+OK\r\n"), S::close()}, ipv6);
        TSocket socket;
        EXPECT_TRUE(socket.Connect(ipv6 ? "::1" : "127.0.0.1", server.port()));
        EXPECT_EQ(socket.ReceiveLine(), "+OK");
    }
    setNameResolverForTesting({});
    S server({S::send("+OK\r\n"), S::close()});
    TSocket socket;
    EXPECT_TRUE(socket.Connect("localhost", server.port()));
    EXPECT_EQ(socket.ReceiveLine(), "+OK");
}

// A resolver that does not answer holds the connect for the look-up bound and no longer; its
// thread finishes on its own once the resolver answers, and frees what it held.
TEST_F(Connect, ALookUpThatDoesNotAnswerEndsAtItsBound) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    auto asked = std::make_shared<std::atomic<int>>(0);
    setNameResolverForTesting([gate, asked](const std::string&, int) {
        ++*asked;
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->open; });
        return Addresses{{"127.0.0.1", 9}};
    });
    SocketBounds bounds;
    bounds.lookupMs = 400;
    setSocketBoundsForTesting(bounds);
    TSocket socket;
    const auto start = Clock::now();
    EXPECT_FALSE(socket.Connect("mail.example.test", 110));
    EXPECT_GE(since(start), milliseconds(350));
    EXPECT_LT(since(start), milliseconds(400) + kSlack);
    EXPECT_EQ(socket.m_connectEnd, ConnectOutcome::LookupFailed);
    EXPECT_EQ(socket.m_hSocket, kNoSocket);

    // An operation deadline shorter than the look-up bound ends it first.
    bounds.lookupMs = 10'000;
    setSocketBoundsForTesting(bounds);
    SocketHandle h = kNoSocket;
    EXPECT_EQ(connectSocket(h, "mail.example.test", 110, monotonicMs() + 300),
              ConnectOutcome::TimedOut);
    EXPECT_EQ(nameLookupsInFlight(), 2);

    // Threads left waiting for the resolver are capped: past the cap a look-up fails at once,
    // without asking it, and says why in words of its own.
    bounds.lookupThreads = 2;
    setSocketBoundsForTesting(bounds);
    const auto capped = Clock::now();
    EXPECT_EQ(connectSocket(h, "mail.example.test", 110), ConnectOutcome::TooManyLookups);
    EXPECT_LT(since(capped), kSlack);
    const std::unique_ptr<TPOP3> pop3 = TPOP3::New();
    EXPECT_FALSE(pop3->Connect("mail.example.test"));
    EXPECT_EQ(pop3->reason(), "too many name look-ups pending");
    EXPECT_EQ(nameLookupsInFlight(), 2);
    EXPECT_EQ(asked->load(), 2);

    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->cv.notify_all();
    for (int i = 0; i < 500 && nameLookupsInFlight() != 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(nameLookupsInFlight(), 0);
}

}  // namespace
}  // namespace tallyhawk::test
