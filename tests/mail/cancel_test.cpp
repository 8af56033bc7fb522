// Ending a visit's wait from another thread: the wait ends at once, says it was cancelled, and
// nothing more goes to the server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "test_sockets.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "black_hole.h"
#include "fake_pop3_server.h"
#include "loopback.h"
#include "mail/imap.h"
#include "mail/pop3.h"
#include "net/name_lookup.h"
#include "net/socket_api.h"
#include "net/socket_connect.h"

namespace tallyhawk::test {
namespace {

using S = FakePop3Server;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far below every bound these tests set (10 s): only the cancel can end the wait that soon.
constexpr milliseconds kPrompt{500};
constexpr int kLongMs = 10'000;

// A resolver that does not answer until it is let go.
class StuckResolver {
  public:
    StuckResolver() : state_(std::make_shared<State>()) {
        setNameResolverForTesting([state = state_](const std::string&, int) {
            std::unique_lock lock(state->mutex);
            state->asked = true;
            state->cv.notify_all();
            state->cv.wait(lock, [&] { return state->released; });
            return std::vector<std::pair<std::string, int>>{{"127.0.0.1", 9}};
        });
    }
    ~StuckResolver() {
        release();
        setNameResolverForTesting({});
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->cv.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool asked = false;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

// True once every look-up thread has finished and freed what it held.
bool lookupsSettle() {
    for (int i = 0; i < 500 && nameLookupsInFlight() != 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    return nameLookupsInFlight() == 0;
}

class Cancel : public ::testing::Test {
  protected:
    void SetUp() override {
        SOCKETINIT();
        SocketBounds bounds;
        bounds.connectPerAddressMs = kLongMs;
        bounds.sendMs = kLongMs;
        bounds.receiveMs = kLongMs;
        bounds.lookupMs = kLongMs;
        setSocketBoundsForTesting(bounds);
        newVisit();
    }
    void TearDown() override { setSocketBoundsForTesting({}); }

    void newVisit() {
        token_ = std::make_shared<CancelToken>();
        pop_ = TPOP3::New();
        pop_->oSocket.setCancelToken(token_);
    }

    // Runs visit on a thread of its own, cancels from this one after delayMs, and returns how
    // long the visit went on after the cancel.
    milliseconds cancelDuring(int delayMs, const std::function<void()>& visit) {
        std::atomic<bool> finished{false};
        Clock::time_point ended;
        std::thread worker([&] {
            visit();
            ended = Clock::now();
            finished = true;
        });
        std::this_thread::sleep_for(milliseconds(delayMs));
        EXPECT_FALSE(finished) << "the visit did not wait";
        const Clock::time_point cancelled = Clock::now();
        token_->cancel();
        worker.join();
        return std::chrono::duration_cast<milliseconds>(ended - cancelled);
    }

    std::shared_ptr<CancelToken> token_;
    std::unique_ptr<TPOP3> pop_;
};

// Connect waits at each step in turn: the cancel ends it with its own outcome, and the server
// gets nothing after what that step had sent.
TEST_F(Cancel, EndsTheConnectAtEachOfItsWaits) {
    BlackHole hole;
    struct Case {
        const char* what;
        std::vector<S::Step> script;  // none: the black hole
        std::string server;           // "%" stands for the fake server's host and port
        ConnectOutcome connectEnd;
    };
    std::vector<Case> cases = {
        {"connect to an address that never answers",
         {},
         hole.hostPort(),
         ConnectOutcome::Cancelled},
        {"greeting that never comes", {S::silent(kLongMs)}, "%", ConnectOutcome::Connected},
    };
#if TALLYHAWK_TLS
    cases.push_back({"TLS handshake with a silent server",
                     {S::silent(kLongMs)},
                     "pop3s://%",
                     ConnectOutcome::Connected});
    cases.push_back({"CAPA answer that never comes",
                     {S::send("+OK ready\r\n"), S::silent(kLongMs)},
                     "pop3+starttls://%",
                     ConnectOutcome::Connected});
#endif
    for (const Case& c : cases) {
        newVisit();
        std::unique_ptr<S> server;
        std::string text = c.server;
        if (!c.script.empty()) {
            server = std::make_unique<S>(c.script);
            text.replace(text.find('%'), 1, server->hostPort());
        }
        bool connected = true;
        const milliseconds after = cancelDuring(300, [&] {
            connected = pop_->Connect(text);
            pop_->Login("u", "p");
            pop_->List(false);
            pop_->Close();
        });
        EXPECT_LT(after, kPrompt) << c.what;
        EXPECT_FALSE(connected) << c.what;
        EXPECT_EQ(pop_->connectFailure(), ConnectFailure::Cancelled) << c.what;
        EXPECT_EQ(pop_->oSocket.m_connectEnd, c.connectEnd) << c.what;
        EXPECT_EQ(pop_->oSocket.m_hSocket, kNoSocket) << c.what;
        if (server) {
            const std::string sent = server->received();
            if (c.server.rfind("pop3s", 0) == 0) {
                // The ClientHello, whole, and not a byte after it: no alert, no goodbye.
                ASSERT_GE(sent.size(), 5u) << c.what;
                EXPECT_EQ(sent[0], '\x16') << c.what;
                const std::size_t record = 5 + (static_cast<unsigned char>(sent[3]) << 8 |
                                                static_cast<unsigned char>(sent[4]));
                EXPECT_EQ(sent.size(), record) << c.what;
            } else {
                EXPECT_EQ(sent, c.server.rfind("pop3+", 0) == 0 ? "CAPA\r\n" : "") << c.what;
            }
        }
    }
}

// The IMAP session over the same socket: a cancel is its failure, and its reason.
TEST_F(Cancel, EndsAnImapVisitWithItsOwnReason) {
    S server({S::send("* OK [CAPABILITY IMAP4rev1] ready\r\n"), S::readLine(), S::silent(kLongMs)});
    auto imap = TIMAP::New();
    imap->oSocket.setCancelToken(token_);
    ASSERT_TRUE(imap->Connect("imap://" + server.hostPort()));
    LoginResult login = LoginResult::Ok;
    const milliseconds after = cancelDuring(300, [&] { login = imap->Login("u", "p"); });
    EXPECT_LT(after, kPrompt);
    EXPECT_EQ(login, LoginResult::Failed);
    EXPECT_EQ(imap->reason(), "cancelled");
    EXPECT_FALSE(imap->Close());                               // already closed by the failure
    EXPECT_EQ(server.received(), "A1 LOGIN \"u\" \"p\"\r\n");  // and no LOGOUT
}

// Waits after the login: the read stops, and nothing goes out after the cancel, not even QUIT.
TEST_F(Cancel, EndsAReadAndNothingIsSentAfterIt) {
    S server({S::send("+OK ready\r\n"), S::readLine(), S::send("+OK\r\n"), S::readLine(),
              S::send("+OK\r\n"), S::readLine(), S::send("+OK 2\r\n1 120\r\n"),
              S::silent(kLongMs)});
    ASSERT_TRUE(pop_->Connect(server.hostPort()));
    ASSERT_EQ(pop_->Login("u", "p"), LoginResult::Ok);
    std::vector<ListEntry> entries;
    const milliseconds after = cancelDuring(300, [&] { entries = pop_->List(false); });
    EXPECT_LT(after, kPrompt);
    EXPECT_EQ(pop_->oSocket.m_readEnd, ReadEnd::Cancelled);
    EXPECT_EQ(entries, (std::vector<ListEntry>{{"1", 120}}));
    EXPECT_FALSE(pop_->oSocket.SendString("NOOP\r\n"));
    EXPECT_EQ(pop_->oSocket.ReceiveLine(), "");
    EXPECT_EQ(pop_->oSocket.m_readEnd, ReadEnd::Cancelled);
    EXPECT_TRUE(pop_->Close());  // the socket is released all the same
    EXPECT_EQ(pop_->oSocket.m_hSocket, kNoSocket);
    EXPECT_EQ(server.received(), "USER u\r\nPASS p\r\nLIST\r\n");
}

// A send the peer does not take ends at the cancel too. The peer is a connection that waits in
// a listener's queue, never accepted, so nothing reads what is sent.
TEST_F(Cancel, EndsASendThePeerDoesNotTake) {
    const TestSocket listener = openTestSocket(AF_INET);
    sockaddr_storage at;
    socklen_t len = loopbackAddress(false, at);
    ASSERT_EQ(bind(nativeOf(listener), reinterpret_cast<sockaddr*>(&at), len), 0);
    ASSERT_EQ(listen(nativeOf(listener), 4), 0);
    ASSERT_EQ(getsockname(nativeOf(listener), reinterpret_cast<sockaddr*>(&at), &len), 0);
    SocketHandle h = kNoSocket;
    ASSERT_EQ(connectSocket(h, "127.0.0.1", portOf(at), 0, token_.get()),
              ConnectOutcome::Connected);
    const std::string flood(64 * 1024 * 1024, 'x');
    bool sent = true;
    const milliseconds after =
        cancelDuring(300, [&] { sent = SOCKETSEND(h, flood, kLongMs, token_.get()); });
    EXPECT_LT(after, kPrompt);
    EXPECT_FALSE(sent);
    SOCKETCLOSE(h);
    closeTestSocket(listener);
}

// A look-up whose resolver does not answer: the connect ends at the cancel, and the look-up
// thread finishes and frees what it held once the resolver answers at last.
TEST_F(Cancel, EndsANameLookUpThatOutlivesIt) {
    auto resolver = std::make_unique<StuckResolver>();
    bool connected = true;
    const milliseconds after =
        cancelDuring(300, [&] { connected = pop_->Connect("mail.example.test"); });
    EXPECT_LT(after, kPrompt);
    EXPECT_FALSE(connected);
    EXPECT_EQ(pop_->oSocket.m_connectEnd, ConnectOutcome::Cancelled);
    EXPECT_EQ(pop_->connectFailure(), ConnectFailure::Cancelled);
    EXPECT_EQ(pop_->oSocket.m_hSocket, kNoSocket);
    EXPECT_EQ(nameLookupsInFlight(), 1);
    resolver.reset();
    EXPECT_TRUE(lookupsSettle());
}

TEST_F(Cancel, ATokenCancelledBeforehandStartsNothing) {
    token_->cancel();
    token_->cancel();  // again: no harm
    S server({S::send("+OK ready\r\n")});
    SocketHandle h = kNoSocket;
    EXPECT_EQ(connectSocket(h, "127.0.0.1", server.port(), 0, token_.get()),
              ConnectOutcome::Cancelled);
    EXPECT_EQ(h, kNoSocket);
    EXPECT_FALSE(pop_->Connect(server.hostPort()));
    EXPECT_EQ(pop_->connectFailure(), ConnectFailure::Cancelled);
    EXPECT_EQ(pop_->oSocket.m_hSocket, kNoSocket);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(server.connections(), 0);
}

#ifndef _WIN32
// Out of file descriptors when the token is made, it has nothing for the waits to poll: they
// look at it every few milliseconds instead, and the cancel still ends them promptly.
TEST_F(Cancel, ATokenMadeWithoutDescriptorsStillEndsTheWait) {
    S server({S::silent(kLongMs)});
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<int> filler;
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = dup(0)) >= 0;) {
        filler.push_back(fd);
    }
    token_ = std::make_shared<CancelToken>();
    for (int fd : filler) {
        close(fd);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    pop_ = TPOP3::New();
    pop_->oSocket.setCancelToken(token_);
    bool connected = true;
    const milliseconds after =
        cancelDuring(300, [&] { connected = pop_->Connect(server.hostPort()); });
    EXPECT_LT(after, kPrompt);
    EXPECT_FALSE(connected);
    EXPECT_EQ(pop_->connectFailure(), ConnectFailure::Cancelled);
}
#endif

// Visits on several threads at once, as a pass runs them: a cancel ends only the visit whose
// token it is, and each server sees only its own visit's commands.
TEST_F(Cancel, EndsOnlyItsOwnVisitAmongSeveralOnThreads) {
    constexpr int kVisits = 8;
    const std::string kWaitScheme = TALLYHAWK_TLS ? "pop3s://" : "";
    struct Visit {
        std::unique_ptr<S> server;
        std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
        std::unique_ptr<TPOP3> pop = TPOP3::New();
        std::vector<ListEntry> entries;
        bool connected = false;
    };
    std::vector<Visit> visits(kVisits);
    for (int i = 0; i < kVisits; ++i) {
        Visit& v = visits[static_cast<std::size_t>(i)];
        v.pop->oSocket.setCancelToken(v.token);
        const std::string size = std::to_string(100 + i);
        // Odd visits wait (in a TLS handshake where the build has TLS) until they are
        // cancelled; even ones list.
        v.server = std::make_unique<S>(
            i % 2 ? std::vector<S::Step>{S::silent(kLongMs)}
                  : std::vector<S::Step>{S::send("+OK\r\n"), S::readLine(), S::send("+OK\r\n"),
                                         S::readLine(), S::send("+OK\r\n"), S::readLine(),
                                         S::send("+OK\r\n1 " + size + "\r\n.\r\n"), S::readLine(),
                                         S::send("+OK\r\n")});
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < kVisits; ++i) {
        threads.emplace_back([&v = visits[static_cast<std::size_t>(i)], &kWaitScheme, i] {
            v.connected = v.pop->Connect((i % 2 ? kWaitScheme : "") + v.server->hostPort());
            v.pop->Login("u" + std::to_string(i), "p");
            v.entries = v.pop->List(false);
            v.pop->Close();
        });
    }
    std::this_thread::sleep_for(milliseconds(300));
    const Clock::time_point cancelled = Clock::now();
    for (int i = 1; i < kVisits; i += 2) {
        visits[static_cast<std::size_t>(i)].token->cancel();
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_LT(Clock::now() - cancelled, kPrompt);
    for (int i = 0; i < kVisits; ++i) {
        const Visit& v = visits[static_cast<std::size_t>(i)];
        if (i % 2) {
            EXPECT_FALSE(v.connected) << i;
            EXPECT_EQ(v.pop->connectFailure(), ConnectFailure::Cancelled) << i;
        } else {
            EXPECT_TRUE(v.connected) << i;
            EXPECT_EQ(v.entries, (std::vector<ListEntry>{{"1", 100.0 + i}})) << i;
            EXPECT_EQ(v.server->received(),
                      "USER u" + std::to_string(i) + "\r\nPASS p\r\nLIST\r\nQUIT\r\n")
                << i;
        }
    }
}

}  // namespace
}  // namespace tallyhawk::test
